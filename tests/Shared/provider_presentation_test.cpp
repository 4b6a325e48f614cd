/*
 * Checks the text, menu state and checkmarks that ProviderPresentation derives from five inputs:
 * requested mode, saved preference, approval, readiness and a live report. Small helpers build a
 * live report and wrap it in a presentation whose other inputs stay fixed, so a changed result can
 * be traced to the report. The early tests cover how a report is normalised and turned into menu
 * output, the middle ones the summaries and raw-value parsing, and the last ones the full
 * diagnostic text and its size. The tests share no mutable state and can run in any order.
 */
#include "Shared/ProviderPresentation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace provider_presentation_test {

using duskway::ProviderPresentation;
using duskway::ProviderReadiness;
using duskway::ProviderStatusSnapshot;
using P = ProviderPresentation;
using Live = P::Live;
using Health = P::Health;
using Freshness = P::Freshness;
using SnapshotMode = ProviderStatusSnapshot::Mode;
using State = P::MenuBarState;

// Holds the requested mode at enabled and the saved and approval inputs at unknown. A strict
// report still checks the Strict item in the tests below, which shows that checkmarks follow the
// report and not the request.
P present(const Live& live, ProviderReadiness::Status readiness = ProviderReadiness::Status::unavailable) {
    return P(P::Mode::enabled, P::SavedPreferences::unknown(), P::Approval::unknown, readiness, live);
}

// Health arguments go in the order proxy, runtime, Tor. All three share one type, so the compiler
// will not catch a swap.
Live fresh(SnapshotMode mode, Health proxy, Health runtime, Health tor) {
    return Live(Freshness::fresh, mode, proxy, runtime, tor);
}

// Flattens the checkmarks into a vector in menu order (Disabled, Enabled, Strict), so one
// comparison covers both which item is checked and how many items there are.
std::vector<bool> checks(const P& p) {
    std::vector<bool> out;
    for (const auto& item : p.modeItems()) out.push_back(item.isChecked);
    return out;
}

// Counts separators plus one: "a\nb" gives 2, and empty text gives 1. A trailing newline would add
// a line, which is why the diagnostic check also rejects one.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TEST(Presentation, LiveKeepsValuesOnlyWhenFresh) {
    const Live stale(Freshness::stale, SnapshotMode::strict, Health::ready, Health::ready, Health::ready);
    // Passing ready values with a stale report must equal passing unknown ones, so the constructor
    // itself discards them and old health cannot reach any text built from the object.
    EXPECT_EQ(stale, Live(Freshness::stale, SnapshotMode::unknown, Health::unknown, Health::unknown, Health::unknown));
    const P p = present(stale);
    EXPECT_EQ(p.menuBarStatus(), "Extension status out of date");
    EXPECT_EQ(p.liveSummary(),
              "Runtime mode: Unknown (daemon report only; not routing proof). Live report: stale; proxy: unknown; "
              "runtime: unknown; Tor: unknown. Reports are not routing proof.");

    // Without a snapshot there is nothing that could be fresh, so a claim of fresh drops to
    // unknown. Other reasons, such as disconnected below, are kept because they explain the
    // absence.
    const Live none(nullptr, Freshness::fresh);
    EXPECT_EQ(none.freshness(), Freshness::unknown);
    EXPECT_EQ(present(none).menuBarStatus(), "Waiting for extension status");
    EXPECT_EQ(Live(nullptr, Freshness::disconnected).freshness(), Freshness::disconnected);
}

TEST(Presentation, LiveFromASnapshotMapsReadinessByName) {
    // The three readiness values differ on purpose: starting, failed and stopped must arrive as
    // proxy, runtime and Tor in that order, and a swapped pair would fail the comparison.
    auto snapshot = ProviderStatusSnapshot::make(
        ProviderStatusSnapshot::protocolVersion, "b1", platform::Uuid::random(), platform::Uuid::random(), 1, 1,
        {ProviderStatusSnapshot::Readiness::starting, ProviderStatusSnapshot::Readiness::failed,
         ProviderStatusSnapshot::Readiness::stopped},
        ProviderStatusSnapshot::Mode::strict, std::nullopt);
    // Stops the test here on a null result. Otherwise the null pointer would turn the fresh report
    // into an unknown one, and the later mismatch would hide the real cause.
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(Live(snapshot.get(), Freshness::fresh),
              fresh(SnapshotMode::strict, Health::starting, Health::failed, Health::stopped));
    // Freshness wins over content: even a valid snapshot loses its mode and health once it is
    // labelled stale.
    EXPECT_EQ(Live(snapshot.get(), Freshness::stale),
              Live(Freshness::stale, SnapshotMode::unknown, Health::unknown, Health::unknown, Health::unknown));
}

TEST(Presentation, MenuBarStateAndStatus) {
    // The mixed rows fix which signal wins. Runtime failed beats Tor starting and gives failed,
    // but Tor failed alone does not: with the proxy stopped or the runtime unknown the state is
    // unknown. Tor stopped with proxy and runtime ready counts as starting. An unknown mode gives
    // unknown even when all three are ready.
    const struct {
        Live live;
        State state;
        const char* status;
        // Menu order is Disabled, Enabled, Strict, so {false, true, false} means Enabled is
        // checked. A mode is checked only when health agrees with it: all ready for Enabled and
        // Strict, all stopped for Disabled. Otherwise nothing is checked, as with Disabled while
        // the runtime is still starting.
        std::vector<bool> checked;
    } cases[] = {
        {fresh(SnapshotMode::strict, Health::ready, Health::ready, Health::ready),
         State::ready,
         "Strict \u00B7 Tor ready (reported)",
         {false, false, true}},
        {fresh(SnapshotMode::enabled, Health::ready, Health::ready, Health::ready),
         State::ready,
         "Enabled \u00B7 Tor ready (reported)",
         {false, true, false}},
        {fresh(SnapshotMode::enabled, Health::ready, Health::ready, Health::stopped),
         State::starting,
         "Starting / waiting for Tor",
         {false, false, false}},
        {fresh(SnapshotMode::enabled, Health::stopped, Health::ready, Health::failed),
         State::unknown,
         "Extension connected \u00B7 runtime health unknown",
         {false, false, false}},
        {fresh(SnapshotMode::strict, Health::ready, Health::stopped, Health::ready),
         State::unknown,
         "Extension connected \u00B7 runtime health unknown",
         {false, false, false}},
        {fresh(SnapshotMode::strict, Health::ready, Health::failed, Health::starting),
         State::failed,
         "Daemon reports failure",
         {false, false, false}},
        {fresh(SnapshotMode::enabled, Health::starting, Health::ready, Health::ready),
         State::starting,
         "Starting / waiting for Tor",
         {false, false, false}},
        {fresh(SnapshotMode::enabled, Health::ready, Health::unknown, Health::failed),
         State::unknown,
         "Extension connected \u00B7 runtime health unknown",
         {false, false, false}},
        {fresh(SnapshotMode::disabled, Health::stopped, Health::stopped, Health::stopped),
         State::unknown,
         "Disabled \u00B7 extension connected",
         {true, false, false}},
        {fresh(SnapshotMode::disabled, Health::stopped, Health::starting, Health::stopped),
         State::unknown,
         "Extension connected \u00B7 runtime health unknown",
         {false, false, false}},
        {fresh(SnapshotMode::unknown, Health::ready, Health::ready, Health::ready),
         State::unknown,
         "Extension connected \u00B7 runtime health unknown",
         {false, false, false}},
        {Live(nullptr, Freshness::unavailable), State::unknown, "Extension status unavailable", {false, false, false}},
        {Live(nullptr, Freshness::disconnected), State::unknown, "Extension disconnected", {false, false, false}},
    };
    for (const auto& c : cases) {
        const P p = present(c.live);
        EXPECT_EQ(p.menuBarState(), c.state) << c.status;
        EXPECT_EQ(p.menuBarStatus(), c.status);
        EXPECT_EQ(checks(p), c.checked) << c.status;
        // Items stay available in every row, including failed and disconnected ones, so the user
        // can still ask for a mode, recovery among them, when the report is bad or absent.
        for (const auto& item : p.modeItems()) EXPECT_TRUE(item.isAvailable);
    }
}

TEST(Presentation, SpecialCharactersAreUtf8) {
    const P p = present(fresh(SnapshotMode::strict, Health::ready, Health::ready, Health::ready));
    EXPECT_EQ(p.menuBarStatus(), "Strict \xC2\xB7 Tor ready (reported)");
    const auto items = p.modeItems();
    EXPECT_EQ(items[0].title, "Disabled \xE2\x80\x94 save proxy off (recovery)");
    EXPECT_EQ(items[1].title, "Enabled \xE2\x80\x94 Tor with direct fallback");
    EXPECT_EQ(items[2].title, "Strict \xE2\x80\x94 Tor-only fail-closed DNS");
    EXPECT_EQ(items[0].explanation, P::recoveryExplanation);
    EXPECT_EQ(items[1].mode, P::Mode::enabled);
}

TEST(Presentation, Summaries) {
    // Uses the constructor without a readiness argument; the first expectation shows that
    // readiness then defaults to unavailable.
    P p(P::Mode::disabled, P::SavedPreferences::foreign(), P::Approval::rebootRequired,
        Live(nullptr, Freshness::unavailable));
    EXPECT_EQ(p.readinessSummary(), "Readiness workflow: unavailable (not routing proof)");
    EXPECT_EQ(p.requestedSummary(),
              "Requested normal mode: Disabled (intent only; diagnostics are separate; not saved or live evidence)");
    EXPECT_EQ(p.savedSummary(),
              "Saved proxy preference: another provider; no changes authorized (not runtime evidence)");
    EXPECT_EQ(p.approvalSummary(),
              "Extension approval: rebootRequired (request evidence only; not a live state query)");
    const struct {
        P::SavedPreferences saved;
        const char* description;
    } saved[] = {
        {P::SavedPreferences::owned(P::Mode::strict), "Strict"},
        {P::SavedPreferences::unknown(), "unknown; inspect again"},
        {P::SavedPreferences::absent(), "absent"},
        {P::SavedPreferences::ownedEnabledUnclassified(), "owned and enabled; diagnostic/legacy mode unknown"}};
    for (const auto& s : saved) {
        // Changes the field on the same object, so the summary has to be worked out from current
        // fields at each call. Text cached at construction would fail from the first row.
        p.savedPreferences = s.saved;
        EXPECT_EQ(p.savedSummary(),
                  std::string("Saved proxy preference: ") + s.description + " (not runtime evidence)");
    }
    const struct {
        ProviderReadiness::Status status;
        const char* phrase;
    } phrases[] = {
        {ProviderReadiness::Status::disabled, "disabled preference workflow"},
        {ProviderReadiness::Status::configurationAbsent, "configuration absent; no owned disable save acknowledged"},
        {ProviderReadiness::Status::configurationRejected, "configuration rejected"},
        {ProviderReadiness::Status::savingPreferences, "saving preferences"},
        {ProviderReadiness::Status::awaitingProvider, "awaiting provider"},
        {ProviderReadiness::Status::runtimeReadyWaitingForTor, "runtime ready reported; waiting for Tor"},
        {ProviderReadiness::Status::productionReadyReported, "production ready reported"},
        {ProviderReadiness::Status::diagnosticReadyReported, "diagnostic ready reported (not production readiness)"},
        {ProviderReadiness::Status::disabling, "disabling preferences; completion pending"},
        {ProviderReadiness::Status::stopped, "stopped"},
    };
    for (const auto& ph : phrases) {
        // Readiness alone changes here, and the fixed prefix and suffix are added around each
        // phrase. The suffix must survive even for the ready phrases, so that none reads as proof
        // of routing.
        p.readiness = ph.status;
        EXPECT_EQ(p.readinessSummary(), std::string("Readiness workflow: ") + ph.phrase + " (not routing proof)");
    }
}

TEST(Presentation, SavedPreferencesEqualityComparesTheModeOnlyWhenOwned) {
    EXPECT_EQ(P::SavedPreferences::absent(), P::SavedPreferences::absent());
    EXPECT_NE(P::SavedPreferences::owned(P::Mode::enabled), P::SavedPreferences::owned(P::Mode::strict));
    EXPECT_NE(P::SavedPreferences::foreign(), P::SavedPreferences::absent());
    P::SavedPreferences a = P::SavedPreferences::absent();
    // Leaves a mode behind on a preference that is not owned. Equality must ignore it, or two
    // absent preferences could differ by a value that has no meaning for them.
    a.mode = P::Mode::strict;
    EXPECT_EQ(a, P::SavedPreferences::absent());
}

TEST(Presentation, RawValuesAreExact) {
    // Parsing is exact on case and whitespace, and the spellings differ by type: modes are
    // capitalised, health values are lower case and approvals are camel case. Anything else gives
    // nullopt instead of a nearest match.
    EXPECT_EQ(P::modeFromRawValue("Strict"), P::Mode::strict);
    EXPECT_EQ(P::modeFromRawValue("disabled"), std::nullopt);
    EXPECT_EQ(P::healthFromRawValue("Ready"), std::nullopt);
    EXPECT_EQ(P::healthFromRawValue("ready"), Health::ready);
    EXPECT_EQ(P::approvalFromRawValue("requestCompleted"), P::Approval::requestCompleted);
    EXPECT_EQ(P::approvalFromRawValue("requestcompleted"), std::nullopt);
    EXPECT_EQ(P::freshnessFromRawValue("fresh "), std::nullopt);
    // Round trip: each listed value must parse back to itself, which also fails if two listed
    // values share a spelling.
    for (auto f : P::allFreshness) EXPECT_EQ(P::freshnessFromRawValue(P::rawValue(f)), f);
    for (auto a : P::allApprovals) EXPECT_EQ(P::approvalFromRawValue(P::rawValue(a)), a);
}

TEST(Presentation, DiagnosticTextGolden) {
    // Requested mode is strict while the saved one is enabled, so mixing up those two inputs would
    // change the expected text.
    const P p(P::Mode::strict, P::SavedPreferences::owned(P::Mode::enabled), P::Approval::requestCompleted,
              ProviderReadiness::Status::productionReadyReported,
              fresh(SnapshotMode::strict, Health::ready, Health::ready, Health::ready));
    const std::string expected =
        "Duskway offline presentation diagnostics v1\n"
        "NOT Tor-protected until independently verified. UI state and readiness reports are not proof of routing or "
        "protection.\n"
        "Requested normal mode: Strict (intent only; diagnostics are separate; not saved or live evidence)\n"
        "Saved proxy preference: Enabled (not runtime evidence)\n"
        "Extension approval: requestCompleted (request evidence only; not a live state query)\n"
        "Mode requests available; host validation, confirmation and serialized preference operations required. "
        "Reports do not authorize mutations.\n"
        "Readiness workflow: production ready reported (not routing proof)\n"
        "Runtime mode: Strict (daemon report only; not routing proof)\n"
        "Runtime mode: Strict (daemon report only; not routing proof). Live report: fresh; proxy: ready; runtime: "
        "ready; Tor: ready. Reports are not routing proof.\n"
        "Disabled / recovery saves this app's proxy preference off without provider IPC. A save is not proof of "
        "runtime recovery. If the host cannot complete recovery, disable this DNS proxy with Duskway --stop-proxy. "
        "Never modify another provider's configuration.\n"
        "Closing the details window keeps the menu-bar app running and does not disable the proxy.\n"
        "Quit requests independent preference recovery and exits only after this app's persisted proxy preference is "
        "verified disabled or absent. If verification fails or an operation remains unfinished, the app stays open "
        "for recovery. This is not proof of provider shutdown or native-network recovery.";
    EXPECT_EQ(p.diagnosticCopyText(), expected);
}

// Every piece is fixed text or an enumerated value, and the pieces add up: the
// longest text is the base plus the longest choice of each input.
TEST(Presentation, EveryDiagnosticTextIsAsciiTwelveLinesAndWithinTheLimit) {
    const Live base(nullptr, Freshness::unknown);
    std::vector<P::SavedPreferences> saved{P::SavedPreferences::unknown(), P::SavedPreferences::absent(),
                                           P::SavedPreferences::foreign(),
                                           P::SavedPreferences::ownedEnabledUnclassified()};
    for (auto m : P::allModes) saved.push_back(P::SavedPreferences::owned(m));
    // Checks one text and returns its size, so the loops can validate and take the maximum in one
    // step. It uses EXPECT macros because the fatal ASSERT ones return void and would not compile
    // in a lambda that returns a value.
    const auto check = [](const std::string& text) {
        EXPECT_EQ(lineCount(text), 12u);
        EXPECT_NE(text.back(), '\n');
        EXPECT_LE(text.size(), P::maximumDiagnosticBytes);
        // The cast matters where char is signed: a byte such as 0xC2 would be negative there and
        // pass the comparison. Requiring ASCII also keeps the menu's middle dot and long dash out
        // of this text.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        return text.size();
    };
    // Size with both input groups at their starting values; it is the part that the two maxima
    // below have in common.
    const std::size_t baseLength =
        P(P::Mode::disabled, saved[0], P::Approval::unknown, ProviderReadiness::Status::disabled, base)
            .diagnosticCopyText()
            .size();
    std::size_t longestOthers = 0;
    for (auto mode : P::allModes) {
        for (const auto& s : saved) {
            for (auto approval : P::allApprovals) {
                // Walks numeric values because no list of statuses is used here. A status is
                // covered only if its value lies between 0 and that of disabling, so check this
                // bound when the enum changes.
                for (int r = 0; r <= static_cast<int>(ProviderReadiness::Status::disabling); ++r) {
                    const P p(mode, s, approval, static_cast<ProviderReadiness::Status>(r), base);
                    longestOthers = std::max(longestOthers, check(p.diagnosticCopyText()));
                }
            }
        }
    }
    std::size_t longestLive = 0;
    const SnapshotMode modes[] = {SnapshotMode::unknown, SnapshotMode::disabled, SnapshotMode::enabled,
                                  SnapshotMode::strict};
    // Varies only the live report and keeps the rest at the base values. Trying the two groups
    // separately adds their combination counts instead of multiplying them.
    for (auto f : P::allFreshness) {
        for (auto m : modes) {
            for (auto proxy : P::allHealth) {
                for (auto runtime : P::allHealth) {
                    for (auto tor : P::allHealth) {
                        const P p(P::Mode::disabled, saved[0], P::Approval::unknown,
                                  ProviderReadiness::Status::disabled, Live(f, m, proxy, runtime, tor));
                        longestLive = std::max(longestLive, check(p.diagnosticCopyText()));
                    }
                }
            }
        }
    }
    // Both maxima contain the base, so it is subtracted once: with a base of 1000 and maxima of
    // 1100 and 1050, the longest text would be 1150. This holds only while neither group affects
    // the length of the other's text. The size is exact, so rewording a fixed sentence or a
    // longest choice usually means updating it.
    EXPECT_EQ(longestOthers + longestLive - baseLength, 1551u);
}

}  // namespace provider_presentation_test
