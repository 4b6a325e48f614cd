#pragma once
// A cancellable one-shot deadline over an injected clock and scheduler.
//
// When scheduled work runs, the deadline reads its own clock: before the
// deadline it schedules again for the rest; at or past it, or with a clock
// reading it cannot use, it fires. A bad clock or a bad delay at arming fires
// at once. So an owner using the fire closure as a time-out never waits for
// ever because of a bad clock. Everything runs on the owner's one serial queue.

#include <functional>
#include <memory>

#include "Platform/Foundation/Uuid.h"

namespace platform {
class DispatchQueue;
}

namespace duskway {

class ProviderStatusDeadline {
public:
    using Clock = std::function<double()>;
    using Work = std::function<void()>;
    using Cancellation = std::function<void()>;
    // Runs work at most once, on the owner's queue, after roughly the delay
    // (possibly synchronously, before returning); the cancellation stops work
    // that has not run yet and is harmless afterwards.
    using Scheduler = std::function<Cancellation(double delay, Work work)>;

    // Timers are set at most this far ahead; a longer deadline is reached in steps.
    static constexpr double maximumTimerDelay = 86'400.0;

    ProviderStatusDeadline(Clock clock, Scheduler schedule);
    ~ProviderStatusDeadline();
    ProviderStatusDeadline(const ProviderStatusDeadline&) = delete;
    ProviderStatusDeadline& operator=(const ProviderStatusDeadline&) = delete;

    // Cancels any armed deadline, then arms one `after` seconds from now, or
    // fires before returning when the clock or the delay cannot be used.
    platform::Uuid arm(double after, std::function<void()> fire);
    // Disarms; the disarmed fire closure never runs.
    void cancel();

    // One-shot timers on `queue` (which must outlive the scheduler), never run
    // inline, with the delay cut to `maximumTimerDelay`.
    static Scheduler dispatchScheduler(platform::DispatchQueue& queue);
    // The delay such a timer is set to.
    static double timerDelay(double delay);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace duskway
