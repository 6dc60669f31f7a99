/*
 * Presents two backends, the real system and the simulated modules, as one platform. Paths from
 * both are listed together; opening a path picks the backend by the path, and every later call on
 * the resulting handle is routed by the handle itself through For. No routing table is kept, so
 * the choice rests wholly on the simulator recognising its own paths and handles. Arguments,
 * results and last errors pass through as the chosen backend leaves them.
 */
#include "dispatch_platform.h"

#include "sim_usb.h"

namespace korix::startup {

// Whatever the simulator does not recognise goes to the real system, which then also answers for
// invalid handles.
os::Platform& DispatchPlatform::For(os::Handle h) {
    return korixsim::IsSimulatedHandle(h) ? simulated_ : real_;
}

std::vector<std::string> DispatchPlatform::ListInterfacePaths(const os::Guid& cls) {
    std::vector<std::string> paths = real_.ListInterfacePaths(cls);
    // Real modules come first, simulated ones after them, each group in its backend's own order.
    for (std::string& p : simulated_.ListInterfacePaths(cls))
        paths.push_back(std::move(p));
    return paths;
}

os::Handle DispatchPlatform::OpenDevicePath(const std::string& path, bool shared) {
    return (korixsim::IsSimulatedPath(path) ? simulated_ : real_).OpenDevicePath(path, shared);
}

bool DispatchPlatform::CloseHandle(os::Handle h) {
    return For(h).CloseHandle(h);
}

bool DispatchPlatform::DeviceIoControl(os::Handle h, std::uint32_t code, const void* in,
                                       std::uint32_t inSize, void* out, std::uint32_t outSize,
                                       std::uint32_t* returned) {
    return For(h).DeviceIoControl(h, code, in, inSize, out, outSize, returned);
}

bool DispatchPlatform::BindWinUsb() {
    // Bound into a variable first so that both backends are always bound; a plain && on the two
    // calls could skip the second. If either fails the result is false, and by the platform's
    // contract no other WinUSB call may then follow, for simulated modules either.
    const bool real = real_.BindWinUsb();
    return simulated_.BindWinUsb() && real;
}

bool DispatchPlatform::WinUsbInitialize(os::Handle file, os::Handle* iface) {
    // The interface handle comes from the backend that owns the file handle, and the WinUSB calls
    // below route by it, so the simulator must recognise its interface handles as well as its file
    // handles.
    return For(file).WinUsbInitialize(file, iface);
}

bool DispatchPlatform::WinUsbFree(os::Handle iface) {
    return For(iface).WinUsbFree(iface);
}

bool DispatchPlatform::WinUsbControlTransfer(os::Handle iface, const os::SetupPacket& setup,
                                             void* buffer, std::uint32_t length,
                                             std::uint32_t* transferred) {
    return For(iface).WinUsbControlTransfer(iface, setup, buffer, length, transferred);
}

bool DispatchPlatform::WinUsbGetDescriptor(os::Handle iface, std::uint8_t type, std::uint8_t index,
                                           std::uint16_t language, void* buffer,
                                           std::uint32_t length, std::uint32_t* transferred) {
    return For(iface).WinUsbGetDescriptor(iface, type, index, language, buffer, length,
                                          transferred);
}

bool DispatchPlatform::WinUsbQueryInterfaceSettings(os::Handle iface, std::uint8_t alt,
                                                    os::InterfaceDescriptor* desc) {
    return For(iface).WinUsbQueryInterfaceSettings(iface, alt, desc);
}

bool DispatchPlatform::WinUsbQueryPipe(os::Handle iface, std::uint8_t alt, std::uint8_t pipeIndex,
                                       os::PipeInformation* info) {
    return For(iface).WinUsbQueryPipe(iface, alt, pipeIndex, info);
}

bool DispatchPlatform::WinUsbWritePipe(os::Handle iface, std::uint8_t pipe, const void* buffer,
                                       std::uint32_t length, std::uint32_t* transferred) {
    return For(iface).WinUsbWritePipe(iface, pipe, buffer, length, transferred);
}

bool DispatchPlatform::WinUsbReadPipe(os::Handle iface, std::uint8_t pipe, void* buffer,
                                      std::uint32_t length, std::uint32_t* transferred) {
    return For(iface).WinUsbReadPipe(iface, pipe, buffer, length, transferred);
}

bool DispatchPlatform::WinUsbAbortPipe(os::Handle iface, std::uint8_t pipe) {
    return For(iface).WinUsbAbortPipe(iface, pipe);
}

std::uint32_t DispatchPlatform::CurrentThreadId() {
    // Threads belong to no module, so one backend answers for all; a thread keeps the same
    // identifier whichever kind of module it talks to.
    return real_.CurrentThreadId();
}

bool DispatchPlatform::RaiseToTimeCritical() {
    return real_.RaiseToTimeCritical();
}

} // namespace korix::startup
