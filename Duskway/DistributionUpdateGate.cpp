/*
 * Moves a termination attempt from idle through waiting to ready or failed. While waiting, each
 * timed call first passes its clock reading through accept(), so a late or backward reading fails
 * the gate before the event it carries is considered. preferenceVerified() must succeed before
 * observe() can count a report, and a counted report showing both parts stopped opens the gate.
 */
#include "Duskway/DistributionUpdateGate.h"

#include <cmath>
#include <tuple>

#include "Shared/ProviderStatusModel.h"

namespace duskway {

bool DistributionUpdateGate::start(double now, bool needsDrain, std::optional<platform::Uuid> baselineSession,
                                   std::optional<std::int64_t> baselineGeneration,
                                   std::optional<std::int64_t> baselineSequence) {
    if (state_ != State::idle) return false;
    state_ = State::waiting;
    const double deadline = now + window;
    // The last test catches a reading so large that adding 10 is lost to rounding: 1e18 + 10
    // equals 1e18 in a double, which leaves an empty window.
    if (!std::isfinite(now) || !std::isfinite(deadline) || !(deadline > now)) {
        state_ = State::failed;
        return true;
    }
    const bool none = !baselineSession && !baselineGeneration && !baselineSequence;
    const bool whole =
        baselineSession && baselineGeneration && baselineSequence && *baselineGeneration >= 1 && *baselineSequence >= 1;
    if (!none && !whole) {
        state_ = State::failed;
        return true;
    }
    began_ = now;
    deadline_ = deadline;
    lastTime_ = now;
    needsDrain_ = needsDrain;
    baselineSession_ = baselineSession;
    highestGeneration_ = baselineGeneration;
    highestSequence_ = baselineSequence;
    return true;
}

void DistributionUpdateGate::preferenceVerified(double now, bool /*absent*/) {
    if (state_ != State::waiting || !accept(now)) return;
    verified_ = true;
    if (!needsDrain_) state_ = State::ready;
}

void DistributionUpdateGate::observe(double now, double acceptedAt, bool fresh, const platform::Uuid& session,
                                     std::int64_t generation, std::int64_t sequence, bool proxyStopped,
                                     bool runtimeStopped) {
    if (state_ != State::waiting || !accept(now)) return;
    if (!counts(now, acceptedAt, fresh, session, generation, sequence)) return;
    // Without a baseline, the first counted report binds the gate to its session, and counts()
    // then turns away reports from another one.
    if (!baselineSession_) baselineSession_ = session;
    // Stored even when the report shows something still running, so the same report cannot count
    // twice.
    highestGeneration_ = generation;
    highestSequence_ = sequence;
    if (proxyStopped && runtimeStopped) state_ = State::ready;
}

void DistributionUpdateGate::tick(double now) {
    if (state_ == State::waiting) accept(now);
}

void DistributionUpdateGate::cancel() {
    if (state_ == State::waiting) state_ = State::failed;
}

bool DistributionUpdateGate::accept(double now) {
    // The deadline itself is too late: started at 100, the gate accepts 109.9 but fails at 110. A
    // repeated reading passes.
    if (!std::isfinite(now) || now < lastTime_ || !(now < deadline_)) {
        state_ = State::failed;
        return false;
    }
    lastTime_ = now;
    return true;
}

bool DistributionUpdateGate::counts(double now, double acceptedAt, bool fresh, const platform::Uuid& session,
                                    std::int64_t generation, std::int64_t sequence) const {
    if (!fresh || !verified_ || !needsDrain_) return false;
    // A report accepted before the gate began may predate the disable; one not
    // yet accepted, or older than a report's lifetime, says nothing about now.
    const double expiry = acceptedAt + ProviderStatusModel::lifetime;
    if (!std::isfinite(acceptedAt) || acceptedAt < began_ || acceptedAt > now || !std::isfinite(expiry) ||
        !(expiry > now)) {
        return false;
    }
    if (generation < 1 || sequence < 1) return false;
    if (baselineSession_ && *baselineSession_ != session) return false;
    // The generation is compared first: after (3, 40), both (3, 41) and (4, 1) count, while a
    // repeated (3, 40) does not.
    if (highestGeneration_ && highestSequence_ &&
        !(std::tie(generation, sequence) > std::tie(*highestGeneration_, *highestSequence_))) {
        return false;
    }
    return true;
}

}  // namespace duskway
