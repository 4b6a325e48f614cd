#pragma once
// The time a serial queue's delayed work is measured against. A queue reads the
// steady clock (system uptime) unless it is handed a ManualDispatchClock, which
// moves only when a test advances it, so that a test of timers on a real queue
// thread is exact instead of waiting on the wall clock.
//
// Threads: every member is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class DispatchClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Called after the clock has moved by advancing; a queue takes what fell due.
    using Moved = std::function<void()>;

    virtual ~DispatchClock() = default;

    virtual TimePoint now() const = 0;
    // Blocks on `wake` (whose mutex `lock` holds) until `due` has come on this
    // clock or until woken; spurious returns are allowed.
    virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint due) const = 0;
    // `moved` runs, on the advancing thread, each time the clock is advanced,
    // until it is removed with the identity returned.
    virtual std::uint64_t listen(Moved moved) = 0;
    virtual void unlisten(std::uint64_t listener) = 0;
};

// The steady clock; it is never advanced, so listeners are never called.
std::shared_ptr<DispatchClock> steadyDispatchClock();

// Virtual time, from the steady clock's epoch until a test moves it.
class ManualDispatchClock final : public DispatchClock {
public:
    explicit ManualDispatchClock(TimePoint start = TimePoint{});

    TimePoint now() const override;
    // Waits for a wake-up only: time passes here only through advance().
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint due) const override;
    std::uint64_t listen(Moved moved) override;
    void unlisten(std::uint64_t listener) override;

    // Moves the time forward and tells every listener before returning.
    void advance(std::chrono::nanoseconds by);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
    std::uint64_t nextListener_ = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Moved>>> listeners_;
};

}  // namespace platform
