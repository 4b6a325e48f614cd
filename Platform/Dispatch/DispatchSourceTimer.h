#pragma once
// A timer whose handler runs on a given queue, once or repeatedly.
//
// Scheduling again replaces the previous schedule; cancel() (also run by the
// destructor) stops it for good, from any thread: a handler that has not
// started by then never runs. The handler may cancel, reschedule or destroy the
// timer. The queue must outlive the timer's schedules (cancelling is always safe).

#include <memory>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

class DispatchSourceTimer {
public:
    DispatchSourceTimer(DispatchQueue& queue, DispatchWork handler);
    ~DispatchSourceTimer();
    DispatchSourceTimer(const DispatchSourceTimer&) = delete;
    DispatchSourceTimer& operator=(const DispatchSourceTimer&) = delete;

    // Fires once, `afterSeconds` from now.
    void scheduleOnce(double afterSeconds);
    // Fires `afterSeconds` from now, then every `intervalSeconds` (which must be
    // positive; otherwise it fires once). Ticks missed while the queue was busy
    // are not made up: the next one comes one interval after the late one.
    void scheduleRepeating(double afterSeconds, double intervalSeconds);
    void cancel();
    bool isCancelled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
