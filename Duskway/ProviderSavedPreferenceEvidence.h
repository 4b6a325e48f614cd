#pragma once
// What a read-back of the machine's DNS-proxy preference showed, classified
// once so that every place that looks at the saved preference draws the same
// conclusion: this application's own (and whether enabled), absent, somebody
// else's (never to be touched), or nothing to conclude. A plain value.

#include <optional>
#include <string>
#include <string_view>

#include "Shared/ProviderPresentation.h"

namespace duskway {

class ProviderSavedPreferenceEvidence {
public:
    struct Observation {
        enum class Kind { owned, unavailable, absent, foreign };
        Kind kind = Kind::unavailable;
        bool enabled = false;  // meaningful for owned only

        static Observation owned(bool enabled) { return {Kind::owned, enabled}; }
        static Observation unavailable() { return {Kind::unavailable, false}; }
        static Observation absent() { return {Kind::absent, false}; }
        static Observation foreign() { return {Kind::foreign, false}; }
        friend bool operator==(const Observation& a, const Observation& b) {
            return a.kind == b.kind && (a.kind != Kind::owned || a.enabled == b.enabled);
        }
    };

    enum class DiagnosticRecoveryOutcome { pending, savedDisabled, configurationAbsent };

    // `expectedProviderID`: the extension's bundle identifier; `actualProviderID`:
    // the loaded provider's, if any; `readbackSucceeded`: the load gave no error.
    ProviderSavedPreferenceEvidence(std::string_view expectedProviderID,
                                    const std::optional<std::string>& actualProviderID, bool enabled,
                                    bool readbackSucceeded);

    const Observation& observation() const noexcept { return observation_; }

    bool isOwned() const noexcept;
    bool isAbsent() const noexcept;
    bool mayManage() const noexcept;
    // The read-back shows exactly what was saved: this application's provider
    // with that enabled flag. Absent or foreign never verifies a save.
    bool verifiesSave(bool expectedEnabled) const noexcept;
    DiagnosticRecoveryOutcome diagnosticRecoveryOutcome() const noexcept;
    ProviderPresentation::SavedPreferences savedPreferences() const noexcept;
    std::string_view summary() const noexcept;

    friend bool operator==(const ProviderSavedPreferenceEvidence&, const ProviderSavedPreferenceEvidence&) = default;

private:
    Observation observation_;
};

}  // namespace duskway
