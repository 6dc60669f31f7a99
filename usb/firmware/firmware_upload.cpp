// Loading firmware into modules that run only their loader: the images named by a list
// text are read from disk and written into every matching loader-mode module, which then
// starts its firmware and comes back as a working module.  Works on bare handles; the
// device table is neither read nor changed.
#include "discovery.h"
#include "hex_image.h"
#include "interface_classes.h"
#include "korix.h"
#include "norvex/boundary.h"
#include "norvex/caller_memory.h"
#include "norvex/last_error.h"
#include "requests.h"
#include "transport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace korix {

namespace {

using firmware::THexChunks;

struct TPIDFirmData {
    std::uint16_t PID;
    THexChunks FirmContent;
};

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::string text;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        text.resize(static_cast<std::size_t>(size));
        ok = std::fread(text.data(), 1, text.size(), f) == text.size();
    }
    std::fclose(f);
    if (!ok) return std::nullopt;
    return text;
}

// The images of the list's lines, in list order; lines whose file is missing, unreadable
// or rejected add nothing.
std::vector<TPIDFirmData> LoadImages(std::string_view list) {
    std::vector<TPIDFirmData> images;
    for (firmware::TListEntry& entry : firmware::ParseFirmwareList(list)) {
        try {
            std::optional<THexChunks> chunks;
            {
                const std::optional<std::string> text = ReadWholeFile(entry.FileName);
                if (!text) continue;
                chunks = firmware::ParseIntelHex(*text);
            } // the text goes before the next file is read
            if (chunks && !chunks->Chunks.empty())
                images.push_back({entry.PID, std::move(*chunks)});
        } catch (const std::bad_alloc&) {
            // A file too large to hold is skipped like an unreadable one.
        }
    }
    return images;
}

// The loader's product ID from a device path: the four hex digits after "PID_", bit 15
// cleared.
std::optional<std::uint16_t> PathPID(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::size_t at = path.find("PID_");
    if (at == std::string::npos || path.size() - (at + 4) < 4) return std::nullopt;
    const std::string digits = path.substr(at + 4, 4);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(digits, nullptr, 16) & 0x7FFF);
}

// Holds the microcontroller in reset, writes the image and releases it; whether the module
// took the hold (only then it counts).
bool LoadModule(const std::string& path, const THexChunks& image) {
    const os::Handle h = os::platform().OpenDevicePath(path, true);
    if (h == os::kInvalidHandle) return false;
    const std::uint8_t hold = 1, release = 0;
    const bool held =
        HandleControlOut(h, req::kMemoryWrite, req::kCPUCSAddress, 0, 1, &hold) == rc::kSuccess;
    if (held) {
        // One write per record; a failed one is not retried.  A record longer than a
        // control transfer can carry cannot be written at all.
        for (const firmware::THexChunk& c : image.Chunks)
            if (c.Length <= 0xFFFF)
                HandleControlOut(h, req::kMemoryWrite, c.Addr, 0, c.Length, image.Data(c).data());
        HandleControlOut(h, req::kMemoryWrite, req::kCPUCSAddress, 0, 1, &release);
    }
    os::platform().CloseHandle(h);
    return held;
}

std::uint32_t UploadByPID(const char* listText, std::uint32_t& count) {
    const std::optional<std::string> list = norvex::ReadCallerText(listText);
    if (!list) return rc::kNoAccess;
    const std::vector<TPIDFirmData> images = LoadImages(*list);
    for (const std::string& path : ListInterfacePaths(kGenericDriverInterfaceClass)) {
        const std::optional<std::uint16_t> pid = PathPID(path);
        if (!pid) continue;
        // The last line naming the product ID wins.
        auto image = std::find_if(images.rbegin(), images.rend(),
                                  [&](const TPIDFirmData& i) { return i.PID == *pid; });
        if (image == images.rend()) continue;
        if (LoadModule(path, image->FirmContent)) ++count;
    }
    return rc::kSuccess;
}

} // namespace

} // namespace korix

using namespace korix;

extern "C" {

KORIX_API uint32_t KORIX_CC KORIX_UploadD15LoFirmwaresByPID(const char* List) {
    std::uint32_t count = 0;
    std::uint32_t code = rc::kInternalError;
    try {
        code = UploadByPID(List, count);
    } catch (...) {
        code = rc::kInternalError;
    }
    norvex::SetLastError(code);
    return count;
}

KORIX_API uint32_t KORIX_CC KORIX_UploadFirmware(void) {
    return rc::kNotSupported;
}

} // extern "C"
