/*
 * Feeds provider status reports to a lifecycle under a hand-set clock and checks the freshness
 * that each sequence of events leaves behind. Reports arrive in two ways: consume() names the
 * connection epoch with every delivery, while begin() hands out a token that receive() must
 * present. A report is fresh until its receive time plus the lifetime, and that is judged again
 * when the state is read, so tests move the clock and then observe. A rejected report retires its
 * epoch, and what follows in that epoch is ignored until a different one arrives or stop() is
 * called.
 */
#include "Shared/HostStatusLifecycle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/ManualClock.h"

namespace host_status_lifecycle_test {

using duskway::HostStatusLifecycle;
using duskway::ProviderDNSStatistics;
using duskway::ProviderStatusSnapshot;
using duskway::testing::ManualClock;
using Freshness = duskway::ProviderPresentation::Freshness;
using Health = duskway::ProviderPresentation::Health;
using Report = HostStatusLifecycle::Report;
using platform::Uuid;

constexpr double inf = std::numeric_limits<double>::infinity();
// NaN compares false with everything, so it slips past a check written as a plain "less than
// zero". That makes it a separate case from infinity and negative values.
const double nan = std::nan("");
const std::string build = "2.3.1";

// Each call draws a new random ID besides the session, so two reports with equal session,
// generation and sequence are still different reports. The third readiness is starting, which
// tests read back as tor().
Report makeReport(const Uuid& session, std::int64_t generation, std::int64_t sequence,
                  std::optional<ProviderDNSStatistics> statistics = std::nullopt,
                  const std::string& reportBuild = build) {
    auto made = ProviderStatusSnapshot::make(
        ProviderStatusSnapshot::protocolVersion, reportBuild, Uuid::random(), session, generation, sequence,
        {ProviderStatusSnapshot::Readiness::ready, ProviderStatusSnapshot::Readiness::ready,
         ProviderStatusSnapshot::Readiness::starting},
        ProviderStatusSnapshot::Mode::strict, statistics);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // If the arguments were refused, the null result would be taken for a delivery without a
    // report.
    EXPECT_NE(made, nullptr);
    return made;
}

// The clock must stay declared before the lifecycle: members are initialised in that order and
// create() already reads the clock. With a lifetime of 5 and the clock at 100, a report received
// at t goes stale at t + 5.
struct Lifecycle : ::testing::Test {
    ManualClock clock{100.0};
    std::shared_ptr<HostStatusLifecycle> lifecycle = HostStatusLifecycle::create(build, 5.0, clock.function());
    Uuid session = Uuid::random();
    Uuid epoch = Uuid::random();

    // Goes through observation(), which takes the current clock reading into account, so calling
    // it can itself turn a fresh state stale.
    Freshness observed() { return lifecycle->observation().freshness(); }
};

TEST(LifecycleCreate, ChecksBuildLifetimeAndClock) {
    // The lifetime must be above 0 and at most 300, and the first clock reading must be finite and
    // not negative. In the last row 1.0e6 + 1.0e-30 rounds back to 1.0e6, so a report would have
    // no time at all in which to be fresh.
    const struct {
        std::string build;
        double lifetime, reading;
        bool made;
    } cases[] = {{build, 300.0, 0.0, true}, {build, 300.1, 0.0, false}, {build, 0.0, 0.0, false},
                 {build, nan, 0.0, false},  {build, 5.0, -1.0, false},  {build, 5.0, inf, false},
                 {"", 5.0, 0.0, false},     {"2.3 1", 5.0, 0.0, false}, {build, 1.0e-30, 1.0e6, false}};
    for (const auto& c : cases) {
        ManualClock clock(c.reading);
        const bool made = HostStatusLifecycle::create(c.build, c.lifetime, clock.function()) != nullptr;
        EXPECT_EQ(made, c.made) << c.build << " " << c.lifetime << " " << c.reading;
    }
}

TEST_F(Lifecycle, StartsUnavailableAndAFirstDeliveryWithoutEpochIsDisconnected) {
    EXPECT_EQ(observed(), Freshness::unavailable);
    // No epoch means no connection, so the report that comes with it is dropped rather than
    // stored.
    lifecycle->consume(std::nullopt, makeReport(session, 1, 1), 100.0);
    EXPECT_EQ(observed(), Freshness::disconnected);
    EXPECT_EQ(lifecycle->snapshot(), nullptr);
}

TEST_F(Lifecycle, FreshReportGivesHealthAndStatistics) {
    const auto statistics =
        ProviderDNSStatistics::make({.accepted = 10, .written = 9, .failed = 1, .latencyMicroseconds = 900});
    ASSERT_TRUE(statistics.has_value());
    // Received at 99 while the clock says 100, so it expires at 99 + 5 = 104, counted from the
    // receive time and not from the delivery.
    lifecycle->consume(epoch, makeReport(session, 1, 1, *statistics), 99.0);
    const auto live = lifecycle->observation();
    EXPECT_EQ(live.freshness(), Freshness::fresh);
    EXPECT_EQ(live.mode(), ProviderStatusSnapshot::Mode::strict);
    EXPECT_EQ(live.tor(), Health::starting);
    EXPECT_EQ(lifecycle->statistics(), statistics);
    // Exactly the expiry time: reaching it is already stale, and statistics are withheld from then
    // on.
    clock.set(104.0);
    EXPECT_EQ(lifecycle->statistics(), std::nullopt);  // stale now
    EXPECT_EQ(lifecycle->freshness(), Freshness::stale);
}

TEST_F(Lifecycle, RejectionRetiresTheEpochUntilItChanges) {
    // The report is valid in itself but comes from build 2.3.2 while the lifecycle expects 2.3.1.
    // That counts as a rejection and retires the epoch.
    lifecycle->consume(epoch, makeReport(session, 1, 1, std::nullopt, "2.3.2"), 100.0);
    EXPECT_EQ(observed(), Freshness::unknown);
    // The report would be acceptable now, but the retired epoch is not given a second chance.
    lifecycle->consume(epoch, makeReport(session, 1, 2), 100.0);
    EXPECT_EQ(observed(), Freshness::unknown);
    EXPECT_FALSE(lifecycle->token().has_value());
    lifecycle->consume(Uuid::random(), makeReport(session, 1, 3), 100.0);
    EXPECT_EQ(observed(), Freshness::fresh);
}

TEST_F(Lifecycle, ReportsMustAdvanceWithinTheSession) {
    // The first report is always 1/5, and the second must be later in the same session. Generation
    // is compared before sequence, so 2/1 is an advance while 1/5 and 1/4 are not. A different
    // session within one epoch is rejected even with a higher generation.
    const struct {
        Uuid secondSession;
        std::int64_t generation, sequence;
        Freshness freshness;
    } cases[] = {{session, 1, 5, Freshness::unknown},
                 {session, 1, 4, Freshness::unknown},
                 {session, 0 + 1, 6, Freshness::fresh},
                 {session, 2, 1, Freshness::fresh},
                 {Uuid::random(), 2, 1, Freshness::unknown}};
    for (const auto& c : cases) {
        // A new lifecycle for each row, because a rejection would carry over into the next one.
        ManualClock local(100.0);
        auto l = HostStatusLifecycle::create(build, 5.0, local.function());
        const auto e = Uuid::random();
        l->consume(e, makeReport(session, 1, 5), 100.0);
        l->consume(e, makeReport(c.secondSession, c.generation, c.sequence), 100.0);
        EXPECT_EQ(l->observation().freshness(), c.freshness) << c.generation << "/" << c.sequence;
    }
}

// Delivering the same report again is not harmless repetition: its sequence does not advance, so
// the epoch is retired as for any other rejection.
TEST_F(Lifecycle, TheSameReportTwiceIsRejected) {
    const auto report = makeReport(session, 1, 5);
    lifecycle->consume(epoch, report, 100.0);
    lifecycle->consume(epoch, report, 100.0);
    EXPECT_EQ(observed(), Freshness::unknown);
}

// A receive time is usable if it is finite, not negative, not later than now, and less than one
// lifetime old. With now at 100, 95.0 is just too old and 101.0 lies in the future.
TEST_F(Lifecycle, ReceiveTimeChecks) {
    const struct {
        std::optional<double> receivedAt;
        Freshness freshness;
    } cases[] = {
        {95.0, Freshness::unavailable},  // receivedAt + lifetime == now
        {95.001, Freshness::fresh},     {101.0, Freshness::unavailable}, {std::nullopt, Freshness::unavailable},
        {nan, Freshness::unavailable},  {-1.0, Freshness::unavailable},  {inf, Freshness::unavailable}};
    for (const auto& c : cases) {
        ManualClock local(100.0);
        auto l = HostStatusLifecycle::create(build, 5.0, local.function());
        l->consume(Uuid::random(), makeReport(session, 1, 1), c.receivedAt);
        EXPECT_EQ(l->observation().freshness(), c.freshness) << (c.receivedAt ? *c.receivedAt : -99);
    }
    ManualClock atZero(0.0);
    auto l = HostStatusLifecycle::create(build, 5.0, atZero.function());
    // Negative zero equals zero, so a check that looked at the sign bit would wrongly refuse it.
    l->consume(Uuid::random(), makeReport(session, 1, 1), -0.0);
    EXPECT_EQ(l->observation().freshness(), Freshness::fresh);
}

// Expiry is at 95.1 + 5 = 100.1. Within an epoch from consume(), going stale keeps the report and
// the token, so a later sequence in the same epoch makes the state fresh again.
TEST_F(Lifecycle, StalenessInAConnectionEpochKeepsTheReportForANewerOne) {
    lifecycle->consume(epoch, makeReport(session, 1, 1), 95.1);  // 4.9 s ago
    EXPECT_EQ(observed(), Freshness::fresh);
    clock.set(100.2);
    EXPECT_EQ(observed(), Freshness::stale);
    EXPECT_NE(lifecycle->snapshot(), nullptr);
    EXPECT_TRUE(lifecycle->token().has_value());
    lifecycle->consume(epoch, makeReport(session, 1, 2), 100.2);
    EXPECT_EQ(observed(), Freshness::fresh);
}

// After begin() alone there is no connection epoch to wait for, so going stale ends the attempt:
// token and report are gone, and the old token no longer works.
TEST_F(Lifecycle, StalenessAfterBeginAloneRetiresTheToken) {
    const auto token = lifecycle->begin();
    EXPECT_EQ(observed(), Freshness::unknown);
    EXPECT_TRUE(lifecycle->receive(makeReport(session, 1, 1), token, 95.1));
    EXPECT_EQ(observed(), Freshness::fresh);
    clock.set(100.2);
    EXPECT_EQ(observed(), Freshness::stale);
    EXPECT_FALSE(lifecycle->token().has_value());
    EXPECT_EQ(lifecycle->snapshot(), nullptr);
    EXPECT_FALSE(lifecycle->receive(makeReport(session, 1, 2), token));
}

TEST_F(Lifecycle, ReceiveWithATokenChecksDeadlineAndAbsence) {
    auto token = lifecycle->begin();
    EXPECT_FALSE(lifecycle->receive(makeReport(session, 1, 1), HostStatusLifecycle::Token{Uuid::random()}));
    EXPECT_EQ(lifecycle->freshness(), Freshness::unknown);  // another token changes nothing
    EXPECT_TRUE(lifecycle->receive(makeReport(session, 1, 1), token));
    // A null report under the current token means that the provider is gone, which gives
    // disconnected rather than unknown.
    EXPECT_FALSE(lifecycle->receive(nullptr, token, std::nullopt, 101.0));
    EXPECT_EQ(lifecycle->freshness(), Freshness::disconnected);

    token = lifecycle->begin();
    // 1/1 was already accepted under the earlier token, so begin() also restarts the ordering of
    // reports.
    EXPECT_TRUE(lifecycle->receive(makeReport(session, 1, 1), token, 101.0, 101.0));
    // The earlier report runs out at 101 + 5 = 106, and the newer one is timed at exactly that
    // moment. It comes too late, and the state ends up stale.
    EXPECT_FALSE(lifecycle->receive(makeReport(session, 1, 2), token, 106.0, 106.0));
    EXPECT_EQ(lifecycle->freshness(), Freshness::stale);
}

TEST_F(Lifecycle, ClockGoingBackRetiresWithEverythingUnknown) {
    lifecycle->consume(epoch, makeReport(session, 1, 1), 100.0);
    clock.set(101.0);
    // This read is needed: the lifecycle has to see 101 before a reading of 100 counts as going
    // back.
    EXPECT_EQ(observed(), Freshness::fresh);
    clock.set(100.0);
    const auto live = lifecycle->observation();
    EXPECT_EQ(live.freshness(), Freshness::unavailable);
    EXPECT_EQ(live.tor(), Health::unknown);
    EXPECT_FALSE(lifecycle->token().has_value());
    // A clock that has moved on again does not undo the retirement.
    clock.set(101.5);
    lifecycle->consume(epoch, makeReport(session, 1, 2), 101.5);  // same epoch: still retired
    EXPECT_EQ(observed(), Freshness::unavailable);
}

// The delivery itself reads NaN. A good reading afterwards does not bring the report back,
// although its receive time was acceptable.
TEST_F(Lifecycle, BadClockDuringADeliveryRetires) {
    clock.set(nan);
    lifecycle->consume(epoch, makeReport(session, 1, 1), 100.0);
    clock.set(100.0);
    EXPECT_EQ(observed(), Freshness::unavailable);
}

TEST_F(Lifecycle, StopIsNotFinal) {
    lifecycle->consume(epoch, makeReport(session, 1, 1), 100.0);
    lifecycle->stop();
    EXPECT_EQ(observed(), Freshness::unavailable);
    lifecycle->consume(epoch, nullptr, std::nullopt);  // the same epoch counts as new after stop
    EXPECT_EQ(observed(), Freshness::unknown);
    lifecycle->stop();
    // Without an epoch the result is disconnected; with an epoch but no report, as above, it is
    // unknown.
    lifecycle->consume(std::nullopt, nullptr, std::nullopt);
    EXPECT_EQ(observed(), Freshness::disconnected);
}

}  // namespace host_status_lifecycle_test
