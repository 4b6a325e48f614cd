// Quitting: the alert, the Disable it runs, the drain that waits for the
// extension to report itself stopped, and the one answer every deferred
// termination gets within ten seconds.
//
// Status reports reach the application as a real client hands them over: a
// report accepted between two polls is delivered at the next poll with its
// acceptance time, and the extension's stop opens a new status lifecycle (the
// generation goes up, the sequence starts again at 1).

#include <gtest/gtest.h>

#include <algorithm>

#include "Shared/ProviderStatusLifecycle.h"
#include "tests/Duskway/DuskwayAppHarness.h"

namespace duskway::testing {
namespace duskway_app_quit_test {

using Operation = InMemoryHostPreferenceManager::Operation;
using Answer = InMemoryHostPreferenceManager::Answer;
using Readiness = ProviderStatusSnapshot::Readiness;
using SnapshotMode = ProviderStatusSnapshot::Mode;

constexpr std::string_view quitMessage = "Quit and disable Duskway?";
constexpr std::string_view quitInformation =
    "DNS interception, including Strict mode, will stop. Quitting installs no update: this build only announces "
    "updates. Interception stays disabled after updating; complete extension setup and explicitly re-enable it.";
constexpr std::string_view deferredText =
    "Quit/update deferred: disabled preferences or runtime drainage could not be verified. Inspect state and retry; "
    "interception is not automatically restored.";
constexpr std::string_view quitRefusedText =
    "Quit refused: another host operation is unfinished. Nothing was changed; quit again once it has finished.";
constexpr std::string_view notRunningLine =
    "Extension not running: nothing listens on its status socket, so no interception runs; the verified Disable "
    "completes the quit";
constexpr std::string_view disableFailedText =
    "Disable failed or timed out; no disabled state acknowledged. Retry Disable or Quit; use Duskway --stop-proxy if "
    "I/O remains blocked.";

long count(const std::vector<std::string>& lines, std::string_view line) {
    return std::count(lines.begin(), lines.end(), line);
}

// The harness with a user who quits and an extension that drains.
class QuitHarness : public DuskwayAppHarness {
public:
    // The user chooses Quit in the status menu and answers the alert.
    void quit(const char* answer = "Disable and Quit") {
        toolkit().alerts().expect(std::string(quitMessage), answer);
        ASSERT_TRUE(statusMenu().item("Quit Duskway").perform());
        run();
        drain_.reset();
        for (const auto& client : statusClients()) {
            if (client.get() == app().updateDrainClient().get()) drain_ = client;
        }
    }

    // A report of the running extension on the application's status client.
    void running(std::int64_t sequence) {
        deliverReport(statusReport(SnapshotMode::enabled, {Readiness::ready, Readiness::ready, Readiness::ready},
                                   std::nullopt, session_, 1, sequence));
    }

    HostStatusLifecycle::Report drainReport(Readiness state, platform::Uuid session, std::int64_t generation,
                                            std::int64_t sequence) {
        return statusReport(state == Readiness::stopped ? SnapshotMode::disabled : SnapshotMode::enabled,
                            {state, state, state}, std::nullopt, session, generation, sequence);
    }

    // The drain client accepts `report` `seconds` from now and hands it over at
    // its next poll, with that acceptance time.
    void drainAccepts(HostStatusLifecycle::Report report, double seconds) {
        ASSERT_TRUE(drain_) << "no drain client";
        advance(seconds);
        const double acceptedAt = loop().now() + clockOffset;
        const int ticks = drain_->ticks;
        const double latest = loop().now() + DuskwayApp::terminationTickSeconds;
        while (drain_->ticks == ticks) {
            const auto next = loop().nextDeadline();
            ASSERT_TRUE(next && *next <= latest) << "the drain is no longer polled";
            advance(*next - loop().now());
        }
        ASSERT_TRUE(drain_->deliver(drain_->epoch, std::move(report), acceptedAt));
        run();
    }

    // Nothing of the quit is left behind.
    void expectNoPendingTermination() {
        EXPECT_FALSE(app().isTerminationPending());
        EXPECT_FALSE(app().terminationDeadline());
        EXPECT_FALSE(app().hasTerminationTimer());
        EXPECT_EQ(app().updateDrainClient(), nullptr);
        EXPECT_FALSE(application().isTerminated());
    }

    platform::Uuid session_ = platform::Uuid::random();
    std::shared_ptr<ScriptedStatusClient> drain_;
};

class DuskwayAppQuitTest : public ::testing::Test, public QuitHarness {};

TEST_F(DuskwayAppQuitTest, PreferenceAbsentAndNoStatusQuitsOnceTheAbsenceIsVerified) {
    struct Case {
        const char* name;
        std::optional<StatusClientScript> launchClient;
    };
    const std::vector<Case> cases{
        {"a status client that never reported", std::nullopt},
        {"no status client", StatusClientScript{"transport-or-setup-error", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuitHarness harness;
        if (c.launchClient) harness.scriptStatusClient(*c.launchClient);
        harness.launch();
        const int clients = harness.statusClientConstructions();
        harness.store().script(Operation::load, {Answer::later, std::nullopt});
        harness.quit();
        const auto& shown = harness.toolkit().alerts().shownAlerts();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].informativeText, quitInformation);
        EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Disable and Quit", "Cancel"}));
        EXPECT_TRUE(harness.application().isTerminationPending()) << "answered later";
        EXPECT_TRUE(harness.app().isTerminationPending());
        EXPECT_TRUE(harness.terminationReplies().empty()) << "not before the absence is verified";

        harness.store().script(Operation::load, {Answer::now, std::nullopt});
        ASSERT_TRUE(harness.store().releaseNext());
        harness.run();
        EXPECT_EQ(harness.terminationReplies(), std::vector<bool>{true});
        EXPECT_EQ(harness.statusClientConstructions(), clients) << "nothing to drain";
        EXPECT_EQ(harness.store().calls(Operation::save), 0u);
        EXPECT_EQ(harness.app().readiness().status(), ProviderReadiness::Status::configurationAbsent);
        EXPECT_FALSE(harness.app().isTerminationPending());
        EXPECT_FALSE(harness.app().hasTerminationTimer());
    }
}

// With the extension's running state seen fresh, the gate counts only reports
// of that session newer than it; with it out of date, the first report the
// drain counts fixes the session. Either way a stopped report of another
// extension run does not end the quit, and the stop of this one does.
TEST_F(DuskwayAppQuitTest, RunningExtensionQuitsOnlyOnceItReportsItselfStopped) {
    struct Case {
        const char* name;
        double reportAge;
    };
    for (const auto& c : {Case{"fresh at the quit", 0.0}, Case{"out of date at the quit", 6.0}}) {
        SCOPED_TRACE(c.name);
        QuitHarness harness;
        Launch options;
        options.saved = ownedPreference(true);
        harness.launch(options);
        harness.advance(0.5);
        harness.running(7);
        harness.advance(c.reportAge);
        harness.quit();
        EXPECT_FALSE(harness.store().saved()->isEnabled);
        ASSERT_TRUE(harness.drain_) << "the extension may still run";
        EXPECT_EQ(harness.drain_->starts, 1);
        EXPECT_EQ(harness.drain_->ticks, 1) << "polled once the Disable was verified";

        harness.drainAccepts(harness.drainReport(Readiness::ready, harness.session_, 1, 8), 0.3);
        harness.drainAccepts(harness.drainReport(Readiness::stopped, platform::Uuid::random(), 2, 1), 0.4);
        EXPECT_TRUE(harness.terminationReplies().empty());
        EXPECT_EQ(harness.app().updateGate().state(), DistributionUpdateGate::State::waiting);

        harness.drainAccepts(harness.drainReport(Readiness::stopped, harness.session_, 2, 1), 0.6);
        EXPECT_EQ(harness.terminationReplies(), std::vector<bool>{true});
        EXPECT_TRUE(harness.drain_->stopped);
        EXPECT_FALSE(harness.app().isTerminationPending());
        EXPECT_FALSE(harness.app().hasTerminationTimer());
        EXPECT_EQ(harness.app().updateDrainClient(), nullptr);
        EXPECT_EQ(count(harness.hostLog(), deferredText), 0);
    }
}

// The application's own preference is disabled, but the extension never says
// it stopped: the quit is refused at its deadline with the deferral text. It
// is refused at the deadline also when nothing else runs a timer by then (no
// status poll), and at once when no drain client can be made at all.
TEST_F(DuskwayAppQuitTest, ExtensionThatNeverReportsStoppedDefersTheQuit) {
    struct Case {
        const char* name;
        std::vector<StatusClientScript> clients;
        bool reported;
        double deferredAfter;
    };
    const StatusClientScript fails{"security-validation", std::nullopt};
    const std::vector<Case> cases{
        {"a running extension falls silent", {}, true, 10.0},
        {"no status client at launch", {fails}, false, 10.0},
        {"no status client at all", {fails, fails}, false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuitHarness harness;
        for (const auto& script : c.clients) harness.scriptStatusClient(script);
        Launch options;
        options.saved = ownedPreference(true);
        harness.launch(options);
        harness.advance(0.5);
        if (c.reported) harness.running(7);
        harness.quit();
        EXPECT_FALSE(harness.store().saved()->isEnabled);
        EXPECT_FALSE(harness.app().isBusy()) << "the Disable has ended";
        if (c.deferredAfter > 0) {
            ASSERT_TRUE(harness.drain_);
            if (!c.reported) {
                EXPECT_FALSE(harness.app().hasStatusPoll()) << "nothing but the quit's own timer";
            }
            harness.advance(c.deferredAfter - 0.1);
            EXPECT_TRUE(harness.terminationReplies().empty());
            harness.advance(0.1);
        }
        EXPECT_EQ(harness.terminationReplies(), std::vector<bool>{false});
        EXPECT_EQ(harness.app().output()->stringValue(), deferredText);
        EXPECT_TRUE(harness.window().isVisible() && harness.window().isKeyWindow()) << "the deferral is seen";
        harness.expectNoPendingTermination();
        EXPECT_FALSE(harness.store().saved()->isEnabled) << "interception is not restored";
        if (harness.drain_) {
            EXPECT_TRUE(harness.drain_->stopped);
            // A stopped report the ended drain hands over late changes nothing.
            ASSERT_TRUE(harness.drain_->deliver(harness.drain_->epoch,
                                                harness.drainReport(Readiness::stopped, harness.session_, 2, 1),
                                                harness.loop().now()));
            harness.run();
            EXPECT_EQ(harness.terminationReplies().size(), 1u);
        }
    }
}

TEST_F(DuskwayAppQuitTest, SecondQuitWhilePendingIsAnsweredLaterWithoutAnotherAlertOrDisable) {
    Launch options;
    options.saved = ownedPreference(true);
    launch(options);
    advance(0.5);
    running(7);
    quit();
    ASSERT_TRUE(drain_);
    const auto saves = store().calls(Operation::save);
    advance(0.5);
    ASSERT_TRUE(statusMenu().item("Quit Duskway").perform());
    run();
    EXPECT_EQ(toolkit().alerts().shownAlerts().size(), 1u);
    EXPECT_EQ(store().calls(Operation::save), saves);
    EXPECT_TRUE(application().isTerminationPending());
    EXPECT_TRUE(terminationReplies().empty());
    EXPECT_EQ(app().updateDrainClient().get(), drain_.get()) << "nothing restarted";

    // A Disable the user chooses meanwhile leaves the drain as it is.
    const int clients = statusClientConstructions();
    ASSERT_TRUE(statusMenu().item("Mode").submenuRecorder().item("Disabled").perform());
    run();
    EXPECT_FALSE(app().isBusy());
    EXPECT_EQ(statusClientConstructions(), clients);
    EXPECT_EQ(app().updateDrainClient().get(), drain_.get());
    EXPECT_FALSE(drain_->stopped);

    drainAccepts(drainReport(Readiness::stopped, session_, 2, 1), 0.2);
    EXPECT_EQ(terminationReplies(), std::vector<bool>{true});
}

// The user leaves an alert open (the consent alert here; a check's
// announcement is the same to the application), quits from the status menu
// and, while the quit waits for the extension, chooses Mode > Enabled. The
// confirmed quit closes the alert as cancelled and the application's run ends
// within the quit's ten seconds, with the preference disabled and nothing
// enabled again.
TEST_F(DuskwayAppQuitTest, ConfirmedQuitEndsTheApplicationWhateverAlertIsOpen) {
    Launch options;
    options.saved = ownedPreference(true);
    launch(options);
    advance(0.5);
    running(7);
    const double start = loop().now();
    bool enableChosen = false;
    bool drained = false;
    // Acts once the drain client has asked: first the user's Enable, then the
    // extension's stopped report.
    auto whilePending = [&] {
        auto client = app().updateDrainClient();
        if (!client || drained) return;
        for (const auto& scripted : statusClients()) {
            if (scripted.get() != client.get() || scripted->ticks == 0) continue;
            if (!enableChosen) {
                enableChosen = true;
                EXPECT_TRUE(statusMenu().item("Mode").submenuRecorder().item("Enabled").perform());
                return;
            }
            drained = true;
            EXPECT_TRUE(scripted->deliver(scripted->epoch, drainReport(Readiness::stopped, session_, 2, 1),
                                          loop().now() + clockOffset));
        }
    };
    toolkit().alerts().expect("Allow automatic update checks?", "Allow Checks", [&] {
        toolkit().alerts().expect(std::string(quitMessage), "Disable and Quit");
        EXPECT_TRUE(statusMenu().item("Quit Duskway").perform());
        platform::MainLoopTimer user = loop().addRepeatingTimer(0.1, 0.1, whilePending);
        loop().runUntil(loop().now() + 3600.0);
    });
    ASSERT_TRUE(statusMenu().item(std::string(HostUpdater::automaticTitle)).perform());
    // Stands in for the user closing the alert, should the quit not end the run.
    bool outlived = false;
    platform::MainLoopTimer watchdog = loop().addRepeatingTimer(30.0, 1.0, [&] {
        outlived = true;
        loop().quit();
    });

    application().run();
    EXPECT_FALSE(outlived) << "the run outlived the confirmed quit";
    EXPECT_TRUE(application().isTerminated());
    EXPECT_TRUE(drained);
    EXPECT_LE(loop().now() - start, DuskwayApp::terminationWindow);
    EXPECT_EQ(terminationReplies(), std::vector<bool>{true});
    EXPECT_FALSE(store().saved()->isEnabled);
    EXPECT_EQ(app().requestedMode(), ProviderPresentation::Mode::disabled);
    const auto& shown = toolkit().alerts().shownAlerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].closed) << "the open alert was closed";
    EXPECT_EQ(shown[0].answer, 1u) << "as cancelled";
    EXPECT_EQ(statusMenu().item(std::string(HostUpdater::automaticTitle)).state(), platform::NSControlStateValue::off);
}

// A quit answered Cancel, or refused behind another operation, leaves
// everything as it was; the refusal says why, in the window brought forward.
TEST_F(DuskwayAppQuitTest, QuitCancelledOrRefusedChangesNothing) {
    {
        SCOPED_TRACE("the alert answered Cancel");
        QuitHarness harness;
        harness.launch();
        harness.window().field("Direct fallback IP address").type("192.0.2.53");
        harness.answerConfirmation(true);
        ASSERT_TRUE(harness.statusMenu().item("Mode").submenuRecorder().item("Strict").perform());
        harness.run();
        ASSERT_TRUE(harness.store().saved()->isEnabled);
        const auto saves = harness.store().calls(Operation::save);
        const auto output = harness.app().output()->stringValue();
        harness.quit("Cancel");
        EXPECT_TRUE(harness.terminationReplies().empty());
        EXPECT_FALSE(harness.application().isTerminationPending()) << "answered cancel";
        harness.expectNoPendingTermination();
        EXPECT_EQ(harness.app().requestedMode(), ProviderPresentation::Mode::strict);
        EXPECT_TRUE(harness.store().saved()->isEnabled);
        EXPECT_EQ(harness.store().calls(Operation::save), saves);
        EXPECT_EQ(harness.app().readiness().status(), ProviderReadiness::Status::awaitingProvider);
        EXPECT_EQ(harness.app().output()->stringValue(), output);
    }
    {
        SCOPED_TRACE("an inspection in flight");
        QuitHarness harness;
        harness.launch();
        harness.store().script(Operation::load, {Answer::later, std::nullopt});
        harness.app().inspect();
        ASSERT_TRUE(harness.app().isBusy());
        const auto output = harness.app().output()->stringValue();
        const auto loads = harness.store().calls(Operation::load);
        harness.quit();
        EXPECT_TRUE(harness.terminationReplies().empty());
        EXPECT_FALSE(harness.application().isTerminationPending()) << "answered cancel";
        harness.expectNoPendingTermination();
        EXPECT_EQ(harness.store().calls(Operation::load), loads) << "no Disable started";
        EXPECT_NE(output, quitRefusedText);
        EXPECT_EQ(harness.app().output()->stringValue(), quitRefusedText);
        EXPECT_TRUE(harness.window().isVisible());

        // The application keeps running, and a later quit goes ahead.
        harness.store().script(Operation::load, {Answer::now, std::nullopt});
        ASSERT_TRUE(harness.store().releaseNext());
        harness.run();
        ASSERT_FALSE(harness.app().isBusy());
        harness.quit();
        EXPECT_EQ(harness.terminationReplies(), std::vector<bool>{true});
    }
}

// A Disable that fails gets its own message and ends the quit at once; one
// that never answers ends it at the quit's deadline.
TEST_F(DuskwayAppQuitTest, DisableThatFailsOrNeverEndsCancelsTheQuit) {
    struct Case {
        const char* name;
        InMemoryHostPreferenceManager::Script save;
        double refusedAfter;
    };
    const std::vector<Case> cases{
        {"save refused", {Answer::now, platform::NSError{"Test", 1, ""}}, 0.0},
        {"save never answered", {Answer::later, std::nullopt}, 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuitHarness harness;
        Launch options;
        options.saved = ownedPreference(true);
        harness.launch(options);
        const int clients = harness.statusClientConstructions();
        harness.store().script(Operation::save, c.save);
        harness.quit();
        if (c.refusedAfter > 0) {
            harness.advance(c.refusedAfter - 0.1);
            EXPECT_TRUE(harness.terminationReplies().empty());
            harness.advance(0.1);
        }
        EXPECT_EQ(harness.terminationReplies(), std::vector<bool>{false});
        harness.expectNoPendingTermination();
        EXPECT_TRUE(harness.window().isVisible() && harness.window().isKeyWindow());
        EXPECT_EQ(harness.statusClientConstructions(), clients) << "no drain without a verified Disable";
        EXPECT_EQ(count(harness.hostLog(), deferredText), 0);
        if (c.refusedAfter == 0) {
            EXPECT_EQ(harness.app().output()->stringValue(), disableFailedText);
            harness.run();
            EXPECT_FALSE(harness.app().isBusy());
        }
        EXPECT_TRUE(harness.store().saved()->isEnabled);
    }
}

// The extension's own status owner, driven as its status service drives it:
// a run publishes under its token, and between runs the owner's stopped
// report is renewed every second.
class RestingExtension {
public:
    explicit RestingExtension(DuskwayAppHarness& harness)
        : owner_(ProviderStatusLifecycle::make(std::string(DuskwayAppHarness::build), 5.0,
                                               [&harness] { return harness.loop().now() + harness.clockOffset; })) {}

    ProviderStatusLifecycle& owner() { return *owner_; }
    HostStatusLifecycle::Report read() {
        ProviderStatusSnapshotPtr report;
        owner_->source()->readStatus(platform::Uuid::random(), [&](ProviderStatusSnapshotPtr s) { report = s; });
        return report;
    }
    // `seconds` of polls of the application's status client, each answered
    // with what the extension reports then.
    void answerPolls(DuskwayAppHarness& harness, double seconds) {
        for (double elapsed = 0; elapsed < seconds; elapsed += 1.0) {
            owner_->rest();
            harness.deliverReport(read());
            harness.advance(1.0);
        }
    }

private:
    std::unique_ptr<ProviderStatusLifecycle> owner_;
};

// After a Disable, or idle since launch, the extension says it is stopped for
// as long as it is: the Disabled mode stays checked, and a quit ends with the
// drain's first report.
TEST_F(DuskwayAppQuitTest, AnExtensionAtRestIsShownDisabledAndLetsTheQuitEnd) {
    using platform::NSControlStateValue;
    for (const bool ranBefore : {true, false}) {
        SCOPED_TRACE(ranBefore ? "after a Disable, stopped longer than the report lifetime"
                               : "Disabled since launch, extension idle");
        QuitHarness harness;
        Launch options;
        options.saved = ownedPreference(ranBefore);
        harness.launch(options);
        RestingExtension extension(harness);
        auto& modes = harness.statusMenu().item("Mode").submenuRecorder();
        if (ranBefore) {
            const auto run = extension.owner().begin().value();
            extension.owner().publish({Readiness::ready, Readiness::ready, Readiness::ready}, SnapshotMode::enabled,
                                      std::nullopt, run);
            harness.deliverReport(extension.read());
            harness.advance(1.0);
            EXPECT_EQ(modes.item("Enabled").state(), NSControlStateValue::on);
            ASSERT_TRUE(modes.item("Disabled").perform());
            harness.run();
            ASSERT_FALSE(harness.store().saved()->isEnabled);
            extension.owner().end(run);
        }
        extension.answerPolls(harness, 8.0);
        EXPECT_EQ(modes.item("Disabled").state(), NSControlStateValue::on);
        EXPECT_EQ(modes.item("Enabled").state(), NSControlStateValue::off);
        EXPECT_EQ(harness.statusMenu().item("Status: Disabled · extension connected").title(),
                  "Status: Disabled · extension connected");

        harness.quit();
        ASSERT_TRUE(harness.drain_);
        extension.owner().rest();
        harness.drainAccepts(extension.read(), 0.3);
        EXPECT_EQ(harness.terminationReplies(), std::vector<bool>{true});
        EXPECT_EQ(count(harness.hostLog(), deferredText), 0);
    }
}

TEST_F(DuskwayAppQuitTest, WhereNothingListensOnTheStatusSocketTheVerifiedDisableEndsTheQuit) {
    Launch options;
    options.saved = ownedPreference(true);
    launch(options);
    statusServiceListening = false;
    advance(3.0);
    const int clients = statusClientConstructions();
    quit();
    EXPECT_FALSE(store().saved()->isEnabled);
    EXPECT_EQ(terminationReplies(), std::vector<bool>{true});
    EXPECT_EQ(statusClientConstructions(), clients) << "nothing to drain";
    EXPECT_EQ(count(hostLog(), notRunningLine), 1);
}

}  // namespace duskway_app_quit_test
}  // namespace duskway::testing
