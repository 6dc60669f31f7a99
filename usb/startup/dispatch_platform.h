// A platform made of the real system and the simulated modules, for a process that
// plugs simulated modules in beside real ones (Windows with KORIX_SIMULATE set).
#pragma once

#include "platform.h"

namespace korix::startup {

// Routes every call by its path or handle: the simulation's (told apart by their values
// alone, korixsim::IsSimulatedPath / IsSimulatedHandle) go to the simulated backend,
// everything else to the real one, which is reached without touching the simulation.
// Interface lists are the real paths followed by the simulated ones.
class DispatchPlatform final : public os::Platform {
  public:
    DispatchPlatform(os::Platform& real, os::Platform& simulated)
        : real_(real), simulated_(simulated) {}

    std::vector<std::string> ListInterfacePaths(const os::Guid& cls) override;
    os::Handle OpenDevicePath(const std::string& path, bool shared) override;
    bool CloseHandle(os::Handle h) override;
    bool DeviceIoControl(os::Handle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned) override;
    // The simulation may stand for a machine without WinUSB; it never adds WinUSB to one
    // that lacks it.
    bool BindWinUsb() override;
    bool WinUsbInitialize(os::Handle file, os::Handle* iface) override;
    bool WinUsbFree(os::Handle iface) override;
    bool WinUsbControlTransfer(os::Handle iface, const os::SetupPacket& setup, void* buffer,
                               std::uint32_t length, std::uint32_t* transferred) override;
    bool WinUsbGetDescriptor(os::Handle iface, std::uint8_t type, std::uint8_t index,
                             std::uint16_t language, void* buffer, std::uint32_t length,
                             std::uint32_t* transferred) override;
    bool WinUsbQueryInterfaceSettings(os::Handle iface, std::uint8_t alt,
                                      os::InterfaceDescriptor* desc) override;
    bool WinUsbQueryPipe(os::Handle iface, std::uint8_t alt, std::uint8_t pipeIndex,
                         os::PipeInformation* info) override;
    bool WinUsbWritePipe(os::Handle iface, std::uint8_t pipe, const void* buffer,
                         std::uint32_t length, std::uint32_t* transferred) override;
    bool WinUsbReadPipe(os::Handle iface, std::uint8_t pipe, void* buffer, std::uint32_t length,
                        std::uint32_t* transferred) override;
    bool WinUsbAbortPipe(os::Handle iface, std::uint8_t pipe) override;
    // The system's thread identifiers, for real and simulated modules alike.
    std::uint32_t CurrentThreadId() override;
    // The system's priorities, for real and simulated modules alike.
    bool RaiseToTimeCritical() override;

  private:
    os::Platform& For(os::Handle h);

    os::Platform& real_;
    os::Platform& simulated_;
};

} // namespace korix::startup
