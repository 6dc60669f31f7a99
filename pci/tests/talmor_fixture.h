// Simulated cards and a private registry for each test; the library started and
// stopped around it as a load and unload would.
#pragma once

#include "board_table.h"
#include "log_thread.h"
#include "norvex/last_error.h"
#include "platform.h"
#include "sim_pci.h"
#include "system.h"
#include "talmor.h"
#include "talmor_wire.h"
#include "transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace talmortest {

using talmorsim::Bus;
using talmorsim::Card;
using talmorsim::Request;
namespace os = talmor::os;
namespace wire = talmor::wire;
using norvex::LastError;
using norvex::SetLastError;

// Copies char by char without decoding, so it suits ASCII only: "A" becomes the single unit
// 0x0041, while a multi-byte UTF-8 character would come out as several wrong units.
inline os::WString Wide(const std::string& s) {
    return os::WString(s.begin(), s.end());
}

// The registry the library sees: wine's own on Windows builds, a fresh folder of the
// file-backed store elsewhere.
class TestRegistry {
  public:
    TestRegistry() {
#ifndef _WIN32
        char dir[] = "/tmp/talmor-registry-XXXXXX";
        // mkdtemp fills in the X's in place, so the template must be a writable array. Each
        // instance gets a folder of its own.
        dir_ = ::mkdtemp(dir);
        ::setenv("TALMOR_REGISTRY_DIR", dir_.c_str(), 1);
#endif
        // Must follow the setenv, because DeleteTree finds the file-backed store through that
        // variable. Under wine, whose registry outlives the process, this also drops keys left by
        // an earlier run.
        Clear();
    }
    ~TestRegistry() {
        // Must come before the variable is unset: without it DeleteTree returns at once.
        Clear();
#ifndef _WIN32
        ::unsetenv("TALMOR_REGISTRY_DIR");
        std::filesystem::remove_all(dir_);
#endif
    }
    // Whether tests may change this registry: wine's, or the stand-in's, never a real
    // machine's board list.
    static bool Disposable() {
#ifdef _WIN32
        // Wine's ntdll exports wine_get_version and Microsoft's does not, so the export tells the
        // two apart at run time.
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
        return true;
#endif
    }
    // Deletes just these three trees. A test that writes keys elsewhere must remove them itself,
    // or under wine they stay for the next test.
    void Clear() {
        if (!Disposable()) return;
        DeleteTree(os::Hive::CurrentUser, u"Software\\NORVEX\\TALMOR");
        DeleteTree(os::Hive::LocalMachine, u"Software\\BoardScout");
        DeleteTree(os::Hive::LocalMachine, u"Software\\NorvexTest");
    }
    // A missing key is no error in either branch, so this can run before anything was written.
    static void DeleteTree(os::Hive hive, const os::WString& path) {
#ifdef _WIN32
        HKEY root = hive == os::Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
        HKEY key = nullptr;
        // RegDeleteTreeW with a null subkey empties the key but leaves the key itself, hence the
        // separate RegDeleteKeyExW. Both use the 64-bit view, the same one the library's registry
        // calls open.
        if (::RegOpenKeyExW(root, reinterpret_cast<const wchar_t*>(path.c_str()), 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
            ::RegDeleteTreeW(key, nullptr);
            ::RegCloseKey(key);
            ::RegDeleteKeyExW(root, reinterpret_cast<const wchar_t*>(path.c_str()), KEY_WOW64_64KEY,
                              0);
        }
#else
        const char* root = std::getenv("TALMOR_REGISTRY_DIR");
        if (root == nullptr) return;
        std::string p =
            std::string(root) +
            (hive == os::Hive::LocalMachine ? "/HKEY_LOCAL_MACHINE/" : "/HKEY_CURRENT_USER/");
        // Turns the registry path into a folder path: with root /tmp/r, LocalMachine and
        // Software\BoardScout this gives /tmp/r/HKEY_LOCAL_MACHINE/Software/BoardScout. Other
        // units are narrowed to one char, so key names must be ASCII.
        for (char16_t c : path)
            p += c == u'\\' ? '/' : static_cast<char>(c);
        std::filesystem::remove_all(p);
#endif
    }
    static void SetString(os::Hive hive, const os::WString& path, const os::WString& name,
                          const os::WString& text) {
        os::RegKey key = 0;
        // ASSERT_EQ needs a void function, so failures are reported through gtest and not
        // returned. It leaves only this helper; the calling test runs on. Opening for writing
        // creates a missing key.
        ASSERT_EQ(os::OpenRegKey(hive, path, true, &key), 0u);
        // The size is in bytes and includes the terminating NUL: "ab" is stored as (2 + 1) * 2 = 6
        // bytes.
        ASSERT_EQ(os::SetRegValue(key, name, os::kRegSz, text.c_str(),
                                  static_cast<std::uint32_t>((text.size() + 1) * 2)),
                  0u);
        os::CloseRegKey(key);
    }
    static void SetDword(os::Hive hive, const os::WString& path, const os::WString& name,
                         std::uint32_t v) {
        os::RegKey key = 0;
        ASSERT_EQ(os::OpenRegKey(hive, path, true, &key), 0u);
        ASSERT_EQ(os::SetRegValue(key, name, os::kRegDword, &v, 4), 0u);
        os::CloseRegKey(key);
    }
    static bool KeyExists(os::Hive hive, const os::WString& path) {
        os::RegKey key = 0;
        // Opens for reading, since a write open would create the very key being looked for.
        if (os::OpenRegKey(hive, path, false, &key) != 0) return false;
        os::CloseRegKey(key);
        return true;
    }
    // A value as text (strings) or number (32-bit); nullopt-like flag when missing.
    static bool GetString(os::Hive hive, const os::WString& path, const os::WString& name,
                          os::WString* text) {
        os::RegKey key = 0;
        if (os::OpenRegKey(hive, path, false, &key) != 0) return false;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        // The query runs first, so type is compared only once it has been filled in. The key is
        // closed before the result is looked at, which covers both outcomes.
        const bool ok = os::QueryRegValue(key, name, &type, &data) == 0 && type == os::kRegSz;
        os::CloseRegKey(key);
        if (!ok) return false;
        // Halving drops an odd last byte. On the failure return above, *text keeps its old value.
        text->assign(data.size() / 2, u'\0');
        std::memcpy(text->data(), data.data(), text->size() * 2);
        // Registry strings may or may not carry a NUL: 6 bytes holding "ab" and a NUL make 3
        // units, cut to 2, and text without a NUL is kept whole.
        text->resize(text->find(u'\0') == os::WString::npos ? text->size() : text->find(u'\0'));
        return true;
    }
    static bool GetDword(os::Hive hive, const os::WString& path, const os::WString& name,
                         std::uint32_t* v) {
        os::RegKey key = 0;
        if (os::OpenRegKey(hive, path, false, &key) != 0) return false;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        // The exact size check keeps the 4-byte copy below within the data. On failure *v is left
        // as it was.
        const bool ok = os::QueryRegValue(key, name, &type, &data) == 0 && type == os::kRegDword &&
                        data.size() == 4;
        os::CloseRegKey(key);
        if (ok) std::memcpy(v, data.data(), 4);
        return ok;
    }

  private:
    std::string dir_;
};

// A page of memory that can be neither read nor written, or only read.
class GuardPage {
  public:
    // Writes fault in both forms. With readable true, reads succeed and give zeros, as fresh pages
    // start zeroed.
    explicit GuardPage(bool readable) {
#ifdef _WIN32
        p_ = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE,
                            readable ? PAGE_READONLY : PAGE_NOACCESS);
#else
        p_ = ::mmap(nullptr, 4096, readable ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
#endif
    }
    ~GuardPage() {
#ifdef _WIN32
        ::VirtualFree(p_, 0, MEM_RELEASE);
#else
        ::munmap(p_, 4096);
#endif
    }
    // A copy would release the same page a second time.
    GuardPage(const GuardPage&) = delete;
    GuardPage& operator=(const GuardPage&) = delete;
    template <class T> T* as() const {
        return static_cast<T*>(p_);
    }

  private:
    void* p_;
};

// `bytes` bytes of writable memory (at most a page) that end where a page no one can touch
// begins: a caller's buffer shorter than the length it gives.
class BufferBeforeGuard {
  public:
    explicit BufferBeforeGuard(std::size_t bytes) {
#ifdef _WIN32
        base_ = ::VirtualAlloc(nullptr, 2 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        DWORD old = 0;
        ::VirtualProtect(static_cast<char*>(base_) + 4096, 4096, PAGE_NOACCESS, &old);
#else
        base_ =
            ::mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ::mprotect(static_cast<char*>(base_) + 4096, 4096, PROT_NONE);
#endif
        // Places the buffer's end on the page boundary: for 6 bytes p_ is base_ + 4090, and
        // touching the seventh byte faults. More than 4096 would start before the mapping.
        p_ = static_cast<char*>(base_) + 4096 - bytes;
    }
    ~BufferBeforeGuard() {
#ifdef _WIN32
        ::VirtualFree(base_, 0, MEM_RELEASE);
#else
        ::munmap(base_, 2 * 4096);
#endif
    }
    BufferBeforeGuard(const BufferBeforeGuard&) = delete;
    BufferBeforeGuard& operator=(const BufferBeforeGuard&) = delete;
    // The pointer is aligned for T only if the byte count is a multiple of T's alignment: 6 bytes
    // start at offset 4090, which is not a multiple of 4.
    template <class T> T* as() const {
        return reinterpret_cast<T*>(p_);
    }

  private:
    // Start of the two pages, kept because the release calls need it and not p_.
    void* base_;
    char* p_;
};

// The library on the simulated cards, as start-up sets it up on a system without the
// PCI driver.
class TalmorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installed before the library is touched, so that even the stop below runs against the
        // simulated platform. Stopping and resetting here gives a clean start whatever ran earlier
        // in the process.
        os::InstallPlatform(&Bus::Instance().Platform());
        talmor::LibraryStop();
        Bus::Instance().Reset();
    }
    void TearDown() override {
        // Same order as in SetUp: the library stops while the bus still has its cards, then the
        // bus is reset.
        talmor::LibraryStop();
        Bus::Instance().Reset();
    }

    // Plugs cards and runs start-up (log thread and enumeration).
    std::vector<std::shared_ptr<Card>> Start(std::initializer_list<std::uint32_t> ids) {
        std::vector<std::shared_ptr<Card>> cards;
        for (std::uint32_t id : ids)
            cards.push_back(Bus::Instance().Plug(id));
        // Start-up enumerates the cards, so they must be plugged by now. The returned vector
        // follows the order of ids.
        talmor::LibraryStart();
        return cards;
    }
    std::shared_ptr<Card> StartOne(std::uint32_t id) { return Start({id}).front(); }

    // The requests of one code a card received.
    static std::vector<Request> Requests(const std::shared_ptr<Card>& card, std::uint32_t code) {
        // Collects copies in transcript order, so tests can index them by when they were sent.
        std::vector<Request> out;
        for (auto& r : card->Transcript())
            if (r.code == code) out.push_back(r);
        return out;
    }
    // Reads bytes 4-7 of the input, where PortRequest keeps Data, so the request must carry a full
    // 8-byte port block. Bytes 34 12 00 00 give 0x1234.
    static std::uint32_t Data(const Request& r) {
        std::uint32_t v = 0;
        std::memcpy(&v, r.in.data() + 4, 4);
        return v;
    }
};

} // namespace talmortest
