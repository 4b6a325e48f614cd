#pragma once
// A serial queue without a thread of its own: its work runs on the thread of the
// queue it targets, one item at a time and in the order it was queued, inside
// the target's own order. A serial queue is an order, not a thread: two
// components that each keep their queue's label, order and isCurrent can so
// share one thread and hand work to each other without waking another.
//
// While its work runs, the target is current too (its thread runs nothing
// else), so a component of the target may be called from it. sync from the
// target's own work cannot wait for the target, so it runs at once on the
// caller's thread: first the work queued before it, then its own.
//
// The queue holds its target. Destroying the queue drops the work that has not
// started (its closure released, never run) and a sync caller waiting on it
// returns false; the queue may be destroyed from one of its own work items.

#include <memory>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

class TargetedDispatchQueue final : public DispatchQueue {
public:
    // Stops the process when `target` is null.
    TargetedDispatchQueue(std::string label, std::shared_ptr<DispatchQueue> target);
    ~TargetedDispatchQueue() override;

    void async(DispatchWork work) override;
    // Delays are measured on the target's clock.
    DispatchCancel asyncAfter(double delaySeconds, DispatchWork work) override;
    bool sync(DispatchWork work) override;
    bool isCurrent() const override;
    double now() const override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
