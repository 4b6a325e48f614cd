#pragma once
// A serial queue on a thread of its own, named after its label.
//
// Destroying the queue stops it: work that has not started is dropped (its
// closure released, never run) and a sync caller waiting on it returns false.
// The queue may be destroyed from one of its own work items: the thread then
// finishes that item and ends by itself.

#include <memory>

#include "Platform/Dispatch/DispatchClock.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

class DispatchSerialQueue final : public DispatchQueue {
public:
    // Delayed work is measured against `clock`, the steady clock when none.
    explicit DispatchSerialQueue(std::string label, std::shared_ptr<DispatchClock> clock = nullptr);
    ~DispatchSerialQueue() override;

    void async(DispatchWork work) override;
    DispatchCancel asyncAfter(double delaySeconds, DispatchWork work) override;
    bool sync(DispatchWork work) override;
    bool isCurrent() const override;
    // Seconds on the queue's clock: system uptime (the steady clock, which does
    // not count suspend) unless a clock was handed in.
    double now() const override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
