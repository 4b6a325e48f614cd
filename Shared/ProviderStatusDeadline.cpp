/*
 * Turns a scheduler's rough timers into one deadline measured on the injected clock. arm() records
 * a Pending entry and install() schedules a work item; when that runs, receive() compares the
 * clock with the deadline and either installs another item for the rest or calls expire(), which
 * fires. A random token marks each arming and a random tick each work item, so leftovers of
 * earlier ones are ignored. Callbacks may re-enter or destroy the owner, so pending state is
 * cleared before a cancellation or fire closure is called.
 */
#include "Shared/ProviderStatusDeadline.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "Platform/Dispatch/DispatchQueue.h"

namespace duskway {

namespace {

struct Pending {
    platform::Uuid token;
    double deadline;
    std::function<void()> fire;
    std::optional<platform::Uuid> tick;
    ProviderStatusDeadline::Cancellation cancellation;
};

// Shared between one installation and its work item.
struct InstallFlags {
    bool installing = true;
    bool earlyRun = false;
};

}  // namespace

struct ProviderStatusDeadline::State : std::enable_shared_from_this<State> {
    Clock clock;
    Scheduler schedule;
    std::optional<double> lastTime;
    std::optional<Pending> pending;

    State(Clock c, Scheduler s) : clock(std::move(c)), schedule(std::move(s)) {}

    // lastTime is kept across armings: after a reading of 50, another 50 is accepted, but 49.9 and
    // NaN are not.
    bool usable(double reading) const { return std::isfinite(reading) && (!lastTime || reading >= *lastTime); }

    bool armedWith(const platform::Uuid& token) const { return pending && pending->token == token; }

    void cancel() {
        if (!pending) return;
        auto cancellation = std::move(pending->cancellation);
        pending.reset();
        if (cancellation) cancellation();
    }

    void expire(const platform::Uuid& token) {
        if (!armedWith(token)) return;
        auto fire = std::move(pending->fire);
        auto cancellation = std::move(pending->cancellation);
        pending.reset();
        if (cancellation) cancellation();
        // `fire` may re-arm, cancel or destroy the owner: nothing is touched after it.
        fire();
    }

    void install(const platform::Uuid& token, double delay) {
        auto self = shared_from_this();  // the scheduler may drop the owner
        const platform::Uuid tick = platform::Uuid::random();
        if (pending) pending->tick = tick;
        auto flags = std::make_shared<InstallFlags>();
        std::weak_ptr<State> weak = self;
        Cancellation cancellation = schedule(delay, [flags, weak, token, tick] {
            // The scheduler may run the work before it returns, when there is no cancellation to
            // store yet. The run is only noted here, and install() then expires the deadline
            // without reading the clock, so an inline scheduler cannot cause endless rescheduling.
            if (flags->installing) {
                flags->earlyRun = true;
                return;
            }
            if (auto state = weak.lock()) state->receive(token, tick);
        });
        flags->installing = false;
        if (!armedWith(token) || pending->tick != tick) {
            // Re-armed or cancelled while the scheduler ran: this work item is spent.
            if (cancellation) cancellation();
            return;
        }
        pending->cancellation = std::move(cancellation);
        if (flags->earlyRun) expire(token);
    }

    void receive(const platform::Uuid& token, const platform::Uuid& tick) {
        if (!armedWith(token) || pending->tick != tick) return;
        pending->tick.reset();
        auto cancellation = std::move(pending->cancellation);
        pending->cancellation = nullptr;
        if (cancellation) cancellation();
        const double reading = clock();
        if (usable(reading)) {
            lastTime = reading;
            // Armed for 100000 s at reading 0, the dispatch timer wakes at about 86400, and the
            // remaining 13600 s are installed under the same token with a new tick. The token is
            // checked again because the calls above may have re-armed or cancelled.
            if (armedWith(token) && reading < pending->deadline) {
                install(token, pending->deadline - reading);
                return;
            }
        }
        expire(token);
    }

    platform::Uuid arm(double delay, std::function<void()> fire) {
        // Keeps the state alive when a callback destroys the owning deadline.
        auto self = shared_from_this();
        cancel();
        const platform::Uuid token = platform::Uuid::random();
        const double reading = clock();
        if (usable(reading)) {
            lastTime = reading;
            const double deadline = reading + delay;
            // Zero, negative, NaN and infinite delays fail here and fire at once. So does a delay
            // lost in rounding: 1e16 + 0.5 equals 1e16, which leaves no later time to wait for.
            if (delay > 0.0 && std::isfinite(delay) && std::isfinite(deadline) && deadline > reading) {
                pending = Pending{token, deadline, std::move(fire), std::nullopt, nullptr};
                install(token, delay);
                return token;
            }
        }
        fire();
        return token;
    }
};

ProviderStatusDeadline::ProviderStatusDeadline(Clock clock, Scheduler schedule)
    : state_(std::make_shared<State>(std::move(clock), std::move(schedule))) {}

ProviderStatusDeadline::~ProviderStatusDeadline() { state_->cancel(); }

platform::Uuid ProviderStatusDeadline::arm(double after, std::function<void()> fire) {
    return state_->arm(after, std::move(fire));
}

void ProviderStatusDeadline::cancel() { state_->cancel(); }

double ProviderStatusDeadline::timerDelay(double delay) { return std::min(delay, maximumTimerDelay); }

ProviderStatusDeadline::Scheduler ProviderStatusDeadline::dispatchScheduler(platform::DispatchQueue& queue) {
    return [queue = &queue](double delay, Work work) -> Cancellation {
        // asyncAfter never runs work inline, rounds up to whole nanoseconds, and
        // its cancellation also stops work whose time has come but has not run.
        return queue->asyncAfter(timerDelay(delay), std::move(work));
    };
}

}  // namespace duskway
