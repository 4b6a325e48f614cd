// The Preferences window: its rows as the user sees them, the prefill from the
// saved DNS server, and the show/confirm channels.

#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/AppKit/HeadlessViews.h"
#include "tests/Duskway/DuskwayAppHarness.h"

namespace duskway::testing {
namespace duskway_app_preferences_window_test {

using platform::HeadlessButton;
using platform::HeadlessScrollView;
using platform::HeadlessStackView;
using platform::HeadlessTextField;
using platform::HeadlessTextView;
using platform::NSTextField;

// Both the alert script and the expected log line are built from this text, so it has to match the
// app's question to the character.
constexpr std::string_view setupConfirmation =
    "Set up the Duskway DNS extension? Approve it in the polkit authorisation prompt if prompted. Interception "
    "stays disabled; Enabled permits direct fallback and Strict uses Tor only. Mode changes and updates are not "
    "continuously fail-closed.";

// One row of the main stack as the test reads it: a text or button title.
std::string describe(const std::shared_ptr<platform::NSView>& view) {
    // Each cast gives null when the view is of another type, so the first match decides. An input
    // field is told by its accessibility label, because its text is the user's value and is empty
    // here. Other text fields are told by the words they show.
    if (auto* field = dynamic_cast<HeadlessTextField*>(view.get())) {
        return field->kind() == NSTextField::Kind::field ? "field:" + field->accessibilityLabel()
                                                         : "text:" + field->stringValue();
    }
    if (auto* button = dynamic_cast<HeadlessButton*>(view.get())) return "button:" + button->title();
    // Only the label of the inner view is read, so the text typed into a list doesn't change how
    // its row is described.
    if (auto* scroll = dynamic_cast<HeadlessScrollView*>(view.get())) {
        return "scroll:" + scroll->documentView()->accessibilityLabel();
    }
    // A nested stack describes its own views in turn and puts a semicolon after each, the last one
    // too. A stack holding the button Save alone gives "row:button:Save;".
    if (auto* stack = dynamic_cast<HeadlessStackView*>(view.get())) {
        std::string row = "row:";
        for (const auto& inner : stack->arrangedSubviews()) row += describe(inner) + ";";
        return row;
    }
    // A view of any other type still takes a place in the list, so an unexpected one fails the
    // comparison instead of going unnoticed.
    return "?";
}

// The window's content must be a scroll view with the stack as its document. The casts are to
// references, so a different layout throws std::bad_cast and fails the test there. The result is
// borrowed from the window and must not outlive its views.
HeadlessStackView& mainStack(platform::HeadlessWindow& window) {
    auto& content = dynamic_cast<HeadlessScrollView&>(*window.contentView());
    return dynamic_cast<HeadlessStackView&>(*content.documentView());
}

using DuskwayAppPreferencesWindowTest = DuskwayAppFixture;

TEST_F(DuskwayAppPreferencesWindowTest, WindowHoldsItsRowsInOrder) {
    launch();
    // The explicit this-> is needed: the new variable hides the method of the same name from its
    // own initializer.
    auto& window = this->window();
    EXPECT_EQ(window.contentSize(), (platform::NSSize{560, 700}));
    EXPECT_EQ(window.styleMask(), platform::NSWindowStyleMask::titled | platform::NSWindowStyleMask::closable |
                                      platform::NSWindowStyleMask::miniaturizable);
    EXPECT_FALSE(window.isReleasedWhenClosed());
    EXPECT_TRUE(window.isCentered());
    // Checked before any action that opens the window, so it shows that launching builds the
    // window without showing it.
    EXPECT_FALSE(window.isVisible()) << "built hidden at launch";

    auto& stack = mainStack(window);
    EXPECT_EQ(stack.orientation(), platform::NSUserInterfaceLayoutOrientation::vertical);
    EXPECT_EQ(stack.alignment(), platform::NSLayoutAttribute::leading);
    EXPECT_EQ(stack.spacing(), 12);
    EXPECT_EQ(stack.edgeInsets(), (platform::NSEdgeInsets{20, 20, 20, 20}));
    std::vector<std::string> rows;
    for (const auto& view : stack.arrangedSubviews()) rows.push_back(describe(view));
    // One comparison covers the text, order and number of rows. Neighbouring literals join into
    // one string, so only a comma starts a new row. A row added or moved also shifts the index
    // used for the list below and the count of 15 in the next test.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "text:Install as Duskway.app in the install prefix, then set up the DNS extension and "
                        "approve it in the polkit authorisation prompt. Setup and updates leave interception disabled. "
                        "After setup, select Enabled (Tor "
                        "with direct fallback) or Strict (Tor only). Existing localhost DNS/legacy bridge "
                        "installations must be recovered separately before migration.",
                        "button:Set Up / Update DNS Extension…",
                        "button:Disable DNS Proxy",
                        "button:Deactivate Extension for Removal…",
                        "text:Not inspected. Routing not yet verified.",
                        "text:Tor DNS servers",
                        "text:One hostname or IP address per line, without a port. Supports v3 .onion services. "
                        "DNS uses standard port 53 through Tor (TCP). DNS over TLS and HTTPS are not currently "
                        "supported.",
                        "scroll:Tor DNS servers, one per line",
                        "button:Use Cloudflare onion resolver",
                        "text:Cloudflare's onion resolver is experimental. Selecting it edits the list only; it does "
                        "not save, apply, or test connectivity.",
                        "text:Direct fallback — numeric IP (required for Enabled; never used in Strict)",
                        "field:Direct fallback IP address",
                        "row:button:Save;button:Save & Apply Enabled…;button:Save & Apply Strict…;",
                        "text:Save keeps settings locally without changing forwarding. Enabled requires a separate "
                        "numeric direct fallback; onion/hostname endpoints never go directly. Save & Apply (and menu "
                        "mode actions) saves these fields, asks for confirmation, then restarts the selected mode. "
                        "Restarting is not continuously fail-closed. No separate reachability check is performed "
                        "here; runtime health is reported in the menu.",
                        "text:No reachability check performed. Save checks server address format only.",
                    }));

    EXPECT_EQ(window.label("Tor DNS servers").font(), platform::NSFont::boldSystemFont(20));
    // This label is looked up by the text it starts with, so the lookup only works before anything
    // has changed that status.
    EXPECT_EQ(window.label("Not inspected. Routing not yet verified.").kind(), NSTextField::Kind::wrappingLabel);
    EXPECT_TRUE(app().output()->isSelectable());
    EXPECT_TRUE(app().preferencesOutput()->isSelectable());
    EXPECT_TRUE(app().evidence()->isSelectable());

    auto& list = window.textView("Tor DNS servers, one per line");
    EXPECT_EQ(list.font(), platform::NSFont::monospacedSystemFont(12, platform::NSFont::Weight::regular));
    // Automatic substitution can turn two hyphens into a dash, which would spoil a hostname such
    // as one starting with "xn--".
    EXPECT_FALSE(list.isAutomaticQuoteSubstitutionEnabled());
    EXPECT_FALSE(list.isAutomaticDashSubstitutionEnabled());
    EXPECT_EQ(list.minSize(), (platform::NSSize{0, 100}));
    // Index 7 is the eighth row, the one described above as "scroll:Tor DNS servers, one per
    // line".
    auto& listScroll = dynamic_cast<HeadlessScrollView&>(*stack.arrangedSubviews()[7]);
    EXPECT_EQ(listScroll.fixedWidth(), 480);
    EXPECT_EQ(listScroll.fixedHeight(), 110);
    EXPECT_TRUE(listScroll.hasVerticalScroller());
    EXPECT_EQ(listScroll.borderType(), platform::NSBorderType::bezelBorder);

    auto& host = window.field("Direct fallback IP address");
    EXPECT_EQ(host.placeholderString(), "Optional direct fallback IP address");
    EXPECT_EQ(host.fixedWidth(), 480);
    EXPECT_EQ(host.stringValue(), "");
    EXPECT_EQ(app().port()->stringValue(), "53");
    // The port field exists and holds 53, but the user can't see or edit it. The search walks the
    // whole view tree and compares pointers, so it would find the field even inside a nested row.
    const auto tree = platform::viewTree(window.contentView());
    EXPECT_EQ(std::count(tree.begin(), tree.end(), app().port()), 0) << "the port field is not placed";

    // A wrong count must end the test here, because the next lines index into the list.
    ASSERT_EQ(app().actions().size(), 3u);
    EXPECT_EQ(app().actions()[0]->title(), "Save");
    EXPECT_EQ(app().actions()[2]->title(), "Save & Apply Strict…");
}

// The second round meets a window that is already open. The counts after the loop show that
// opening reuses it and adds no second set of buttons or rows.
TEST_F(DuskwayAppPreferencesWindowTest, OpeningTwiceBringsTheSameWindowForward) {
    launch();
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(statusMenu().item("Preferences…").perform());
        run();
        EXPECT_TRUE(window().isKeyWindow());
    }
    EXPECT_EQ(toolkit().windowOrder().windows().size(), 1u);
    EXPECT_EQ(app().actions().size(), 3u);
    // The three save buttons share one nested stack and count as one row, which gives 15 rows and
    // not 17.
    EXPECT_EQ(mainStack(window()).arrangedSubviews().size(), 15u);
}

TEST_F(DuskwayAppPreferencesWindowTest, SavedDnsServerPrefillsTheFallbackField) {
    constexpr std::string_view invalid =
        "Local upstream draft is invalid. Enter a numeric non-loopback unicast address, then save again. No proxy "
        "preferences changed.";
    struct Case {
        const char* name;
        std::optional<platform::PropertyValue> stored;
        std::string host;
        std::string_view output;
    };
    platform::PropertyValue::Dict valid{{"upstreamHost", "192.0.2.53"}, {"upstreamPort", 53}};
    platform::PropertyValue::Dict loopback{{"upstreamHost", "127.0.0.1"}, {"upstreamPort", 53}};
    // Nothing stored is a normal start and keeps the first status. The loopback address is
    // well-formed and numeric but still refused, so its field stays empty and the status says why.
    const std::vector<Case> cases{
        {"valid", platform::PropertyValue(valid), "192.0.2.53", "Not inspected. Routing not yet verified."},
        {"absent", std::nullopt, "", "Not inspected. Routing not yet verified."},
        {"invalid", platform::PropertyValue(loopback), "", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs an app of its own, because the stored value has to be in place before
        // launch for the prefill to find it.
        DuskwayAppHarness harness;
        if (c.stored) {
            ASSERT_TRUE(harness.defaults().set(HostUpstreamPreferences::storageKey, *c.stored));
        }
        harness.launch();
        EXPECT_EQ(harness.window().field("Direct fallback IP address").stringValue(), c.host);
        EXPECT_EQ(harness.app().port()->stringValue(), "53");
        EXPECT_EQ(harness.app().output()->stringValue(), c.output);
        // Two truths are compared. In the invalid case the preferences text must equal the
        // expected output; in the other two it must differ, since that field doesn't repeat the
        // "Not inspected" status.
        EXPECT_EQ(harness.app().preferencesOutput()->stringValue() == c.output, c.output == invalid);
    }
}

TEST_F(DuskwayAppPreferencesWindowTest, ShowWritesBothFieldsAndOneLogLine) {
    launch();
    // Launching may already have logged lines, so only the growth is measured.
    const auto before = hostLog().size();
    app().show("Something happened.");
    EXPECT_EQ(app().output()->stringValue(), "Something happened.");
    EXPECT_EQ(app().preferencesOutput()->stringValue(), "Something happened.");
    const auto log = hostLog();
    // The size is asserted first because back() on an empty log is undefined.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), "Something happened.");
}

TEST_F(DuskwayAppPreferencesWindowTest, OnionButtonReplacesTheListAndOnlyTheNote) {
    launch();
    auto& list = window().textView("Tor DNS servers, one per line");
    // The old entry makes replacing differ from appending, and the second click below shows that
    // repeating it doesn't add the host twice.
    list.setString("192.0.2.1\n");
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(window().button("Use Cloudflare onion resolver").click());
        run();
    }
    EXPECT_EQ(list.string(), DuskwayApp::cloudflareOnionHost());
    EXPECT_EQ(app().preferencesOutput()->stringValue(),
              "Cloudflare experimental onion resolver selected. Not saved, applied, or checked.");
    // The main status keeps its first text, so this button doesn't report through show(), which
    // writes both fields.
    EXPECT_EQ(app().output()->stringValue(), "Not inspected. Routing not yet verified.");
    // This must come before the save below, which works on the same defaults.
    EXPECT_FALSE(defaults().object(HostUpstreamPreferences::storageKey));
    // The build setting names a real v3 onion service (its checksum holds).
    HostUpstreamPreferences upstream(defaults());
    EXPECT_TRUE(upstream.save(std::string(DuskwayApp::cloudflareOnionHost()) + ":53", "", ""));
}

TEST_F(DuskwayAppPreferencesWindowTest, ConfirmationAlertCarriesTheRecoveryNoteAndIsLogged) {
    // The flag is a number because the log prints it as one. Cancel gives "approved=0", no request
    // and an idle app; Continue gives "approved=1", one request and an app still busy, as the test
    // never answers that request.
    for (const auto& [answer, approved] : {std::pair{"Cancel", 0}, std::pair{"Continue", 1}}) {
        DuskwayAppHarness harness;
        Launch options;
        options.alerts = true;
        harness.launch(options);
        // The answer is scripted before the click, so it is ready when the question opens.
        harness.toolkit().alerts().expect(std::string(setupConfirmation), answer);
        EXPECT_TRUE(harness.window().button("Set Up / Update DNS Extension…").click());
        harness.run();
        const auto& shown = harness.toolkit().alerts().shownAlerts();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].informativeText,
                  "This changes only Duskway's system-extension/proxy configuration. Recovery: use Disable proxy "
                  "here, or disable this DNS proxy with Duskway --stop-proxy. Native network DNS settings are never "
                  "rewritten.");
        EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
        const auto line = "Confirmation: " + std::string(setupConfirmation) + "; approved=" + std::to_string(approved);
        const auto log = harness.hostLog();
        // Whole lines are compared, so the question and the flag must both match, and a second
        // logging of the same answer would fail too.
        EXPECT_EQ(std::count(log.begin(), log.end(), line), 1);
        EXPECT_EQ(harness.requests().size(), approved ? 1u : 0u);
        EXPECT_EQ(harness.app().isBusy(), approved == 1);
    }
}

TEST_F(DuskwayAppPreferencesWindowTest, SetUpOutsideTheRequiredLocationStopsBeforeAsking) {
    Launch options;
    // The bundle name is the usual one and only the folder differs, so it is the location that
    // stops the setup.
    options.bundlePath = "/tmp/Duskway.app";
    launch(options);
    EXPECT_TRUE(window().button("Set Up / Update DNS Extension…").click());
    run();
    EXPECT_EQ(
        app().output()->stringValue(),
        "Install Duskway from the signed release archive, then open Duskway.app in the install prefix before setup.");
    // With no question and no request recorded, the location check is shown to come before both.
    EXPECT_TRUE(confirmations().empty());
    EXPECT_TRUE(requests().empty());
}

TEST_F(DuskwayAppPreferencesWindowTest, DiagnosticsGoToThePasteboardWithinTheirLimit) {
    launch();
    app().copySanitizedDiagnostics();
    const auto text = toolkit().pasteboard().string();
    ASSERT_TRUE(text);
    // The expected text is put together from the same two sources after the copy, so this checks
    // how they are joined, with one newline between, and not what they say.
    EXPECT_EQ(*text, app().presentation().diagnosticCopyText() + "\n" + app().hostWorkflowSummary());
    // The limit is in bytes and covers the joined text, including the newline and the workflow
    // summary, not just the first part.
    EXPECT_LE(text->size(), ProviderPresentation::maximumDiagnosticBytes);
    EXPECT_EQ(app().output()->stringValue(),
              "Copied sanitized status summary. No queries, paths, upstreams, raw errors or peer identifiers "
              "included; live status remains unavailable.");
}

}  // namespace duskway_app_preferences_window_test
}  // namespace duskway::testing
