// Status polling, the menu-bar presentation and the saved-state evidence.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/Duskway/DuskwayAppHarness.h"

namespace duskway::testing {
namespace duskway_app_status_test {

using platform::NSColor;
using platform::NSControlStateValue;
using Freshness = ProviderPresentation::Freshness;
using Mode = ProviderStatusSnapshot::Mode;
using Readiness = ProviderStatusSnapshot::Readiness;

// The stage and the classification belong to the match, so a set-up failure at another stage would
// not be counted as this one.
constexpr std::string_view buildValidationFailed =
    "Read-only status setup failed; stage=build-validation classification=invalid-build";

// Matches on the start of a line, so a test can fix as much of a message as it needs: "Status UI
// mapping:" counts the whole family of lines, a longer prefix one particular state.
long countPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

// The latency total grows with the written count, which keeps the average at 2500 microseconds: 4
// written gives 10000 / 4, shown as 2.5 ms. With 0 written both total and divisor are zero. The
// other counters are fixed and recur literally in the expected menu titles.
std::optional<ProviderDNSStatistics> statistics(std::int64_t written) {
    return ProviderDNSStatistics::make({.accepted = 12,
                                        .written = written,
                                        .failed = 2,
                                        .cancelled = 1,
                                        .inFlight = 3,
                                        .latencyMicroseconds = written * 2500});
}

using DuskwayAppStatusTest = DuskwayAppFixture;

// Without a version, set-up stops at build validation, before a client or its owner exists. This
// differs from a client that fails to set up, where the owner stays and tries again.
TEST_F(DuskwayAppStatusTest, MissingBuildLeavesTheApplicationWithoutLiveStatus) {
    Launch options;
    options.version.reset();
    launch(options);
    // Sixty seconds is six times the delay after which a failed client is replaced, so a retry
    // would show up as a construction or a second log line.
    advance(60);
    EXPECT_EQ(countPrefix(hostLog(), buildValidationFailed), 1);
    EXPECT_EQ(statusClientConstructions(), 0);
    EXPECT_EQ(app().statusOwner(), nullptr);
    EXPECT_FALSE(app().hasStatusPoll());
    EXPECT_EQ(statusMenu().item("Status: Extension status unavailable").title(),
              "Status: Extension status unavailable");
}

TEST_F(DuskwayAppStatusTest, ClientThatCannotBeSetUpIsReplacedTenSecondsLater) {
    // The position inside the script picks the step that fails: the first value makes the
    // construction fail, the second lets it pass and fails the start. Both must end in the same
    // state and differ just in the logged classification.
    struct Case {
        const char* name;
        StatusClientScript script;
        std::string_view classification;
    };
    const std::vector<Case> cases{
        {"construction", {"security-validation", std::nullopt}, "security-validation"},
        {"start", {std::nullopt, "transport-or-setup-error"}, "transport-or-setup-error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A harness per case, so that log lines and construction counts of one case cannot leak
        // into the next.
        DuskwayAppHarness harness;
        harness.scriptStatusClient(c.script);
        harness.launch();
        const auto line =
            "Read-only status setup failed; stage=client-setup classification=" + std::string(c.classification);
        EXPECT_EQ(countPrefix(harness.hostLog(), line), 1);
        // The owner outlives the failed client. It keeps the presentation at unavailable and is
        // what the later replacement is installed in.
        ASSERT_NE(harness.app().statusOwner(), nullptr);
        EXPECT_EQ(harness.app().livePresentation().freshness(), Freshness::unavailable);
        EXPECT_EQ(harness.app().statusClient(), nullptr);
        EXPECT_FALSE(harness.app().hasStatusPoll());

        // The two steps bracket the delay: nothing new at 9.5 s, the second attempt at 10 s. The
        // count includes the failed attempt, so it goes from 1 to 2.
        harness.advance(9.5);
        EXPECT_EQ(harness.statusClientConstructions(), 1);
        harness.advance(0.5);
        EXPECT_EQ(harness.statusClientConstructions(), 2);
        EXPECT_NE(harness.app().statusClient(), nullptr);
        EXPECT_TRUE(harness.app().hasStatusPoll());
    }
}

// Two effects of the poll are checked here: it ticks the client as part of the launch, and it ages
// a report that no newer one replaces.
TEST_F(DuskwayAppStatusTest, FirstPollRunsAtOnceAndAFreshReportTurnsStaleAfterItsLifetime) {
    launch();
    ASSERT_EQ(statusClients().size(), 1u);
    auto& client = *statusClients().front();
    EXPECT_EQ(client.starts, 1);
    EXPECT_EQ(client.ticks, 1) << "polled before one second has passed";

    deliverReport(statusReport(Mode::enabled, {Readiness::ready, Readiness::ready, Readiness::ready}, statistics(4)));
    EXPECT_EQ(app().livePresentation().freshness(), Freshness::fresh);
    // Still fresh at 4.5 s and stale at 5.0 s, so a report whose age has reached exactly five
    // seconds counts as expired.
    advance(4.5);
    EXPECT_EQ(app().livePresentation().freshness(), Freshness::fresh);
    advance(0.5);
    EXPECT_EQ(app().livePresentation().freshness(), Freshness::stale) << "the poll alone, no delivery";
    EXPECT_EQ(statusMenu().visibleTitles()[0], "Status: Extension status out of date");
    // With a fresh report this row holds the accepted count. Once the report is stale the old
    // numbers must not stay on show as if they were current.
    EXPECT_EQ(statusMenu().visibleTitles()[3], "DNS query stats: Unavailable");
}

TEST_F(DuskwayAppStatusTest, ConsumptionIsLoggedOnlyWhenTheLiveStateChanges) {
    launch();
    // The report is kept because the following ones reuse its session. With a new session they
    // would describe another extension run instead of the next message of the same one.
    const auto report = statusReport(Mode::enabled, {Readiness::ready, Readiness::ready, Readiness::starting});
    deliverReport(report);
    // Only the sequence moves, from 1 to 2. It is not part of the logged state, so a steady flow
    // of equal reports does not fill the log.
    deliverReport(statusReport(Mode::enabled, {Readiness::ready, Readiness::ready, Readiness::starting}, std::nullopt,
                               report->session(), 1, 2));
    EXPECT_EQ(countPrefix(hostLog(), "Status host consumption:"), 1);
    EXPECT_EQ(countPrefix(hostLog(), "Status host consumption: reportPresent=1, freshness=fresh, mode=2, proxy=ready, "
                                     "runtime=ready, tor=starting"),
              1);
    // Sequence 3 changes Tor from starting to ready, and one changed part is enough for a second
    // line.
    deliverReport(statusReport(Mode::enabled, {Readiness::ready, Readiness::ready, Readiness::ready}, std::nullopt,
                               report->session(), 1, 3));
    EXPECT_EQ(countPrefix(hostLog(), "Status host consumption:"), 2);
}

TEST_F(DuskwayAppStatusTest, DeliveryArrivingAfterTerminationIsIgnored) {
    launch();
    // The test keeps its own copy of the pointer, since the app lets go of its status owner on
    // termination.
    auto client = statusClients().front();
    app().applicationWillTerminate();
    EXPECT_TRUE(client->stopped);
    EXPECT_EQ(app().statusOwner(), nullptr);
    EXPECT_FALSE(app().hasStatusPoll());
    // Taken after the termination, so lines logged by the shutdown itself are part of the
    // baseline.
    const auto logged = hostLog().size();
    // The client accepts the delivery, as it carries the client's own epoch. Whatever is dropped
    // is therefore dropped on the app's side, once run() has handled the pending work.
    ASSERT_TRUE(client->deliver(client->epoch,
                                statusReport(Mode::enabled, {Readiness::ready, Readiness::ready, Readiness::ready}),
                                loop().now()));
    run();
    EXPECT_EQ(hostLog().size(), logged);
    EXPECT_EQ(app().livePresentation().freshness(), Freshness::unavailable);
    // A poll that had survived would tick about once a second here; the count stays at the single
    // tick from the launch.
    advance(5);
    EXPECT_EQ(client->ticks, 1);
}

// The client's connections are used up (the extension was not running yet, or
// restarted too often): a new one is made ten seconds later, and what the old
// one still delivers is dropped.
TEST_F(DuskwayAppStatusTest, ClientClosedForGoodIsReplacedAndItsLateDeliveriesDropped) {
    launch();
    // Copied, not bound by reference, because the list gains a second client while the first is
    // still needed.
    auto first = statusClients().front();
    first->closedForGood = true;
    // Setting the flag does nothing by itself. The next one-second poll has to find it, which is
    // why time moves before the log is checked.
    advance(1);
    EXPECT_EQ(countPrefix(hostLog(), "Status client closed for good"), 1);
    // The ten seconds run from the poll that noticed the closing at 1 s, not from the launch: one
    // client at 10.5 s, two at 11 s.
    advance(9.5);
    EXPECT_EQ(statusClients().size(), 1u);
    advance(0.5);
    ASSERT_EQ(statusClients().size(), 2u);
    EXPECT_TRUE(first->stopped);
    EXPECT_EQ(app().statusClient(), statusClients().back());
    EXPECT_EQ(countPrefix(hostLog(), "Status client replaced"), 1);

    // All parts are ready in this report, so it would turn the presentation fresh if the app still
    // listened to the old client.
    ASSERT_TRUE(first->deliver(first->epoch,
                               statusReport(Mode::enabled, {Readiness::ready, Readiness::ready, Readiness::ready}),
                               loop().now()));
    run();
    EXPECT_NE(app().livePresentation().freshness(), Freshness::fresh);
    // An equally healthy report from the current client is taken, which shows that the source was
    // refused before and not the content.
    deliverReport(statusReport(Mode::strict, {Readiness::ready, Readiness::ready, Readiness::ready}));
    EXPECT_EQ(app().livePresentation().freshness(), Freshness::fresh);
    EXPECT_EQ(statusMenu().visibleTitles()[0], "Status: Strict · Tor ready (reported)");
}

TEST_F(DuskwayAppStatusTest, PresentationFollowsTheLiveReport) {
    // The status text is shared by the menu line and the tooltip. An empty checked value means
    // that no mode may carry a check mark.
    struct Case {
        const char* name;
        Mode mode;
        Readiness proxy, runtime, tor;
        NSColor dot;
        std::string status;
        std::optional<std::string> checked;
    };
    using R = Readiness;
    // One part out of line is enough to lose the check mark. Tor still starting turns the dot
    // yellow, and a failed runtime turns it red although proxy and Tor are ready. Disabled is
    // marked only when all three have stopped: with Tor unknown the mode is still disabled, but
    // its mark is gone.
    const std::vector<Case> cases{
        {"enabled, all ready", Mode::enabled, R::ready, R::ready, R::ready, NSColor::systemGreen,
         "Enabled · Tor ready (reported)", "Enabled"},
        {"strict, all ready", Mode::strict, R::ready, R::ready, R::ready, NSColor::systemGreen,
         "Strict · Tor ready (reported)", "Strict"},
        {"Tor starting", Mode::enabled, R::ready, R::ready, R::starting, NSColor::systemYellow,
         "Starting / waiting for Tor", std::nullopt},
        {"runtime failed", Mode::strict, R::ready, R::failed, R::ready, NSColor::systemRed, "Daemon reports failure",
         std::nullopt},
        {"disabled, all stopped", Mode::disabled, R::stopped, R::stopped, R::stopped, NSColor::systemGray,
         "Disabled · extension connected", "Disabled"},
        {"disabled, Tor unknown", Mode::disabled, R::stopped, R::stopped, R::unknown, NSColor::systemGray,
         "Extension connected · runtime health unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuskwayAppHarness harness;
        harness.launch();
        harness.deliverReport(statusReport(c.mode, {c.proxy, c.runtime, c.tor}, statistics(4)));
        auto& button = harness.statusItem().button();
        EXPECT_EQ(button.image(), DuskwayApp::gateIcon(c.dot));
        EXPECT_EQ(button.toolTip(), "Duskway: " + c.status + ". Daemon report only; routing / protection unverified.");
        EXPECT_EQ(button.accessibilityLabel(), button.toolTip());
        EXPECT_EQ(button.accessibilityHelp(),
                  "Open Preferences for Details / Recovery, including inspection and Disable proxy. The dot reports "
                  "daemon health only, not protection.");
        auto& menu = harness.statusMenu();
        EXPECT_EQ(menu.visibleTitles()[0], "Status: " + c.status);
        auto& modes = menu.item("Mode").submenuRecorder();
        for (const char* mode : {"Disabled", "Enabled", "Strict"}) {
            // An empty optional compares unequal to each name, so the cases without a check mark
            // require all three items to be off.
            EXPECT_EQ(modes.item(mode).state() == NSControlStateValue::on, c.checked == mode) << mode;
            // The items stay selectable whatever is reported, so Disabled can still be chosen
            // while the runtime is failing.
            EXPECT_TRUE(modes.item(mode).isEnabled()) << mode;
        }
        EXPECT_EQ(modes.item("Strict").toolTip().substr(0, 21), "Strict Tor-only fail-");
        // Fetched once, so that both iterators below come from the same vector. Rows 3 to 8 are
        // the six statistics lines.
        const auto titles = menu.visibleTitles();
        EXPECT_EQ(std::vector<std::string>(titles.begin() + 3, titles.begin() + 9),
                  (std::vector<std::string>{"Queries accepted: 12", "Responses written: 4", "Failed / timed out: 2",
                                            "Cancelled: 1", "Avg response time · last 5 min: 2.5 ms",
                                            "Currently in flight: 3"}));
    }
}

// Zero written responses leave nothing to divide by, so the average shows a dash. The report
// itself is still valid, and the plain counters keep their values.
TEST_F(DuskwayAppStatusTest, AverageIsADashWithoutWrittenResponses) {
    launch();
    deliverReport(statusReport(Mode::enabled, {Readiness::ready, Readiness::ready, Readiness::ready}, statistics(0)));
    EXPECT_EQ(app().queryStatisticsItems()[4]->title(), "Avg response time · last 5 min: —");
    EXPECT_EQ(app().queryStatisticsItems()[0]->title(), "Queries accepted: 12");
}

TEST_F(DuskwayAppStatusTest, MenuBarStateIsLoggedOnChangeOnly) {
    launch();
    EXPECT_EQ(countPrefix(hostLog(), "Status UI mapping: dot=grey, freshness=unavailable, mode=0, proxy=unknown, "
                                     "runtime=unknown, tor=unknown. Daemon report only; protection unverified."),
              1)
        << "the first refresh logs";
    // Several polls refresh the same unavailable state; none of them may add a line.
    advance(3);
    EXPECT_EQ(countPrefix(hostLog(), "Status UI mapping:"), 1);
    deliverReport(statusReport(Mode::enabled, {Readiness::ready, Readiness::ready, Readiness::starting}));
    // A poll runs after the delivery as well. Delivery and poll together still account for one new
    // line, because they map to the same state.
    advance(1);
    EXPECT_EQ(countPrefix(hostLog(), "Status UI mapping:"), 2);
    EXPECT_EQ(countPrefix(hostLog(), "Status UI mapping: dot=yellow, freshness=fresh, mode=2, proxy=ready, "
                                     "runtime=ready, tor=starting."),
              1);
}

// The shapes are compared in drawing order, the gate first and the dot after it. The image must
// not be a template: the system draws templates from their alpha alone, which would lose the dot's
// colour.
TEST_F(DuskwayAppStatusTest, GateIconIsTheGateWithItsDot) {
    const auto icon = DuskwayApp::gateIcon(NSColor::systemYellow);
    EXPECT_EQ(icon.size(), (platform::NSSize{18, 18}));
    EXPECT_FALSE(icon.isFlipped());
    EXPECT_FALSE(icon.isTemplate);
    ASSERT_EQ(icon.shapes().size(), 2u);
    const auto& stroke = std::get<platform::NSImage::Stroke>(icon.shapes()[0]);
    EXPECT_EQ(stroke.color, NSColor::labelColor);
    EXPECT_EQ(stroke.path.lineWidth, 1.7);
    EXPECT_EQ(stroke.path.lineCapStyle, platform::NSLineCapStyle::round);
    using P = platform::NSBezierPath;
    // The origin is at the bottom left, so large y values are at the top. The strokes mirror each
    // other about x = 9, the middle of the 18-point image: 1.5 and 16.5, 3 and 15, 5 and 13, 4 and
    // 14. The curve's control points lie lower than its ends, which makes the top beam sag.
    EXPECT_EQ(stroke.path.elements(), (std::vector<P::Element>{
                                          P::MoveTo{{1.5, 15.5}},
                                          P::CurveTo{{16.5, 15.5}, {6.0, 13.8}, {12.0, 13.8}},
                                          P::MoveTo{{3.0, 11.5}},
                                          P::LineTo{{15.0, 11.5}},
                                          P::MoveTo{{5.0, 14.5}},
                                          P::LineTo{{4.0, 2.0}},
                                          P::MoveTo{{13.0, 14.5}},
                                          P::LineTo{{14.0, 2.0}},
                                      }));
    const auto& dot = std::get<platform::NSImage::FilledOval>(icon.shapes()[1]);
    // Centred at 6.5 + 5 / 2 = 9. The top edge at y = 10 stays below the crossbar at 11.5, and the
    // sides stay between the two posts.
    EXPECT_EQ(dot.rect, (platform::NSRect{{6.5, 5.0}, {5.0, 5.0}}));
    EXPECT_EQ(dot.color, NSColor::systemYellow);
}

TEST_F(DuskwayAppStatusTest, OwnershipIsAnExactMatchOrNoProviderWhileDisabled) {
    launch();
    struct Case {
        const char* name;
        std::optional<std::string> provider;
        bool enabled;
        bool owns;
    };
    // With our identifier the enabled flag does not matter, and with another one it does not help.
    // The flag decides only when there is no provider: disabled may be treated as ours, enabled
    // may not. Letter case counts as a difference.
    const std::vector<Case> cases{
        {"ours, enabled", "io.ombrix.duskway.dnsproxy", true, true},
        {"ours, disabled", "io.ombrix.duskway.dnsproxy", false, true},
        {"another, enabled", "com.example.other.dnsproxy", true, false},
        {"another, disabled", "com.example.other.dnsproxy", false, false},
        {"ours in other letter case", "io.ombrix.Duskway.dnsproxy", false, false},
        {"no provider, disabled", std::nullopt, false, true},
        {"no provider, enabled", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        InMemoryHostPreferenceManager manager;
        // Without a provider the protocol stays unset altogether, which is a different state from
        // a protocol with another identifier.
        if (c.provider) manager.setProviderProtocol(platform::NEDNSProxyProviderProtocol{c.provider, std::nullopt});
        manager.setEnabled(c.enabled);
        EXPECT_EQ(app().owns(manager), c.owns) << c.name;
    }
}

TEST_F(DuskwayAppStatusTest, InvalidatedEvidenceIsUnknownWhateverItWas) {
    Launch options;
    options.arguments = {"Duskway", "--activate-extension"};
    // An owned, disabled preference gives the launch something definite to find. Starting from
    // unknown, the invalidation below would have nothing to change.
    options.saved = ownedPreference(false);
    launch(options);
    EXPECT_EQ(app().presentation().savedPreferences,
              ProviderPresentation::SavedPreferences::owned(ProviderPresentation::Mode::disabled));
    app().invalidateSavedEvidence();
    EXPECT_EQ(app().presentation().savedPreferences, ProviderPresentation::SavedPreferences::unknown());
    // The menu row has to be renewed together with the state, or it would go on showing the saved
    // mode that was just discarded.
    EXPECT_EQ(app().informationItems()[0]->title(), app().presentation().savedSummary());
}

TEST_F(DuskwayAppStatusTest, WorkflowSummaryAndDetailsFollowTheBusyState) {
    launch();
    EXPECT_EQ(app().hostWorkflowSummary(), "Host operation: idle; Disable queued: no. No runtime recovery verified.");
    // The idle text ends with a line break, and the recovery hint is added after it only while an
    // operation is pending.
    EXPECT_TRUE(app().evidence()->stringValue().ends_with("\n"));
    ASSERT_TRUE(app().setBusy(true));
    EXPECT_EQ(app().hostWorkflowSummary(),
              "Host operation: pending; Disable queued: no. No runtime recovery verified.");
    EXPECT_TRUE(app().evidence()->stringValue().ends_with(
        "\nRecovery is pending. Quit waits for verified persisted disable or absence; use Duskway --stop-proxy if "
        "I/O cannot finish."));
    // Eleven seconds is past the deadline of a host operation. The deadline changes the summary
    // but does not free the app, since the unfinished I/O could still write.
    advance(11);
    EXPECT_EQ(app().hostWorkflowSummary(),
              "Host operation: timed out; I/O barrier retained; Disable queued: no. No runtime recovery verified.");
    // The timeout keeps the busy state, so the test has to end it itself.
    app().setBusy(false);
}

}  // namespace duskway_app_status_test
}  // namespace duskway::testing
