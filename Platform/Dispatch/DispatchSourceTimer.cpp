/*
 * Builds one-shot and repeating timers from a queue's asyncAfter, with one pending work item at a
 * time. Scheduling bumps a generation and arms an item carrying it; fire() runs the handler only
 * if that generation is still current, and re-arms first when repeating. The mutex guards this
 * state, while handlers and superseded cancels run outside it.
 */
#include "Platform/Dispatch/DispatchSourceTimer.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace platform {

struct DispatchSourceTimer::State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    DispatchQueue* queue;
    std::shared_ptr<DispatchWork> handler;
    std::uint64_t generation = 0;  // changes with every schedule and with cancel
    bool cancelled = false;
    double interval = 0.0;  // 0: one-shot
    double due = 0.0;
    DispatchCancel pendingCancel;

    State(DispatchQueue& q, DispatchWork h) : queue(&q), handler(std::make_shared<DispatchWork>(std::move(h))) {}

    // Requires the lock.
    void arm(std::uint64_t forGeneration) {
        const double delay = due - queue->now();
        // Weak, so a queued tick does not keep a destroyed timer's state alive; once locked, it
        // holds the state through fire().
        std::weak_ptr<State> weak = weak_from_this();
        pendingCancel = queue->asyncAfter(delay, [weak, forGeneration] {
            if (auto state = weak.lock()) state->fire(forGeneration);
        });
    }

    void fire(std::uint64_t forGeneration) {
        std::shared_ptr<DispatchWork> run;
        {
            std::lock_guard lock(mutex);
            // The queue's own cancel cannot stop an item that has already started; this check
            // turns away one that lost the race for the lock.
            if (cancelled || generation != forGeneration) return;
            run = handler;
            if (interval > 0.0) {
                const double now = queue->now();
                due += interval;
                // With due 10, interval 2 and now 15, 12 has passed, so the next tick is at 17; at
                // now 11 it stays 12, keeping the rhythm.
                if (due < now) due = now + interval;
                arm(generation);
            } else {
                pendingCancel = nullptr;
            }
        }
        (*run)();  // the handler may cancel, reschedule or destroy the timer
    }

    // Returns the superseded work item's cancel, to be run outside the lock.
    DispatchCancel schedule(double after, double every) {
        std::lock_guard lock(mutex);
        DispatchCancel previous = std::move(pendingCancel);
        pendingCancel = nullptr;
        // Cancelling is final: later schedules arm nothing.
        if (cancelled) return previous;
        ++generation;
        // An interval that is not positive, NaN or at least dispatchDistantDelay makes the timer
        // one-shot.
        interval = (every > 0.0 && every < dispatchDistantDelay) ? every : 0.0;
        due = queue->now() + (after > 0.0 ? std::min(after, dispatchDistantDelay) : 0.0);
        arm(generation);
        return previous;
    }
};

DispatchSourceTimer::DispatchSourceTimer(DispatchQueue& queue, DispatchWork handler)
    : state_(std::make_shared<State>(queue, std::move(handler))) {}

DispatchSourceTimer::~DispatchSourceTimer() { cancel(); }

void DispatchSourceTimer::scheduleOnce(double afterSeconds) {
    if (auto previous = state_->schedule(afterSeconds, 0.0)) previous();
}

void DispatchSourceTimer::scheduleRepeating(double afterSeconds, double intervalSeconds) {
    if (auto previous = state_->schedule(afterSeconds, intervalSeconds)) previous();
}

void DispatchSourceTimer::cancel() {
    DispatchCancel previous;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        // Makes an item already waiting in fire() stale as well.
        ++state_->generation;
        previous = std::move(state_->pendingCancel);
        state_->pendingCancel = nullptr;
    }
    if (previous) previous();
}

bool DispatchSourceTimer::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace platform
