// The drain gate as the quit path drives it: each case is a script of calls on
// virtual time, with the state expected after every call.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Duskway/DistributionUpdateGate.h"

namespace duskway {
namespace distribution_update_gate_test {

using State = DistributionUpdateGate::State;
using platform::Uuid;

const Uuid sessionA{Uuid::Bytes{0xA1, 1, 2, 3, 4, 5, 0x40, 7, 0x80, 9, 10, 11, 12, 13, 14, 15}};
const Uuid sessionB{Uuid::Bytes{0xB2, 1, 2, 3, 4, 5, 0x40, 7, 0x80, 9, 10, 11, 12, 13, 14, 15}};
// A NaN compares false with every number, so a check of the form now >= deadline would let it
// pass. The cases below expect it to fail the gate as a clock reading and to be ignored as an
// acceptance time.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One status report as a case hands it to the gate. The defaults describe a report that counts
// right after startAt and verification: the baseline's session and generation, sequence 41 against
// its 40, everything stopped and fresh. A case therefore names the two times and only the fields
// that depart from this.
struct Report {
    // When the gate looks at the report, as against when the report was accepted. The deadline is
    // measured with the first; the report's age is the difference, so one seen at 106.0 and
    // accepted at 101.01 is 4.99 seconds old.
    double now;
    double acceptedAt;
    Uuid session = sessionA;
    std::int64_t generation = 3;
    std::int64_t sequence = 41;
    bool proxyStopped = true;
    bool runtimeStopped = true;
    bool fresh = true;
};

struct Step {
    std::function<void(DistributionUpdateGate&)> call;
    State expected;
};

// The quit path's start: a drain needed, the live snapshot (session A,
// generation 3, sequence 40) as the baseline.
Step startAt(double now) {
    return {[now](DistributionUpdateGate& gate) { EXPECT_TRUE(gate.start(now, true, sessionA, 3, 40)); },
            State::waiting};
}
// Starts with no baseline, so the first report that counts supplies the session and the numbers to
// beat. With needsDrain false no report is awaited, and verification alone makes the gate ready.
Step startUnbased(double now, bool needsDrain = true) {
    return {[=](DistributionUpdateGate& gate) {
                EXPECT_TRUE(gate.start(now, needsDrain, std::nullopt, std::nullopt, std::nullopt));
            },
            State::waiting};
}
Step verify(double now, State expected = State::waiting) {
    return {[now](DistributionUpdateGate& gate) { gate.preferenceVerified(now, false); }, expected};
}
Step tick(double now, State expected = State::waiting) {
    return {[now](DistributionUpdateGate& gate) { gate.tick(now); }, expected};
}
// The gate takes fresh third, between the acceptance time and the session, although Report
// declares it last. The two stop flags have the same type, so swapping them would still compile.
Step observe(Report r, State expected) {
    return {[r](DistributionUpdateGate& gate) {
                gate.observe(r.now, r.acceptedAt, r.fresh, r.session, r.generation, r.sequence, r.proxyStopped,
                             r.runtimeStopped);
            },
            expected};
}
Step cancel(State expected) {
    return {[](DistributionUpdateGate& gate) { gate.cancel(); }, expected};
}

struct Case {
    std::string name;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GateScript : public ::testing::TestWithParam<Case> {};

// Runs one script against a gate of its own. The assertion is fatal because each later expectation
// presumes the states before it. The index printed on failure counts from zero, so step 0 is
// usually the start call.
TEST_P(GateScript, EndsInTheExpectedStates) {
    DistributionUpdateGate gate;
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].call(gate);
        ASSERT_EQ(gate.state(), steps[i].expected) << "after step " << i;
    }
}

// The scripts turn on two half-open windows. A gate started at 100.0 has until just before 110.0:
// a tick at 109.99 still waits, one at 110.0 fails. A report counts for less than five seconds: at
// 106.0, one accepted at 101.0 is over and one accepted at 101.01 still counts. Time may not run
// backwards between calls, not even through a report's own now. A higher generation may restart
// its sequence, so 4 with 1 beats 3 with 40. The case names become part of the test names, so they
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    DistributionUpdateGate, GateScript,
    ::testing::Values(
        // The status poll runs once a second and hands over a report accepted on
        // the client's queue a moment earlier; the extension's stop then opens a
        // new lifecycle (generation 4) whose sequence starts again at 1.
        Case{"DrainAcrossPollsAndANewLifecycle",
             {startAt(100.0), verify(100.3), tick(101.0),
              observe({.now = 101.0, .acceptedAt = 100.6, .proxyStopped = false, .runtimeStopped = false},
                      State::waiting),
              tick(102.0), observe({.now = 102.0, .acceptedAt = 101.5, .generation = 4, .sequence = 1}, State::ready),
              tick(109.0, State::ready)}},
        Case{"SilentExtensionFailsAtTheDeadline",
             {startAt(100.0), verify(100.3), tick(101.0), tick(105.0), tick(109.99), tick(110.0, State::failed)}},
        Case{"ReportObservedAtItsAcceptanceTimeAfterATickFails",
             {startAt(100.0), verify(100.3), tick(101.0), observe({.now = 100.6, .acceptedAt = 100.6}, State::failed)}},
        Case{"NoDrainVerifiedJustInTime", {startUnbased(100.0, false), verify(109.9, State::ready)}},
        Case{"NoDrainVerifiedAtTheDeadline", {startUnbased(100.0, false), verify(110.0, State::failed)}},
        Case{"StoppedReportBeforeVerificationIsIgnored",
             {startAt(100.0), observe({.now = 100.5, .acceptedAt = 100.4}, State::waiting), verify(100.6),
              observe({.now = 100.7, .acceptedAt = 100.4}, State::ready)}},
        Case{"BaselineSequenceIsIgnoredTheNextCounts",
             {startAt(100.0), verify(100.1),
              observe({.now = 100.5, .acceptedAt = 100.2, .sequence = 40}, State::waiting),
              observe({.now = 100.6, .acceptedAt = 100.3, .sequence = 41}, State::ready)}},
        Case{"OlderGenerationIsIgnoredEvenWithAHigherSequence",
             {startAt(100.0), verify(100.1),
              observe({.now = 100.5, .acceptedAt = 100.2, .generation = 2, .sequence = 99}, State::waiting)}},
        Case{"FirstCountedReportFixesTheSession",
             {startUnbased(100.0), verify(100.1),
              observe({.now = 100.5, .acceptedAt = 100.2, .session = sessionA, .proxyStopped = false}, State::waiting),
              observe({.now = 100.6, .acceptedAt = 100.3, .session = sessionB, .generation = 9}, State::waiting),
              observe({.now = 100.7, .acceptedAt = 100.4, .session = sessionA, .sequence = 42}, State::ready)}},
        Case{"ProxyStoppedAloneRaisesTheFloor",
             {startAt(100.0), verify(100.1),
              observe({.now = 100.5, .acceptedAt = 100.2, .sequence = 45, .runtimeStopped = false}, State::waiting),
              observe({.now = 100.6, .acceptedAt = 100.3, .sequence = 44}, State::waiting),
              observe({.now = 100.7, .acceptedAt = 100.4, .sequence = 46}, State::ready)}},
        Case{"UnusableAcceptanceTimesAreIgnored",
             {startAt(100.0), verify(100.1), tick(106.0),
              observe({.now = 106.0, .acceptedAt = 99.9}, State::waiting),   // before the gate began
              observe({.now = 106.0, .acceptedAt = 101.0}, State::waiting),  // lifetime over
              observe({.now = 106.0, .acceptedAt = 106.5}, State::waiting),  // not yet accepted
              observe({.now = 106.0, .acceptedAt = nan}, State::waiting),
              observe({.now = 106.0, .acceptedAt = 102.0, .fresh = false}, State::waiting),
              observe({.now = 106.0, .acceptedAt = 101.01}, State::ready)}},
        Case{"InvalidReportNumbersAreIgnored",
             {startUnbased(100.0), verify(100.1),
              observe({.now = 100.5, .acceptedAt = 100.2, .generation = 0}, State::waiting),
              observe({.now = 100.5, .acceptedAt = 100.2, .sequence = 0}, State::waiting)}},
        Case{"ReportOutsideTheWindowFails",
             {startAt(100.0), verify(100.1), observe({.now = 110.0, .acceptedAt = 109.0}, State::failed)}},
        Case{"ClockBackwardsFails", {startAt(100.0), tick(101.0), tick(100.5, State::failed)}},
        Case{"ClockNotFiniteFails", {startAt(100.0), tick(nan, State::failed)}},
        Case{"CancelWaitingFails", {startAt(100.0), verify(100.1), cancel(State::failed)}},
        Case{
            "CancelReadyStaysReady",
            {startUnbased(100.0, false), verify(100.1, State::ready), cancel(State::ready), tick(200.0, State::ready)}},
        Case{"FailedIsFinal",
             {startAt(100.0), cancel(State::failed), verify(100.2, State::failed),
              observe({.now = 100.3, .acceptedAt = 100.2}, State::failed)}},
        Case{"IdleIgnoresEverythingButStart",
             {verify(1.0, State::idle), tick(2.0, State::idle), observe({.now = 3.0, .acceptedAt = 3.0}, State::idle),
              cancel(State::idle), startAt(4.0)}}),
    [](const ::testing::TestParamInfo<Case>& test) { return test.param.name; });

struct StartCase {
    std::string name;
    double now;
    // The three baseline values are all present or all absent; a partial set fails the gate. When
    // present, generation and sequence start at 1, so 0 is refused as well.
    std::optional<Uuid> session;
    std::optional<std::int64_t> generation;
    std::optional<std::int64_t> sequence;
    State expected;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class GateStart : public ::testing::TestWithParam<StartCase> {};

// The return value says whether this call took the gate out of idle, not whether its arguments
// were usable: a start with a NaN clock returns true and leaves the gate failed.
TEST_P(GateStart, LeavesIdleWhateverItsArguments) {
    const auto& c = GetParam();
    DistributionUpdateGate gate;
    EXPECT_TRUE(gate.start(c.now, true, c.session, c.generation, c.sequence));
    EXPECT_EQ(gate.state(), c.expected);
}

// The last row works because doubles near 1e300 lie far more than ten apart: 1e300 + 10 rounds
// back to 1e300, so the deadline would equal the start and the window would be empty.
INSTANTIATE_TEST_SUITE_P(
    DistributionUpdateGate, GateStart,
    ::testing::Values(StartCase{"WholeBaseline", 5.0, sessionA, 1, 1, State::waiting},
                      StartCase{"NoBaseline", 5.0, std::nullopt, std::nullopt, std::nullopt, State::waiting},
                      StartCase{"SessionWithoutSequence", 5.0, sessionA, 1, std::nullopt, State::failed},
                      StartCase{"SessionWithoutGeneration", 5.0, sessionA, std::nullopt, 1, State::failed},
                      StartCase{"SequenceWithoutSession", 5.0, std::nullopt, 1, 1, State::failed},
                      StartCase{"SequenceZero", 5.0, sessionA, 1, 0, State::failed},
                      StartCase{"GenerationZero", 5.0, sessionA, 0, 1, State::failed},
                      StartCase{"ClockNotFinite", nan, std::nullopt, std::nullopt, std::nullopt, State::failed},
                      StartCase{"ClockInfinite", inf, std::nullopt, std::nullopt, std::nullopt, State::failed},
                      // So large that ten seconds no longer move it.
                      StartCase{"DeadlineNotLater", 1e300, std::nullopt, std::nullopt, std::nullopt, State::failed}),
    [](const ::testing::TestParamInfo<StartCase>& test) { return test.param.name; });

// Offers each state a second start at 500.0, a time none of the gates has seen, so taking it over
// would show as a changed deadline or last time.
TEST(DistributionUpdateGate, SecondStartChangesNothingInAnyState) {
    auto again = [](DistributionUpdateGate& gate) {
        // The tuple holds copies, so the values from before the call survive it. The comparison
        // also demands that neither time is a NaN, which is unequal even to itself: the gate that
        // failed on a NaN clock must not have kept it.
        const auto before = std::make_tuple(gate.state(), gate.deadline(), gate.lastTime(), gate.needsDrain());
        EXPECT_FALSE(gate.start(500.0, false, std::nullopt, std::nullopt, std::nullopt));
        EXPECT_EQ(before, std::make_tuple(gate.state(), gate.deadline(), gate.lastTime(), gate.needsDrain()));
    };
    DistributionUpdateGate waiting;
    waiting.start(100.0, true, sessionA, 3, 40);
    again(waiting);
    DistributionUpdateGate ready;
    ready.start(100.0, false, std::nullopt, std::nullopt, std::nullopt);
    // No drain was asked for, so this one call, inside the window that ends at 110.0, is enough to
    // reach ready.
    ready.preferenceVerified(101.0, true);
    ASSERT_EQ(ready.state(), State::ready);
    again(ready);
    DistributionUpdateGate failed;
    failed.start(nan, true, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(failed.state(), State::failed);
    again(failed);
}

}  // namespace distribution_update_gate_test
}  // namespace duskway
