/*
 * Reduces a read-back to a single Observation in the constructor; the other methods only translate
 * that value into a permission, a verification, a recovery outcome, a presentation state or a line
 * of text. Nothing changes after construction, so the answers of one object agree with each other.
 * Where the kind does not support a definite answer, the translations fall back to pending or
 * unknown.
 */
#include "Duskway/ProviderSavedPreferenceEvidence.h"

namespace duskway {

using Kind = ProviderSavedPreferenceEvidence::Observation::Kind;

ProviderSavedPreferenceEvidence::ProviderSavedPreferenceEvidence(std::string_view expectedProviderID,
                                                                 const std::optional<std::string>& actualProviderID,
                                                                 bool enabled, bool readbackSucceeded) {
    // The order matters: an enabled preference without a provider is somebody
    // else's, even though no identifier can be compared.
    if (!readbackSucceeded || expectedProviderID.empty()) {
        // An empty expected identifier must stop here, since an empty actual one would otherwise
        // compare equal and count as owned.
        observation_ = Observation::unavailable();
    } else if (!actualProviderID) {
        // With no provider, a disabled preference is taken as not there at all.
        observation_ = enabled ? Observation::foreign() : Observation::absent();
    } else if (*actualProviderID == expectedProviderID) {
        // The comparison is exact, so a difference in letter case alone makes the provider
        // foreign.
        observation_ = Observation::owned(enabled);
    } else {
        observation_ = Observation::foreign();
    }
}

bool ProviderSavedPreferenceEvidence::isOwned() const noexcept { return observation_.kind == Kind::owned; }

bool ProviderSavedPreferenceEvidence::isAbsent() const noexcept { return observation_.kind == Kind::absent; }

bool ProviderSavedPreferenceEvidence::mayManage() const noexcept {
    // A failed read-back gives no permission: unavailable is refused just as foreign is, while
    // absent is allowed because there is no other provider to overwrite.
    return observation_.kind == Kind::owned || observation_.kind == Kind::absent;
}

bool ProviderSavedPreferenceEvidence::verifiesSave(bool expectedEnabled) const noexcept {
    // The flag is false for absent, foreign and unavailable too, so without the test of the kind
    // verifiesSave(false) would succeed for them.
    return observation_.kind == Kind::owned && observation_.enabled == expectedEnabled;
}

ProviderSavedPreferenceEvidence::DiagnosticRecoveryOutcome ProviderSavedPreferenceEvidence::diagnosticRecoveryOutcome()
    const noexcept {
    switch (observation_.kind) {
        case Kind::owned:
            return observation_.enabled ? DiagnosticRecoveryOutcome::pending : DiagnosticRecoveryOutcome::savedDisabled;
        case Kind::absent: return DiagnosticRecoveryOutcome::configurationAbsent;
        // Naming these kinds instead of using a default lets a compiler's switch warning point out
        // a newly added kind.
        case Kind::unavailable:
        case Kind::foreign: break;
    }
    return DiagnosticRecoveryOutcome::pending;
}

ProviderPresentation::SavedPreferences ProviderSavedPreferenceEvidence::savedPreferences() const noexcept {
    using SavedPreferences = ProviderPresentation::SavedPreferences;
    switch (observation_.kind) {
        // An enabled read-back does not say which mode: that stays unknown.
        case Kind::owned:
            // An owned, enabled preference thus gives the same result as an unavailable one; a
            // caller that must tell them apart needs observation().
            return observation_.enabled ? SavedPreferences::unknown()
                                        : SavedPreferences::owned(ProviderPresentation::Mode::disabled);
        case Kind::absent: return SavedPreferences::absent();
        case Kind::foreign: return SavedPreferences::foreign();
        case Kind::unavailable: break;
    }
    return SavedPreferences::unknown();
}

std::string_view ProviderSavedPreferenceEvidence::summary() const noexcept {
    // Each result views a string literal, so it stays valid after this object is gone.
    switch (observation_.kind) {
        case Kind::owned:
            return observation_.enabled ? "Saved preference readback: owned, enabled diagnostic (not runtime evidence)"
                                        : "Saved preference readback: owned, disabled (not runtime evidence)";
        case Kind::absent: return "Saved preference readback: absent; no save verified (not runtime evidence)";
        case Kind::foreign:
            return "Saved preference readback: another provider; no changes authorized (not runtime evidence)";
        case Kind::unavailable: break;
    }
    return "Saved preference readback: unavailable (not runtime evidence)";
}

}  // namespace duskway
