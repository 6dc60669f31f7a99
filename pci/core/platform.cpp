// The slot that holds the installed platform.
#include "platform.h"

#include "norvex/last_error.h"

#include <atomic>

namespace talmor::os {

namespace {

// Before start-up installs a platform: no devices at all.
class NoDevices final : public Platform {
  public:
    std::vector<WString> ListInterfacePaths(const Guid&) override { return {}; }
    Handle OpenDevicePath(const WString&) override {
        norvex::SetLastError(err::kFileNotFound);
        return kInvalidHandle;
    }
    bool CloseHandle(Handle) override { return Fail(); }
    bool DeviceIoControl(Handle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                         std::uint32_t*, Overlapped*) override {
        return Fail();
    }
    bool GetOverlappedResult(Handle, Overlapped*, std::uint32_t*, bool) override { return Fail(); }

  private:
    // Sets the last error before returning false, so a caller that reads it gets no stale code.
    static bool Fail() {
        norvex::SetLastError(err::kInvalidHandle);
        return false;
    }
};

NoDevices g_noDevices;
// Starts at the fallback and is never set to null, so platform() dereferences it unchecked.
std::atomic<Platform*> g_platform{&g_noDevices};

} // namespace

// The acquire pairs with the release in InstallPlatform: a thread that sees a new platform also
// sees its construction.
Platform& platform() {
    return *g_platform.load(std::memory_order_acquire);
}

// Takes no ownership: the replaced platform is not deleted, and p must outlive every call made
// through it.
void InstallPlatform(Platform* p) {
    g_platform.store(p != nullptr ? p : &g_noDevices, std::memory_order_release);
}

} // namespace talmor::os
