/*
 * Checks in two tables how a saved preference readback is classified and what follows from the
 * class. The first table feeds the expected identifier, the identifier found, the enabled flag and
 * the readback result to the constructor and compares the observation. The second builds one
 * evidence value for each kind of observation, with owned split into enabled and disabled, and
 * compares the members derived from it. Both run as parameterized tests, so a row is reported
 * under its own name.
 */
#include "Duskway/ProviderSavedPreferenceEvidence.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace provider_saved_preference_evidence_test {

using duskway::ProviderPresentation;
using duskway::ProviderSavedPreferenceEvidence;
using Observation = ProviderSavedPreferenceEvidence::Observation;
using Outcome = ProviderSavedPreferenceEvidence::DiagnosticRecoveryOutcome;
using SavedPreferences = ProviderPresentation::SavedPreferences;

constexpr const char* kOwn = "io.ombrix.duskway.dnsproxy";

// One row of constructor input with the observation it must give. An actual value of nullopt means
// that no provider was found, which is a different case from an empty identifier.
struct ClassifyCase {
    const char* name;
    const char* expected;
    std::optional<std::string> actual;
    bool enabled;
    // When false, the other inputs carry no weight and the observation is unavailable.
    bool readbackSucceeded;
    Observation observation;
};

class EvidenceClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

// The rules apply in order: a failed readback or an empty expected identifier gives unavailable; a
// missing provider gives foreign if enabled and absent if disabled; an exact match gives owned
// with the enabled flag; anything else is foreign. The order matters for rows that fit two rules,
// such as a failed readback whose identifiers match.
TEST_P(EvidenceClassifyTest, FirstMatchingRuleDecides) {
    const auto& c = GetParam();
    ProviderSavedPreferenceEvidence evidence(c.expected, c.actual, c.enabled, c.readbackSucceeded);
    EXPECT_EQ(evidence.observation(), c.observation);
}

// Enabled without a provider counts as foreign, not absent, so it does not permit changes.
// Identifiers are compared byte for byte: a capital D alone makes the provider foreign. The row
// names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvidenceClassifyTest,
    ::testing::Values(
        ClassifyCase{"failedReadbackEvenIfOwned", kOwn, kOwn, true, false, Observation::unavailable()},
        ClassifyCase{"failedReadbackWithoutProvider", kOwn, std::nullopt, false, false, Observation::unavailable()},
        ClassifyCase{"emptyExpectedWithoutProvider", "", std::nullopt, false, true, Observation::unavailable()},
        ClassifyCase{"emptyExpectedWithOther", "", "other", true, true, Observation::unavailable()},
        ClassifyCase{"enabledWithoutProvider", kOwn, std::nullopt, true, true, Observation::foreign()},
        ClassifyCase{"disabledWithoutProvider", kOwn, std::nullopt, false, true, Observation::absent()},
        ClassifyCase{"ownEnabled", kOwn, kOwn, true, true, Observation::owned(true)},
        ClassifyCase{"ownDisabled", kOwn, kOwn, false, true, Observation::owned(false)},
        ClassifyCase{"letterCaseDiffers", kOwn, "io.ombrix.Duskway.dnsproxy", false, true, Observation::foreign()},
        ClassifyCase{"emptyActual", kOwn, "", false, true, Observation::foreign()},
        ClassifyCase{"otherProvider", kOwn, "com.example.proxy", true, true, Observation::foreign()}),
    [](const auto& test) { return std::string(test.param.name); });

// The expected members are written out for each row instead of being computed, so a change to one
// rule cannot silently move its expectation along.
struct MemberCase {
    const char* name;
    ProviderSavedPreferenceEvidence evidence;
    bool isOwned;
    bool isAbsent;
    bool mayManage;
    bool verifiesEnabled;
    bool verifiesDisabled;
    Outcome outcome;
    SavedPreferences savedPreferences;
    const char* summary;
};

class EvidenceMemberTest : public ::testing::TestWithParam<MemberCase> {};

// Managing is allowed for owned and absent only. A save is verified only by an owned observation
// whose enabled flag equals the argument, so absent verifies neither a save of true nor one of
// false.
TEST_P(EvidenceMemberTest, DerivedMembersFollowTheObservation) {
    const auto& c = GetParam();
    const auto& e = c.evidence;
    EXPECT_EQ(e.isOwned(), c.isOwned);
    EXPECT_EQ(e.isAbsent(), c.isAbsent);
    EXPECT_EQ(e.mayManage(), c.mayManage);
    EXPECT_EQ(e.verifiesSave(true), c.verifiesEnabled);
    EXPECT_EQ(e.verifiesSave(false), c.verifiesDisabled);
    EXPECT_EQ(e.diagnosticRecoveryOutcome(), c.outcome);
    // Comparing the kind on its own first shows whether a mismatch lies in the kind or in the rest
    // of the value.
    EXPECT_EQ(e.savedPreferences().kind, c.savedPreferences.kind);
    EXPECT_EQ(e.savedPreferences(), c.savedPreferences);
    EXPECT_EQ(e.summary(), c.summary);
}

// Owned and enabled is the row to watch: it may be managed and verifies an enabled save, yet it
// maps to unknown saved preferences and leaves recovery pending. Recovery ends only with owned and
// disabled, giving savedDisabled, or with absent, giving configurationAbsent.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvidenceMemberTest,
    ::testing::Values(MemberCase{"ownedEnabled",
                                 {kOwn, kOwn, true, true},
                                 true,
                                 false,
                                 true,
                                 true,
                                 false,
                                 Outcome::pending,
                                 SavedPreferences::unknown(),
                                 "Saved preference readback: owned, enabled diagnostic (not runtime evidence)"},
                      MemberCase{"ownedDisabled",
                                 {kOwn, kOwn, false, true},
                                 true,
                                 false,
                                 true,
                                 false,
                                 true,
                                 Outcome::savedDisabled,
                                 SavedPreferences::owned(ProviderPresentation::Mode::disabled),
                                 "Saved preference readback: owned, disabled (not runtime evidence)"},
                      MemberCase{"unavailable",
                                 {kOwn, kOwn, false, false},
                                 false,
                                 false,
                                 false,
                                 false,
                                 false,
                                 Outcome::pending,
                                 SavedPreferences::unknown(),
                                 "Saved preference readback: unavailable (not runtime evidence)"},
                      MemberCase{"absent",
                                 {kOwn, std::nullopt, false, true},
                                 false,
                                 true,
                                 true,
                                 false,
                                 false,
                                 Outcome::configurationAbsent,
                                 SavedPreferences::absent(),
                                 "Saved preference readback: absent; no save verified (not runtime evidence)"},
                      MemberCase{
                          "foreign",
                          {kOwn, std::nullopt, true, true},
                          false,
                          false,
                          false,
                          false,
                          false,
                          Outcome::pending,
                          SavedPreferences::foreign(),
                          "Saved preference readback: another provider; no changes authorized (not runtime evidence)"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace provider_saved_preference_evidence_test
