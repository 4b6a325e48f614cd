// The mode workflow: the disable and enable halves through the preference
// executor, the busy state around them, and the status reports that decide
// when an enable has reached ready.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/Duskway/DuskwayAppHarness.h"

namespace duskway::testing {
namespace duskway_app_workflow_test {

using Operation = InMemoryHostPreferenceManager::Operation;
using Readiness = ProviderStatusSnapshot::Readiness;
using Status = ProviderReadiness::Status;
using SnapshotMode = ProviderStatusSnapshot::Mode;

// A verified disable logs one of two findings, this text or disabledText, and then cleanupText.
// The last one stays in the output field, so the finding can be checked only in the log.
constexpr std::string_view absentText =
    "No saved proxy configuration remains. No write performed; runtime recovery NOT verified.";
constexpr std::string_view disabledText = "Saved preference readback verified disabled. Runtime recovery NOT verified.";
constexpr std::string_view cleanupText = "Saved preference cleanup verified. Runtime recovery NOT verified.";
constexpr std::string_view disableFailedText =
    "Disable failed or timed out; no disabled state acknowledged. Retry Disable or Quit; use Duskway --stop-proxy if "
    "I/O remains blocked.";
// Used to show that no timeout was logged at all, whatever the rest of the message would say.
constexpr std::string_view timedOutPrefix = "Operation timed out";

// Compares the start of a line. Where a test needs the whole line it uses std::find instead.
long count(const std::vector<std::string>& lines, std::string_view line) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); });
}

// Drives the app the way a user does, through menu and window, and plays the extension by
// delivering reports. Reports of one test share a session; the caller picks generation and
// sequence, a higher generation standing for a newer run whose sequence starts again at 1.
class DuskwayAppWorkflowTest : public DuskwayAppFixture {
protected:
    platform::HeadlessMenu& modes() { return statusMenu().item("Mode").submenuRecorder(); }
    // Returns nothing because ASSERT_TRUE leaves the function with a bare return. The loop runs
    // afterwards, so the workflow has gone as far as it can when the caller checks it.
    void choose(const char* mode) {
        ASSERT_TRUE(modes().item(mode).perform());
        run();
    }
    // Types the fallback address and asks for Strict through the menu, confirmed.
    void strict(std::string host = "192.0.2.53") {
        window().field("Direct fallback IP address").type(std::move(host));
        // The answer has to be in place before the mode is chosen, since the question comes up
        // while choose() is running.
        answerConfirmation(true);
        choose("Strict");
    }
    // One report of the new extension run, accepted now.
    void report(Readiness runtime, Readiness tor, std::int64_t generation, std::int64_t sequence) {
        // Mode and proxy are fixed, so the tests vary just the runtime and Tor, the two parts that
        // decide how far an enable has come.
        deliverReport(statusReport(SnapshotMode::strict, {Readiness::ready, runtime, tor}, std::nullopt, session_,
                                   generation, sequence));
    }

    // Overwritten by the test that plays a restarted extension.
    platform::Uuid session_ = platform::Uuid::random();
};

TEST_F(DuskwayAppWorkflowTest, DisableEndsVerifiedWhateverOwnedStateItFinds) {
    struct Case {
        const char* name;
        std::optional<platform::DNSProxyPreference> saved;
        std::size_t saves;
        std::string_view text;
        Status status;
    };
    // A write happens only for our enabled preference. The other two states already satisfy the
    // request and are verified by reading alone. Nothing saved ends as absent and not as disabled,
    // so the status tells the two apart.
    const std::vector<Case> cases{
        {"nothing saved", std::nullopt, 0, absentText, Status::configurationAbsent},
        {"own, enabled", ownedPreference(true), 1, disabledText, Status::disabled},
        {"own, disabled: nothing to write", ownedPreference(false), 0, disabledText, Status::disabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuskwayAppHarness harness;
        Launch options;
        options.saved = c.saved;
        harness.launch(options);
        ASSERT_TRUE(harness.statusMenu().item("Mode").submenuRecorder().item("Disabled").perform());
        harness.run();
        EXPECT_EQ(harness.store().calls(Operation::save), c.saves);
        // With nothing saved there is no preference to look into, and the disable must not have
        // created one.
        if (c.saved) {
            EXPECT_FALSE(harness.store().saved()->isEnabled);
        }
        const auto log = harness.hostLog();
        // The finding must be followed directly by the cleanup line, so the position after it is
        // checked against the end before it is read.
        const auto text = std::find(log.begin(), log.end(), c.text);
        ASSERT_NE(text, log.end());
        ASSERT_NE(text + 1, log.end());
        EXPECT_EQ(*(text + 1), cleanupText);
        EXPECT_EQ(harness.app().output()->stringValue(), cleanupText);
        EXPECT_EQ(harness.app().readiness().status(), c.status);
        EXPECT_FALSE(harness.app().isBusy());
        EXPECT_FALSE(harness.app().isWorkflowActive());
    }
}

TEST_F(DuskwayAppWorkflowTest, DisableNeverTouchesAnotherProvidersPreference) {
    // No provider but enabled is the one combination without an identifier that does not count as
    // ours.
    platform::DNSProxyPreference noProviderEnabled;
    noProviderEnabled.isEnabled = true;
    // The foreign preference that is already disabled is refused too: its state would fit the
    // request, but it is not ours to vouch for.
    for (const auto& saved : {foreignPreference(true), foreignPreference(false), noProviderEnabled}) {
        DuskwayAppHarness harness;
        Launch options;
        options.saved = saved;
        harness.launch(options);
        ASSERT_TRUE(harness.statusMenu().item("Mode").submenuRecorder().item("Disabled").perform());
        harness.run();
        EXPECT_EQ(harness.store().calls(Operation::save), 0u);
        EXPECT_EQ(harness.store().saved(), saved);
        EXPECT_EQ(count(harness.hostLog(), "Refusing to modify another provider."), 1);
        EXPECT_EQ(harness.app().output()->stringValue(), disableFailedText);
        EXPECT_FALSE(harness.app().isBusy());
        // The operation is over, yet the status stays at disabling, because no disabled state was
        // ever verified.
        EXPECT_EQ(harness.app().readiness().status(), Status::disabling);
    }
}

TEST_F(DuskwayAppWorkflowTest, DisableQueuedBehindAnInspectionStartsWhenItEnds) {
    launch();
    // Scripted before the inspection starts, so that its load stays open and keeps the app busy
    // while Disabled is chosen.
    store().script(Operation::load, {InMemoryHostPreferenceManager::Answer::later, std::nullopt});
    app().inspect();
    ASSERT_TRUE(app().isBusy());
    choose("Disabled");
    EXPECT_TRUE(app().isQueuedDisable());
    EXPECT_EQ(app().output()->stringValue(),
              "Disable queued behind an unfinished operation. No disabled state acknowledged. Use Duskway "
              "--stop-proxy if the barrier never finishes.");
    // Back to immediate answers before the held load is released. The queued disable starts as
    // soon as the inspection ends and does a load of its own, which would otherwise hang as well.
    store().script(Operation::load, {InMemoryHostPreferenceManager::Answer::now, std::nullopt});
    ASSERT_TRUE(store().releaseNext());
    loop().runUntilIdle();
    const auto log = hostLog();
    const auto inspected = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("Saved preference inspection completed.");
    });
    ASSERT_NE(inspected, log.end());
    // The search begins at the inspection's line, so finding the text proves the order and not
    // just that both operations ran.
    EXPECT_NE(std::find(inspected, log.end(), absentText), log.end()) << "the queued disable ran after it";
    EXPECT_FALSE(app().isQueuedDisable());
    EXPECT_FALSE(app().isBusy());
    EXPECT_EQ(app().readiness().status(), Status::configurationAbsent);
}

// The store starts empty, so the disable half finds nothing and logs the absent text before the
// enable half writes.
TEST_F(DuskwayAppWorkflowTest, StrictSavesTheExactProviderConfigurationAfterAVerifiedDisable) {
    launch();
    strict();
    const auto saved = store().saved();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->isEnabled);
    EXPECT_EQ(saved->localizedDescription, "Duskway (strict test; NOT verified protection)");
    ASSERT_TRUE(saved->providerProtocol);
    EXPECT_EQ(saved->providerProtocol->providerBundleIdentifier, "io.ombrix.duskway.dnsproxy");
    // The whole dictionary is compared, so an additional key fails the test too. The port is an
    // integer, not text.
    EXPECT_EQ(saved->providerProtocol->providerConfiguration,
              (platform::PropertyValue::Dict{
                  {"upstreamHost", "192.0.2.53"}, {"upstreamPort", std::int64_t{53}}, {"routingMode", "strict"}}));
    EXPECT_EQ(confirmations(),
              std::vector<std::string>{"Save and enable Strict-mode DNS through Tor without direct fallback?"});
    EXPECT_EQ(count(hostLog(), absentText), 1) << "the disable came first";
    EXPECT_EQ(app().requestedMode(), ProviderPresentation::Mode::strict);
    EXPECT_EQ(app().presentation().savedPreferences,
              ProviderPresentation::SavedPreferences::owned(ProviderPresentation::Mode::strict));
    // A verified save is only half of the enable: without a report from the extension it is not
    // yet ready.
    EXPECT_EQ(app().readiness().status(), Status::awaitingProvider);
}

// Tor's cold start takes longer than a host operation's deadline: the wait for
// the extension is bounded by the readiness's own startup window, so a ready
// report at 25 s ends the enable verified, with no timeout and the saved
// evidence intact.
TEST_F(DuskwayAppWorkflowTest, EnableWhoseTorIsReadyAfterTwentyFiveSecondsEndsVerified) {
    launch();
    strict();
    ASSERT_EQ(app().readiness().status(), Status::awaitingProvider);
    EXPECT_FALSE(app().isBusy()) << "the saved part is verified; the host operation has ended";
    EXPECT_TRUE(app().hasMonitoringTimer());

    report(Readiness::starting, Readiness::starting, 1, 1);
    EXPECT_EQ(app().readiness().status(), Status::awaitingProvider) << "a report at the floor is not fed";
    // Time has to pass the moment at which the wait began, or the next report would be left out
    // like the first.
    advance(1);
    report(Readiness::starting, Readiness::starting, 1, 2);
    EXPECT_EQ(app().readiness().status(), Status::awaitingProvider) << "the first report is the baseline";
    std::int64_t sequence = 1;
    // Eight rounds, t = 2, 5 and so on to 23, cover 24 seconds. Steps of three seconds renew the
    // report before its five-second lifetime ends; a longer gap would turn it stale and start the
    // observation over. Generation 2 marks a newer run than the baseline, so its reports count.
    for (double t = 2; t < 25; t += 3) {
        advance(3);
        report(Readiness::ready, Readiness::starting, 2, sequence++);
        EXPECT_EQ(app().readiness().status(), Status::runtimeReadyWaitingForTor) << "at " << loop().now();
    }
    // Works out what is left from the clock itself, so the ready report comes at 25 s however the
    // loop is stepped.
    advance(25 - loop().now());
    report(Readiness::ready, Readiness::ready, 2, sequence++);
    EXPECT_EQ(app().readiness().status(), Status::productionReadyReported);
    EXPECT_FALSE(app().isWorkflowActive());
    EXPECT_FALSE(app().isBusy());
    // Watching goes on after ready, since reports that stop later must still be noticed.
    EXPECT_TRUE(app().hasMonitoringTimer());
    EXPECT_EQ(count(hostLog(), timedOutPrefix), 0);
    EXPECT_EQ(app().presentation().savedPreferences,
              ProviderPresentation::SavedPreferences::owned(ProviderPresentation::Mode::strict));
    EXPECT_TRUE(store().saved()->isEnabled);
    EXPECT_EQ(statusMenu().visibleTitles()[0], "Status: Strict · Tor ready (reported)");
}

// Brings a Strict enable to ready: baseline report, then a new run's ready report.
class DuskwayAppReadyTest : public DuskwayAppWorkflowTest {
protected:
    // Each report has a second of its own: the first step moves past the start of the wait, the
    // second separates the baseline of generation 1 from the ready report of generation 2. On
    // return the last report is brand new, so its five-second lifetime starts here.
    void ready() {
        launch();
        strict();
        advance(1);
        report(Readiness::starting, Readiness::starting, 1, 1);
        advance(1);
        report(Readiness::ready, Readiness::ready, 2, 1);
        ASSERT_EQ(app().readiness().status(), Status::productionReadyReported);
    }
};

TEST_F(DuskwayAppReadyTest, ReadyEnableWhoseReportsStopIsSwitchedOffAfterTheStartupWindow) {
    ready();
    // The startup window is counted from this moment and not from the original enable: 29 more
    // seconds leave the preference on, and the thirtieth switches it off.
    advance(5);
    EXPECT_EQ(app().readiness().status(), Status::awaitingProvider) << "stale: the observation starts over";
    advance(29);
    EXPECT_TRUE(store().saved()->isEnabled);
    advance(1);
    EXPECT_FALSE(store().saved()->isEnabled) << "switched off without the user";
    EXPECT_EQ(app().readiness().status(), Status::disabled);
    EXPECT_FALSE(app().isBusy());
}

TEST_F(DuskwayAppReadyTest, ReportOfANewExtensionSessionRenewsTheObservationBeforeItIsFed) {
    ready();
    // A copy, because the app replaces its token when the observation is renewed.
    const auto before = app().readiness().token();
    // The restarted extension answers on a new connection.
    session_ = platform::Uuid::random();
    // A new connection means a new epoch, and it has to be set before the next report is delivered
    // through it.
    statusClients().back()->epoch = platform::Uuid::random();
    advance(1);
    // Generation and sequence fall back to 1, below the last 2, which is fine in a new session.
    // The report also takes effect at once and is not used up as a baseline.
    report(Readiness::ready, Readiness::starting, 1, 1);
    ASSERT_TRUE(app().readiness().token());
    // The token keeps its session, as this is still the same enable, and changes its generation,
    // which sets the renewed observation apart from the earlier one.
    EXPECT_EQ(app().readiness().token()->session, before->session);
    EXPECT_NE(app().readiness().token()->generation, before->generation);
    EXPECT_EQ(app().readiness().status(), Status::runtimeReadyWaitingForTor);
    advance(1);
    report(Readiness::ready, Readiness::ready, 1, 2);
    EXPECT_EQ(app().readiness().status(), Status::productionReadyReported);
    EXPECT_TRUE(store().saved()->isEnabled);
}

TEST_F(DuskwayAppWorkflowTest, EnableWithoutAReadyReportIsSwitchedOffAfterTheStartupWindow) {
    launch();
    strict();
    // No report ever arrives. After 29 seconds the preference is still on; the step to 31 passes
    // the 30-second window, and the disable runs by itself.
    for (int second = 0; second < 29; ++second) advance(1);
    EXPECT_TRUE(store().saved()->isEnabled);
    advance(2);
    EXPECT_FALSE(store().saved()->isEnabled) << "the startup deadline disabled it without the user";
    EXPECT_EQ(app().readiness().status(), Status::disabled);
    EXPECT_FALSE(app().isBusy());
    EXPECT_FALSE(app().hasMonitoringTimer());
}

TEST_F(DuskwayAppWorkflowTest, StartupDeadlineDisableWaitsBehindAnInspectionDuringTheWait) {
    launch();
    strict();
    // Scripted only now, because the enable needs its own loads answered at once.
    store().script(Operation::load, {InMemoryHostPreferenceManager::Answer::later, std::nullopt});
    advance(25);
    app().inspect();
    ASSERT_TRUE(app().isBusy());
    // The inspection began at 25 s and is still open when the window closes at 30 s. The deadline
    // cannot run its disable then, but it must not forget it either, so it is queued and the
    // preference stays on for the moment.
    advance(6);
    EXPECT_TRUE(app().isQueuedDisable()) << "the inspection holds the busy state";
    EXPECT_TRUE(store().saved()->isEnabled);
    // The waiting disable reads the store itself and needs an immediate answer after the release.
    store().script(Operation::load, {InMemoryHostPreferenceManager::Answer::now, std::nullopt});
    ASSERT_TRUE(store().releaseNext());
    run();
    EXPECT_FALSE(store().saved()->isEnabled);
    EXPECT_EQ(app().readiness().status(), Status::disabled);
    EXPECT_FALSE(app().isBusy());
}

TEST_F(DuskwayAppWorkflowTest, DisableDuringTheWaitForTheExtensionWins) {
    launch();
    strict();
    // The enable's host operation has already ended, so this disable runs at once and does not
    // queue. It also clears the pending configuration and the timer, leaving nothing that could
    // switch the mode on again.
    choose("Disabled");
    EXPECT_FALSE(store().saved()->isEnabled);
    EXPECT_EQ(app().readiness().status(), Status::disabled);
    EXPECT_FALSE(app().hasMonitoringTimer());
    EXPECT_FALSE(app().pendingModeConfiguration());
    EXPECT_EQ(app().requestedMode(), ProviderPresentation::Mode::disabled);
}

TEST_F(DuskwayAppWorkflowTest, ModeActionsRefuseWithoutChangingTheSavedPreference) {
    struct Case {
        const char* name;
        std::string host;
        bool setupPending;
        // Empty when the refusal has to come before any question is asked.
        std::optional<bool> confirmation;
        std::string_view text;
        bool viaMenu = false;
    };
    // The cases follow the order of the checks: the address, then the set-up, then the
    // confirmation. Declining comes last, so by then the server is already saved locally and only
    // applying it is called off. The set-up check must hold for the window button and the menu
    // alike.
    const std::vector<Case> cases{
        {"loopback address", "::1", false, std::nullopt,
         "DNS server not saved or applied. Enter a numeric non-loopback unicast address without a port."},
        {"set-up pending", "192.0.2.53", true, std::nullopt,
         "Extension setup pending for this build. Complete Set Up / Update DNS Extension before enabling "
         "interception."},
        {"declined", "192.0.2.53", false, false,
         "DNS server saved locally; apply canceled. Existing forwarding is unchanged."},
        {"set-up pending, menu", "192.0.2.53", true, std::nullopt,
         "Extension setup pending for this build. Complete Set Up / Update DNS Extension before enabling "
         "interception.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuskwayAppHarness harness;
        Launch options;
        if (c.setupPending) options.approvedBuild.reset();
        options.saved = ownedPreference(false);
        harness.launch(options);
        harness.window().field("Direct fallback IP address").type(c.host);
        if (c.confirmation) harness.answerConfirmation(*c.confirmation);
        if (c.viaMenu) {
            ASSERT_TRUE(harness.statusMenu().item("Mode").submenuRecorder().item("Strict").perform());
        } else {
            ASSERT_TRUE(harness.window().button("Save & Apply Strict…").click());
        }
        harness.run();
        EXPECT_EQ(harness.app().output()->stringValue(), c.text);
        EXPECT_EQ(harness.store().calls(Operation::save), 0u);
        // Not even a read takes place: the refusal comes before the disable half that would start
        // an enable.
        EXPECT_EQ(harness.store().calls(Operation::load), 0u);
        EXPECT_EQ(harness.store().saved(), ownedPreference(false));
        EXPECT_FALSE(harness.app().isBusy());
        // Only the pending set-up brings the window to the front, as the user has to complete a
        // step there.
        EXPECT_EQ(harness.window().isKeyWindow(), c.setupPending);
        EXPECT_FALSE(harness.app().pendingModeConfiguration());
        // Only a confirmation that was asked for follows a saved draft.
        EXPECT_EQ(HostUpstreamPreferences(harness.defaults()).load().kind == HostUpstreamPreferences::Load::Kind::valid,
                  c.confirmation.has_value());
    }
}

// Save on its own checks the address format and stores it with port 53. It asks nothing and does
// not load the system preference, so forwarding goes on as before.
TEST_F(DuskwayAppWorkflowTest, SaveKeepsTheServerLocallyOnly) {
    launch();
    window().field("Direct fallback IP address").type("2001:db8::53");
    ASSERT_TRUE(window().button("Save").click());
    run();
    EXPECT_EQ(app().output()->stringValue(),
              "DNS server saved locally using port 53. Address format checked; reachability not checked. Existing "
              "forwarding is unchanged. Use Save & Apply to restart with this server.");
    EXPECT_EQ(HostUpstreamPreferences(defaults()).load().configuration->upstreamHost(), "2001:db8::53");
    EXPECT_EQ(store().calls(Operation::load), 0u);
}

}  // namespace duskway_app_workflow_test
}  // namespace duskway::testing
