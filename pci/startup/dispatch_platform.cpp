/*
 * Forwards every device call to one of two backends and hands back its result and last error
 * untouched. Nothing is recorded when a path is opened, so later calls find their backend again
 * from the handle's value alone.
 */
#include "dispatch_platform.h"

namespace talmor::startup {

std::vector<os::WString> DispatchPlatform::ListInterfacePaths(const os::Guid& cls) {
    std::vector<os::WString> paths = real_.ListInterfacePaths(cls);
    // Appending keeps the positions of the system's paths the same whether or not simulated cards
    // exist.
    for (os::WString& path : simulated_.ListInterfacePaths(cls))
        paths.push_back(std::move(path));
    return paths;
}

os::Handle DispatchPlatform::OpenDevicePath(const os::WString& path) {
    return (simulatedOwns_.path(path) ? simulated_ : real_).OpenDevicePath(path);
}

bool DispatchPlatform::CloseHandle(os::Handle h) {
    return For(h).CloseHandle(h);
}

bool DispatchPlatform::DeviceIoControl(os::Handle h, std::uint32_t code, const void* in,
                                       std::uint32_t inSize, void* out, std::uint32_t outSize,
                                       std::uint32_t* returned, os::Overlapped* overlapped) {
    return For(h).DeviceIoControl(h, code, in, inSize, out, outSize, returned, overlapped);
}

bool DispatchPlatform::GetOverlappedResult(os::Handle h, os::Overlapped* overlapped,
                                           std::uint32_t* returned, bool wait) {
    // The handle alone picks the side, so it must be the one the request was issued on; the
    // overlapped record is not consulted.
    return For(h).GetOverlappedResult(h, overlapped, returned, wait);
}

} // namespace talmor::startup
