// Extension set-up, installation, deactivation and the removal of the saved
// preference: who may touch which saved preference, where the application
// must be installed, the replacement question, and what each end of a request
// leaves of the set-up record.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/Duskway/DuskwayAppHarness.h"

namespace duskway::testing {
namespace duskway_app_extension_test {

using platform::OSSystemExtensionRequest;
using Approval = ProviderPresentation::Approval;
using Operation = InMemoryHostPreferenceManager::Operation;
using Answer = InMemoryHostPreferenceManager::Answer;
using Action = platform::OSSystemExtensionReplacementAction;

constexpr std::string_view wrongLocation =
    "Install Duskway from the signed release archive, then open Duskway.app in the install prefix before setup.";
constexpr std::string_view setupRefused =
    "Disable the owned proxy and inspect its state before extension setup. Unrelated DNS configurations are never "
    "changed.";
constexpr std::string_view deactivationRefused = "Disable Duskway and inspect it first.";
constexpr std::string_view removalRefused = "Disable Duskway first; another provider is never removed.";
constexpr std::string_view absenceVerified = "Configuration absence verified. Runtime recovery not verified.";
constexpr std::string_view requestCompleted =
    "Extension request completed. Proxy configuration has not been enabled by this action.";
// The window's button and install ask different questions for the same kind of activation request,
// so the two texts are pinned apart.
constexpr std::string_view setupConfirmation =
    "Set up the Duskway DNS extension? Approve it in the polkit authorisation prompt if prompted. Interception "
    "stays disabled; Enabled permits direct fallback and Strict uses Tor only. Mode changes and updates are not "
    "continuously fail-closed.";
constexpr std::string_view installConfirmation = "Request installation/update of the test system extension?";

bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Sets the switch and leaves the rest at its defaults: an enabled record that does not name its
// owner. The application must treat it like another provider's and leave it alone.
platform::DNSProxyPreference enabledWithoutProvider() {
    platform::DNSProxyPreference saved;
    saved.isEnabled = true;
    return saved;
}

// The three actions that need the saved preference absent or this
// application's own and switched off, as the user reaches them.
enum class Act { setUp, uninstall, remove };

// Set-up and deactivation go through the window's buttons, removal through the application's
// method. A fatal assertion in a helper returns from the helper alone, so after a click that fails
// the calling test goes on, without the run below.
void perform(DuskwayAppHarness& harness, Act act) {
    switch (act) {
        case Act::setUp: ASSERT_TRUE(harness.window().button("Set Up / Update DNS Extension…").click()); break;
        case Act::uninstall: ASSERT_TRUE(harness.window().button("Deactivate Extension for Removal…").click()); break;
        case Act::remove: harness.app().remove(); break;
    }
    harness.run();
}

using DuskwayAppExtensionTest = DuskwayAppFixture;

// Crosses five saved states with three actions, fifteen runs, each on a harness of its own so that
// no record, request or count carries over. Whether an action proceeds depends on the saved state
// alone; the refusal text depends on the action alone.
TEST_F(DuskwayAppExtensionTest, OnlyAnAbsentOrOwnDisabledPreferenceLetsAnActionProceed) {
    struct State {
        const char* name;
        std::optional<platform::DNSProxyPreference> saved;
        bool proceeds;
    };
    const std::vector<State> states{
        {"absent", std::nullopt, true},
        {"own, disabled", ownedPreference(false), true},
        {"own, enabled", ownedPreference(true), false},
        {"another provider's", foreignPreference(false), false},
        {"enabled without a provider", enabledWithoutProvider(), false},
    };
    struct Kind {
        const char* name;
        Act act;
        std::string_view refusal;
    };
    const std::vector<Kind> kinds{
        {"set-up", Act::setUp, setupRefused},
        {"deactivation", Act::uninstall, deactivationRefused},
        {"removal", Act::remove, removalRefused},
    };
    for (const auto& state : states) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + ", " + state.name);
            DuskwayAppHarness harness;
            Launch options;
            options.saved = state.saved;
            harness.launch(options);
            // Set-up asks before it loads; deactivation only once the preference passed.
            if (kind.act == Act::setUp || (kind.act == Act::uninstall && state.proceeds)) {
                // Set-up needs the answer even in the states that refuse it, since its question
                // comes before the load. Removal is given none in any state.
                harness.answerConfirmation(true);
            }
            perform(harness, kind.act);
            auto& app = harness.app();
            // A refusal must leave no trace but its text: no request, no write, the same record as
            // at launch, the approval still unknown and the operation released.
            if (!state.proceeds) {
                EXPECT_EQ(app.output()->stringValue(), kind.refusal);
                EXPECT_TRUE(harness.requests().empty());
                EXPECT_EQ(harness.store().calls(Operation::save), 0u);
                EXPECT_EQ(harness.store().calls(Operation::remove), 0u);
                EXPECT_EQ(harness.store().saved(), state.saved);
                EXPECT_EQ(app.approval(), Approval::unknown);
                EXPECT_FALSE(app.isBusy());
                continue;
            }
            // Removal works on the saved preference alone and submits no extension request. The
            // store is asked once even when nothing was saved, and the outcome is the same text.
            if (kind.act == Act::remove) {
                EXPECT_EQ(app.output()->stringValue(), absenceVerified);
                EXPECT_EQ(harness.store().calls(Operation::remove), 1u);
                EXPECT_EQ(harness.store().saved(), std::nullopt);
                EXPECT_EQ(app.presentation().savedPreferences, ProviderPresentation::SavedPreferences::absent());
                EXPECT_TRUE(harness.requests().empty());
                EXPECT_FALSE(app.isBusy());
                continue;
            }
            ASSERT_EQ(harness.requests().size(), 1u);
            EXPECT_EQ(harness.requests().front()->kind(), kind.act == Act::setUp
                                                              ? OSSystemExtensionRequest::Kind::activation
                                                              : OSSystemExtensionRequest::Kind::deactivation);
            EXPECT_EQ(harness.requests().front()->identifier(), "io.ombrix.duskway.dnsproxy");
            // The application keeps the very request it submitted; the replacement question
            // further down is judged against it.
            EXPECT_EQ(app.extensionRequest(), harness.requests().front());
            EXPECT_EQ(app.approval(), Approval::requested);
            EXPECT_TRUE(app.isBusy()) << "held until the request ends";
            EXPECT_EQ(harness.store().calls(Operation::save), 0u);
        }
    }
}

// Removal loads, removes, then loads again to read the result back. The two cases fail the second
// and the third step; the texts differ, but both leave the saved state unknown rather than absent.
TEST_F(DuskwayAppExtensionTest, RemovalThatCannotVerifyAbsenceSaysSo) {
    struct Case {
        const char* name;
        bool removalFails;
        std::string_view text;
    };
    const std::vector<Case> cases{
        {"the store refuses the removal", true,
         "Removal failed. Saved state is unknown; retry Inspect or use Duskway --stop-proxy. No runtime recovery "
         "verified."},
        {"the read-back fails", false,
         "Removal readback did not verify absence. Inspect with Duskway --inspect-proxy; no runtime recovery "
         "acknowledged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuskwayAppHarness harness;
        Launch options;
        options.saved = ownedPreference(false);
        harness.launch(options);
        const platform::NSError failure("test", 1);
        if (c.removalFails) {
            harness.store().script(Operation::remove, {Answer::now, failure});
            harness.app().remove();
        } else {
            // The first load answers; the read-back's fails.
            harness.store().script(Operation::load, {Answer::later, std::nullopt});
            harness.app().remove();
            harness.run();
            // The held first load keeps the answer it was given when called, success, so this
            // script reaches only the loads still to come. It has to be set before the release,
            // because the removal and its read-back follow from that answer.
            harness.store().script(Operation::load, {Answer::now, failure});
            ASSERT_TRUE(harness.store().releaseNext());
        }
        harness.run();
        EXPECT_EQ(harness.app().output()->stringValue(), c.text);
        // A refused removal is counted too, so both cases expect one call; a failed read-back must
        // not lead to a second try.
        EXPECT_EQ(harness.store().calls(Operation::remove), 1u);
        EXPECT_EQ(harness.app().presentation().savedPreferences, ProviderPresentation::SavedPreferences::unknown());
        EXPECT_FALSE(harness.app().isBusy());
    }
}

// Running from anywhere but the required location, set-up and installation
// say where to install, whatever else is going on, and do nothing more.
TEST_F(DuskwayAppExtensionTest, WrongLocationIsToldInEveryState) {
    struct State {
        const char* name;
        // Brings a launched harness into the state. Null marks the one state that is prepared
        // before launch: set-up is pending when launch finds no approved build, so the loop clears
        // that option instead.
        std::function<void(DuskwayAppHarness&)> enter;
    };
    const std::vector<State> states{
        {"idle", [](DuskwayAppHarness&) {}},
        {"set-up pending", nullptr},
        {"busy",
         [](DuskwayAppHarness& h) {
             // This load is never released, so the inspection stays unfinished and the application
             // stays busy for the rest of the run.
             h.store().script(Operation::load, {Answer::later, std::nullopt});
             h.app().inspect();
             h.run();
         }},
        {"barrier",
         [](DuskwayAppHarness& h) {
             h.store().script(Operation::load, {Answer::later, std::nullopt});
             h.app().inspect();
             h.run();
             // Takes the same unfinished load past its deadline, which turns plain busyness into
             // the barrier.
             h.advance(11);
         }},
        {"disabling",
         [](DuskwayAppHarness& h) {
             h.store().script(Operation::load, {Answer::later, std::nullopt});
             h.app().disable();
             h.run();
         }},
    };
    // Two paths, five states and two ways in make twenty runs. All expect the same outcome, so the
    // location has to be checked before the busy state, the question and the load.
    for (const auto& path : {"/Volumes/Duskway/Duskway.app", "/home/user/opt/duskway/Duskway.app"}) {
        for (const auto& state : states) {
            for (const bool install : {false, true}) {
                SCOPED_TRACE(std::string(path) + ", " + state.name + (install ? ", install" : ", set-up"));
                DuskwayAppHarness harness;
                Launch options;
                options.bundlePath = path;
                if (!state.enter) options.approvedBuild.reset();
                harness.launch(options);
                if (state.enter) state.enter(harness);
                // Read after the state was entered, because it differs between them: false when
                // idle, true behind a held load. The check must leave either value, and the number
                // of loads, as it found them.
                const bool busy = harness.app().isBusy();
                const auto loads = harness.store().calls(Operation::load);
                if (install) {
                    harness.app().install();
                } else {
                    ASSERT_TRUE(harness.window().button("Set Up / Update DNS Extension…").click());
                }
                harness.run();
                EXPECT_EQ(harness.app().output()->stringValue(), wrongLocation);
                // No answer was prepared, and none is needed: the question must not be asked from
                // the wrong place.
                EXPECT_TRUE(harness.confirmations().empty());
                EXPECT_TRUE(harness.requests().empty());
                EXPECT_EQ(harness.app().isBusy(), busy);
                EXPECT_EQ(harness.store().calls(Operation::load), loads);
            }
        }
    }
}

// While the saved preference shows interception switched on, neither set-up
// nor installation submits a request.
TEST_F(DuskwayAppExtensionTest, NoRequestWhileThePreferenceShowsInterceptionRunning) {
    launch();
    window().field("Direct fallback IP address").type("192.0.2.53");
    answerConfirmation(true);
    ASSERT_TRUE(statusMenu().item("Mode").submenuRecorder().item("Strict").perform());
    run();
    ASSERT_TRUE(store().saved()->isEnabled);
    // Counted after the mode change, which itself saves. An equal count at the end shows that
    // neither refused action wrote.
    const auto saves = store().calls(Operation::save);

    // Set-up asks first and loads afterwards, so the user says yes and is refused all the same.
    answerConfirmation(true);
    ASSERT_TRUE(window().button("Set Up / Update DNS Extension…").click());
    run();
    EXPECT_EQ(app().output()->stringValue(), setupRefused);
    answerConfirmation(true);
    app().install();
    run();
    EXPECT_EQ(app().output()->stringValue(), setupRefused);

    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(store().calls(Operation::save), saves);
    EXPECT_TRUE(store().saved()->isEnabled);
    EXPECT_FALSE(app().isBusy());
}

TEST_F(DuskwayAppExtensionTest, InstallationIsConfirmedAndCountsAsSetUp) {
    Launch options;
    // No build is approved yet and the current one is noted as pending, so completion has both
    // keys to change.
    options.approvedBuild.reset();
    options.pendingBuild = std::string(build);
    launch(options);
    answerConfirmation(false);
    app().install();
    run();
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(app().isBusy());

    answerConfirmation(true);
    app().install();
    run();
    EXPECT_EQ(confirmations(), (std::vector<std::string>(2, std::string(installConfirmation))));
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests().front()->kind(), OSSystemExtensionRequest::Kind::activation);
    EXPECT_EQ(app().approval(), Approval::requested);
    // The activation request is still out, so this third call is turned away before its question,
    // and the count stays at two.
    app().install();
    run();
    EXPECT_EQ(confirmations().size(), 2u) << "busy: nothing asked";

    finishRequest();
    EXPECT_EQ(app().output()->stringValue(), requestCompleted);
    EXPECT_FALSE(app().isDistributionSetupPending()) << "an activation completed: set-up is done";
    EXPECT_EQ(defaults().string(DuskwayApp::approvedBuildKey), std::string(build));
    EXPECT_EQ(defaults().string(HostUpdater::pendingBuildKey), std::nullopt);
    EXPECT_FALSE(app().isBusy());
}

// Set-up that waits for the user's approval past the operation deadline: the
// barrier holds until the request ends, and its completion records the build.
TEST_F(DuskwayAppExtensionTest, SetUpAwaitingApprovalRecordsTheBuildWhenItCompletes) {
    Launch options;
    options.approvedBuild.reset();
    options.pendingBuild = std::string(build);
    launch(options);
    ASSERT_TRUE(app().isDistributionSetupPending());
    answerConfirmation(true);
    ASSERT_TRUE(window().button("Set Up / Update DNS Extension…").click());
    run();
    EXPECT_EQ(confirmations(), std::vector<std::string>{std::string(setupConfirmation)});
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_TRUE(app().isDistributionActivating());

    // This is news about the request, not its end: the approval moves from requested to required
    // while the operation stays open.
    requestNeedsApproval();
    EXPECT_EQ(app().approval(), Approval::required);
    EXPECT_EQ(app().output()->stringValue(),
              "Approval required in the polkit authorisation prompt. Interception is not automatically enabled by this "
              "app.");
    // Eleven seconds pass the deadline, but a user may take longer to approve. The timeout text is
    // shown, and the barrier stays for as long as the request does.
    advance(11);
    EXPECT_TRUE(app().output()->stringValue().starts_with("Operation timed out; saved state is unknown."));
    EXPECT_TRUE(app().isBusy()) << "the request is still out";

    // A request that ends late still counts in full, unlike a late load: the completion replaces
    // the timeout text, lifts the barrier and records the build.
    finishRequest();
    EXPECT_EQ(app().output()->stringValue(), requestCompleted);
    EXPECT_EQ(app().approval(), Approval::requestCompleted);
    EXPECT_FALSE(app().isBusy());
    EXPECT_FALSE(app().isDistributionActivating());
    EXPECT_FALSE(app().isDistributionSetupPending());
    EXPECT_EQ(defaults().string(DuskwayApp::approvedBuildKey), std::string(build));
    EXPECT_EQ(defaults().string(HostUpdater::pendingBuildKey), std::nullopt);

    // With set-up recorded, the modes are offered again.
    window().field("Direct fallback IP address").type("192.0.2.53");
    answerConfirmation(true);
    ASSERT_TRUE(statusMenu().item("Mode").submenuRecorder().item("Strict").perform());
    run();
    EXPECT_TRUE(store().saved()->isEnabled);
}

// A completed activation of a build without a version leaves nothing that a
// later launch could mistake for this build's set-up.
TEST_F(DuskwayAppExtensionTest, CompletedSetUpOfABuildWithoutVersionRecordsNoBuild) {
    Launch options;
    // A record from another build. After completion the key must be gone, not still 99, even
    // though set-up counts as done for the running application.
    options.approvedBuild = "99";
    options.version.reset();
    launch(options);
    ASSERT_TRUE(app().isDistributionSetupPending());
    answerConfirmation(true);
    ASSERT_TRUE(window().button("Set Up / Update DNS Extension…").click());
    run();
    finishRequest();
    EXPECT_FALSE(app().isDistributionSetupPending());
    EXPECT_EQ(defaults().string(DuskwayApp::approvedBuildKey), std::nullopt);
}

// What each end of a request does to the record: only a completed
// deactivation clears it; a failure is logged by its classification only.
TEST_F(DuskwayAppExtensionTest, FailedSetUpThenCompletedDeactivationAsksForSetUpAgain) {
    launch();
    answerConfirmation(true);
    ASSERT_TRUE(window().button("Set Up / Update DNS Extension…").click());
    run();
    // A failed activation changes the approval and the log but not the record: the build approved
    // at launch stays approved, so set-up does not become pending.
    failRequest();
    EXPECT_EQ(app().approval(), Approval::requestFailed);
    EXPECT_TRUE(contains(hostLog(), "Extension request failed; domain=OSSystemExtensionErrorDomain code=11."));
    EXPECT_FALSE(app().isDistributionSetupPending());
    EXPECT_EQ(defaults().string(DuskwayApp::approvedBuildKey), std::string(build));

    answerConfirmation(true);
    ASSERT_TRUE(window().button("Deactivate Extension for Removal…").click());
    run();
    // The list keeps ended requests, so the failed activation is still the first entry and the
    // deactivation the second.
    ASSERT_EQ(requests().size(), 2u);
    finishRequest();
    EXPECT_TRUE(app().isDistributionSetupPending());
    EXPECT_EQ(defaults().string(DuskwayApp::approvedBuildKey), std::nullopt);
    window().field("Direct fallback IP address").type("192.0.2.53");
    // No answer is prepared here, because pending set-up refuses the mode change outright.
    ASSERT_TRUE(statusMenu().item("Mode").submenuRecorder().item("Strict").perform());
    run();
    EXPECT_EQ(app().output()->stringValue(),
              "Extension setup pending for this build. Complete Set Up / Update DNS Extension before enabling "
              "interception.");
}

// The replacement question is answered replace only for the pending request,
// and not when a Disable is waiting behind it.
TEST_F(DuskwayAppExtensionTest, ReplacementIsCancelledForAnotherRequestOrAQueuedDisable) {
    const platform::OSSystemExtensionProperties existing{"io.ombrix.duskway.dnsproxy", "/old", "7", "1.0", true};
    const platform::OSSystemExtensionProperties replacement{"io.ombrix.duskway.dnsproxy", "/new", "8", "1.1", true};
    launch();
    answerConfirmation(true);
    ASSERT_TRUE(window().button("Set Up / Update DNS Extension…").click());
    run();
    ASSERT_EQ(requests().size(), 1u);

    // Carries the same identifier as the pending request, so only comparing the request itself can
    // tell them apart.
    const auto stranger = OSSystemExtensionRequest::activationRequest("io.ombrix.duskway.dnsproxy", loop());
    EXPECT_EQ(app().actionForReplacingExtension(stranger, existing, replacement), Action::cancel);
    EXPECT_EQ(confirmations().size(), 1u) << "not asked for another request";

    // Chosen while the request is out, so the Disable cannot run yet and waits in the queue.
    ASSERT_TRUE(statusMenu().item("Mode").submenuRecorder().item("Disabled").perform());
    run();
    ASSERT_TRUE(app().isQueuedDisable());
    answerConfirmation(true);
    // The user is asked and agrees, yet the answer is cancel: the waiting Disable outweighs the
    // consent. The last confirmation shows that the question was put, which separates this from
    // the stranger's request, refused unasked.
    EXPECT_EQ(app().actionForReplacingExtension(requests().front(), existing, replacement), Action::cancel);
    EXPECT_EQ(confirmations().back(), "Replace Duskway extension 7 with 8?");
}

// Reading a question is no failure: the deadline that passes while the user
// reads is told after the answer, in the deactivation's own words.
TEST_F(DuskwayAppExtensionTest, AConfirmationHeldOpenPastTheDeadlineIsNotReportedAsATimeout) {
    Launch options;
    // Sends the questions to the toolkit's alerts instead of the harness's prepared answers,
    // because an alert can stay open for a given time.
    options.alerts = true;
    launch(options);
    // The answer is Continue, given after 12 seconds, past the operation deadline. Consent that
    // comes so late must not submit the request.
    toolkit().alerts().expect("Request deactivation of the test system extension?", "Continue", 12.0);
    ASSERT_TRUE(window().button("Deactivate Extension for Removal…").click());
    run();
    ASSERT_EQ(toolkit().alerts().shownAlerts().size(), 1u);
    EXPECT_EQ(app().output()->stringValue(),
              "Deactivation confirmation exceeded the operation deadline or recovery was requested; no request "
              "submitted.");
    const auto log = hostLog();
    // Compares the opening words only, so a timeout line is counted whatever follows them.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.starts_with("Operation timed out"); }),
              0);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(app().isBusy());
}

}  // namespace duskway_app_extension_test
}  // namespace duskway::testing
