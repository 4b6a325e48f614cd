// The busy state: one host operation at a time, its deadline and the barrier a
// missed deadline leaves, and the controls it disables.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/Duskway/DuskwayAppHarness.h"

namespace duskway::testing {
namespace duskway_app_busy_state_test {

using Operation = InMemoryHostPreferenceManager::Operation;
using Status = ProviderPreferenceOperationMonitor::Status;

constexpr std::string_view timedOut =
    "Operation timed out; saved state is unknown. The unfinished operation remains a barrier: recovery can be "
    "queued but cannot safely overtake it. Use Duskway --inspect-proxy or Duskway --stop-proxy to inspect/disable "
    "this DNS proxy if needed. No runtime recovery verified.";
constexpr std::string_view admissionFailed =
    "Operation admission failed; no new operation started. Use Duskway --stop-proxy for recovery.";

// Matches whole lines, so a message counted here must have been logged exactly as spelled above,
// with nothing before or after it.
long count(const std::vector<std::string>& lines, std::string_view line) {
    return std::count(lines.begin(), lines.end(), line);
}

class DuskwayAppBusyStateTest : public DuskwayAppFixture {
protected:
    // Which controls the user can use now.
    struct Enablement {
        bool saveButtons;
        bool inspect;
        bool disabledItem;
        bool otherButtons;
        bool operator==(const Enablement&) const = default;
    };
    // The three Save buttons are read as one switch. If only some are on, all_of and none_of are
    // both false and the expectation reports it; being non-fatal, it still lets the snapshot be
    // returned, with saveButtons false.
    Enablement enablement() {
        const auto& actions = app().actions();
        const bool save = std::all_of(actions.begin(), actions.end(), [](const auto& b) { return b->isEnabled(); });
        const bool saveOff = std::none_of(actions.begin(), actions.end(), [](const auto& b) { return b->isEnabled(); });
        EXPECT_TRUE(save || saveOff) << "the three Save buttons disagree";
        bool others = true;
        for (const char* title : {"Set Up / Update DNS Extension…", "Disable DNS Proxy",
                                  "Deactivate Extension for Removal…", "Use Cloudflare onion resolver"}) {
            others = others && window().button(title).isEnabled();
        }
        return {save, app().inspectItem()->isEnabled(),
                statusMenu().item("Mode").submenuRecorder().item("Disabled").isEnabled(), others};
    }
};

// Only Save and Inspect follow the busy state. The Disabled item and the other buttons stay usable
// throughout, even behind the barrier, so recovery can still be asked for. The controls look the
// same when busy and when timed out, which is why the monitor's status is checked as well.
TEST_F(DuskwayAppBusyStateTest, ControlsFollowIdleBusyAndBarrier) {
    launch();
    EXPECT_EQ(enablement(), (Enablement{true, true, true, true}));
    ASSERT_TRUE(app().setBusy(true));
    EXPECT_EQ(enablement(), (Enablement{false, false, true, true}));
    advance(11);
    EXPECT_EQ(app().operationMonitor().status(), Status::timedOut);
    EXPECT_EQ(enablement(), (Enablement{false, false, true, true}));
    EXPECT_TRUE(app().setBusy(false));
    EXPECT_EQ(enablement(), (Enablement{true, true, true, true}));
    EXPECT_TRUE(app().setBusy(false)) << "releasing while idle is harmless";
    EXPECT_EQ(enablement(), (Enablement{true, true, true, true}));
}

TEST_F(DuskwayAppBusyStateTest, SecondAdmissionIsRefusedSilentlyAndLeavesTheFirstAlone) {
    launch();
    ASSERT_TRUE(app().setBusy(true));
    // Taken before the second attempt. The same token afterwards shows that the refused call did
    // not replace the first operation, and the unchanged output and log show that it told the user
    // nothing.
    const auto token = app().operationMonitor().pendingToken();
    const auto output = app().output()->stringValue();
    const auto logged = hostLog().size();
    EXPECT_FALSE(app().setBusy(true));
    EXPECT_EQ(app().operationMonitor().pendingToken(), token);
    EXPECT_TRUE(app().hasOperationTimer());
    EXPECT_EQ(app().output()->stringValue(), output);
    EXPECT_EQ(hostLog().size(), logged);
    app().setBusy(false);
}

// The activation at launch whose request never ends: the deadline is told once,
// the barrier holds until the request's own end lifts it.
TEST_F(DuskwayAppBusyStateTest, OperationThatNeverCompletesBecomesABarrierUntilItsEnd) {
    Launch options;
    options.arguments = {"Duskway", "--activate-extension"};
    launch(options);
    ASSERT_TRUE(app().isBusy());
    // Together the two steps reach 11 seconds and fall on either side of the deadline: nothing is
    // logged at 9.5, one line at 11, and still only one at 41.
    advance(9.5);
    EXPECT_EQ(count(hostLog(), timedOut), 0) << "within the deadline";
    advance(1.5);
    EXPECT_EQ(count(hostLog(), timedOut), 1);
    EXPECT_EQ(app().output()->stringValue(), timedOut);
    EXPECT_EQ(app().presentation().savedPreferences, ProviderPresentation::SavedPreferences::unknown());
    advance(30);
    EXPECT_EQ(count(hostLog(), timedOut), 1) << "told once";
    EXPECT_FALSE(app().setBusy(true));
    EXPECT_TRUE(app().isBusy());
    EXPECT_NE(app().hostWorkflowSummary().find("timed out; I/O barrier retained"), std::string::npos);

    finishRequest();
    EXPECT_FALSE(app().isBusy());
    EXPECT_EQ(app().operationMonitor().status(), Status::idle);
}

TEST_F(DuskwayAppBusyStateTest, LoadAnsweredAfterTheDeadlineStartsNothing) {
    Launch options;
    options.arguments = {"Duskway", "--activate-extension"};
    // Scripted before launch, because the activation argument starts the load during launch
    // itself. The answer is then held for 12 seconds, past the deadline.
    store().script(Operation::load, {InMemoryHostPreferenceManager::Answer::later, std::nullopt});
    launch(options);
    advance(12);
    ASSERT_EQ(count(hostLog(), timedOut), 1);
    // The load itself succeeds, only too late. Its end lifts the barrier, but the activation that
    // would have followed is dropped, so no request exists.
    ASSERT_TRUE(store().releaseNext());
    run();
    EXPECT_EQ(app().output()->stringValue(),
              "Load completed after the operation deadline; no follow-up mutation started. Retry recovery or inspect "
              "with Duskway --inspect-proxy.");
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(app().isBusy());
}

TEST_F(DuskwayAppBusyStateTest, LoadFailureEndsTheOperation) {
    Launch options;
    options.arguments = {"Duskway", "--activate-extension"};
    // The error is given inside the call, so the operation ends there, without waiting for the
    // deadline and without an extension request.
    store().script(Operation::load, {InMemoryHostPreferenceManager::Answer::now, platform::NSError{"Test", 1, ""}});
    launch(options);
    EXPECT_EQ(app().output()->stringValue(),
              "Preference load failed. Retry Inspect or Disable; use Duskway --stop-proxy for recovery if it persists. "
              "Saved state is unknown.");
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(app().isBusy());
}

TEST_F(DuskwayAppBusyStateTest, CompletionPastTheDeadlineWithoutATickIsNotReportedAsATimeout) {
    launch();
    ASSERT_TRUE(app().setBusy(true));
    // Moves the clock without running the timers, unlike advance. The operation thus ends 11
    // seconds after it began with no tick having noticed, and the release counts as an ordinary
    // end.
    clockOffset = 11;
    EXPECT_TRUE(app().setBusy(false));
    EXPECT_EQ(count(hostLog(), timedOut), 0);
    EXPECT_FALSE(app().isBusy());
}

TEST_F(DuskwayAppBusyStateTest, ClockGoingBackRefusesAdmission) {
    launch();
    ASSERT_TRUE(app().setBusy(true));
    app().setBusy(false);
    // One operation has already come and gone at the normal time, so a reading five seconds
    // earlier lies behind it. Unlike the refusal of a second operation, this one is told to the
    // user, and the controls stay enabled because nothing was started.
    clockOffset = -5;
    EXPECT_FALSE(app().setBusy(true));
    EXPECT_FALSE(app().isBusy());
    EXPECT_EQ(app().output()->stringValue(), admissionFailed);
    EXPECT_EQ(enablement(), (Enablement{true, true, true, true}));
}

}  // namespace duskway_app_busy_state_test
}  // namespace duskway::testing
