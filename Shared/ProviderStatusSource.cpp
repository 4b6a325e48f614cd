/*
 * Keeps the last published readiness, mode and statistics and turns them into one snapshot per
 * status request. A lifecycle token admits an update, the update stamps its values with a clock
 * reading, and requests report them until that stamp ages out, after which they read as unknown.
 * Updates and requests share lastTime_, the highest accepted reading, so a clock that steps back
 * makes the stored values stale. Once a counter runs out, the source stays silent for good.
 */
#include "Shared/ProviderStatusSource.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace duskway {
namespace {

constexpr std::int64_t counterLimit = std::numeric_limits<std::int64_t>::max();
constexpr double maximumLifetime = 300.0;

std::string valuesLine(ProviderStatusSnapshot::Mode mode, ProviderStatusSnapshot::ComponentReadiness readiness) {
    return fmt::format("mode={} proxy={} runtime={} tor={}", rawValue(mode), rawValue(readiness.proxy),
                       rawValue(readiness.runtime), rawValue(readiness.tor));
}

}  // namespace

std::shared_ptr<ProviderStatusSource> ProviderStatusSource::make(std::string build, double lifetime, Clock clock) {
    return make(std::move(build), lifetime, std::move(clock), Counters{1, 0});
}

std::shared_ptr<ProviderStatusSource> ProviderStatusSource::make(std::string build, double lifetime, Clock clock,
                                                                 Counters start) {
    if (!clock) return nullptr;
    const double first = clock();
    if (!ProviderStatusSnapshot::validBuild(build)) return nullptr;
    if (!std::isfinite(lifetime) || lifetime <= 0.0 || lifetime > maximumLifetime) return nullptr;
    if (!std::isfinite(first) || first < 0.0) return nullptr;
    // Sequence 0 is a valid start because answer() adds 1 before use, so the first reply carries
    // 1, the lowest a snapshot accepts; the generation is sent as it stands.
    if (start.generation < 1 || start.sequence < 0) return nullptr;
    return std::shared_ptr<ProviderStatusSource>(
        new ProviderStatusSource(std::move(build), lifetime, std::move(clock), first, start));
}

ProviderStatusSource::ProviderStatusSource(std::string build, double lifetime, Clock clock, double firstReading,
                                           Counters start)
    : build_(std::move(build)),
      clock_(std::move(clock)),
      lifetime_(lifetime),
      generation_(start.generation),
      sequence_(start.sequence),
      lastTime_(firstReading) {}

ProviderStatusSource::Lifecycle ProviderStatusSource::currentLifecycle() const {
    std::lock_guard guard(lock_);
    return lifecycle_;
}

std::optional<ProviderStatusSource::Lifecycle> ProviderStatusSource::beginLifecycle() {
    std::lock_guard guard(lock_);
    if (exhausted_ || generation_ == counterLimit) {
        exhausted_ = true;
        return std::nullopt;
    }
    lifecycle_ = Lifecycle{platform::Uuid::random()};
    generation_ += 1;
    // The order of replies survives this restart because the generation has just grown: (1, 7) is
    // followed by (2, 1).
    sequence_ = 0;
    updatedAt_.reset();
    statistics_.reset();
    readiness_ = {};
    mode_ = Mode::unknown;
    if (!loggedLifecycleStart_) {
        logger_.log("First status source lifecycle started; observations reset");
        loggedLifecycleStart_ = true;
    }
    return lifecycle_;
}

void ProviderStatusSource::update(const Lifecycle& lifecycle, ComponentReadiness readiness, Mode mode,
                                  std::optional<ProviderDNSStatistics> statistics) {
    std::lock_guard guard(lock_);
    if (lifecycle.id != lifecycle_.id) return;
    // Reading the clock under the lock keeps readings in the order the lock is taken; read
    // outside, an older one could arrive second and look like a step back. The clock must
    // therefore not call into this source.
    const double now = clock_();
    // A refused reading leaves lastTime_ alone: after 50, readings of 40 and 45 are both refused,
    // and 50 is accepted again.
    if (exhausted_ || !std::isfinite(now) || now < lastTime_) {
        // A reading that cannot be trusted never becomes a time; what is stored stops being fresh.
        updatedAt_.reset();
        return;
    }
    lastTime_ = now;
    updatedAt_ = now;
    readiness_ = readiness;
    mode_ = mode;
    statistics_ = statistics;
    logIfChanged(lastUpdateDiagnostic_,
                 "Status source lifecycle update (first or changed): ", valuesLine(mode, readiness));
}

ProviderStatusSnapshotPtr ProviderStatusSource::answer(const platform::Uuid& challenge) {
    const double now = clock_();
    if (exhausted_ || sequence_ == counterLimit) {
        exhausted_ = true;
        return nullptr;
    }
    sequence_ += 1;
    bool fresh = false;
    if (std::isfinite(now) && now >= lastTime_) {
        lastTime_ = now;
        // The bound is strict: with a lifetime of 10 and an update at 100, a request at 109 is
        // fresh and one at 110 is not.
        fresh = updatedAt_.has_value() && now - *updatedAt_ < lifetime_;
    } else {
        // Dropping the stamp means a later valid reading cannot revive these values; only a new
        // update can.
        updatedAt_.reset();
    }
    const auto readiness = fresh ? readiness_ : ComponentReadiness{};
    const auto mode = fresh ? mode_ : Mode::unknown;
    auto snapshot =
        ProviderStatusSnapshot::make(ProviderStatusSnapshot::protocolVersion, build_, challenge, session_, generation_,
                                     sequence_, readiness, mode, fresh ? statistics_ : std::nullopt);
    logIfChanged(lastReportDiagnostic_, "Status source readStatus report (first or changed): ",
                 fmt::format("{} fresh={}", valuesLine(mode, readiness), fresh ? "true" : "false"));
    return snapshot;
}

void ProviderStatusSource::readStatus(const platform::Uuid& challenge, Reply reply) {
    ProviderStatusSnapshotPtr snapshot;
    {
        std::lock_guard guard(lock_);
        snapshot = answer(challenge);
    }
    // An exhausted source never answers; the reply is released without a call.
    if (snapshot && reply) reply(std::move(snapshot));
}

// Updates and reports each pass their own last line, so they do not mute each other, and an unset
// one matches nothing, so the first line is logged. Callers hold the lock, which guards last.
void ProviderStatusSource::logIfChanged(std::optional<std::string>& last, std::string_view prefix, std::string line) {
    if (last == line) return;
    logger_.log("{}{}", prefix, line);
    last = std::move(line);
}

}  // namespace duskway
