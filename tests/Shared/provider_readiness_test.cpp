/*
 * Drives the readiness state machine through its public calls and checks the phase, status and
 * effects that follow, with a hand-set clock so that deadlines and report ages are exact. A run
 * goes from enable through enabledPreferencesSaved to receive, and ends with a disable effect that
 * the caller answers with disabledPreferencesSaved or configurationAbsent. Effects come back as
 * values, so the tests play the caller and report the outcome themselves. The token ties those
 * answers and reports to a run, and a call that carries a different token leaves the state as it
 * was.
 */
#include "Shared/ProviderReadiness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/ManualClock.h"

namespace provider_readiness_test {

using duskway::ProviderReadiness;
using duskway::testing::ManualClock;
using Phase = ProviderReadiness::Phase;
using Status = ProviderReadiness::Status;
using Mode = ProviderReadiness::Mode;
using Reason = ProviderReadiness::DisableReason;
using Runtime = ProviderReadiness::RuntimeHealth;
using Tor = ProviderReadiness::TorHealth;
using Connection = ProviderReadiness::Connection;
using Report = ProviderReadiness::Report;
using Effects = ProviderReadiness::Effects;

constexpr double inf = std::numeric_limits<double>::infinity();
// Ordered comparisons with NaN are false, so a check written only as "value <= 0" would let it
// through. It is fed in as timeout, as lifetime and as clock reading. It is const rather than
// constexpr because std::nan is not a constant expression before C++23.
const double nan = std::nan("");

// Counts as ready in production and in diagnostic mode alike, so tests in either mode can share
// it.
const Report ready{Connection::connected, Runtime::ready, Tor::ready};

// Validator that passes: an empty optional means no objection, while a string would go back to the
// caller as the error. It takes an int because the tests that use it enable with the configuration
// 0.
std::optional<std::string> accept(const int&) { return std::nullopt; }

// Time starts at 1000 with a startup timeout of 30 and a report lifetime of 5, so a run enabled at
// once has its deadline at 1030. The clock must stay declared before the workflow: members are
// initialised in declaration order, and the workflow is built from the clock's function.
struct Readiness : ::testing::Test {
    ManualClock clock{1000.0};
    ProviderReadiness workflow = ProviderReadiness::create(30.0, 5.0, clock.function()).value();

    // Leaves the run in savingEnabledPreferences. Call it only while no run is in progress, since
    // a second enable is refused.
    ProviderReadiness::Token enable(Mode mode = Mode::production) {
        auto effects = workflow.enable(0, mode, accept);
        EXPECT_TRUE(effects.has_value());
        return *workflow.token();
    }
    // Answers the save as successful, which yields no effect but moves the run to the first phase
    // that accepts reports. The deadline set by enable keeps running.
    ProviderReadiness::Token awaiting(Mode mode = Mode::production) {
        auto token = enable(mode);
        EXPECT_TRUE(workflow.enabledPreferencesSaved(token, true).empty());
        EXPECT_EQ(workflow.phase(), Phase::awaitingProvider);
        return token;
    }
    // Both at() and std::get throw on a mismatch, so an empty list or another kind of effect fails
    // the calling test instead of reading a wrong value.
    static ProviderReadiness::DisablePreferences disable(const Effects& effects) {
        EXPECT_EQ(effects.size(), 1u);
        return std::get<ProviderReadiness::DisablePreferences>(effects.at(0));
    }
};

TEST(ReadinessCreate, RefusesUnusableTiming) {
    // Each row spoils one input, except the last, where all three are finite and positive but
    // 1.0e6 + 1.0e-30 rounds back to 1.0e6, so the deadline would not lie after the start.
    const struct {
        double startup, lifetime, reading;
    } cases[] = {{0.0, 5.0, 0.0},  {-1.0, 5.0, 0.0}, {inf, 5.0, 0.0},      {nan, 5.0, 0.0},
                 {30.0, 0.0, 0.0}, {30.0, nan, 0.0}, {30.0, -5.0, 0.0},    {30.0, inf, 0.0},
                 {30.0, 5.0, inf}, {30.0, 5.0, nan}, {1.0e-30, 5.0, 1.0e6}};
    for (const auto& c : cases) {
        ManualClock clock(c.reading);
        auto made = ProviderReadiness::create(c.startup, c.lifetime, clock.function());
        ASSERT_FALSE(made.has_value()) << c.startup << " " << c.lifetime << " " << c.reading;
        EXPECT_EQ(made.error(), ProviderReadiness::Failure::invalidTiming);
    }
    ManualClock clock(0.0);
    auto made = ProviderReadiness::create(30.0, 5.0, clock.function());
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->phase(), Phase::disabled);
    EXPECT_EQ(made->status(), Status::disabled);
    // The default arguments have to form a usable workflow too.
    EXPECT_EQ(ProviderReadiness::create().value().startupTimeout(), 30.0);
}

// Enabling only asks for a save. The run then waits in savingEnabledPreferences until
// enabledPreferencesSaved answers with the token carried by the effect.
TEST_F(Readiness, EnableSavesWithANewRunAndADeadline) {
    auto effects = workflow.enable(0, Mode::diagnostic, accept);
    ASSERT_TRUE(effects.has_value());
    ASSERT_EQ(effects->size(), 1u);
    const auto& save = std::get<ProviderReadiness::SaveEnabledPreferences>(effects->at(0));
    EXPECT_EQ(save.token, *workflow.token());
    EXPECT_EQ(save.mode, Mode::diagnostic);
    EXPECT_EQ(workflow.phase(), Phase::savingEnabledPreferences);
    EXPECT_EQ(workflow.status(), Status::savingPreferences);
    // 1000 + 30, counted from enable, so time spent saving preferences uses up part of the startup
    // time.
    EXPECT_EQ(workflow.startupDeadline(), 1030.0);
    // The halves must differ, because other tests swap them to make a token that does not match.
    EXPECT_NE(save.token.session, save.token.generation);
}

TEST_F(Readiness, EnableIsRefusedDuringARunAndChangesNothing) {
    // The step sets how far the run gets before the second enable: 0 is saving, 1 awaiting the
    // provider, 2 a report observed, 3 disabling. Later steps include the earlier ones.
    for (int step = 0; step < 4; ++step) {
        ManualClock local(0.0);
        auto w = ProviderReadiness::create(30.0, 5.0, local.function()).value();
        ASSERT_TRUE(w.enable(0, Mode::production, accept).has_value());
        const auto token = *w.token();
        if (step >= 1) (void)w.enabledPreferencesSaved(token, true);
        if (step >= 2) (void)w.receive(ready, token, 1);
        if (step >= 3) (void)w.userDisable();
        const auto phase = w.phase();
        const auto heldToken = w.token();
        auto again = w.enable(0, Mode::diagnostic, accept);
        ASSERT_FALSE(again.has_value());
        // Index 0 of the error holds the workflow's own failure, index 1 whatever the validator
        // returned.
        EXPECT_EQ(std::get<0>(again.error()), ProviderReadiness::Failure::enableNotAllowed);
        EXPECT_EQ(w.phase(), phase);
        EXPECT_EQ(w.token(), heldToken);
        // The refused call asked for diagnostic, so production here shows that nothing of that
        // request was stored.
        EXPECT_EQ(w.mode(), Mode::production);
    }
}

// A rejection is a phase of its own: it keeps the requested mode but holds no token, as no run was
// started.
TEST_F(Readiness, ValidatorErrorRejectsAndReachesTheCallerUnchanged) {
    auto refused = workflow.enable(std::string("bad"), Mode::diagnostic,
                                   [](const std::string& text) -> std::optional<std::string> { return "no: " + text; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<1>(refused.error()), "no: bad");
    EXPECT_EQ(workflow.phase(), Phase::configurationRejected);
    EXPECT_EQ(workflow.mode(), Mode::diagnostic);
    EXPECT_FALSE(workflow.token().has_value());
    EXPECT_EQ(clock.reads(), 1);  // construction only: a rejection reads no clock
    EXPECT_TRUE(workflow.enable(0, Mode::production, accept).has_value());  // a new run may start
}

TEST_F(Readiness, EnableWithAnUnusableClockChangesNothing) {
    // 999.0 is finite but earlier than the 1000 read at creation, so it is refused just like NaN
    // and infinity. As a refusal stores nothing, the loop can go on with the same workflow.
    for (double reading : {nan, inf, 999.0}) {
        clock.set(reading);
        auto refused = workflow.enable(0, Mode::production, accept);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(std::get<0>(refused.error()), ProviderReadiness::Failure::invalidTiming);
        EXPECT_EQ(workflow.phase(), Phase::disabled);
        // Unlike a validator's rejection, a clock failure does not keep the requested mode.
        EXPECT_FALSE(workflow.mode().has_value());
        EXPECT_EQ(workflow.lastTime(), 1000.0);
    }
}

TEST_F(Readiness, StartupDeadlineDisablesWithTheSameSessionAndANewGeneration) {
    const auto token = awaiting();
    // The deadline is inclusive: 1029.999 leaves the run alone, 1030.0 ends it.
    clock.set(1029.999);
    EXPECT_TRUE(workflow.tick().empty());
    clock.set(1030.0);
    const auto disabling = disable(workflow.tick());
    EXPECT_EQ(disabling.reason, Reason::startupDeadline);
    EXPECT_EQ(disabling.token.session, token.session);
    // With a new generation, answers that still carry the run's earlier token no longer match,
    // while the unchanged session links the disable to its run.
    EXPECT_NE(disabling.token.generation, token.generation);
    EXPECT_EQ(workflow.phase(), Phase::disabling);
    EXPECT_FALSE(workflow.startupDeadline().has_value());
    EXPECT_EQ(workflow.mode(), Mode::production);
    EXPECT_TRUE(workflow.tick().empty());  // only userDisable retries
}

// status compares the clock with the deadline by itself, whereas the phase waits for a tick to
// handle it. Someone who only reads the status sees unavailable before any disable effect has been
// issued.
TEST_F(Readiness, StatusShowsUnavailableOnceTheDeadlineIsReachedBeforeTheTick) {
    awaiting();
    clock.set(1030.0);
    EXPECT_EQ(workflow.status(), Status::unavailable);
    EXPECT_EQ(workflow.phase(), Phase::awaitingProvider);
}

TEST_F(Readiness, SaveCompletions) {
    const auto first = enable();
    // With its halves swapped the token is not the run's, so even a successful save is ignored and
    // the run keeps waiting.
    EXPECT_TRUE(
        workflow.enabledPreferencesSaved(ProviderReadiness::Token{first.generation, first.session}, true).empty());
    EXPECT_EQ(workflow.phase(), Phase::savingEnabledPreferences);
    // A failed save leads to disabling, not straight to disabled: the caller gets a disable effect
    // to carry out first.
    const auto disabling = disable(workflow.enabledPreferencesSaved(first, false));
    EXPECT_EQ(disabling.reason, Reason::preferenceSaveFailed);
    EXPECT_EQ(workflow.phase(), Phase::disabling);
}

TEST_F(Readiness, CompletionsTickFirstAndATickThatDisablesEndsTheOperation) {
    const auto token = enable();
    clock.set(1030.0);
    // The save succeeded, but at 1030 the deadline is due and is handled first. Without that order
    // the run would move on to awaitingProvider after its time had run out.
    const auto disabling = disable(workflow.enabledPreferencesSaved(token, true));
    EXPECT_EQ(disabling.reason, Reason::startupDeadline);
    EXPECT_EQ(workflow.phase(), Phase::disabling);
}

TEST_F(Readiness, SequencesMustAdvanceAndTheFirstMayBeZero) {
    const auto token = awaiting();
    // Its status differs from that of a ready report, so a ready report accepted by mistake would
    // show.
    const Report starting{Connection::connected, Runtime::starting, Tor::unknown};
    (void)workflow.receive(starting, token, 0);
    // Sequence 0 is accepted as the first, so "nothing received yet" has to be kept apart from a
    // last sequence of zero.
    EXPECT_EQ(workflow.phase(), Phase::observingProvider);
    EXPECT_EQ(workflow.status(), Status::starting);
    (void)workflow.receive(ready, token, 0);
    // Repeating sequence 0 does not advance, so the ready report is dropped.
    EXPECT_EQ(workflow.status(), Status::starting);
    (void)workflow.receive(ready, ProviderReadiness::Token{token.session, token.session}, 5);
    // Sequence 5 would advance, but the generation is wrong. The report must be dropped without
    // recording its sequence, or the valid sequence 1 that follows would be refused.
    EXPECT_EQ(workflow.status(), Status::starting);
    (void)workflow.receive(ready, token, 1);
    EXPECT_EQ(workflow.status(), Status::productionReadyReported);
    EXPECT_FALSE(workflow.startupDeadline().has_value());
    (void)workflow.receive(starting, token, std::numeric_limits<std::uint64_t>::max());  // compared unsigned
    // Readiness is not final: a later report can bring the status back to starting. Read as
    // signed, the largest value would be -1 and would lose against 1.
    EXPECT_EQ(workflow.status(), Status::starting);
}

// A report that arrives during the save is not kept for later either: once the save completes, the
// status is awaitingProvider, not ready.
TEST_F(Readiness, ReportWhileSavingIsDropped) {
    const auto token = enable();
    (void)workflow.receive(ready, token, 1);
    EXPECT_TRUE(workflow.enabledPreferencesSaved(token, true).empty());
    EXPECT_EQ(workflow.status(), Status::awaitingProvider);
    EXPECT_FALSE(workflow.report().has_value());
}

struct StatusCase {
    Mode mode;
    Connection connection;
    Runtime runtime;
    Tor tor;
    Status status;
};

TEST_F(Readiness, StatusOfAConnectedReportAndTheDeadline) {
    // The rows fix the precedence. The connection decides first, then failed beats stopped and
    // stopped beats starting: runtime stopped with Tor failed gives failed, runtime starting with
    // Tor stopped gives stopped. Diagnostic mode leaves Tor out, so a ready runtime counts as
    // ready even when Tor has failed.
    const StatusCase cases[] = {
        {Mode::production, Connection::connected, Runtime::failed, Tor::ready, Status::failed},
        {Mode::production, Connection::connected, Runtime::ready, Tor::failed, Status::failed},
        {Mode::production, Connection::connected, Runtime::stopped, Tor::failed, Status::failed},
        {Mode::production, Connection::connected, Runtime::stopped, Tor::ready, Status::stopped},
        {Mode::production, Connection::connected, Runtime::ready, Tor::stopped, Status::stopped},
        {Mode::production, Connection::connected, Runtime::starting, Tor::stopped, Status::stopped},
        {Mode::production, Connection::connected, Runtime::unknown, Tor::ready, Status::starting},
        {Mode::production, Connection::connected, Runtime::starting, Tor::bootstrapping, Status::starting},
        {Mode::production, Connection::connected, Runtime::ready, Tor::bootstrapping,
         Status::runtimeReadyWaitingForTor},
        {Mode::production, Connection::connected, Runtime::ready, Tor::unknown, Status::runtimeReadyWaitingForTor},
        {Mode::production, Connection::connected, Runtime::ready, Tor::ready, Status::productionReadyReported},
        {Mode::production, Connection::unavailable, Runtime::ready, Tor::ready, Status::unavailable},
        {Mode::production, Connection::disconnected, Runtime::failed, Tor::failed, Status::disconnected},
        {Mode::diagnostic, Connection::connected, Runtime::ready, Tor::failed, Status::diagnosticReadyReported},
        {Mode::diagnostic, Connection::connected, Runtime::ready, Tor::stopped, Status::diagnosticReadyReported},
        {Mode::diagnostic, Connection::connected, Runtime::failed, Tor::ready, Status::failed},
        {Mode::diagnostic, Connection::connected, Runtime::stopped, Tor::ready, Status::stopped},
        {Mode::diagnostic, Connection::connected, Runtime::starting, Tor::failed, Status::starting},
        {Mode::diagnostic, Connection::unavailable, Runtime::ready, Tor::ready, Status::unavailable},
    };
    // A new workflow per row keeps sequences and deadlines from carrying over, and the clock stays
    // at 0 so that neither report age nor deadline affects the status.
    for (const auto& c : cases) {
        ManualClock local(0.0);
        auto w = ProviderReadiness::create(30.0, 5.0, local.function()).value();
        ASSERT_TRUE(w.enable(0, c.mode, accept).has_value());
        const auto token = *w.token();
        (void)w.enabledPreferencesSaved(token, true);
        (void)w.receive(Report{c.connection, c.runtime, c.tor}, token, 7);
        // Only the two ready statuses end startup. With any other status in the table the deadline
        // goes on running.
        const bool readiness =
            c.status == Status::productionReadyReported || c.status == Status::diagnosticReadyReported;
        EXPECT_EQ(w.status(), c.status) << static_cast<int>(c.mode) << static_cast<int>(c.connection)
                                        << static_cast<int>(c.runtime) << static_cast<int>(c.tor);
        EXPECT_EQ(w.startupDeadline().has_value(), !readiness);
    }
}

// A reported failure shows in the status at once but does not end the run, so a later report can
// still replace it until 1030.
TEST_F(Readiness, FailedRuntimeDuringStartupDisablesOnlyAtTheDeadline) {
    const auto token = awaiting();
    (void)workflow.receive(Report{Connection::connected, Runtime::failed, Tor::failed}, token, 1);
    EXPECT_EQ(workflow.status(), Status::failed);
    clock.set(1029.0);
    EXPECT_TRUE(workflow.tick().empty());
    clock.set(1030.0);
    EXPECT_EQ(disable(workflow.tick()).reason, Reason::startupDeadline);
}

TEST_F(Readiness, ReportAgeAtTheLifetimeIsStale) {
    const auto token = awaiting(Mode::diagnostic);
    // Age counts from the receipt at 1002, not from enable: with a lifetime of 5 the report is
    // still fresh at 1006.999 and stale at 1007.0.
    clock.set(1002.0);
    (void)workflow.receive(ready, token, 1);
    clock.set(1006.999);
    EXPECT_EQ(workflow.status(), Status::diagnosticReadyReported);
    clock.set(1007.0);
    EXPECT_EQ(workflow.status(), Status::stale);
    clock.set(nan);
    EXPECT_EQ(workflow.status(), Status::unavailable);
    clock.set(1001.0);  // behind the last usable reading, which status never moves
    EXPECT_EQ(workflow.status(), Status::unavailable);
    // 1002 was stored by receive. The status calls at 1006.999 and 1007.0 read later times without
    // storing them.
    EXPECT_EQ(workflow.lastTime(), 1002.0);
}

TEST_F(Readiness, RenewalAfterReadinessStartsANewDeadlineAndForgetsTheReport) {
    const auto token = awaiting();
    (void)workflow.receive(ready, token, 3);
    ASSERT_FALSE(workflow.startupDeadline().has_value());
    // Far past the first deadline of 1030, which no longer matters because readiness cleared it.
    // The renewal sets 1100 + 30 = 1130.
    clock.set(1100.0);
    EXPECT_TRUE(workflow.renewObservation().empty());
    EXPECT_EQ(workflow.phase(), Phase::awaitingProvider);
    EXPECT_EQ(workflow.startupDeadline(), 1130.0);
    EXPECT_FALSE(workflow.report().has_value());
    EXPECT_EQ(workflow.token()->session, token.session);
    // The session goes on under a new generation, so reports addressed to the earlier observation
    // no longer match.
    EXPECT_NE(workflow.token()->generation, token.generation);
    (void)workflow.receive(ready, *workflow.token(), 1);  // sequences start over
    EXPECT_EQ(workflow.status(), Status::productionReadyReported);
}

// Before readiness a renewal at 1010 must not move the deadline to 1040, or repeated renewals
// could put it off without end.
TEST_F(Readiness, RenewalKeepsARunningDeadline) {
    awaiting();
    clock.set(1010.0);
    (void)workflow.renewObservation();
    EXPECT_EQ(workflow.startupDeadline(), 1030.0);
}

TEST(ReadinessRenewal, UnrepresentableNewDeadlineDisablesForTheClock) {
    // 1.0e300 + 1.0e308 is still finite, so creation and enable succeed and only the later renewal
    // overflows.
    ManualClock clock(1.0e300);
    auto w = ProviderReadiness::create(1.0e308, 5.0, clock.function()).value();
    ASSERT_TRUE(w.enable(0, Mode::production, accept).has_value());
    const auto token = *w.token();
    (void)w.enabledPreferencesSaved(token, true);
    (void)w.receive(ready, token, 1);
    ASSERT_FALSE(w.startupDeadline().has_value());
    clock.set(1.7e308);  // lastTime + startupTimeout overflows
    // The sum would be 2.7e308, above the largest double of about 1.8e308. The renewal therefore
    // ends the run with a disable effect instead of storing an infinite deadline that would never
    // be reached.
    auto effects = w.renewObservation();
    ASSERT_EQ(effects.size(), 1u);
    const auto& disabling = std::get<ProviderReadiness::DisablePreferences>(effects[0]);
    EXPECT_EQ(disabling.reason, Reason::invalidClock);
    EXPECT_EQ(disabling.token.session, token.session);
    EXPECT_EQ(w.phase(), Phase::disabling);
    EXPECT_EQ(w.token(), disabling.token);
}

TEST_F(Readiness, UserDisableRetriesTheStoredDisable) {
    awaiting();
    clock.set(1030.0);
    const auto first = disable(workflow.tick());
    // While disabling, a user's request hands out the stored effect again with the same token and
    // the first reason, so startupDeadline is not overwritten by user.
    const auto again = disable(workflow.userDisable());
    EXPECT_EQ(again, first);
    EXPECT_EQ(again.reason, Reason::startupDeadline);
    // A failed save leaves the disable pending, so it can be tried again.
    workflow.disabledPreferencesSaved(first.token, false);
    EXPECT_EQ(workflow.phase(), Phase::disabling);
    workflow.configurationAbsent(ProviderReadiness::Token{first.token.generation, first.token.session});
    EXPECT_EQ(workflow.phase(), Phase::disabling);
    // An absent configuration also completes the disable. Mode, token and reason are cleared
    // together, and a new run may start.
    workflow.configurationAbsent(first.token);
    EXPECT_EQ(workflow.phase(), Phase::configurationAbsent);
    EXPECT_EQ(workflow.status(), Status::configurationAbsent);
    EXPECT_FALSE(workflow.mode().has_value());
    EXPECT_FALSE(workflow.token().has_value());
    EXPECT_FALSE(workflow.disableReason().has_value());
    EXPECT_TRUE(workflow.enable(0, Mode::production, accept).has_value());
}

// Disabling is allowed with no run in progress. It still gets a token, because
// disabledPreferencesSaved needs one to match its answer.
TEST_F(Readiness, UserDisableWithoutARunMakesANewSession) {
    const auto disabling = disable(workflow.userDisable());
    EXPECT_EQ(disabling.reason, Reason::user);
    EXPECT_EQ(workflow.phase(), Phase::disabling);
    EXPECT_EQ(workflow.disableReason(), Reason::user);
    workflow.disabledPreferencesSaved(disabling.token, true);
    EXPECT_EQ(workflow.phase(), Phase::disabled);
    EXPECT_FALSE(workflow.token().has_value());
}

TEST_F(Readiness, ClockGoingBackDisablesARunButNothingElse) {
    const auto token = awaiting();
    clock.set(1010.0);
    (void)workflow.receive(ready, token, 1);
    // Later than the start at 1000 but behind the 1010 stored by receive, and the latest stored
    // reading is what counts.
    clock.set(1009.0);
    EXPECT_EQ(disable(workflow.tick()).reason, Reason::invalidClock);
    EXPECT_EQ(workflow.lastTime(), 1010.0);

    // The same backward step without a run has nothing to disable: tick returns no effect and the
    // reading is not stored.
    ManualClock other(50.0);
    auto idle = ProviderReadiness::create(30.0, 5.0, other.function()).value();
    other.set(49.0);
    EXPECT_TRUE(idle.tick().empty());
    EXPECT_EQ(idle.lastTime(), 50.0);
    EXPECT_EQ(idle.phase(), Phase::disabled);
}

TEST_F(Readiness, UnusableClockWhileSavingDisables) {
    enable();
    // Infinity is also past the deadline of 1030, so the reason invalidClock shows that the
    // reading is checked before it is compared with the deadline.
    clock.set(inf);
    EXPECT_EQ(disable(workflow.tick()).reason, Reason::invalidClock);
}

}  // namespace provider_readiness_test
