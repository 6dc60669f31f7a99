// Parts of the message loop common to every system.
#include "event_loop.h"

#include <cstdio>

namespace podbench {

// Runs a target's handler and routes a std::exception it throws to the loop's error callback, or
// to standard error when none is set, so the exception does not unwind through Pump.
void TEventLoop::HandleError(const std::exception& error) {
    if (onError_) {
        onError_(error);
    } else {
        std::fprintf(stderr, "%s\n", error.what());
    }
}

void TEventLoop::Deliver(TMessageTarget& target, std::uintptr_t wParam) {
    try {
        target.Dispatch(wParam);
    } catch (const std::exception& error) {
        target.Loop().HandleError(error);
    }
}

void TMessageTarget::Dispatch(std::uintptr_t wParam) {
    if (handler_) handler_(wParam);
}

} // namespace podbench
