// Launch of the menu-bar application: the set-up decision, the launch-time
// activation, the menus, reopen and the update predicate.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/Duskway/DuskwayAppHarness.h"

namespace duskway::testing {
namespace duskway_app_launch_test {

using platform::OSSystemExtensionRequest;
using Approval = ProviderPresentation::Approval;

// The text the output still holds after a launch with no notice to show. It also stays in place
// while a request is out: the flagged launch of an approved build submits an activation and still
// shows this line.
constexpr std::string_view notInspected = "Not inspected. Routing not yet verified.";
constexpr std::string_view setupPending =
    "Extension setup pending for this build. Install as Duskway.app in the install prefix, then choose Set Up / "
    "Update DNS Extension. Interception is not enabled automatically.";
constexpr std::string_view updateInstalled =
    "Update installed — extension setup pending. Complete Set Up / Update DNS Extension and any approval in the "
    "polkit authorisation prompt or reboot. Interception remains disabled; no protection or runtime readiness is "
    "implied.";
constexpr std::string_view wrongLocation =
    "Install Duskway from the signed release archive, then open Duskway.app in the install prefix before setup.";
constexpr std::string_view notOwnDisabled =
    "Disable the owned proxy and inspect its state before extension setup. Unrelated DNS configurations are never "
    "changed.";
constexpr std::string_view requestCompleted =
    "Extension request completed. Proxy configuration has not been enabled by this action.";

// Compares whole lines, so a log entry that merely begins with the expected text counts as absent.
bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using DuskwayAppLaunchTest = DuskwayAppFixture;

TEST_F(DuskwayAppLaunchTest, LaunchDecidesSetUpAndTheFlagsActivation) {
    // Argument zero is the program name, as on a real command line, so the flag is the second
    // element.
    const std::vector<std::string> withFlag{"Duskway", "--activate-extension"};
    struct Case {
        const char* name;
        Launch launch;
        bool setupPending;
        bool windowInFront;
        std::string_view output;
        bool requested;
    };
    // A default Launch counts as approved for the running build, so each variant takes away or
    // changes just the fields its case is about. Variants are copied from one another, which makes
    // the order matter: a field must be set before the copy that relies on it.
    Launch first;
    first.approvedBuild.reset();
    // The approved build 99 differs from the running one, which makes set-up pending. The pending
    // build equals the running one, which selects the text about an installed update instead of
    // the general set-up text.
    Launch afterUpdate;
    afterUpdate.approvedBuild = "99";
    afterUpdate.pendingBuild = std::string(build);
    // Keeps the approved build 99 from the copy, but the pending build 101 is not the one running.
    // Set-up is still pending; the message alone falls back to the general text.
    Launch otherPending = afterUpdate;
    otherPending.pendingBuild = "101";
    // The approved build is still recorded here, but without a version there is nothing to match
    // it against, so the launch is treated as needing set-up.
    Launch noVersion;
    noVersion.version.reset();
    Launch flag;
    flag.arguments = withFlag;
    Launch flagFirst = first;
    flagFirst.arguments = withFlag;
    // The build is approved and the flag is given, so the bundle path is the sole reason left for
    // the refusal.
    Launch flagElsewhere = flag;
    flagElsewhere.bundlePath = "/home/user/Downloads/Duskway.app";
    // A disabled preference is not enough for the activation; it must also be our own. The next
    // two variants show the other half: our own preference blocks while enabled and passes once
    // disabled.
    Launch flagForeign = flag;
    flagForeign.saved = foreignPreference(false);
    Launch flagEnabled = flag;
    flagEnabled.saved = ownedPreference(true);
    Launch flagOwnedOff = flag;
    flagOwnedOff.saved = ownedPreference(false);

    // The columns follow the fields of Case: set-up pending, window in front, output text, request
    // submitted. The window stays hidden in the first case alone; pending set-up or the flag, even
    // a refused one, brings it forward. With both, the set-up text stays on show although the
    // request went out.
    const std::vector<Case> cases{
        {"approved build", Launch{}, false, false, notInspected, false},
        {"first launch", first, true, true, setupPending, false},
        {"after an update of this build", afterUpdate, true, true, updateInstalled, false},
        {"pending build of another update", otherPending, true, true, setupPending, false},
        {"no bundle version", noVersion, true, true, setupPending, false},
        {"flag, approved build", flag, false, true, notInspected, true},
        {"flag, set-up pending", flagFirst, true, true, setupPending, true},
        {"flag, wrong location", flagElsewhere, false, true, wrongLocation, false},
        {"flag, foreign preference", flagForeign, false, true, notOwnDisabled, false},
        {"flag, own preference enabled", flagEnabled, false, true, notOwnDisabled, false},
        {"flag, own preference disabled", flagOwnedOff, false, true, notInspected, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so that defaults, store, log and requests of one launch
        // cannot influence the next.
        DuskwayAppHarness harness;
        harness.launch(c.launch);
        auto& app = harness.app();
        EXPECT_EQ(app.isDistributionSetupPending(), c.setupPending);
        EXPECT_EQ(harness.window().isVisible(), c.windowInFront);
        EXPECT_EQ(harness.window().isKeyWindow(), c.windowInFront);
        EXPECT_EQ(app.output()->stringValue(), c.output);
        // Both sides are booleans. A notice must appear in the preferences output as well, while
        // the resting text must not be copied there. For the first launch both sides are true; for
        // the approved build both are false.
        EXPECT_EQ(app.preferencesOutput()->stringValue() == c.output, c.output != notInspected);
        EXPECT_EQ(harness.toolkit().statusBar().items().size(), 1u);
        // Fatal on a mismatch, because the block below takes the front of the list, which would be
        // undefined on an empty one.
        ASSERT_EQ(harness.requests().size(), c.requested ? 1u : 0u);
        EXPECT_EQ(app.isBusy(), c.requested);
        EXPECT_EQ(app.approval(), c.requested ? Approval::requested : Approval::unknown);
        if (c.requested) {
            const auto& request = *harness.requests().front();
            EXPECT_EQ(request.kind(), OSSystemExtensionRequest::Kind::activation);
            EXPECT_EQ(request.identifier(), "io.ombrix.duskway.dnsproxy");
            // Compares the request objects, not their contents: the application must hold the very
            // request it submitted, since later answers are matched against it.
            EXPECT_EQ(harness.requests().front(), app.extensionRequest());
            EXPECT_TRUE(app.isDistributionActivating());
        }
        // Whatever the launch decided, it must not write the proxy preference, and the flag's
        // activation must not ask a question first.
        EXPECT_EQ(harness.store().calls(InMemoryHostPreferenceManager::Operation::save), 0u);
        EXPECT_TRUE(harness.confirmations().empty());
    }
}

TEST_F(DuskwayAppLaunchTest, LaunchLogsTheBuildOrUnknown) {
    Launch noVersion;
    noVersion.version.reset();
    // Both elements have to come out as the same pair type for the braced list to be deduced, so
    // each line is a plain string literal that decays to a pointer.
    for (const auto& [launch, line] :
         {std::pair{Launch{}, "Host launched; build=100. No automatic proxy enablement."},
          std::pair{noVersion, "Host launched; build=unknown. No automatic proxy enablement."}}) {
        DuskwayAppHarness harness;
        harness.launch(launch);
        EXPECT_TRUE(contains(harness.hostLog(), line)) << line;
    }
}

// The flag's activation is a set-up: its completion records this build as
// approved, so the next launch does not ask for set-up again.
TEST_F(DuskwayAppLaunchTest, FlagActivationRecordsTheApprovedBuildOnCompletion) {
    // Both records start in the state the completion has to change: no approved build, and this
    // build noted as pending. Otherwise the two checks of the defaults at the end could pass
    // without any write.
    Launch options;
    options.arguments = {"Duskway", "--activate-extension"};
    options.approvedBuild.reset();
    options.pendingBuild = std::string(build);
    launch(options);
    ASSERT_EQ(requests().size(), 1u);
    // Waiting for approval is a stage of the same request, not its end, so the application stays
    // busy and the completion below still belongs to it.
    requestNeedsApproval();
    EXPECT_EQ(app().approval(), Approval::required);
    EXPECT_TRUE(app().isBusy());

    finishRequest();
    EXPECT_FALSE(app().isBusy());
    EXPECT_FALSE(app().isDistributionSetupPending());
    EXPECT_FALSE(app().isDistributionActivating());
    EXPECT_EQ(app().approval(), Approval::requestCompleted);
    EXPECT_EQ(app().output()->stringValue(), requestCompleted);
    // Completion moves the build from one record to the other: it becomes the approved build and
    // the pending entry is removed, not left with an old value.
    EXPECT_EQ(defaults().string(DuskwayApp::approvedBuildKey), std::string(build));
    EXPECT_EQ(defaults().string(HostUpdater::pendingBuildKey), std::nullopt);
}

TEST_F(DuskwayAppLaunchTest, RequestsEndingOtherwiseLeaveTheSetUpRecord) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> result;  // none: the request failed
        Approval approval;
        std::string_view message;
    };
    const std::vector<Case> cases{
        {"reboot", platform::OSSystemExtensionRequestResult::willCompleteAfterReboot, Approval::rebootRequired,
         "Extension request requires a reboot; do not assume it is active."},
        {"failure", std::nullopt, Approval::requestFailed,
         "Extension request failed. Review approval in the polkit authorisation prompt and retry only when safe. No "
         "proxy enable or runtime recovery acknowledged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuskwayAppHarness harness;
        Launch options;
        options.arguments = {"Duskway", "--activate-extension"};
        // An older build on record makes both mistakes visible: writing the running build would
        // replace the 99, and clearing the record would leave no value.
        options.approvedBuild = "99";
        harness.launch(options);
        // Both branches must have the same type for this expression to compile. An empty result
        // selects the failure, since a failed request has no result code to deliver.
        c.result ? harness.finishRequest(*c.result) : harness.failRequest();
        EXPECT_FALSE(harness.app().isBusy());
        // The request is let go in both cases, which ends the busy state, yet set-up remains
        // pending. A reboot result is an accepted request but no proof of an active extension, so
        // it must not approve the build.
        EXPECT_EQ(harness.app().extensionRequest(), nullptr);
        EXPECT_TRUE(harness.app().isDistributionSetupPending());
        EXPECT_EQ(harness.app().approval(), c.approval);
        EXPECT_EQ(harness.app().output()->stringValue(), c.message);
        EXPECT_EQ(harness.defaults().string(DuskwayApp::approvedBuildKey), "99");
    }
}

TEST_F(DuskwayAppLaunchTest, AnswersForAnotherRequestAreIgnored) {
    Launch options;
    options.arguments = {"Duskway", "--activate-extension"};
    launch(options);
    // The same kind and identifier as the submitted request, but a different object. An
    // application that compared identifiers would take these answers for its own.
    auto stranger = OSSystemExtensionRequest::activationRequest("io.ombrix.duskway.dnsproxy", loop());
    // The callbacks are called directly, once each for completion, failure and pending approval.
    // If one were accepted, it would change the approval state or, for the first two, drop the
    // request that is still out.
    app().didFinishWithResult(stranger, {platform::OSSystemExtensionRequestResult::completed});
    app().didFailWithError(stranger, platform::systemExtensionError(platform::OSSystemExtensionErrorCode::unknown, ""));
    app().requestNeedsUserApproval(stranger);
    EXPECT_TRUE(app().isBusy());
    EXPECT_EQ(app().approval(), Approval::requested);
    EXPECT_EQ(app().extensionRequest(), requests().front());
}

TEST_F(DuskwayAppLaunchTest, ReplacementNeedsBothSignaturesConfirmationAndTheLiveOperation) {
    struct Case {
        const char* name;
        bool existingSigned;
        bool replacementSigned;
        std::optional<bool> confirmation;  // none: not asked
        double confirmationSeconds;        // how long the question stays open
        platform::OSSystemExtensionReplacementAction action;
    };
    using Action = platform::OSSystemExtensionReplacementAction;
    // An unsigned copy on either side cancels before any question is put. With both signed, the
    // user's answer counts if it arrives in time; 11 seconds is past the operation's deadline, so
    // that yes is turned into a cancel.
    const std::vector<Case> cases{
        {"both signed, confirmed", true, true, true, 0, Action::replace},
        {"installed copy unsigned", false, true, std::nullopt, 0, Action::cancel},
        {"new copy unsigned", true, false, std::nullopt, 0, Action::cancel},
        {"declined", true, true, false, 0, Action::cancel},
        {"confirmed after the deadline", true, true, true, 11, Action::cancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuskwayAppHarness harness;
        Launch options;
        options.arguments = {"Duskway", "--activate-extension"};
        harness.launch(options);
        // An answer is prepared just for the cases that expect a question.
        if (c.confirmation) harness.answerConfirmation(*c.confirmation);
        harness.clockOffset = c.confirmationSeconds;
        // The fields are filled by position. The values \"7\" and \"8\" in third place are the
        // ones quoted in the question below, not the version strings \"1.0\" and \"1.1\" after
        // them.
        platform::OSSystemExtensionProperties existing{"io.ombrix.duskway.dnsproxy", "/old", "7", "1.0",
                                                       c.existingSigned};
        platform::OSSystemExtensionProperties replacement{"io.ombrix.duskway.dnsproxy", "/new", "8", "1.1",
                                                          c.replacementSigned};
        // The replacement decision is returned directly from the call, so the question is asked
        // and answered inside it and no turn of the loop is needed.
        EXPECT_EQ(harness.app().actionForReplacingExtension(harness.requests().front(), existing, replacement),
                  c.action);
        // The late case still counts one question: the user was asked and agreed, and the answer
        // was discarded afterwards.
        EXPECT_EQ(harness.confirmations().size(), c.confirmation ? 1u : 0u);
        if (c.confirmation) {
            EXPECT_EQ(harness.confirmations().front(), "Replace Duskway extension 7 with 8?");
        }
    }
}

TEST_F(DuskwayAppLaunchTest, DeactivationNeedsOurDisabledPreferenceAndAConfirmation) {
    struct Case {
        const char* name;
        std::optional<platform::DNSProxyPreference> saved;
        std::optional<bool> confirmation;
        double confirmationSeconds;
        bool requested;
        std::string_view text;
    };
    // With nothing saved, or our own preference disabled, the user is asked. An enabled or foreign
    // preference is refused without a question. Declining leaves the output as it was, while a yes
    // that comes too late is explained, because the user expects something to happen.
    const std::vector<Case> cases{
        {"nothing saved, confirmed", std::nullopt, true, 0, true, notInspected},
        {"own and disabled, confirmed", ownedPreference(false), true, 0, true, notInspected},
        {"own and enabled", ownedPreference(true), std::nullopt, 0, false, "Disable Duskway and inspect it first."},
        {"another provider's", foreignPreference(false), std::nullopt, 0, false,
         "Disable Duskway and inspect it first."},
        {"declined", std::nullopt, false, 0, false, notInspected},
        {"confirmed after the deadline", std::nullopt, true, 11, false,
         "Deactivation confirmation exceeded the operation deadline or recovery was requested; no request submitted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuskwayAppHarness harness;
        Launch options;
        options.saved = c.saved;
        harness.launch(options);
        if (c.confirmation) harness.answerConfirmation(*c.confirmation, c.confirmationSeconds);
        // The click must succeed in every case, refused ones included: the button stays available
        // and the refusal is given as text.
        ASSERT_TRUE(harness.window().button("Deactivate Extension for Removal…").click());
        harness.run();
        ASSERT_EQ(harness.requests().size(), c.requested ? 1u : 0u);
        EXPECT_EQ(harness.app().isBusy(), c.requested);
        EXPECT_EQ(harness.app().output()->stringValue(), c.text);
        if (c.requested) {
            EXPECT_EQ(harness.requests().front()->kind(), OSSystemExtensionRequest::Kind::deactivation);
            // Completing the removal must also forget the approved build. If the record stayed,
            // the next launch would take the missing extension for one already set up.
            harness.finishRequest();
            EXPECT_TRUE(harness.app().isDistributionSetupPending()) << "a completed deactivation asks for set-up again";
            EXPECT_EQ(harness.defaults().string(DuskwayApp::approvedBuildKey), std::nullopt);
        }
    }
}

TEST_F(DuskwayAppLaunchTest, StatusMenuHoldsItsItemsInOrderAndKeepsTheOthersOut) {
    launch();
    auto& menu = statusMenu();
    // Separators appear as \"-\" in the list, so this checks the grouping as well as the order of
    // the entries.
    EXPECT_EQ(menu.visibleTitles(),
              (std::vector<std::string>{"Status: Extension status unavailable", "-", "DNS queries · last 5 min",
                                        "DNS query stats: Unavailable", "-", "Mode", "-", "Preferences…",
                                        "Check for Updates…", "Automatically Check for Updates", "-", "Quit Duskway"}));
    // Twelve entries are visible, separators included, and five statistics lines are hidden: 12 +
    // 5 = 17. A new menu entry changes this number even when it is hidden.
    EXPECT_EQ(menu.items().size(), 17u) << "six statistics lines, five of them hidden";
    // These entries are there to be read, so they must not look like actions the user can choose.
    for (const char* title :
         {"Status: Extension status unavailable", "DNS queries · last 5 min", "DNS query stats: Unavailable"}) {
        EXPECT_FALSE(menu.item(title).isEnabled()) << title;
    }
    EXPECT_EQ(menu.item("DNS query stats: Unavailable").toolTip(),
              "Extension-observed activity only, not proof of routing or DNS answer success. Average uses responses "
              "written in the last five minutes; counts reset when the provider restarts.");
    EXPECT_EQ(menu.item("Preferences…").keyEquivalent(), ",");
    EXPECT_EQ(menu.item("Preferences…").toolTip(), "Configure the DNS server used by the extension.");
    EXPECT_EQ(menu.item("Quit Duskway").keyEquivalent(), "q");
    EXPECT_EQ(menu.item("Quit Duskway").toolTip(), ProviderPresentation::quitExplanation);
    EXPECT_EQ(menu.item("Mode").submenuRecorder().visibleTitles(),
              (std::vector<std::string>{"Enabled", "Strict", "Disabled"}));

    // The inspect item and the information items exist and carry their titles, but belong to no
    // menu. Adding one of them to the status menu would break this check and the count above.
    EXPECT_FALSE(platform::headless(*app().inspectItem()).isInMenu());
    EXPECT_EQ(app().inspectItem()->title(), "Inspect saved configuration");
    const auto information = app().informationItems();
    // Fatal on a mismatch, because the first and the last element are read by index next.
    ASSERT_EQ(information.size(), 4u);
    EXPECT_EQ(information[0]->title(), app().presentation().savedSummary());
    EXPECT_EQ(information[3]->title(), app().presentation().liveSummary());
    for (const auto& item : information) {
        EXPECT_FALSE(platform::headless(*item).isInMenu()) << item->title();
        EXPECT_FALSE(item->isEnabled()) << item->title();
    }

    // The button shows an image without a title, so the tooltip is where its state can be read as
    // words.
    auto& button = statusItem().button();
    EXPECT_EQ(statusItem().length(), platform::NSStatusItemLength::square);
    EXPECT_EQ(button.imagePosition(), platform::NSCellImagePosition::imageOnly);
    EXPECT_EQ(button.title(), "");
    EXPECT_EQ(button.toolTip(),
              "Duskway: Extension status unavailable. Daemon report only; routing / protection unverified.");
}

TEST_F(DuskwayAppLaunchTest, MainMenuHoldsQuitAndTheEditActions) {
    launch();
    auto& main = toolkit().mainMenu();
    ASSERT_EQ(main.items().size(), 2u);
    // The application menu is taken by its position, the first in the bar, while the Edit menu is
    // found by title.
    auto& application = platform::headless(*main.items()[0]).submenuRecorder();
    EXPECT_EQ(application.visibleTitles(), std::vector<std::string>{"Quit Duskway"});
    EXPECT_EQ(application.item("Quit Duskway").keyEquivalent(), "q");
    auto& edit = main.item("Edit").submenuRecorder();
    EXPECT_EQ(edit.title(), "Edit");
    EXPECT_EQ(edit.visibleTitles(), (std::vector<std::string>{"Cut", "Copy", "Paste", "Select All"}));
    // The first pair is spelled out so that the type of the list can be deduced; the bare braces
    // after it then take that type.
    for (const auto& [title, key] : {std::pair{"Cut", "x"}, {"Copy", "c"}, {"Paste", "v"}, {"Select All", "a"}}) {
        EXPECT_EQ(edit.item(title).keyEquivalent(), key);
        EXPECT_TRUE(edit.item(title).perform());
    }
    // The actions are compared after the loop has run, and in the order the items were performed,
    // so a swapped pair such as Cut and Copy would fail.
    run();
    EXPECT_EQ(toolkit().editActions(),
              (std::vector<platform::NSStandardEditAction>{
                  platform::NSStandardEditAction::cut, platform::NSStandardEditAction::copy,
                  platform::NSStandardEditAction::paste, platform::NSStandardEditAction::selectAll}));
}

TEST_F(DuskwayAppLaunchTest, QuitItemAsksTheApplicationToTerminate) {
    launch();
    // The expected alert and the button to press are registered before the item is performed,
    // since the question comes up while the loop runs.
    toolkit().alerts().expect("Quit and disable Duskway?", "Disable and Quit");
    EXPECT_TRUE(statusMenu().item("Quit Duskway").perform());
    run();
    // Either state is accepted: the item's job is to start the termination, and it may still be
    // waiting for the disable at this point.
    EXPECT_TRUE(application().isTerminated() || application().isTerminationPending());
}

TEST_F(DuskwayAppLaunchTest, ReopenAlwaysBringsTheWindowToTheFront) {
    launch();
    // The default launch leaves the window hidden, which makes sure the first reopen is what shows
    // it.
    ASSERT_FALSE(window().isVisible());
    // The second round reopens with the window already in front. It must activate the application
    // once more, by exactly one, instead of being skipped as needless.
    for (int round = 0; round < 2; ++round) {
        const int activations = toolkit().activationCount();
        toolkit().reopen();
        run();
        EXPECT_TRUE(window().isVisible());
        EXPECT_TRUE(window().isKeyWindow());
        EXPECT_EQ(toolkit().activationCount(), activations + 1);
    }
    // A closed window must come back as well, and the count at the end shows that the same single
    // window is used rather than a second one created.
    window().close();
    toolkit().reopen();
    run();
    EXPECT_TRUE(window().isKeyWindow());
    EXPECT_TRUE(app().applicationShouldHandleReopen(false));
    EXPECT_EQ(toolkit().windowOrder().windows().size(), 1u);
}

TEST_F(DuskwayAppLaunchTest, UpdatePredicateAllowsChecksOnlyWhileIdleAndTheApplicationLives) {
    Launch options;
    options.arguments = {"Duskway", "--activate-extension"};
    launch(options);
    // The predicate is kept in a local variable so that it can be called after the application has
    // gone. The assertion below checks that it is set at all before the first call.
    const auto predicate = updatePredicate();
    ASSERT_TRUE(predicate);
    EXPECT_FALSE(predicate()) << "busy with the activation";
    finishRequest();
    EXPECT_TRUE(predicate());
    // The predicate answered true just before, so the change to false comes from the application's
    // end alone. It outlives the application and therefore must not depend on it still being
    // there.
    appHandle().reset();
    EXPECT_FALSE(predicate());
}

}  // namespace duskway_app_launch_test
}  // namespace duskway::testing
