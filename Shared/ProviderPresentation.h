/*
 * Declares the vocabulary of the host's display and the value that turns it into text. Each enum
 * that can be parsed has a list of its values, a raw text for each and a function that searches
 * the list. SavedPreferences and Live hold the two inputs that need rules of their own, and their
 * factories and constructors apply those rules before the value reaches ProviderPresentation. The
 * summaries are const and worked out anew at each call.
 */
#pragma once
// Everything the host's menu bar, mode menu and details window show, derived
// from five inputs. A pure value: no clock, no state, no input or output.
// Every text is worded as evidence of something specific; none claims that
// traffic is protected.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/PlatformVocabulary.h"
#include "Shared/ProviderReadiness.h"
#include "Shared/ProviderStatusSnapshot.h"

namespace duskway {

// Nothing is cached, so a change to a public field shows in the next call. Copies are independent
// of each other.
class ProviderPresentation {
public:
    enum class Mode { disabled, enabled, strict };
    enum class Approval { unknown, requested, required, requestCompleted, rebootRequired, requestFailed };
    // Only fresh lets a report's mode and health through; the other four each lead to their own
    // status line.
    enum class Freshness { unknown, unavailable, disconnected, stale, fresh };
    // Also used as the filler for withheld values, which is why unknown must stay distinct from
    // stopped: three stopped parts are evidence for the disabled mode, three unknown ones are not.
    enum class Health { unknown, stopped, starting, ready, failed };
    // Covers an enabled or strict daemon only; a daemon that is properly disabled gives unknown.
    enum class MenuBarState { unknown, starting, failed, ready };

    // Parsing searches this list, so a new mode must be added here, with the size raised, and
    // given its raw text.
    static constexpr std::array<Mode, 3> allModes{Mode::disabled, Mode::enabled, Mode::strict};
    static constexpr std::array<Approval, 6> allApprovals{Approval::unknown,        Approval::requested,
                                                          Approval::required,       Approval::requestCompleted,
                                                          Approval::rebootRequired, Approval::requestFailed};
    static constexpr std::array<Freshness, 5> allFreshness{Freshness::unknown, Freshness::unavailable,
                                                           Freshness::disconnected, Freshness::stale, Freshness::fresh};
    static constexpr std::array<Health, 5> allHealth{Health::unknown, Health::stopped, Health::starting, Health::ready,
                                                     Health::failed};
    static constexpr std::array<MenuBarState, 4> allMenuBarStates{MenuBarState::unknown, MenuBarState::starting,
                                                                  MenuBarState::failed, MenuBarState::ready};

    // The returned views point at string literals, so they stay valid for the whole run.
    static std::string_view rawValue(Mode mode);
    static std::string_view rawValue(Approval approval);
    static std::string_view rawValue(Freshness freshness);
    static std::string_view rawValue(Health health);
    // Exact, case-sensitive: any other text gives no value.
    static std::optional<Mode> modeFromRawValue(std::string_view text);
    static std::optional<Approval> approvalFromRawValue(std::string_view text);
    static std::optional<Freshness> freshnessFromRawValue(std::string_view text);
    static std::optional<Health> healthFromRawValue(std::string_view text);

    // What the saved DNS-proxy preference says; the mode counts only for `owned`.
    struct SavedPreferences {
        // Foreign means that the preference belongs to another provider, and
        // ownedEnabledUnclassified that it is this app's and on, but in a mode that cannot be
        // told.
        enum class Kind { owned, unknown, absent, foreign, ownedEnabledUnclassified };
        // A value that nobody filled in says unknown, not disabled.
        Kind kind = Kind::unknown;
        Mode mode = Mode::disabled;

        static SavedPreferences owned(Mode mode) { return {Kind::owned, mode}; }
        // The mode given here and in the factories below is only a filler that keeps the member
        // defined.
        static SavedPreferences unknown() { return {Kind::unknown, Mode::disabled}; }
        static SavedPreferences absent() { return {Kind::absent, Mode::disabled}; }
        static SavedPreferences foreign() { return {Kind::foreign, Mode::disabled}; }
        static SavedPreferences ownedEnabledUnclassified() { return {Kind::ownedEnabledUnclassified, Mode::disabled}; }
        // Leaves out the mode where it has no meaning, so an absent value holding strict equals
        // one holding disabled.
        bool operator==(const SavedPreferences& other) const {
            return kind == other.kind && (kind != Kind::owned || mode == other.mode);
        }
    };

    // The live observation of the extension's report: unless fresh, everything
    // but the freshness is unknown (both constructors see to it).
    class Live {
    public:
        // Arguments that do not fit the freshness are dropped without an error: disconnected with
        // three ready parts keeps only disconnected.
        Live(Freshness freshness, ProviderStatusSnapshot::Mode mode, Health proxy, Health runtime, Health tor);
        // Without a snapshot, `fresh` becomes `unknown`.
        Live(const ProviderStatusSnapshot* snapshot, Freshness freshness);

        // There are accessors but no setters, so a Live cannot have a single part changed after
        // its construction has blanked it.
        Freshness freshness() const { return freshness_; }
        ProviderStatusSnapshot::Mode mode() const { return mode_; }
        Health proxy() const { return proxy_; }
        Health runtime() const { return runtime_; }
        Health tor() const { return tor_; }
        // Comparing every member is enough because withheld values are already unknown: two stale
        // reports are equal whatever health they were built from.
        bool operator==(const Live&) const = default;

    private:
        Freshness freshness_;
        ProviderStatusSnapshot::Mode mode_;
        Health proxy_;
        Health runtime_;
        Health tor_;
    };

    // One row of the mode menu, holding its own copies of the texts. The check mark comes from the
    // daemon's report, and modeItems marks each row as available whatever the state.
    struct ModeItem {
        Mode mode;
        std::string title;
        bool isChecked;
        bool isAvailable;
        std::string explanation;
        bool operator==(const ModeItem&) const = default;
    };

    // Opens the copied diagnostics, ahead of the summaries, so that the reader meets the limits of
    // the evidence first.
    static constexpr std::string_view protectionNotice =
        "NOT Tor-protected until independently verified. UI state and readiness reports are not proof of routing "
        "or protection.";
    static constexpr std::string_view closeExplanation =
        "Closing the details window keeps the menu-bar app running and does not disable the proxy.";
    static constexpr std::string_view quitExplanation =
        "Quit requests independent preference recovery and exits only after this app's persisted proxy preference "
        "is verified disabled or absent. If verification fails or an operation remains unfinished, the app stays "
        "open for recovery. This is not proof of provider shutdown or native-network recovery.";
    // Joined from constants at compile time so that the recovery command is written in one place
    // only. The result serves as the explanation of the Disabled row and as a line of the
    // diagnostics.
    static constexpr auto recoveryExplanation = vocabulary::join(
        "Disabled / recovery saves this app's proxy preference off without provider IPC. A save is not proof of "
        "runtime recovery. If the host cannot complete recovery, disable this DNS proxy with ",
        vocabulary::recoveryCommand, ". Never modify another provider's configuration.");
    static constexpr std::size_t maximumDiagnosticBytes = 4096;

    ProviderPresentation(Mode requestedMode, SavedPreferences savedPreferences, Approval approval,
                         ProviderReadiness::Status readiness, Live live);
    ProviderPresentation(Mode requestedMode, SavedPreferences savedPreferences, Approval approval, Live live);

    // What the user asked for; it appears only in the requested summary and affects neither the
    // check marks nor the menu state.
    Mode requestedMode;
    SavedPreferences savedPreferences;
    Approval approval;
    // Feeds the readiness summary alone, so a readiness status never makes the menu bar show
    // ready.
    ProviderReadiness::Status readiness;
    Live live;

    MenuBarState menuBarState() const;
    std::string menuBarStatus() const;
    std::array<ModeItem, 3> modeItems() const;
    std::string runtimeModeSummary() const;
    std::string requestedSummary() const;
    std::string savedSummary() const;
    std::string approvalSummary() const;
    std::string liveSummary() const;
    std::string readinessSummary() const;
    std::string diagnosticCopyText() const;

private:
    // Empty when the report is not fresh or its mode and health do not agree, which callers must
    // show as unknown and not as disabled.
    std::optional<Mode> runtimeMode() const;
};

}  // namespace duskway
