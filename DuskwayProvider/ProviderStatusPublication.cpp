/*
 * Maps the state of a provider session to the readiness and mode of a status report, and repacks
 * its query counters for the same report. Both functions compute their result from the arguments
 * alone and keep nothing between calls.
 */
#include "DuskwayProvider/ProviderStatusPublication.h"

namespace duskway {

ProviderStatusReport providerStatusReport(const ProductionProviderSession::Snapshot& snapshot, bool providerStopping,
                                          ProviderStatusSnapshot::Mode startMode) {
    using Kind = ProductionProviderSession::State::Kind;
    using Health = ProductionProviderSession::HealthState;
    using R = ProviderStatusReport::Readiness;
    using M = ProviderStatusReport::Mode;
    switch (snapshot.state.kind()) {
        case Kind::failed: return {{R::failed, R::unknown, R::unknown}, M::unknown};
        case Kind::idle: return {};
        // With creating false and health starting, the report reads starting, ready, starting.
        // While creating is true the second value stays at starting; a health other than starting
        // gives unknown for the third, not a guess.
        case Kind::starting:
            return {{R::starting, snapshot.creating ? R::starting : R::ready,
                     snapshot.health == Health::starting ? R::starting : R::unknown},
                    M::unknown};
        // A pending stop withdraws only the mode; the three readiness values stay ready until the
        // session changes state.
        case Kind::ready: return {{R::ready, R::ready, R::ready}, providerStopping ? M::unknown : startMode};
        case Kind::stopping: return {{R::stopped, R::unknown, R::unknown}, M::unknown};
        case Kind::stopped: return {{R::stopped, R::stopped, R::stopped}, snapshot.drained ? M::disabled : M::unknown};
    }
    return {};
}

std::optional<ProviderDNSStatistics> providerDNSStatistics(const std::optional<ProviderQueryStatistics>& statistics) {
    if (!statistics) return std::nullopt;
    // The counters go over unchanged, and the result of make() is returned as it is, so a refusal
    // there also yields nothing.
    return ProviderDNSStatistics::make({.accepted = statistics->accepted,
                                        .written = statistics->written,
                                        .failed = statistics->failed,
                                        .cancelled = statistics->cancelled,
                                        .inFlight = statistics->inFlight,
                                        .latencyMicroseconds = statistics->latencyMicroseconds});
}

}  // namespace duskway
