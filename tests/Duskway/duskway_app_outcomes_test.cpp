// The mode workflow says what happened in every outcome: a write that lands
// after its deadline is counted by its read-back and what the user confirmed
// goes on; a refused authorization is named with what stays saved (and a quit
// behind it may end anyway or retry); the last of several quick choices wins;
// and no update action opens an alert over a question the user has not yet
// answered.

#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/NetworkExtension/NEDNSProxyManager.h"
#include "tests/Duskway/DuskwayAppHarness.h"

namespace duskway::testing {
namespace duskway_app_outcomes_test {

using Operation = InMemoryHostPreferenceManager::Operation;
using Answer = InMemoryHostPreferenceManager::Answer;
using Phase = ProviderReadiness::Phase;
using Status = ProviderReadiness::Status;
using Mode = ProviderPresentation::Mode;

constexpr std::string_view cleanupText = "Saved preference cleanup verified. Runtime recovery NOT verified.";
constexpr std::string_view failedPrefix = "Disable failed or timed out";
constexpr std::string_view quitMessage = "Quit and disable Duskway?";
constexpr std::string_view refusedQuitMessage = "Authorization refused: Duskway stays enabled as saved";

long count(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

platform::NSError notAuthorized() {
    return platform::makeNSError(
        {platform::DNSProxyPreferenceError::Kind::notAuthorized, 0, "authorization refused or its prompt dismissed"});
}

// The saved preference of this application, enabled in Strict.
platform::DNSProxyPreference savedStrict() {
    auto preference = ownedPreference(true);
    preference.providerProtocol->providerConfiguration =
        platform::PropertyValue::Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", 53}, {"routingMode", "strict"}};
    return preference;
}

class OutcomeHarness : public DuskwayAppHarness {
public:
    platform::HeadlessMenu& modes() { return statusMenu().item("Mode").submenuRecorder(); }
    // The user picks a mode in the menu and confirms it.
    void choose(const char* mode) {
        if (std::string_view(mode) != "Disabled") answerConfirmation(true);
        ASSERT_TRUE(modes().item(mode).perform());
        run();
    }
    std::string output() { return app().output()->stringValue(); }
    std::optional<std::string> savedRoutingMode() {
        const auto saved = store().saved();
        if (!saved || !saved->isEnabled || !saved->providerProtocol ||
            !saved->providerProtocol->providerConfiguration) {
            return std::nullopt;
        }
        const auto* mode = saved->providerProtocol->providerConfiguration->at("routingMode").text();
        return mode ? std::optional(*mode) : std::nullopt;
    }
    void quit() {
        ASSERT_TRUE(statusMenu().item("Quit Duskway").perform());
        run();
    }
};

class DuskwayAppOutcomesTest : public ::testing::Test, public OutcomeHarness {};

// The Disable half of a change to Strict waits on a writer (a password typed
// slowly). In time or late, its read-back decides and Strict follows; past
// the deadline one text says what is awaited, and no failure is announced.
TEST_F(DuskwayAppOutcomesTest, SlowDisableHalfIsCountedAndTheConfirmedModeFollows) {
    const std::string waiting =
        "Disable not verified within 10 s: its write is still out (an authorization prompt may be open). Its "
        "read-back decides once it ends; nothing else is written meanwhile. Strict follows once the saved preference "
        "reads back disabled.";
    for (const double seconds : {6.0, 12.0}) {
        SCOPED_TRACE(seconds);
        OutcomeHarness harness;
        Launch options;
        options.saved = ownedPreference(true);
        harness.launch(options);
        harness.window().field("Direct fallback IP address").type("192.0.2.53");
        harness.store().script(Operation::save, {Answer::later, std::nullopt});
        harness.choose("Strict");
        harness.advance(seconds);
        const bool late = seconds > DuskwayApp::operationTimeout;
        EXPECT_EQ(count(harness.hostLog(), waiting), late ? 1 : 0);
        EXPECT_TRUE(harness.app().pendingModeConfiguration()) << "the confirmed change is kept";
        harness.store().script(Operation::save, {Answer::now, std::nullopt});
        ASSERT_TRUE(harness.store().releaseNext());
        harness.run();
        EXPECT_EQ(harness.savedRoutingMode(), "strict");
        EXPECT_EQ(harness.app().readiness().phase(), Phase::awaitingProvider);
        EXPECT_EQ(harness.app().requestedMode(), Mode::strict);
        EXPECT_EQ(harness.store().calls(Operation::save), 2u) << "the Disable once, then Strict";
        EXPECT_EQ(count(harness.hostLog(), failedPrefix), 0);
        EXPECT_EQ(count(harness.hostLog(), "Operation timed out"), 0) << "the workflow's own text tells the wait";
        EXPECT_FALSE(harness.app().isBusy());
    }
}

// The enable half waits on the writer. Its late write reads back enabled and
// is counted: no Disable the user did not ask for, and the texts say so.
TEST_F(DuskwayAppOutcomesTest, SlowEnableHalfIsCountedAndNothingElseIsWritten) {
    const std::string waiting =
        "Strict not verified within 10 s: its write is still out (an authorization prompt may be open). Its read-back "
        "decides once it ends; nothing else is written meanwhile.";
    const std::string counted =
        "Strict saved: its late write read back enabled and is counted. Waiting for the extension to report ready; "
        "runtime readiness NOT verified.";
    for (const double seconds : {6.0, 12.0}) {
        SCOPED_TRACE(seconds);
        OutcomeHarness harness;
        Launch options;
        options.saved = ownedPreference(false);
        harness.launch(options);
        harness.window().field("Direct fallback IP address").type("192.0.2.53");
        harness.store().script(Operation::save, {Answer::later, std::nullopt});
        harness.choose("Strict");
        ASSERT_EQ(harness.store().calls(Operation::save), 1u) << "the Disable found nothing to write; Strict is out";
        harness.advance(seconds);
        const bool late = seconds > DuskwayApp::operationTimeout;
        EXPECT_EQ(harness.output() == waiting, late);
        EXPECT_EQ(harness.app().readiness().phase(), Phase::savingEnabledPreferences) << "no Disable started";
        harness.store().script(Operation::save, {Answer::now, std::nullopt});
        ASSERT_TRUE(harness.store().releaseNext());
        harness.run();
        EXPECT_EQ(harness.savedRoutingMode(), "strict");
        EXPECT_EQ(harness.app().readiness().phase(), Phase::awaitingProvider);
        EXPECT_EQ(harness.output(), late ? counted : std::string(cleanupText));
        harness.advance(5.0);
        EXPECT_EQ(harness.store().calls(Operation::save), 1u) << "nothing written after the late success";
        EXPECT_EQ(count(harness.hostLog(), failedPrefix), 0);
        EXPECT_EQ(count(harness.hostLog(), waiting), late ? 1 : 0);
        EXPECT_FALSE(harness.app().isBusy());
    }
}

// pkexec's refusal (polkit's no, or a dismissed prompt) is named with what
// stays saved, and the log says so; nothing is asked twice.
TEST_F(DuskwayAppOutcomesTest, RefusedAuthorizationIsNamedWithWhatStaysSaved) {
    {
        SCOPED_TRACE("Disable");
        OutcomeHarness harness;
        Launch options;
        options.saved = savedStrict();
        harness.launch(options);
        harness.store().script(Operation::save, {Answer::now, notAuthorized()});
        harness.choose("Disabled");
        EXPECT_EQ(harness.output(),
                  "Authorization refused: the saved DNS-proxy preference was not changed and stays enabled as saved "
                  "(Strict). Choose Disabled to ask again.");
        EXPECT_EQ(count(harness.hostLog(), "Preference write not authorized: not-authorized"), 1);
        EXPECT_EQ(harness.store().saved(), savedStrict());
        EXPECT_EQ(harness.store().calls(Operation::save), 1u);
        EXPECT_FALSE(harness.app().isBusy());
    }
    {
        SCOPED_TRACE("Enable");
        OutcomeHarness harness;
        Launch options;
        options.saved = ownedPreference(false);
        harness.launch(options);
        harness.window().field("Direct fallback IP address").type("192.0.2.53");
        harness.store().script(Operation::save, {Answer::now, notAuthorized()});
        harness.choose("Strict");
        EXPECT_EQ(harness.output(), "Authorization refused: Strict was not saved. The saved preference stays disabled "
                                    "as saved.");
        EXPECT_EQ(harness.store().calls(Operation::save), 1u) << "the Disable after it found nothing to write";
        EXPECT_EQ(harness.store().saved(), ownedPreference(false));
        EXPECT_EQ(harness.app().readiness().status(), Status::disabled);
        EXPECT_FALSE(harness.app().isBusy());
    }
    {
        SCOPED_TRACE("a refusal that comes after the deadline is not asked again");
        OutcomeHarness harness;
        Launch options;
        options.saved = savedStrict();
        harness.launch(options);
        harness.store().script(Operation::save, {Answer::later, notAuthorized()});
        harness.choose("Disabled");
        harness.advance(12.0);
        ASSERT_TRUE(harness.store().releaseNext());
        harness.run();
        harness.advance(5.0);
        EXPECT_EQ(harness.store().calls(Operation::save), 1u);
        EXPECT_TRUE(harness.output().starts_with("Authorization refused:")) << harness.output();
        EXPECT_FALSE(harness.app().isBusy());
    }
}

// A Quit whose Disable has nothing to write needs no authorization; one that
// must write and is refused asks whether to quit anyway, retry, or stay.
TEST_F(DuskwayAppOutcomesTest, QuitBehindARefusedAuthorizationQuitsAnywayRetriesOrStays) {
    {
        SCOPED_TRACE("already ours and disabled");
        OutcomeHarness harness;
        Launch options;
        options.saved = ownedPreference(false);
        harness.launch(options);
        harness.statusServiceListening = false;
        harness.store().script(Operation::save, {Answer::now, notAuthorized()});
        harness.toolkit().alerts().expect(std::string(quitMessage), "Disable and Quit");
        harness.quit();
        EXPECT_EQ(harness.terminationReplies(), std::vector<bool>{true});
        EXPECT_EQ(harness.store().calls(Operation::save), 0u);
    }
    struct Case {
        const char* answer;
        std::vector<bool> replies;  // the refused quit's, then the retry's
        bool terminated;
        bool savedEnabled;
    };
    for (const auto& c : std::vector<Case>{{"Quit Anyway", {false}, true, true},
                                           {"Retry Disable", {false, true}, true, false},
                                           {"Cancel", {false}, false, true}}) {
        SCOPED_TRACE(c.answer);
        OutcomeHarness harness;
        Launch options;
        options.saved = savedStrict();
        harness.launch(options);
        harness.statusServiceListening = false;
        harness.store().script(Operation::save, {Answer::now, notAuthorized()});
        harness.toolkit().alerts().expect(std::string(quitMessage), "Disable and Quit");
        harness.toolkit().alerts().expect(std::string(refusedQuitMessage), c.answer, [&] {
            harness.advance(15.0);
            EXPECT_FALSE(harness.application().isTerminated()) << "the user decides";
            harness.store().script(Operation::save, {Answer::now, std::nullopt});
        });
        harness.quit();
        harness.run();
        EXPECT_EQ(harness.terminationReplies(), c.replies);
        EXPECT_EQ(harness.application().isTerminated(), c.terminated);
        EXPECT_EQ(harness.store().saved()->isEnabled, c.savedEnabled);
        const auto& shown = harness.toolkit().alerts().shownAlerts();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_NE(shown[1].informativeText.find("it stays enabled as saved (Strict)"), std::string::npos)
            << shown[1].informativeText;
    }
}

// Enabled, Strict, Disabled, Enabled, each confirmed within about five seconds
// while the writer takes its time: the last choice is what ends saved.
TEST_F(DuskwayAppOutcomesTest, TheLastConfirmedChoiceWins) {
    Launch options;
    options.saved = ownedPreference(false);
    launch(options);
    window().field("Direct fallback IP address").type("192.0.2.53");
    store().script(Operation::save, {Answer::later, std::nullopt});
    choose("Enabled");
    ASSERT_EQ(store().heldCount(), 1u) << "Enabled's write is out";
    advance(1.5);
    choose("Strict");
    EXPECT_EQ(output(),
              "Strict confirmed while another operation runs: it is carried out when that ends (Disable first, then "
              "Strict).");
    advance(1.5);
    choose("Disabled");
    EXPECT_EQ(output(), "Disabled chosen: the queued change to Strict is dropped.");
    advance(1.5);
    choose("Enabled");
    EXPECT_EQ(output(),
              "Enabled confirmed while another operation runs: it is carried out when that ends (Disable first, then "
              "Enabled).");
    // The writer answers each write in turn: Enabled's, the Disable, Enabled again.
    for (int write = 0; write < 3 && store().heldCount() > 0; ++write) {
        advance(0.5);
        ASSERT_TRUE(store().releaseNext());
        run();
    }
    EXPECT_EQ(store().heldCount(), 0u);
    EXPECT_EQ(savedRoutingMode(), "enabled");
    EXPECT_EQ(app().requestedMode(), Mode::enabled);
    EXPECT_EQ(app().readiness().phase(), Phase::awaitingProvider);
    EXPECT_FALSE(app().pendingModeConfiguration());
    EXPECT_EQ(count(hostLog(), failedPrefix), 0);
    const auto log = hostLog();
    EXPECT_NE(std::find(log.begin(), log.end(), cleanupText), log.end());
    advance(5.0);
    EXPECT_EQ(savedRoutingMode(), "enabled") << "nothing the user did not ask for follows";
}

// While the quit's question waits, neither update item acts and the update
// predicate refuses; an automatic check that fell due runs once it is answered.
TEST_F(DuskwayAppOutcomesTest, UpdateActionsWaitForTheOpenQuestion) {
    launch();
    auto& controller = updaterController();
    bool checked = false;
    toolkit().alerts().expect(std::string(quitMessage), "Cancel", [&] {
        checked = true;
        ASSERT_TRUE(statusMenu().item(std::string(HostUpdater::checkTitle)).perform());
        ASSERT_TRUE(statusMenu().item(std::string(HostUpdater::automaticTitle)).perform());
        run();
        EXPECT_FALSE(updatePredicate()());
        controller.runCheck(platform::UpdateCheckKind::background);
    });
    quit();
    ASSERT_TRUE(checked);
    EXPECT_EQ(controller.requests(), 0) << "no check reached the feed";
    EXPECT_EQ(toolkit().alerts().shownAlerts().size(), 1u) << "no alert over the question";
    EXPECT_EQ(statusMenu().item(std::string(HostUpdater::automaticTitle)).state(), platform::NSControlStateValue::off);
    EXPECT_EQ(count(updaterLog(), "Check for Updates refused: a question is open"), 1);
    EXPECT_EQ(count(updaterLog(), "Automatic update checks refused: a question is open"), 1);
    ASSERT_EQ(controller.outcomes().size(), 1u);
    EXPECT_TRUE(controller.outcomes()[0].refusal) << "the automatic check is refused while the question is open";

    EXPECT_TRUE(updatePredicate()());
    controller.runCheck(platform::UpdateCheckKind::background);
    EXPECT_EQ(controller.requests(), 1) << "the due check runs once the question is answered";
}

}  // namespace duskway_app_outcomes_test
}  // namespace duskway::testing
