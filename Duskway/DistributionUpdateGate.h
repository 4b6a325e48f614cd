#pragma once
// Decides whether the host may let itself be terminated (a quit, or the
// termination an application update needs): within a 10-second window from
// start(), the saved DNS-proxy preference must read back disabled and then,
// when a drain is needed, a fresh status report from the extension, newer than
// any counted before, must show both its proxy and its runtime stopped.
//
// A plain state machine without a clock, a lock or a thread of its own: the
// application object owns one gate per termination attempt, calls it on the
// main thread only and hands every operation its clock reading as `now`
// (seconds of system uptime). A gate that reached ready or failed stays there;
// the owner makes a new gate for the next attempt.
//
// Status reports arrive from the status client some time after they were
// accepted, so observe() takes both the main thread's clock reading (`now`,
// which must lie in the window like every other reading) and the report's
// acceptance time, which counts only when it lies between the gate's start
// and `now` and is younger than a report's lifetime. Reports are ordered by
// their (generation, sequence) pair: the extension's stop opens a new status
// lifecycle with a higher generation whose sequence starts again at 1.

#include <cstdint>
#include <optional>

#include "Platform/Foundation/Uuid.h"

namespace duskway {

class DistributionUpdateGate {
public:
    enum class State { idle, waiting, ready, failed };

    static constexpr double window = 10.0;

    DistributionUpdateGate() = default;

    State state() const noexcept { return state_; }
    double deadline() const noexcept { return deadline_; }
    double lastTime() const noexcept { return lastTime_; }
    bool needsDrain() const noexcept { return needsDrain_; }
    bool verified() const noexcept { return verified_; }
    const std::optional<platform::Uuid>& baselineSession() const noexcept { return baselineSession_; }
    const std::optional<std::int64_t>& highestGeneration() const noexcept { return highestGeneration_; }
    const std::optional<std::int64_t>& highestSequence() const noexcept { return highestSequence_; }

    // False, changing nothing, unless the gate is idle. Otherwise it leaves idle
    // and answers true: to failed for an unusable clock reading or a baseline
    // that is neither wholly absent nor a session with a generation and a
    // sequence of at least 1; else to waiting with the window [now, now + 10).
    bool start(double now, bool needsDrain, std::optional<platform::Uuid> baselineSession,
               std::optional<std::int64_t> baselineGeneration, std::optional<std::int64_t> baselineSequence);

    // The saved preference read back disabled (`absent`: it was not there at
    // all, which is treated the same). Ready when no drain is needed.
    void preferenceVerified(double now, bool absent);

    // One status report as the main thread sees it. `fresh` is the caller's own
    // verdict; the gate also requires the acceptance time to be usable.
    void observe(double now, double acceptedAt, bool fresh, const platform::Uuid& session, std::int64_t generation,
                 std::int64_t sequence, bool proxyStopped, bool runtimeStopped);

    void tick(double now);
    void cancel();

private:
    // Fails the gate unless `now` is finite, not before the last accepted
    // reading and before the deadline; stores it otherwise.
    bool accept(double now);
    bool counts(double now, double acceptedAt, bool fresh, const platform::Uuid& session, std::int64_t generation,
                std::int64_t sequence) const;

    State state_ = State::idle;
    double began_ = 0.0;
    double deadline_ = 0.0;
    double lastTime_ = 0.0;
    bool needsDrain_ = true;
    bool verified_ = false;
    std::optional<platform::Uuid> baselineSession_;
    std::optional<std::int64_t> highestGeneration_;
    std::optional<std::int64_t> highestSequence_;
};

}  // namespace duskway
