// The user's mode changes end to end: the Tor server list of the Preferences
// window saved and applied, a mode change that the user's Disable overtakes,
// and a Disable queued behind an operation that passed its deadline.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "tests/Duskway/DuskwayAppHarness.h"

namespace duskway::testing {
namespace duskway_app_modes_test {

using Operation = InMemoryHostPreferenceManager::Operation;
using Answer = InMemoryHostPreferenceManager::Answer;
using Status = ProviderReadiness::Status;
using Dict = platform::PropertyValue::Dict;
using List = platform::PropertyValue::List;

// Logged by a disable that finds nothing saved, with cleanupText as the very next line. Two tests
// below rely on that order to recognise one complete disable in the log.
constexpr std::string_view absentText =
    "No saved proxy configuration remains. No write performed; runtime recovery NOT verified.";
constexpr std::string_view cleanupText = "Saved preference cleanup verified. Runtime recovery NOT verified.";
constexpr std::string_view notSavedOrApplied =
    "DNS server not saved or applied. Enter a numeric non-loopback unicast address without a port.";

// Where `line` first appears in the log at or after `from`; the log's end when it does not.
std::vector<std::string>::const_iterator find(const std::vector<std::string>& log, std::string_view line,
                                              std::vector<std::string>::const_iterator from) {
    // Matches the beginning of a line, so a variable tail can be left out. Searches can be
    // chained: a miss returns the end, and a search from the end returns the end again, so
    // checking the last result covers the earlier ones. All iterators must come from the same copy
    // of the log.
    return std::find_if(from, log.end(), [&](const std::string& l) { return l.starts_with(line); });
}

// Shortcuts to the controls that the mode tests use again and again. Tests that loop over cases
// build a harness of their own instead and reach the same controls through it.
class DuskwayAppModesTest : public DuskwayAppFixture {
protected:
    platform::HeadlessMenu& modes() { return statusMenu().item("Mode").submenuRecorder(); }
    void choose(const char* mode) {
        // A fatal failure here leaves this helper alone; the calling test goes on and reports its
        // own failures after it.
        ASSERT_TRUE(modes().item(mode).perform());
        run();
    }
    platform::HeadlessTextView& torList() { return window().textView("Tor DNS servers, one per line"); }
    platform::HeadlessTextField& fallback() { return window().field("Direct fallback IP address"); }
    std::optional<Dict> savedProviderConfiguration() {
        const auto saved = store().saved();
        // A missing preference and one without a provider protocol both come back as no value, so
        // a comparison with an expected dictionary fails in either case without touching a null
        // pointer.
        if (!saved || !saved->providerProtocol) return std::nullopt;
        return saved->providerProtocol->providerConfiguration;
    }
};

// The list of the window, each host on the DNS port, is what the extension
// is given and what the saved preference shows afterwards.
TEST_F(DuskwayAppModesTest, TorServerListIsAppliedInEitherModeAndReadBack) {
    const std::string onion(DuskwayApp::cloudflareOnionHost());
    struct Case {
        const char* name;
        std::string list;
        std::string fallback;
        const char* button;
        std::optional<Dict> written;  // none: refused
        std::string refusal;          // what a refused case shows
    };
    // The port is refused rather than dropped: the user enters hosts and the application adds port
    // 53 itself.
    const std::string portRefused =
        "Tor DNS servers list not saved or applied: \"192.0.2.9:5353\" is not a hostname, v3 .onion name or "
        "non-loopback IP address. Enter one per line, without a port. Previous save retained; forwarding unchanged.";
    // Entries may be separated by new lines or commas. Each gets port 53, and an IPv6 address gets
    // brackets first, so 2001:db8::35 becomes [2001:db8::35]:53. Strict works with the list alone
    // and then writes no direct upstream keys at all; Enabled needs the fallback and is refused
    // without it.
    const std::vector<Case> cases{
        {"strict, list alone", onion + "\n192.0.2.9", "", "Save & Apply Strict…",
         Dict{{"torUpstreams", List{onion + ":53", "192.0.2.9:53"}}, {"routingMode", "strict"}}, ""},
        {"strict, list and fallback", "2001:db8::35, 192.0.2.9", "198.51.100.7", "Save & Apply Strict…",
         Dict{{"torUpstreams", List{"[2001:db8::35]:53", "192.0.2.9:53"}},
              {"routingMode", "strict"},
              {"directUpstreamHost", "198.51.100.7"},
              {"directUpstreamPort", std::int64_t{53}}},
         ""},
        {"enabled, list and fallback", onion, "198.51.100.7", "Save & Apply Enabled…",
         Dict{{"torUpstreams", List{onion + ":53"}},
              {"routingMode", "enabled"},
              {"directUpstreamHost", "198.51.100.7"},
              {"directUpstreamPort", std::int64_t{53}}},
         ""},
        {"enabled without a fallback", onion, "", "Save & Apply Enabled…", std::nullopt,
         std::string(notSavedOrApplied)},
        {"entry with its own port", "192.0.2.9:5353", "", "Save & Apply Strict…", std::nullopt, portRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuskwayAppHarness harness;
        harness.launch();
        harness.window().textView("Tor DNS servers, one per line").setString(c.list);
        harness.window().field("Direct fallback IP address").type(c.fallback);
        // An answer is prepared just where a write is expected, since a refused entry should end
        // the action before any question.
        if (c.written) harness.answerConfirmation(true);
        ASSERT_TRUE(harness.window().button(c.button).click());
        harness.run();
        if (!c.written) {
            EXPECT_EQ(harness.app().output()->stringValue(), c.refusal);
            // The refusal comes before the store is touched: not even a load was made, so an
            // existing preference could not have been changed.
            EXPECT_EQ(harness.store().calls(Operation::load), 0u);
            EXPECT_EQ(harness.store().saved(), std::nullopt);
            continue;
        }
        const auto saved = harness.store().saved();
        ASSERT_TRUE(saved && saved->providerProtocol);
        EXPECT_TRUE(saved->isEnabled);
        // Compares the whole dictionary, so an extra key, such as an empty fallback host, fails as
        // surely as a missing one.
        EXPECT_EQ(saved->providerProtocol->providerConfiguration, c.written);
        // What the extension reads: the same list and fallback.
        const auto read = DuskwayConfiguration::make(saved->providerProtocol->providerConfiguration);
        ASSERT_TRUE(read);
        // Applying also stores the draft. Draft and saved preference must describe the same
        // servers, or the window would later show something other than what the extension uses.
        const auto draft = HostUpstreamPreferences(harness.defaults()).load();
        ASSERT_EQ(draft.kind, HostUpstreamPreferences::Load::Kind::valid);
        EXPECT_EQ(read->torUpstreams(), draft.configuration->torUpstreams());
        EXPECT_EQ(read->directUpstream(), draft.configuration->directUpstream());
        // Two modes are enough here, because the cases press just the Strict and Enabled buttons.
        const auto mode = read->routingMode() == DuskwayConfiguration::RoutingMode::strict
                              ? ProviderPresentation::Mode::strict
                              : ProviderPresentation::Mode::enabled;
        EXPECT_EQ(harness.app().requestedMode(), mode);
        EXPECT_EQ(harness.app().presentation().savedPreferences, ProviderPresentation::SavedPreferences::owned(mode));
        // An enabled preference is a request, not a running provider, so readiness has to wait for
        // the provider's own report.
        EXPECT_EQ(harness.app().readiness().status(), Status::awaitingProvider);
    }
}

// "Save" keeps the list in the draft; a window built from that draft shows it
// again, so a later mode action applies it rather than the fallback alone.
TEST_F(DuskwayAppModesTest, SavedTorServerListComesBackIntoTheWindowAndIsApplied) {
    {
        // This harness ends with the block. The second half uses the fixture's application, whose
        // defaults are filled separately.
        DuskwayAppHarness first;
        first.launch();
        first.window().textView("Tor DNS servers, one per line").setString("2001:db8::35\n192.0.2.9");
        ASSERT_TRUE(first.window().button("Save").click());
        first.run();
        EXPECT_EQ(first.app().output()->stringValue(),
                  "DNS server saved locally using port 53. Address format checked; reachability not checked. "
                  "Existing forwarding is unchanged. Use Save & Apply to restart with this server.");
        const auto draft = HostUpstreamPreferences(first.defaults()).load();
        ASSERT_EQ(draft.kind, HostUpstreamPreferences::Load::Kind::valid);
        EXPECT_EQ(draft.configuration->torUpstreams(), (std::vector<std::string>{"[2001:db8::35]:53", "192.0.2.9:53"}));
        // Saving concerns the draft alone; the proxy preference is not even loaded.
        EXPECT_EQ(first.store().calls(Operation::load), 0u);
    }
    // Must come before the launch, because the window takes its fields from the stored draft. The
    // draft holds hosts with their ports, in the form the first half has just checked.
    ASSERT_TRUE(HostUpstreamPreferences(defaults()).save("[2001:db8::35]:53\n192.0.2.9:53", "198.51.100.7", "53"));
    launch();
    // The way back removes what saving added: [2001:db8::35]:53 is shown as 2001:db8::35. Showing
    // the port would make the next save refuse the application's own text.
    EXPECT_EQ(torList().string(), "2001:db8::35\n192.0.2.9");
    EXPECT_EQ(fallback().stringValue(), "198.51.100.7");
    answerConfirmation(true);
    // The mode is chosen from the menu, not with the window's button, and must use the window's
    // list all the same.
    choose("Strict");
    EXPECT_EQ(savedProviderConfiguration(), (Dict{{"torUpstreams", List{"[2001:db8::35]:53", "192.0.2.9:53"}},
                                                  {"routingMode", "strict"},
                                                  {"directUpstreamHost", "198.51.100.7"},
                                                  {"directUpstreamPort", std::int64_t{53}}}));
}

// The user's Disable overtakes a Strict change at either moment: while its
// Disable is read back (the same disable stays the command), and between the
// verified Disable and the Enable that was to follow it.
TEST_F(DuskwayAppModesTest, DisableOvertakesAModeChangeAndNoEnableFollows) {
    for (const bool duringReadBack : {true, false}) {
        SCOPED_TRACE(duringReadBack ? "during the read-back" : "before the enable");
        DuskwayAppHarness harness;
        Launch options;
        // Our own preference, already disabled, gives the Disable something to verify and gives
        // the final comparison a known value.
        options.saved = ownedPreference(false);
        harness.launch(options);
        auto& modes = harness.statusMenu().item("Mode").submenuRecorder();
        harness.window().field("Direct fallback IP address").type("192.0.2.53");
        harness.answerConfirmation(true);
        // The script stays in force until it is replaced, so the write's load and the read-back
        // after it are both held. Each release then moves the operation on by one step.
        harness.store().script(Operation::load, {Answer::later, std::nullopt});
        ASSERT_TRUE(modes.item("Strict").perform());
        harness.run();
        // A change to Strict disables first and keeps the configuration to enable until that is
        // verified. This waiting configuration is what a later Disable has to remove.
        ASSERT_TRUE(harness.app().pendingModeConfiguration());
        // The token identifies the disable in progress. It is kept to show below that choosing
        // Disabled adopts this disable rather than starting another.
        const auto token = harness.app().readiness().token();
        ASSERT_TRUE(token);
        ASSERT_TRUE(harness.store().releaseNext());  // the write's load
        harness.run();
        if (duringReadBack) {
            ASSERT_EQ(harness.store().heldCount(), 1u) << "the read-back is out";
            ASSERT_TRUE(modes.item("Disabled").perform());
            harness.run();
            EXPECT_FALSE(harness.app().pendingModeConfiguration());
            EXPECT_EQ(harness.app().readiness().token(), token) << "the same disable stays the command";
            // The loads from here on answer at once. The read-back already held is not affected
            // and still needs its release.
            harness.store().script(Operation::load, {Answer::now, std::nullopt});
            ASSERT_TRUE(harness.store().releaseNext());
        } else {
            // Here the read-back is let through first, so the Disable must arrive in the short gap
            // before the enable starts.
            harness.store().script(Operation::load, {Answer::now, std::nullopt});
            ASSERT_TRUE(harness.store().releaseNext());
            // The Disable comes on the first turn after the verification.
            auto& app = harness.app();
            // A function that posts itself again until the moment has come. It holds itself by a
            // weak pointer, as a shared one would form a cycle and never be freed; the local
            // pointer keeps it alive while the loop runs.
            auto disable = std::make_shared<std::function<void()>>();
            *disable = [&harness, &app, disable = std::weak_ptr(disable)] {
                // Disabled with no configuration waiting means that the first step is verified and
                // the change has moved on towards its enable. Acting earlier would merely repeat
                // the other case.
                if (app.readiness().status() == Status::disabled && !app.pendingModeConfiguration()) {
                    app.disable();
                } else if (auto again = disable.lock()) {
                    harness.loop().post(*again);
                }
            };
            harness.loop().post(*disable);
            harness.run();
        }
        harness.run();
        // Compares the whole preference, so an enable that was written and switched off again
        // would also show if it left its configuration behind.
        EXPECT_EQ(harness.store().saved(), ownedPreference(false)) << "nothing was enabled";
        EXPECT_EQ(harness.app().readiness().status(), Status::disabled);
        EXPECT_EQ(harness.app().requestedMode(), ProviderPresentation::Mode::disabled);
        EXPECT_FALSE(harness.app().isBusy());
        EXPECT_EQ(harness.app().output()->stringValue(), cleanupText);
    }
}

// A Disable queued behind an operation whose deadline passed neither
// overtakes it nor is lost: it runs when the operation's late answer ends it.
TEST_F(DuskwayAppModesTest, DisableQueuedBehindABarrierRunsWhenTheBarrierEnds) {
    launch();
    answerConfirmation(true);
    // Holds the first load of the set-up, which keeps that operation open past its deadline.
    store().script(Operation::load, {Answer::later, std::nullopt});
    ASSERT_TRUE(window().button("Set Up / Update DNS Extension…").click());
    run();
    ASSERT_TRUE(app().isBusy());
    // The menu accepts the choice although the application is busy; it is queued instead of
    // refused.
    choose("Disabled");
    ASSERT_TRUE(app().isQueuedDisable());
    // Eleven seconds passes the deadline. The time-out is reported, but the load may still answer,
    // so the operation keeps its place and the queued Disable keeps waiting.
    advance(11);
    EXPECT_TRUE(app().output()->stringValue().starts_with("Operation timed out; saved state is unknown."));
    EXPECT_TRUE(app().isBusy()) << "the barrier stays";
    EXPECT_TRUE(app().isQueuedDisable());
    EXPECT_EQ(store().calls(Operation::load), 1u) << "the Disable did not overtake the barrier";

    // Prepared before the release, so that the loads of the queued Disable answer at once when its
    // turn comes.
    store().script(Operation::load, {Answer::now, std::nullopt});
    ASSERT_TRUE(store().releaseNext());
    run();
    // One copy of the log for all the searches below, as their iterators have to belong to the
    // same vector.
    const auto log = hostLog();
    const auto timedOut = find(log, "Operation timed out", log.begin());
    const auto late = find(log, "Load completed after the operation deadline", timedOut);
    const auto absent = find(log, absentText, late);
    // Covers all three lines in their order: had the time-out or the late answer been missing, its
    // search would have returned the end and this one too.
    ASSERT_NE(absent, log.end()) << "timeout, late answer, then the Disable";
    EXPECT_EQ(find(log, cleanupText, absent), absent + 1);
    EXPECT_TRUE(requests().empty()) << "the late load started no activation";
    EXPECT_FALSE(app().isQueuedDisable());
    EXPECT_FALSE(app().isBusy());
    // Nothing was saved in this test, so the Disable ends by finding no configuration rather than
    // by switching one off.
    EXPECT_EQ(app().readiness().status(), Status::configurationAbsent);
}

// The enable's save fails: its possible leftovers are switched off at once,
// and the mode change is not tried again.
TEST_F(DuskwayAppModesTest, FailedEnableSaveIsFollowedByADisableAndNothingElse) {
    launch();
    fallback().type("192.0.2.53");
    answerConfirmation(true);
    // The save answers at once with an error, so the mode change gets through its first disable
    // and then fails at the enable.
    store().script(Operation::save, {Answer::now, platform::NSError("test", 1)});
    choose("Strict");
    EXPECT_EQ(app().readiness().status(), Status::configurationAbsent);
    const auto log = hostLog();
    const auto first = find(log, absentText, log.begin());
    // Fatal, because the next search starts at first + 1, and stepping past the end would be
    // undefined.
    ASSERT_NE(first, log.end());
    const auto second = find(log, absentText, first + 1);
    ASSERT_NE(second, log.end()) << "the disable before the enable, then the one after its failure";
    // The second disable runs to its verified end; finding absentText twice would show no more
    // than that it had begun.
    EXPECT_EQ(find(log, cleanupText, second), second + 1);
    // One more run gives a retry the chance to appear before the saves are counted.
    run();
    EXPECT_EQ(store().calls(Operation::save), 1u) << "no second enable";
    EXPECT_FALSE(app().isBusy());
    EXPECT_FALSE(app().pendingModeConfiguration());
}

// The fallback field's texts stay for its own faults; a fault of the Tor DNS
// servers list is named with the entry.
TEST_F(DuskwayAppModesTest, ARefusedSaveNamesTheFieldAndTheEntryAtFault) {
    struct Case {
        const char* name;
        std::string list;
        std::string fallback;
        std::string shown;
    };
    // A bad entry is quoted, while a repeated server is answered with the allowed number, as no
    // single entry is at fault. A valid list does not excuse a bad fallback. The 700 underscores
    // show the limit on quoting: the message holds the first quotedEntryCharacters of them and
    // then an ellipsis.
    const std::vector<Case> cases{
        {"bad entry, valid fallback", "192.0.2.9\nbad_name!", "198.51.100.7",
         "Tor DNS servers list not saved: \"bad_name!\" is not a hostname, v3 .onion name or non-loopback IP "
         "address. Enter one per line, without a port. Previous save retained; forwarding unchanged."},
        {"loopback entry", "127.0.0.1", "",
         "Tor DNS servers list not saved: \"127.0.0.1\" is not a hostname, v3 .onion name or non-loopback IP "
         "address. Enter one per line, without a port. Previous save retained; forwarding unchanged."},
        {"same server twice", "192.0.2.9\n192.0.2.9", "",
         "Tor DNS servers list not saved: enter 1 to 16 different servers, one per line. Previous save retained; "
         "forwarding unchanged."},
        {"bad fallback, no list", "", "::1",
         "DNS server not saved. Use a numeric non-loopback unicast IPv4/IPv6 address without a port. Previous save "
         "retained; forwarding unchanged."},
        {"link-local fallback", "", "fe80::1",
         "DNS server not saved. Use a numeric non-loopback unicast IPv4/IPv6 address without a port. Previous save "
         "retained; forwarding unchanged."},
        {"link-local fallback beside a list", "192.0.2.9", "169.254.10.1",
         "DNS server not saved. Use a numeric non-loopback unicast IPv4/IPv6 address without a port. Previous save "
         "retained; forwarding unchanged."},
        {"a long entry is quoted cut", std::string(700, '_'), "",
         "Tor DNS servers list not saved: \"" + std::string(HostUpstreamPreferences::quotedEntryCharacters, '_') +
             "\u2026\" is not a hostname, v3 .onion name or non-loopback IP address. Enter one per line, without a "
             "port. Previous save retained; forwarding unchanged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuskwayAppHarness harness;
        harness.launch();
        harness.window().textView("Tor DNS servers, one per line").setString(c.list);
        harness.window().field("Direct fallback IP address").type(c.fallback);
        ASSERT_TRUE(harness.window().button("Save").click());
        harness.run();
        EXPECT_EQ(harness.app().output()->stringValue(), c.shown);
        // Nothing is stored in any case, also when one of the two fields was valid, so a refused
        // save cannot leave half a draft.
        EXPECT_FALSE(harness.defaults().object(HostUpstreamPreferences::storageKey));
    }
}

// While a confirmation is open the menu offers nothing that would ask or act
// behind it, and the answer is carried out as given.
TEST_F(DuskwayAppModesTest, OneQuestionAtATime) {
    Launch options;
    // The question is answered through the toolkit's alerts here, since the checks have to run
    // while it is open.
    options.alerts = true;
    launch(options);
    fallback().type("192.0.2.53");
    // Set inside the callback. Without it the test could pass with none of the inner checks having
    // run.
    bool checked = false;
    toolkit().alerts().expect("Save and enable DNS through Tor with direct fallback?", "Continue", [&] {
        checked = true;
        EXPECT_TRUE(app().isAskingQuestion());
        // A disabled item must also refuse to be performed, so both the look and the effect are
        // checked for each mode.
        for (const char* mode : {"Enabled", "Strict", "Disabled"}) {
            EXPECT_FALSE(modes().item(mode).isEnabled()) << mode;
            EXPECT_FALSE(modes().item(mode).perform()) << mode;
        }
        EXPECT_FALSE(statusMenu().item("Quit Duskway").isEnabled());
        EXPECT_FALSE(window().button("Save & Apply Strict…").click());
        // Reached without the menu (a desktop's own request), each is refused as a busy action is.
        app().strict();
        // Disable is refused here too, although a busy operation would have queued it: the open
        // question is about a mode change that has not started yet.
        app().disable();
        app().uninstall();
        EXPECT_EQ(application().isTerminationPending(), false);
        // Terminating would bring up a question of its own, so the request is dropped, not left
        // pending for later.
        application().terminate();
        EXPECT_FALSE(application().isTerminationPending());
        // Asking is a state apart from being busy: no operation has begun while the answer is
        // outstanding.
        EXPECT_FALSE(app().isBusy());
    });
    ASSERT_TRUE(window().button("Save & Apply Enabled…").click());
    run();
    EXPECT_TRUE(checked);
    // The refused calls must not have queued a question that comes up once the first is closed.
    EXPECT_EQ(toolkit().alerts().shownAlerts().size(), 1u) << "no second alert";
    EXPECT_FALSE(app().isAskingQuestion());
    for (const char* mode : {"Enabled", "Strict", "Disabled"}) EXPECT_TRUE(modes().item(mode).isEnabled()) << mode;
    EXPECT_TRUE(statusMenu().item("Quit Duskway").isEnabled());
    // The answer belongs to the Enabled action that asked. Had one of the refused calls been kept,
    // the saved mode would be strict or the preference disabled or gone.
    const auto written = savedProviderConfiguration();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->at("routingMode"), platform::PropertyValue("enabled"));
    EXPECT_TRUE(store().saved()->isEnabled);
    EXPECT_EQ(app().requestedMode(), ProviderPresentation::Mode::enabled);
}

}  // namespace duskway_app_modes_test
}  // namespace duskway::testing
