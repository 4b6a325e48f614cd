#pragma once
// A serial queue for deterministic tests: nothing runs until the test drives it,
// and delayed work is measured against virtual time that only the test moves.
// Work runs on the thread that drives the queue; any thread may post to it.
// The queue may be destroyed from one of its own work items: driving stops
// after that item and the rest is dropped.

#include <cstddef>
#include <memory>
#include <optional>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

class ManualDispatchQueue final : public DispatchQueue {
public:
    explicit ManualDispatchQueue(double start = 0.0, std::string label = "manual");
    ~ManualDispatchQueue() override;

    void async(DispatchWork work) override;
    DispatchCancel asyncAfter(double delaySeconds, DispatchWork work) override;
    // Runs the work at once on the calling thread, as this queue (work already
    // queued is not run first).
    bool sync(DispatchWork work) override;
    bool isCurrent() const override;
    double now() const override;

    // Runs every item that is due at the current virtual time, including items
    // posted while running, in order; returns how many ran.
    std::size_t runReady();
    // Moves virtual time forward to `time` (never back), running each delayed
    // item at its own due time, with the clock showing that time while it runs.
    std::size_t advanceTo(double time);
    std::size_t advance(double seconds) { return advanceTo(now() + seconds); }

    // Items that would still run: ready ones plus delayed ones not cancelled.
    std::size_t pendingCount() const;
    // Due time of the earliest delayed item not cancelled.
    std::optional<double> nextDue() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
