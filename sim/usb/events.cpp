// Scheduled events (KORIX_SIMULATE_EVENTS): modules pulled, brought back, stalled, failing
// or slowed at given times.  They act through the same calls a test makes on the bus and
// its modules.  No thread runs them: the simulation looks at the clock whenever it is used
// and whenever a transfer waits in it, so an event takes effect at its time for every
// caller that could notice it.
#include "module.h"

#include <algorithm>

namespace korixsim {

namespace {

// The error the system reports for a transfer the module did not answer.
constexpr std::uint32_t kTransferError = 31;

// Where discovery puts a module: kernel-driver modules first, then WinUSB, then loader mode.
int SlotRank(Transport t) {
    switch (t) {
    case Transport::CyUSB3:
    case Transport::CyUSB2:
        return 0;
    case Transport::WinUSB:
        return 1;
    default:
        return 2;
    }
}

// The module that holds a module's place now: its working successor after re-enumeration.
std::shared_ptr<Module> Current(std::shared_ptr<Module> m) {
    while (m->Successor())
        m = m->Successor();
    return m;
}

} // namespace

std::shared_ptr<Module> Bus::Replug(const std::shared_ptr<Module>& gone) {
    std::shared_ptr<Module> m;
    {
        std::lock_guard lock(BusMutex());
        if (gone->plugged_) return gone;
        const bool loader = gone->fromLoader_;
        m = std::make_shared<Module>(gone->pid_, loader ? Transport::Loader : gone->transport_,
                                     gone->number_);
        m->serial_ = gone->serial_;
        m->eeprom_ = gone->eeprom_;
        m->flash_ = gone->flash_;
        m->firmwareQueryReply_ = gone->firmwareQueryReply_;
        auto it = std::find(modules_.begin(), modules_.end(), gone);
        if (it != modules_.end())
            *it = m;
        else
            modules_.push_back(m);
    }
    BulkSignal().notify_all();
    return m;
}

unsigned Bus::ScheduleEvents(const std::string& list, std::string* diagnostics) {
    const std::vector<norvex::SimEvent> parsed =
        norvex::ParseEventList(list, kEventActions, kEventsVariable, "SLOT", diagnostics);
    std::lock_guard lock(BusMutex());
    const auto start = std::chrono::steady_clock::now();
    slots_.clear();
    for (int rank = 0; rank < 3; ++rank)
        for (const auto& m : modules_)
            if (m->plugged_ && SlotRank(m->transport_) == rank) slots_.push_back(m);
    events_.clear();
    nextEvent_ = 0;
    for (const norvex::SimEvent& e : parsed) {
        if (e.target >= slots_.size()) {
            if (diagnostics)
                *diagnostics += std::string(kEventsVariable) + ": ignoring \"" + e.text + "\" (" +
                                e.where + ": no simulated module in slot " +
                                std::to_string(e.target) + ")\n";
            continue;
        }
        events_.push_back({start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(e.seconds)),
                           static_cast<unsigned>(e.action), e.target, e.argument});
    }
    // Transfers waiting now look at the clock from here on.
    BulkSignal().notify_all();
    return static_cast<unsigned>(events_.size());
}

std::size_t Bus::PendingEvents() const {
    std::lock_guard lock(BusMutex());
    return events_.size() - nextEvent_;
}

void Bus::RunDueEvents() {
    if (nextEvent_ >= events_.size()) return;
    const auto now = std::chrono::steady_clock::now();
    while (nextEvent_ < events_.size() && events_[nextEvent_].due <= now) {
        const Event e = events_[nextEvent_++];
        std::shared_ptr<Module>& slot = slots_[e.slot];
        slot = Current(slot);
        Module& m = *slot;
        switch (e.action) {
        case kUnplug:
            Unplug(slot);
            break;
        case kReplug:
            slot = Replug(slot);
            break;
        case kStall:
            m.StallPipe(static_cast<std::uint8_t>(e.argument));
            break;
        case kFail:
            m.FailTransfers(static_cast<unsigned>(e.argument), kTransferError);
            break;
        case kSlow:
            m.SlowInPipes(e.argument);
            break;
        case kResume:
            m.Resume();
            break;
        default:
            break;
        }
    }
}

void Bus::WaitUntil(std::unique_lock<BusLock>& lock, std::chrono::steady_clock::time_point until) {
    if (nextEvent_ < events_.size()) until = std::min(until, events_[nextEvent_].due);
    BulkSignal().wait_until(lock, until);
    RunDueEvents();
}

void Bus::WaitForSignal(std::unique_lock<BusLock>& lock, bool poll) {
    if (poll || nextEvent_ < events_.size()) {
        auto until = std::chrono::steady_clock::time_point::max();
        if (poll) until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        WaitUntil(lock, until);
    } else {
        BulkSignal().wait(lock);
    }
}

} // namespace korixsim
