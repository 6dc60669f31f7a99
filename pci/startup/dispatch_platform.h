// One platform in front of two: the system's own and the simulated cards.  Each call goes
// to the side that owns its path or handle, decided from the value alone, so a call for
// the system's side goes straight to it and takes no lock of the router's or of the
// simulation's.  Listing gives the system's interfaces first, then the simulated ones.
#pragma once

#include "platform.h"

namespace talmor::startup {

class DispatchPlatform final : public os::Platform {
  public:
    // Whether a path or handle belongs to the simulated side.
    struct Owner {
        bool (*path)(const os::WString& path);
        bool (*handle)(os::Handle h);
    };
    DispatchPlatform(os::Platform& real, os::Platform& simulated, Owner simulatedOwns)
        : real_(real), simulated_(simulated), simulatedOwns_(simulatedOwns) {}

    std::vector<os::WString> ListInterfacePaths(const os::Guid& cls) override;
    os::Handle OpenDevicePath(const os::WString& path) override;
    bool CloseHandle(os::Handle h) override;
    bool DeviceIoControl(os::Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned,
                         os::Overlapped* overlapped) override;
    bool GetOverlappedResult(os::Handle h, os::Overlapped* overlapped, std::uint32_t* returned,
                             bool wait) override;

  private:
    os::Platform& For(os::Handle h) { return simulatedOwns_.handle(h) ? simulated_ : real_; }

    os::Platform& real_;
    os::Platform& simulated_;
    const Owner simulatedOwns_;
};

} // namespace talmor::startup
