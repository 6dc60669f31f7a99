// The platform the core calls, as start-up code installed it.
#include "platform.h"

#include "norvex/last_error.h"

namespace korix::os {

namespace {

// Before start-up installs a platform: a system with nothing attached and no WinUSB,
// whose handles are all invalid.
class NoSystem final : public Platform {
  public:
    std::vector<std::string> ListInterfacePaths(const Guid&) override { return {}; }
    // Fail's false is dropped because a Handle is returned here: false would convert to 0, which
    // is not kInvalidHandle (all bits set) and would pass for an opened device.
    Handle OpenDevicePath(const std::string&, bool) override {
        Fail(err::kFileNotFound);
        return kInvalidHandle;
    }
    bool CloseHandle(Handle) override { return Fail(err::kInvalidHandle); }
    // The returned count is left unwritten, so callers start theirs at 0, as DriverRead does.
    bool DeviceIoControl(Handle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                         std::uint32_t*) override {
        return Fail(err::kInvalidHandle);
    }
    bool BindWinUsb() override { return false; }
    bool WinUsbInitialize(Handle, Handle*) override { return Fail(err::kInvalidHandle); }
    bool WinUsbFree(Handle) override { return Fail(err::kInvalidHandle); }
    bool WinUsbControlTransfer(Handle, const SetupPacket&, void*, std::uint32_t,
                               std::uint32_t*) override {
        return Fail(err::kInvalidHandle);
    }
    bool WinUsbGetDescriptor(Handle, std::uint8_t, std::uint8_t, std::uint16_t, void*,
                             std::uint32_t, std::uint32_t*) override {
        return Fail(err::kInvalidHandle);
    }
    bool WinUsbQueryInterfaceSettings(Handle, std::uint8_t, InterfaceDescriptor*) override {
        return Fail(err::kInvalidHandle);
    }
    bool WinUsbQueryPipe(Handle, std::uint8_t, std::uint8_t, PipeInformation*) override {
        return Fail(err::kInvalidHandle);
    }
    bool WinUsbWritePipe(Handle, std::uint8_t, const void*, std::uint32_t,
                         std::uint32_t*) override {
        return Fail(err::kInvalidHandle);
    }
    bool WinUsbReadPipe(Handle, std::uint8_t, void*, std::uint32_t, std::uint32_t*) override {
        return Fail(err::kInvalidHandle);
    }
    bool WinUsbAbortPipe(Handle, std::uint8_t) override { return Fail(err::kInvalidHandle); }
    std::uint32_t CurrentThreadId() override { return 0; }

  private:
    // Sets the error before returning false, so that SystemError in transport.cpp finds a reason
    // instead of falling back to 31. The invalid-handle number is also one that IsRemovalError
    // takes as a module that has gone.
    static bool Fail(std::uint32_t error) {
        norvex::SetLastError(error);
        return false;
    }
};

NoSystem g_noSystem;
// Starts at g_noSystem and is changed only through a reference, so platform() can dereference it
// without a null check.
Platform* g_platform = &g_noSystem;

} // namespace

Platform& platform() {
    return *g_platform;
}

// Only the address is kept, so p must outlive every later platform() call. The pointer is neither
// atomic nor locked: install before other threads use it.
void InstallPlatform(Platform& p) {
    g_platform = &p;
}

} // namespace korix::os
