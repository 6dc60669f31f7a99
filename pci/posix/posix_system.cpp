// The system side on systems other than Windows, as far as the library needs it: a
// per-thread priority value, text in ASCII, a small file-backed registry and threads.
//
// Registry: a store under the folder named by TALMOR_REGISTRY_DIR.  A key is a folder
// (hive folder HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER, then one folder per key name); a
// value is a file in it named after the value ("@" for the default value) that holds
// "sz:" followed by UTF-8 text, or "dword:" followed by eight hexadecimal digits.
// Without TALMOR_REGISTRY_DIR every key is missing.
#include "system.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace talmor::os {

namespace {

std::string Utf8(const WString& w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t c = w[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
            w[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

WString FromUtf8(const std::string& s) {
    WString out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t c = b;
        int more = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        if (more) c = b & (0x3F >> more);
        ++i;
        for (; more > 0 && i < s.size(); --more, ++i)
            c = (c << 6) | (s[i] & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// An open key: its folder.
struct OpenKey {
    std::string dir;
};

bool IsDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of a key; empty when the store is off or the path is malformed.
std::string KeyDir(Hive hive, const WString& path) {
    const char* root = std::getenv("TALMOR_REGISTRY_DIR");
    if (root == nullptr || *root == '\0') return {};
    std::string dir = std::string(root) +
                      (hive == Hive::LocalMachine ? "/HKEY_LOCAL_MACHINE" : "/HKEY_CURRENT_USER");
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t sep = path.find(u'\\', start);
        if (sep == WString::npos) sep = path.size();
        const std::string part = Utf8(path.substr(start, sep - start));
        // An empty name inside the path, "." and ".." name no key.
        if (part.empty() && sep != path.size() - 1 && sep != path.size()) return {};
        if (part == "." || part == ".." || part.find('/') != std::string::npos) return {};
        if (!part.empty()) dir += "/" + part;
        start = sep + 1;
    }
    return dir;
}

std::string ValueFile(const OpenKey& key, const WString& name) {
    return key.dir + "/" + (name.empty() ? std::string("@") : Utf8(name));
}

} // namespace

namespace {
thread_local int t_priority = 0;
} // namespace

int GetCurrentThreadPriority() {
    return t_priority;
}
bool SetCurrentThreadPriority(int priority) {
    t_priority = priority;
    return true;
}

std::string WideToAnsi(const WString& text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::uint32_t OpenRegKey(Hive hive, const WString& path, bool write, RegKey* key) {
    const std::string dir = KeyDir(hive, path);
    if (dir.empty()) return err::kFileNotFound;
    if (write) {
        // Create every missing folder on the way.
        for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
            const std::string part = at == std::string::npos ? dir : dir.substr(0, at);
            if (!IsDir(part) && ::mkdir(part.c_str(), 0777) != 0 && !IsDir(part))
                return err::kAccessDenied;
            if (at == std::string::npos) break;
        }
    } else if (!IsDir(dir)) {
        return err::kFileNotFound;
    }
    *key = reinterpret_cast<RegKey>(new OpenKey{dir});
    return 0;
}

std::uint32_t QueryRegValue(RegKey key, const WString& name, std::uint32_t* type,
                            std::vector<std::uint8_t>* data) {
    std::ifstream f(ValueFile(*reinterpret_cast<OpenKey*>(key), name), std::ios::binary);
    if (!f) return err::kFileNotFound;
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    data->clear();
    auto starts = [&](const char* tag) { return text.rfind(tag, 0) == 0; };
    if (starts("sz:") || starts("expand_sz:")) {
        *type = starts("sz:") ? kRegSz : kRegExpandSz;
        std::string body = text.substr(text.find(':') + 1);
        if (!body.empty() && body.back() == '\n') body.pop_back();
        const WString w = FromUtf8(body) + u'\0';
        data->resize(w.size() * sizeof(char16_t));
        std::memcpy(data->data(), w.data(), data->size());
    } else if (starts("dword:")) {
        *type = kRegDword;
        const std::uint32_t v =
            static_cast<std::uint32_t>(std::strtoul(text.c_str() + 6, nullptr, 16));
        data->resize(4);
        std::memcpy(data->data(), &v, 4);
    } else {
        *type = 3; // REG_BINARY: the raw bytes
        data->assign(text.begin(), text.end());
    }
    return 0;
}

std::uint32_t SetRegValue(RegKey key, const WString& name, std::uint32_t type, const void* data,
                          std::uint32_t size) {
    std::string text;
    if (type == kRegSz || type == kRegExpandSz) {
        WString w(size / sizeof(char16_t), u'\0');
        std::memcpy(w.data(), data, w.size() * sizeof(char16_t));
        w = w.substr(0, w.find(u'\0'));
        text = (type == kRegSz ? "sz:" : "expand_sz:") + Utf8(w) + "\n";
    } else if (type == kRegDword && size == 4) {
        std::uint32_t v = 0;
        std::memcpy(&v, data, 4);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08X\n", static_cast<unsigned>(v));
        text = buf;
    } else {
        return err::kInvalidParameter;
    }
    if (name.find(u'/') != WString::npos) return err::kInvalidParameter;
    const std::string file = ValueFile(*reinterpret_cast<OpenKey*>(key), name);
    const std::string temp = file + ".new";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        if (!(f << text) || !f.flush()) return err::kAccessDenied;
    }
    return std::rename(temp.c_str(), file.c_str()) == 0 ? 0 : err::kAccessDenied;
}

void CloseRegKey(RegKey key) {
    delete reinterpret_cast<OpenKey*>(key);
}

} // namespace talmor::os
