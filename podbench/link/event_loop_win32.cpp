// The message loop on Windows: the target is a hidden message-only window, the loop is the
// calling thread's message queue.
#include "event_loop.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace podbench {

// Maps the loop onto the calling thread's Windows message queue and each target onto a
// message-only window. Post queues a message for that window, DispatchMessageW in Pump hands it to
// the window procedure, and the procedure finds the target through the window's user data and runs
// its handler through Deliver. Because dispatch goes through the window, another message loop on
// the same thread delivers these messages as well.
struct TEventLoop::TImpl {};

struct TMessageTarget::TImpl {
    HWND window = nullptr;
};

namespace {

constexpr wchar_t kClassName[] = L"NorvexPodBenchMessageTarget";

LRESULT CALLBACK TargetWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kReadComMessage) {
        auto* target = reinterpret_cast<TMessageTarget*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // The user data is null until the constructor has stored the target, so a message that
        // comes earlier is dropped.
        if (target != nullptr) TEventLoop::Deliver(*target, wParam);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void RegisterTargetClass() {
    // The static's initializer runs once per process, even when threads race, so later targets do
    // not register the same class name again.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = TargetWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        return RegisterClassExW(&windowClass) != 0;
    }();
    (void)registered;
}

} // namespace

TEventLoop::TEventLoop() : impl_(std::make_unique<TImpl>()) {}
TEventLoop::~TEventLoop() = default;

bool TEventLoop::Pump(unsigned waitMs) {
    MSG message;
    // Peeking without removal skips the wait when something is already queued.
    if (!PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && waitMs > 0) {
        MsgWaitForMultipleObjectsEx(0, nullptr, waitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    bool ran = false;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // Only the thread's own message loop may end the program: hand the request back
            // to it, and end the wait that pumps here.
            PostQuitMessage(static_cast<int>(message.wParam));
            quitRequested_ = true;
            // Without leaving here the loop would fetch the quit request it has just posted and
            // repeat forever.
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
        ran = true;
    }
    return ran;
}

TMessageTarget::TMessageTarget(TEventLoop& loop, THandler handler)
    : loop_(loop), handler_(std::move(handler)), impl_(std::make_unique<TImpl>()) {
    RegisterTargetClass();
    impl_->window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    if (impl_->window != nullptr) {
        // The procedure is given only the window handle, so the window has to carry the target's
        // address; the target cannot be copied or moved.
        SetWindowLongPtrW(impl_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
}

TMessageTarget::~TMessageTarget() {
    if (impl_->window != nullptr) DestroyWindow(impl_->window);
}

void TMessageTarget::Post(std::uintptr_t wParam) {
    PostMessageW(impl_->window, kReadComMessage, static_cast<WPARAM>(wParam), 0);
}

} // namespace podbench
