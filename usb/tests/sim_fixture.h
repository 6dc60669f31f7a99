// A device table over simulated modules, emptied and refilled for each test.  The
// tests link the core without start-up code and install the simulation themselves.
#pragma once

#include "continuous.h"
#include "device_table.h"
#include "discovery.h"
#include "korix.h"
#include "sim_usb.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korixtest {

using korix::os::SetupPacket;
using korixsim::Bus;
using korixsim::Module;
using korixsim::Transfer;
using korixsim::Transport;

class SimTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static const bool loaded = [] {
            korix::os::InstallPlatform(Bus::Instance().Platform());
            korix::LibraryLoad();
            return true;
        }();
        (void)loaded;
    }
    void SetUp() override { Fresh(); }
    void TearDown() override { Fresh(); }

    // Forgets every module and empties the table.
    static void Fresh() {
        // A test may have run the library's unload.
        korix::AllowContinuousStarts();
        norvex::SetLibraryUnloading(false);
        Bus::Instance().Reset();
        KORIX_ReloadDeviceLinks();
    }

    // Plugs modules and runs discovery (as GetDevices would, without opening).
    std::vector<std::shared_ptr<Module>>
    Attach(std::initializer_list<std::pair<std::uint16_t, Transport>> modules) {
        std::vector<std::shared_ptr<Module>> out;
        for (auto [pid, t] : modules)
            out.push_back(Bus::Instance().Plug(pid, t));
        korix::EnumerateDevices();
        return out;
    }
    std::shared_ptr<Module> Attach(std::uint16_t pid, Transport t = Transport::CyUSB3) {
        return Attach({{pid, t}}).front();
    }

    // The control transfers a module received (setup packets and data), in order.
    static std::vector<Transfer> Controls(const std::shared_ptr<Module>& m) {
        std::vector<Transfer> out;
        for (auto& t : m->Transcript())
            if (t.kind == Transfer::Kind::WinUsbControl ||
                (t.kind == Transfer::Kind::IoControl && t.code == 0x220020))
                out.push_back(t);
        return out;
    }
};

// A test with a temporary directory of its own (named after the test), removed afterwards:
// files the library reads or writes for it.
class TempDirTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("korix_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        SimTest::TearDown();
    }

    std::string Path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

// The control transfers with one request code a module received, in order.
inline std::vector<Transfer> Requests(const std::shared_ptr<Module>& m, std::uint8_t request) {
    std::vector<Transfer> out;
    for (auto& t : m->Transcript())
        if ((t.kind == Transfer::Kind::WinUsbControl ||
             (t.kind == Transfer::Kind::IoControl && t.code == 0x220020)) &&
            t.setup.Request == request)
            out.push_back(t);
    return out;
}

// The thread's last error as the library leaves it for index-returning functions.
inline std::uint32_t LastErrorValue() {
#ifdef _WIN32
    return GetLastError();
#else
    return KORIX_GetLastError();
#endif
}

// A page of memory that can be neither read nor written, or only read.
class GuardPage {
  public:
    explicit GuardPage(bool readable) {
#ifdef _WIN32
        p_ = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE,
                          readable ? PAGE_READONLY : PAGE_NOACCESS);
#else
        p_ = mmap(nullptr, 4096, readable ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                  0);
#endif
    }
    ~GuardPage() {
#ifdef _WIN32
        VirtualFree(p_, 0, MEM_RELEASE);
#else
        munmap(p_, 4096);
#endif
    }
    GuardPage(const GuardPage&) = delete;
    GuardPage& operator=(const GuardPage&) = delete;
    void* get() const {
        return p_;
    }

  private:
    void* p_;
};

// Two pages, the first readable and writable, the second neither: an array that ends early.
class ShortArray {
  public:
    ShortArray() {
#ifdef _WIN32
        p_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old = 0;
        VirtualProtect(p_ + 4096, 4096, PAGE_NOACCESS, &old);
#else
        p_ = static_cast<std::uint8_t*>(
            mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(p_ + 4096, 4096, PROT_NONE);
#endif
    }
    ~ShortArray() {
#ifdef _WIN32
        VirtualFree(p_, 0, MEM_RELEASE);
#else
        munmap(p_, 8192);
#endif
    }
    ShortArray(const ShortArray&) = delete;
    ShortArray& operator=(const ShortArray&) = delete;
    // An array of T with room for exactly n elements before the guard page.
    template <class T> T* Room(std::size_t n) const {
        return reinterpret_cast<T*>(p_ + 4096 - n * sizeof(T));
    }

  private:
    std::uint8_t* p_;
};

// Sets (or, with a null value, removes) a variable of the process's environment, where
// the simulation reads its settings files' names.
inline void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableA(name, value);
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

} // namespace korixtest
