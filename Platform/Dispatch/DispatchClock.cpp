/*
 * Supplies two time sources for dispatch queues: one follows the system's steady clock, the other
 * moves only when advance is called. Waiting on the first ends by itself at the due time, while
 * waiting on the second needs a notification, which listeners can give when advance calls them.
 */
#include "Platform/Dispatch/DispatchClock.h"

namespace platform {

namespace {

class SteadyDispatchClock final : public DispatchClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint due) const override {
        // May also return early on a notification or a spurious wakeup, so the caller has to check
        // the time and its queue again.
        wake.wait_until(lock, due);
    }
    std::uint64_t listen(Moved) override { return 0; }
    void unlisten(std::uint64_t) override {}
};

}  // namespace

std::shared_ptr<DispatchClock> steadyDispatchClock() {
    static const auto clock = std::make_shared<SteadyDispatchClock>();
    return clock;
}

ManualDispatchClock::ManualDispatchClock(TimePoint start) : now_(start) {}

DispatchClock::TimePoint ManualDispatchClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualDispatchClock::waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                                    TimePoint) const {
    wake.wait(lock);
}

std::uint64_t ManualDispatchClock::listen(Moved moved) {
    std::lock_guard lock(mutex_);
    const auto id = nextListener_++;
    // Held by shared pointer so that advance can copy the list and call a listener even if it is
    // removed meanwhile.
    listeners_.emplace_back(id, std::make_shared<Moved>(std::move(moved)));
    return id;
}

void ManualDispatchClock::unlisten(std::uint64_t listener) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const auto& entry) { return entry.first == listener; });
}

void ManualDispatchClock::advance(std::chrono::nanoseconds by) {
    std::vector<std::shared_ptr<Moved>> told;
    {
        std::lock_guard lock(mutex_);
        // Time never runs backwards: a zero or negative step leaves it as it is, yet the listeners
        // are still called.
        if (by > std::chrono::nanoseconds{0}) now_ += by;
        for (const auto& [id, moved] : listeners_) told.push_back(moved);
    }
    // Outside the lock: a listener takes its queue's lock, under which the queue reads the time.
    for (const auto& moved : told) (*moved)();
}

}  // namespace platform
