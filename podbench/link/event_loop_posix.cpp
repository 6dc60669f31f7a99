// The message loop as a queue: posting appends, pumping runs the handlers on the caller.
#include "event_loop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace podbench {

struct TEventLoop::TImpl {
    struct TMessage {
        TMessageTarget* target;
        std::uintptr_t wParam;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<TMessage> queue;
};

struct TMessageTarget::TImpl {};

TEventLoop::TEventLoop() : impl_(std::make_unique<TImpl>()) {}
TEventLoop::~TEventLoop() = default;

bool TEventLoop::Pump(unsigned waitMs) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->queue.empty() && waitMs > 0) {
        impl_->arrived.wait_for(lock, std::chrono::milliseconds(waitMs),
                                [this] { return !impl_->queue.empty(); });
    }
    bool ran = false;
    while (!impl_->queue.empty()) {
        TImpl::TMessage message = impl_->queue.front();
        impl_->queue.pop_front();
        lock.unlock();
        Deliver(*message.target, message.wParam);
        ran = true;
        lock.lock();
    }
    return ran;
}

TMessageTarget::TMessageTarget(TEventLoop& loop, THandler handler)
    : loop_(loop), handler_(std::move(handler)), impl_(std::make_unique<TImpl>()) {}

TMessageTarget::~TMessageTarget() {
    // Messages still queued for this target die with it, as they do with a destroyed window.
    auto& loopImpl = *loop_.impl_;
    std::lock_guard lock(loopImpl.mutex);
    std::erase_if(loopImpl.queue, [this](const auto& message) { return message.target == this; });
}

void TMessageTarget::Post(std::uintptr_t wParam) {
    auto& loopImpl = *loop_.impl_;
    {
        std::lock_guard lock(loopImpl.mutex);
        loopImpl.queue.push_back({this, wParam});
    }
    loopImpl.arrived.notify_all();
}

} // namespace podbench
