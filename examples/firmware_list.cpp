// Checks a firmware list file line by line with the settings reader the simulations use, so
// that its faults are reported the same way, and the hex files with the library's own parser.
#include "firmware_list.h"

#include "hex_image.h"
#include "norvex/lines.h"
#include "norvex/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// The folder part of a path, with its separator ("" for a bare file name).
std::string Folder(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether a file name stands on its own: it starts at a root ('/' or '\') or a drive ("C:").
bool IsAbsolute(const std::string& name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    return name.size() >= 2 && name[1] == ':';
}

std::optional<std::string> ReadFile(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return text;
}

// Why the line cannot load, or "" when it can (its resolved line then goes into `list`).
std::string CheckLine(std::string_view line, const std::string& folder, std::string& list) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "not PID=file";
    const std::string_view pid = line.substr(0, eq);
    std::string file(norvex::Trim(line.substr(eq + 1)));
    if (!norvex::ParseHex(pid, 8)) return "the product ID is not hexadecimal";
    if (file.empty()) return "no hex file named";
    if (!IsAbsolute(file)) file = folder + file;
    const std::optional<std::string> text = ReadFile(file);
    if (!text) return "cannot read " + file;
    const std::optional<korix::firmware::THexChunks> image = korix::firmware::ParseIntelHex(*text);
    if (!image) return file + " is not an Intel-hex file";
    if (image->Chunks.empty()) return file + " has no data records";
    list.append(pid).append("=").append(file).append("\n");
    return {};
}

} // namespace

extern "C" char* ReadFirmwareListFile(const char* path, unsigned* usable, unsigned* skipped) {
    *usable = *skipped = 0;
    try {
        const std::string folder = Folder(path);
        std::string list;
        const bool read = norvex::ForEachSettingInFile(
            "load_firmware", path, [&](std::string_view line, unsigned) {
                std::string why = CheckLine(line, folder, list);
                ++(why.empty() ? *usable : *skipped);
                return why;
            });
        if (!read) return nullptr;
        char* text = static_cast<char*>(std::malloc(list.size() + 1));
        if (text != nullptr) std::memcpy(text, list.c_str(), list.size() + 1);
        return text;
    } catch (...) {
        return nullptr;
    }
}
