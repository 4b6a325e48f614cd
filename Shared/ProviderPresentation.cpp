/*
 * Turns the requested mode, the saved preference, the approval, the readiness status and the live
 * report into menu state and text. The Live constructors first blank whatever is not fresh, and
 * runtimeMode and menuBarState then draw careful conclusions from what remains. The check marks,
 * the status line and the summaries build on those two, and diagnosticCopyText joins the summaries
 * with the fixed notices. The raw texts serve both for display and for parsing, so a change of
 * wording changes what is accepted as input.
 */
#include "Shared/ProviderPresentation.h"

#include <fmt/format.h>

namespace duskway {

using Presentation = ProviderPresentation;
using SnapshotMode = ProviderStatusSnapshot::Mode;
using SnapshotReadiness = ProviderStatusSnapshot::Readiness;

namespace {

// Compares the text with the raw value of each listed entry, so printing and parsing share one
// table. "Strict" gives Mode::strict, while "strict" gives nothing. A value missing from the list
// could be printed but never parsed.
template <typename E, std::size_t N>
std::optional<E> parse(std::string_view text, const std::array<E, N>& all) {
    for (E value : all) {
        if (Presentation::rawValue(value) == text) return value;
    }
    return std::nullopt;
}

// Maps the snapshot's readiness one to one onto the presentation's own type, which keeps the texts
// independent of the snapshot's enum.
Presentation::Health health(SnapshotReadiness readiness) {
    switch (readiness) {
        case SnapshotReadiness::unknown: return Presentation::Health::unknown;
        case SnapshotReadiness::stopped: return Presentation::Health::stopped;
        case SnapshotReadiness::starting: return Presentation::Health::starting;
        case SnapshotReadiness::ready: return Presentation::Health::ready;
        case SnapshotReadiness::failed: return Presentation::Health::failed;
    }
    // Reached only by a value outside the enum's names, which is treated as not known.
    return Presentation::Health::unknown;
}

// Words each status as a report and not as a fact. These phrases are for reading only; no function
// here parses them back.
std::string_view phrase(ProviderReadiness::Status status) {
    using S = ProviderReadiness::Status;
    switch (status) {
        case S::disabled: return "disabled preference workflow";
        // Kept apart from disabled: nothing was found to be on, but no save of the off state was
        // confirmed either.
        case S::configurationAbsent: return "configuration absent; no owned disable save acknowledged";
        case S::configurationRejected: return "configuration rejected";
        case S::savingPreferences: return "saving preferences";
        case S::awaitingProvider: return "awaiting provider";
        case S::unavailable: return "unavailable";
        case S::stale: return "stale";
        case S::disconnected: return "disconnected";
        case S::starting: return "starting";
        case S::failed: return "failed";
        case S::stopped: return "stopped";
        case S::runtimeReadyWaitingForTor: return "runtime ready reported; waiting for Tor";
        case S::productionReadyReported: return "production ready reported";
        // The diagnostic state must not read like the production one above, so the text itself
        // rules that out.
        case S::diagnosticReadyReported: return "diagnostic ready reported (not production readiness)";
        case S::disabling: return "disabling preferences; completion pending";
    }
    return "unavailable";
}

// Only an owned preference shows its mode. The factories fill the mode with disabled for the other
// kinds, so printing it there would wrongly claim that the proxy is saved as off.
std::string_view describe(const Presentation::SavedPreferences& saved) {
    using K = Presentation::SavedPreferences::Kind;
    switch (saved.kind) {
        case K::owned: return Presentation::rawValue(saved.mode);
        case K::unknown: return "unknown; inspect again";
        case K::absent: return "absent";
        case K::foreign: return "another provider; no changes authorized";
        // The preference is known to be on, but which mode it stands for is not, so neither
        // Enabled nor Strict is named.
        case K::ownedEnabledUnclassified: return "owned and enabled; diagnostic/legacy mode unknown";
    }
    return "unknown; inspect again";
}

}  // namespace

// These names are capitalised, unlike the other raw values, and modeFromRawValue expects them in
// just this form.
std::string_view Presentation::rawValue(Mode mode) {
    switch (mode) {
        case Mode::disabled: return "Disabled";
        case Mode::enabled: return "Enabled";
        case Mode::strict: return "Strict";
    }
    return "Disabled";
}

// The camel-case texts match the enumerator names and go unchanged into the approval summary.
std::string_view Presentation::rawValue(Approval approval) {
    switch (approval) {
        case Approval::unknown: return "unknown";
        case Approval::requested: return "requested";
        case Approval::required: return "required";
        case Approval::requestCompleted: return "requestCompleted";
        case Approval::rebootRequired: return "rebootRequired";
        case Approval::requestFailed: return "requestFailed";
    }
    return "unknown";
}

std::string_view Presentation::rawValue(Freshness freshness) {
    switch (freshness) {
        case Freshness::unknown: return "unknown";
        case Freshness::unavailable: return "unavailable";
        case Freshness::disconnected: return "disconnected";
        case Freshness::stale: return "stale";
        case Freshness::fresh: return "fresh";
    }
    return "unknown";
}

std::string_view Presentation::rawValue(Health health) {
    switch (health) {
        case Health::unknown: return "unknown";
        case Health::stopped: return "stopped";
        case Health::starting: return "starting";
        case Health::ready: return "ready";
        case Health::failed: return "failed";
    }
    return "unknown";
}

std::optional<Presentation::Mode> Presentation::modeFromRawValue(std::string_view text) {
    return parse(text, allModes);
}
std::optional<Presentation::Approval> Presentation::approvalFromRawValue(std::string_view text) {
    return parse(text, allApprovals);
}
std::optional<Presentation::Freshness> Presentation::freshnessFromRawValue(std::string_view text) {
    return parse(text, allFreshness);
}
std::optional<Presentation::Health> Presentation::healthFromRawValue(std::string_view text) {
    return parse(text, allHealth);
}

// The tests read the parameter, so they do not depend on the order in which the members are set. A
// stale report of enabled with three ready parts is stored as stale with mode, proxy, runtime and
// tor all unknown, and no later code can mistake old health for current health.
Presentation::Live::Live(Freshness freshness, SnapshotMode mode, Health proxy, Health runtime, Health tor)
    : freshness_(freshness),
      mode_(freshness == Freshness::fresh ? mode : SnapshotMode::unknown),
      proxy_(freshness == Freshness::fresh ? proxy : Health::unknown),
      runtime_(freshness == Freshness::fresh ? runtime : Health::unknown),
      tor_(freshness == Freshness::fresh ? tor : Health::unknown) {}

// Builds a Live with the other constructor and copies it, so the blanking rule stands in one
// place. A null snapshot with fresh becomes unknown, since there is no report that could be fresh,
// while a null snapshot with stale stays stale. The snapshot is only read during the call; no
// pointer to it is kept.
Presentation::Live::Live(const ProviderStatusSnapshot* snapshot, Freshness freshness)
    : Live(snapshot ? Live(freshness, snapshot->mode(), health(snapshot->proxy()), health(snapshot->runtime()),
                           health(snapshot->tor()))
                    : Live(freshness == Freshness::fresh ? Freshness::unknown : freshness, SnapshotMode::unknown,
                           Health::unknown, Health::unknown, Health::unknown)) {}

Presentation::ProviderPresentation(Mode mode, SavedPreferences saved, Approval approvalState,
                                   ProviderReadiness::Status readinessStatus, Live liveStatus)
    : requestedMode(mode),
      savedPreferences(saved),
      approval(approvalState),
      readiness(readinessStatus),
      live(liveStatus) {}

// For callers without a readiness status; the readiness summary then says unavailable.
Presentation::ProviderPresentation(Mode mode, SavedPreferences saved, Approval approvalState, Live liveStatus)
    : ProviderPresentation(mode, saved, approvalState, ProviderReadiness::Status::unavailable, liveStatus) {}

// Names a mode only when all three parts bear it out: ready for enabled and strict, stopped for
// disabled. Enabled with proxy and runtime ready but Tor still starting gives no value, so a mode
// on its way up or down gets no check mark.
std::optional<Presentation::Mode> Presentation::runtimeMode() const {
    if (live.freshness() != Freshness::fresh) return std::nullopt;
    const auto all = [&](Health h) { return live.proxy() == h && live.runtime() == h && live.tor() == h; };
    switch (live.mode()) {
        case SnapshotMode::enabled: return all(Health::ready) ? std::optional(Mode::enabled) : std::nullopt;
        case SnapshotMode::strict: return all(Health::ready) ? std::optional(Mode::strict) : std::nullopt;
        case SnapshotMode::disabled: return all(Health::stopped) ? std::optional(Mode::disabled) : std::nullopt;
        case SnapshotMode::unknown: return std::nullopt;
    }
    return std::nullopt;
}

// The order of the tests decides the result. Missing or contradictory evidence is sorted out
// first, then failure, then starting, and ready is what is left.
Presentation::MenuBarState Presentation::menuBarState() const {
    if (live.freshness() != Freshness::fresh) return MenuBarState::unknown;
    // A disabled mode has no menu state of its own; menuBarStatus words that case itself.
    if (live.mode() != SnapshotMode::enabled && live.mode() != SnapshotMode::strict) return MenuBarState::unknown;
    const auto any = [&](Health h) { return live.proxy() == h || live.runtime() == h || live.tor() == h; };
    // Comes before the failure test, so one failed part beside one unknown part gives unknown and
    // not failed.
    if (any(Health::unknown)) return MenuBarState::unknown;
    // A stopped Tor client alone is still starting; a stopped proxy or runtime is not.
    if (live.proxy() == Health::stopped || live.runtime() == Health::stopped) return MenuBarState::unknown;
    // Proxy and runtime can no longer be stopped or unknown here, so a failure is reported only
    // when both of them are at least starting, ready or failed.
    if (any(Health::failed)) return MenuBarState::failed;
    // Proxy and runtime ready with Tor stopped lands here and shows as starting.
    if (live.proxy() != Health::ready || live.runtime() != Health::ready || live.tor() != Health::ready) {
        return MenuBarState::starting;
    }
    return MenuBarState::ready;
}

std::string Presentation::menuBarStatus() const {
    switch (menuBarState()) {
        case MenuBarState::ready:
            // The ready state is reached only in enabled or strict mode, so anything but strict
            // must be enabled.
            return fmt::format("{} \u00B7 Tor ready (reported)",
                               live.mode() == SnapshotMode::strict ? "Strict" : "Enabled");
        case MenuBarState::failed: return "Daemon reports failure";
        case MenuBarState::starting: return "Starting / waiting for Tor";
        // An unknown state has several causes, and the code below finds the text for the one that
        // applies.
        case MenuBarState::unknown: break;
    }
    switch (live.freshness()) {
        case Freshness::unknown: return "Waiting for extension status";
        case Freshness::unavailable: return "Extension status unavailable";
        case Freshness::disconnected: return "Extension disconnected";
        case Freshness::stale: return "Extension status out of date";
        // A fresh report can still be inconclusive, so this case goes on to the mode and the
        // health values.
        case Freshness::fresh: break;
    }
    const bool allStopped =
        live.proxy() == Health::stopped && live.runtime() == Health::stopped && live.tor() == Health::stopped;
    // Calling it disabled takes both the mode and three stopped parts. Disabled with Tor still
    // ready, or enabled with a stopped proxy, gets the vaguer text below.
    if (live.mode() == SnapshotMode::disabled && allStopped) return "Disabled \u00B7 extension connected";
    return "Extension connected \u00B7 runtime health unknown";
}

// The check mark follows the daemon's report and not the request: with strict requested while
// enabled is running, Enabled is the checked item.
std::array<Presentation::ModeItem, 3> Presentation::modeItems() const {
    const auto running = runtimeMode();
    const auto item = [&](Mode mode, std::string_view title, std::string_view explanation) {
        // An empty running equals no mode, so with no proven mode nothing is checked, and
        // otherwise exactly one item is.
        return ModeItem{mode, std::string(title), running == mode, true, std::string(explanation)};
    };
    return {
        item(Mode::disabled, "Disabled \u2014 save proxy off (recovery)", recoveryExplanation),
        item(Mode::enabled, "Enabled \u2014 Tor with direct fallback",
             "Enabled uses Tor for DNS with direct fallback. Runtime reports and checkmarks do not authorize "
             "preference changes or prove routing."),
        item(Mode::strict, "Strict \u2014 Tor-only fail-closed DNS",
             "Strict Tor-only fail-closed DNS is locally implemented, with no direct DNS fallback. It is not "
             "universal leak protection or proof of continuous protection during mode transitions. Runtime reports "
             "and checkmarks do not authorize preference changes or prove routing."),
    };
}

// Uses the same runtimeMode as the check marks, so the two agree for the same inputs.
std::string Presentation::runtimeModeSummary() const {
    const auto running = runtimeMode();
    return fmt::format("Runtime mode: {} (daemon report only; not routing proof)",
                       running ? rawValue(*running) : std::string_view("Unknown"));
}

// Shows the request even when the saved or running mode differs; the summaries are not reconciled
// with each other.
std::string Presentation::requestedSummary() const {
    return fmt::format("Requested normal mode: {} (intent only; diagnostics are separate; not saved or live evidence)",
                       rawValue(requestedMode));
}

std::string Presentation::savedSummary() const {
    return fmt::format("Saved proxy preference: {} (not runtime evidence)", describe(savedPreferences));
}

std::string Presentation::approvalSummary() const {
    return fmt::format("Extension approval: {} (request evidence only; not a live state query)", rawValue(approval));
}

// A report that is not fresh still names its freshness here, while its three health values read
// unknown.
std::string Presentation::liveSummary() const {
    return fmt::format("{}. Live report: {}; proxy: {}; runtime: {}; Tor: {}. Reports are not routing proof.",
                       runtimeModeSummary(), rawValue(live.freshness()), rawValue(live.proxy()),
                       rawValue(live.runtime()), rawValue(live.tor()));
}

std::string Presentation::readinessSummary() const {
    return fmt::format("Readiness workflow: {} (not routing proof)", phrase(readiness));
}

// The placeholders are filled by position, so a new line needs its placeholder and its argument at
// the same place. The text is made of fixed wording and enum names only, with no free text from
// outside. The runtime mode appears twice, because liveSummary also begins with it.
std::string Presentation::diagnosticCopyText() const {
    return fmt::format(
        "Duskway offline presentation diagnostics v1\n{}\n{}\n{}\n{}\n"
        "Mode requests available; host validation, confirmation and serialized preference operations required. "
        "Reports do not authorize mutations.\n{}\n{}\n{}\n{}\n{}\n{}",
        protectionNotice, requestedSummary(), savedSummary(), approvalSummary(), readinessSummary(),
        runtimeModeSummary(), liveSummary(), recoveryExplanation, closeExplanation, quitExplanation);
}

}  // namespace duskway
