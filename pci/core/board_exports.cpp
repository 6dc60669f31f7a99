// The board functions: count, device ID, name from the board list, serial number, reset.
#include "board_list.h"
#include "board_table.h"
#include "boundary.h"
#include "norvex/caller_memory.h"
#include "norvex/last_error.h"
#include "system.h"
#include "talmor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace talmor {

namespace {

// Where the maker's board finder keeps its list (HKEY_LOCAL_MACHINE, 64-bit view).
constexpr const char16_t* kBoardScoutKey = u"Software\\BoardScout";
constexpr const char16_t* kCompanyValue = u"Company";

// A registry string value: 1359 when the value has another type.  A missing value
// reads as empty text.
std::uint32_t ReadString(os::RegKey key, const os::WString& name, os::WString* text) {
    text->clear();
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    const std::uint32_t r = os::QueryRegValue(key, name, &type, &data);
    if (r == os::err::kFileNotFound) return rc::kSuccess;
    if (r != rc::kSuccess) return rc::kInternalError;
    std::optional<os::WString> value = BoardListText(type, data);
    if (!value) return rc::kInternalError;
    *text = std::move(*value);
    return rc::kSuccess;
}

// The display name of a card type from the board list.
std::uint32_t BoardListName(std::uint32_t deviceId, os::WString* name) {
    os::RegKey key = 0;
    if (os::OpenRegKey(os::Hive::LocalMachine, kBoardScoutKey, false, &key) != 0)
        return rc::kBadNetName;
    os::WString company;
    std::uint32_t r = ReadString(key, kCompanyValue, &company);
    os::CloseRegKey(key);
    if (r != rc::kSuccess) return r;
    if (os::OpenRegKey(os::Hive::LocalMachine, u"Software\\" + company + u"\\Cardlist", false,
                       &key) != 0)
        return rc::kBadNetName;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(deviceId));
    r = ReadString(key, os::WString(hex, hex + std::strlen(hex)), name);
    os::CloseRegKey(key);
    return r;
}

// Fills `bytes` of the caller's memory with zeros a block at a time, so that no buffer of
// the caller's size is made whatever size the caller gives; false at the first block that
// cannot be written.
bool ZeroCaller(void* p, std::uint64_t bytes) {
    static const std::uint8_t kZeros[4096] = {};
    auto* at = static_cast<std::uint8_t*>(p);
    while (bytes > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sizeof kZeros));
        if (!norvex::SafeWrite(at, kZeros, n)) return false;
        at += n;
        bytes -= n;
    }
    return true;
}

} // namespace

std::optional<os::WString> BoardListText(std::uint32_t type,
                                         const std::vector<std::uint8_t>& data) {
    if (type != os::kRegSz && type != os::kRegExpandSz) return std::nullopt;
    os::WString text(data.size() / sizeof(char16_t), u'\0');
    // An empty value has no bytes to copy (and may have no buffer).
    if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(char16_t));
    text.resize(std::min(text.size(), text.find(u'\0')));
    return text;
}

} // namespace talmor

using namespace talmor;

extern "C" {

int64_t BRD_GetHighestBoardIndex(void) {
    return ExportedValue(int64_t{-1}, [] { return static_cast<int64_t>(BoardCount()) - 1; });
}

uint32_t BRD_GetDeviceID(uint64_t iBoard, uint32_t* pDeviceID) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        if (!WriteArg(pDeviceID, Board(iBoard).DeviceID)) return rc::kInvalidAddress;
        return rc::kSuccess;
    });
}

uint32_t BRD_GetNameW(uint64_t iBoard, uint32_t NameLength, TALMOR_WCHAR* pName,
                      uint32_t* pNameLength) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        if (pNameLength != nullptr && !WriteArg(pNameLength, std::uint32_t{0}))
            return rc::kInvalidAddress;
        if (NameLength > 0 && pName != nullptr &&
            !ZeroCaller(pName, std::uint64_t{NameLength} * sizeof(TALMOR_WCHAR)))
            return rc::kInvalidAddress;
        os::WString name;
        const std::uint32_t r = BoardListName(Board(iBoard).DeviceID, &name);
        if (r != rc::kSuccess) return r;
        const auto length = static_cast<std::uint32_t>(name.size());
        if (pNameLength != nullptr && !WriteArg(pNameLength, length)) return rc::kInvalidAddress;
        const std::uint32_t copy = std::min(NameLength, length);
        if (pName != nullptr && copy != 0 &&
            !norvex::SafeWrite(pName, name.data(), copy * sizeof(TALMOR_WCHAR)))
            return rc::kInvalidAddress;
        return rc::kSuccess;
    });
}

uint32_t BRD_GetNameA(uint64_t iBoard, uint32_t NameLength, char* pName, uint32_t* pNameLength) {
    return Exported([&]() -> std::uint32_t {
        // The checks and the length of the wide form, and the name; the caller's buffer is
        // written only once they have passed.
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        if (pNameLength != nullptr && !WriteArg(pNameLength, std::uint32_t{0}))
            return rc::kInvalidAddress;
        os::WString name;
        const std::uint32_t r = BoardListName(Board(iBoard).DeviceID, &name);
        if (r != rc::kSuccess) return r;
        const auto length = static_cast<std::uint32_t>(name.size());
        if (pNameLength == nullptr) return rc::kInternalError;
        if (!WriteArg(pNameLength, length)) return rc::kInvalidAddress;
        // The name as far as the buffer reaches, then zeros to its end, as the wide form
        // fills it.  A null buffer with a length is a buffer that cannot be written.
        const std::string ansi = os::WideToAnsi(name.substr(0, std::min(NameLength, length)));
        const std::size_t copy = std::min<std::size_t>(NameLength, ansi.size());
        if (copy != 0 && !norvex::SafeWrite(pName, ansi.data(), copy)) return rc::kInvalidAddress;
        if (NameLength > copy && !ZeroCaller(pName + copy, NameLength - copy))
            return rc::kInvalidAddress;
        return rc::kSuccess;
    });
}

uint32_t BRD_GetSerialNumber(uint64_t iBoard, uint64_t* pSerialNumber) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        if (pSerialNumber != nullptr && !WriteArg(pSerialNumber, std::uint64_t{0}))
            return rc::kInvalidAddress;
        return rc::kNotSupported;
    });
}

uint32_t BRD_Reset(uint64_t iBoard) {
    return Exported([&]() -> std::uint32_t {
        const std::uint32_t check = CheckBoard(iBoard);
        if (check != rc::kSuccess) return check;
        switch (Board(iBoard).RegisterMap) {
        case rmAIO:
            return PIO_Out8(iBoard, 0, 0xFF);
        case rmADIO:
        case rmHMAIO:
            return PIO_Out32(iBoard, 0, 1);
        default:
            return rc::kBadTokenType;
        }
    });
}

#ifndef _WIN32
uint32_t TALMOR_GetLastError(void) {
    return norvex::LastError();
}
#endif

} // extern "C"
