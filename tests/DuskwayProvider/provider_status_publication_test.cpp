/*
 * Checks the two conversions that turn a session's internal figures into what the status report
 * carries. A table feeds providerStatusReport a snapshot, the provider's stopping flag and the
 * start mode, and compares the whole report; the session state leads, and the other inputs refine
 * it only in some states. The second test feeds counters to providerDNSStatistics, which gives
 * nothing when they are absent or out of bounds.
 */
#include "DuskwayProvider/ProviderStatusPublication.h"

#include <gtest/gtest.h>

namespace duskway {
namespace provider_status_publication_test {

using Base = ProductionProviderSession;
using State = Base::State;
using Health = Base::HealthState;
using R = ProviderStatusReport::Readiness;
using M = ProviderStatusReport::Mode;

struct Row {
    const char* what;
    State state;
    // Matters in the starting rows: while it is true the second readiness is starting, and once
    // false it is ready.
    bool creating;
    // Of the two stopped rows, the drained one reports the mode disabled and the other unknown.
    bool drained;
    Health health;
    // Turns the mode of a ready session to unknown, while its three readiness values stay ready.
    bool providerStopping;
    // Reaches the report only in the ready rows whose provider is not stopping; the starting rows
    // give unknown whatever it holds.
    M startMode;
    ProviderStatusReport expected;
};

TEST(ProviderStatusPublication, MapsEverySessionStateToItsReport) {
    // Health does not override the state: the first failed row has torReady, yet its second and
    // third values are unknown. A session starting again also has torReady, and its third value is
    // unknown, not ready.
    const Row rows[] = {
        {"failed",
         State::failed(Base::Failure::startTimeout),
         false,
         false,
         Health::torReady,
         false,
         M::strict,
         {{R::failed, R::unknown, R::unknown}, M::unknown}},
        {"failed and drained",
         State::failed(Base::Failure::creation),
         false,
         true,
         Health::unavailable,
         true,
         M::enabled,
         {{R::failed, R::unknown, R::unknown}, M::unknown}},
        {"idle", State::idle(), false, true, Health::unavailable, false, M::enabled, {}},
        {"starting, factory at work",
         State::starting(),
         true,
         false,
         Health::unavailable,
         false,
         M::enabled,
         {{R::starting, R::starting, R::unknown}, M::unknown}},
        {"starting, Tor bootstrapping",
         State::starting(),
         false,
         false,
         Health::starting,
         false,
         M::enabled,
         {{R::starting, R::ready, R::starting}, M::unknown}},
        {"starting, runtime unavailable",
         State::starting(),
         false,
         false,
         Health::unavailable,
         false,
         M::enabled,
         {{R::starting, R::ready, R::unknown}, M::unknown}},
        {"starting again after ready",
         State::starting(),
         false,
         false,
         Health::torReady,
         false,
         M::strict,
         {{R::starting, R::ready, R::unknown}, M::unknown}},
        {"ready, enabled",
         State::ready(),
         false,
         false,
         Health::torReady,
         false,
         M::enabled,
         {{R::ready, R::ready, R::ready}, M::enabled}},
        {"ready, strict",
         State::ready(),
         false,
         false,
         Health::torReady,
         false,
         M::strict,
         {{R::ready, R::ready, R::ready}, M::strict}},
        {"ready while the provider stops",
         State::ready(),
         false,
         false,
         Health::torReady,
         true,
         M::strict,
         {{R::ready, R::ready, R::ready}, M::unknown}},
        {"stopping",
         State::stopping(),
         false,
         false,
         Health::torReady,
         true,
         M::strict,
         {{R::stopped, R::unknown, R::unknown}, M::unknown}},
        {"stopped, drained",
         State::stopped(),
         false,
         true,
         Health::torReady,
         true,
         M::enabled,
         {{R::stopped, R::stopped, R::stopped}, M::disabled}},
        {"stopped, not drained",
         State::stopped(),
         false,
         false,
         Health::torReady,
         false,
         M::enabled,
         {{R::stopped, R::stopped, R::stopped}, M::unknown}},
    };
    for (const auto& row : rows) {
        Base::Snapshot snapshot;
        snapshot.state = row.state;
        snapshot.creating = row.creating;
        snapshot.drained = row.drained;
        snapshot.health = row.health;
        EXPECT_EQ(providerStatusReport(snapshot, row.providerStopping, row.startMode), row.expected) << row.what;
    }
}

TEST(ProviderStatusPublication, StatisticsPassOnlyWithinTheReportsBounds) {
    EXPECT_FALSE(providerDNSStatistics(std::nullopt));
    // The order is accepted, written, failed, cancelled, in flight, latency, so 3 + 1 + 1 + 0
    // accounts for the 5 accepted.
    const auto inBounds = providerDNSStatistics(ProviderQueryStatistics{5, 3, 1, 1, 0, 1200});
    ASSERT_TRUE(inBounds);
    EXPECT_EQ(*inBounds, *ProviderDNSStatistics::make(
                             {.accepted = 5, .written = 3, .failed = 1, .cancelled = 1, .latencyMicroseconds = 1200}));
    EXPECT_FALSE(providerDNSStatistics(ProviderQueryStatistics{-1, 0, 0, 0, 0, 0}));
    // A latency of 5 with no written query is refused, though no value is negative.
    EXPECT_FALSE(providerDNSStatistics(ProviderQueryStatistics{1, 0, 0, 0, 0, 5}));
}

}  // namespace provider_status_publication_test
}  // namespace duskway
