/*
 * Checks the identity review that the host and its extension each run before they talk, and the
 * small helpers around it. The review runs against a fake code-signing interface scripted as a
 * genuine pair for one role; a test then spoils one detail and compares the returned error, the
 * failed stage and the log line. The remaining tests cover the comparison of installation hashes,
 * the words that errors become in the log, and handing a start operation to a scheduler.
 */
#include <functional>

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "Shared/ProviderStatusTransport.h"
#include "tests/support/IdentityReviewFixtures.h"

namespace provider_status_transport_test {

using duskway::ProviderStatusChannel;
using duskway::ProviderStatusTransport;
using duskway::testing::FakeCodeSigningApi;
using duskway::testing::GenuinePair;
using platform::PropertyValue;
using ChannelFailure = ProviderStatusChannel::Failure;
using TransportFailure = ProviderStatusTransport::Failure;
using Error = ProviderStatusTransport::Error;

class IdentityReview : public ::testing::Test {
protected:
    // The extension passes the host beside it and its own bundle; the host passes
    // its own bundle and the extension inside it.
    duskway::Expected<void, Error> review(bool isProvider) {
        // In both roles the first path is the host and the second the extension. The fake must
        // have been scripted for the same role beforehand.
        return isProvider
                   ? ProviderStatusTransport::review(GenuinePair::hostPath(), GenuinePair::storePath(), true, api_)
                   : ProviderStatusTransport::review(GenuinePair::hostPath(), GenuinePair::embeddedPath(), false, api_);
    }
    std::vector<std::string> lines() const { return capture_.messages("StatusTransport"); }
    // Returns a reference into the fake, so an edit takes effect in the next review. The entry
    // must already hold a dictionary, since std::get throws otherwise; rows therefore call this
    // only after the pair is scripted.
    platform::SigningDictionary& information(const std::filesystem::path& path) {
        return std::get<platform::SigningDictionary>(*api_.bundle(path).information);
    }

    platform::LogCapture capture_;
    FakeCodeSigningApi api_;
};

TEST_F(IdentityReview, GenuinePairPassesInEachRoleWithTheRightNumberOfChecks) {
    for (bool isProvider : {true, false}) {
        // A new fake also starts its call counts again, which the exact numbers below rely on.
        api_ = FakeCodeSigningApi();
        GenuinePair::script(api_, isProvider);
        capture_.clear();
        ASSERT_TRUE(review(isProvider).has_value()) << isProvider;
        EXPECT_EQ(lines(), std::vector<std::string>{std::string("Identity review succeeded; role=") +
                                                    (isProvider ? "provider" : "host")});
        // Host and extension three times each in the extension role, twice each in
        // the host role; nothing is cached.
        EXPECT_EQ(api_.count("validate "), isProvider ? 6u : 4u);
        // The running code is validated once, against the requirement for its own role and not the
        // other side's.
        EXPECT_EQ(api_.count("self-validate 0 " + ProviderStatusChannel::requirement(isProvider)), 1u);
        const auto& records = capture_.records();
        // Counts the whole capture and not just the StatusTransport lines, so a successful review
        // may log nothing else.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, platform::OSLogType::Info);
        EXPECT_EQ(records[0].subsystem, "io.ombrix.duskway");
    }
}

// The rows are grouped by the stage at which the review has to stop: artifact, installation pair,
// own artifact, running identity.
TEST_F(IdentityReview, EachStageFailsWithItsStageAndClassification) {
    const auto host = GenuinePair::hostPath();
    const auto embedded = GenuinePair::embeddedPath();
    const auto store = GenuinePair::storePath();
    const struct {
        const char* name;
        bool isProvider;
        // Called after the fake is reset and scripted. It reaches api_ through the fixture, so it
        // changes the current answers and not those from when the table was built.
        std::function<void()> change;
        Error expected;
        const char* stage;
        const char* classification;
    } rows[] = {
        {"host bundle missing", true, [&] { api_.bundles.erase(FakeCodeSigningApi::key(host)); },
         ChannelFailure::security("open artifact",
                                  platform::statusCode(platform::CodeSigningStatus::staticCodeNotFound)),
         "artifact-review", "security-validation"},
        {"provider entitlement", false,
         [&] { information(embedded).insert_or_assign("entitlements-dict", PropertyValue(PropertyValue::Dict{})); },
         ChannelFailure::entitlementMismatch("team"), "artifact-review", "entitlement-mismatch"},
        {"embedded copy differs", true,
         [&] { information(embedded).insert_or_assign("unique", platform::SigningBytes(32, 0x33)); },
         TransportFailure::installationPairMismatch, "installation-pair-review", "installation-pair-mismatch"},
        {"embedded copy invalid", true, [&] { api_.bundle(embedded).validity = -4; },
         ChannelFailure::security("validate Developer ID artifact", -4), "installation-pair-review",
         "security-validation"},
        {"own bundle is another copy", true,
         [&] {
             // This copy gets past validation and fails only because it is not the extension under
             // review, so the error is a mismatch without a status.
             api_.mainBundle = "/elsewhere/copy.systemextension";
             api_.bundle(api_.mainBundle).information = duskway::testing::signingInformation(true, 0x44);
         },
         TransportFailure::ownIdentityMismatch, "own-artifact-review", "own-identity-mismatch"},
        {"own host bundle is another copy", false,
         [&] {
             // The same case in the host role, where the own bundle has to be the reviewed host.
             api_.mainBundle = "/elsewhere/Duskway.app";
             api_.bundle(api_.mainBundle).information = duskway::testing::signingInformation(false, 0x44);
         },
         TransportFailure::ownIdentityMismatch, "own-artifact-review", "own-identity-mismatch"},
        {"own bundle unsigned", false,
         [&] {
             // A failed validation is reported before identities are compared, so the error
             // carries -1 and is not a mismatch.
             api_.mainBundle = "/elsewhere/Duskway.app";
             api_.bundle(api_.mainBundle).validity = -1;
         },
         ChannelFailure::security("validate Developer ID artifact", -1), "own-artifact-review", "security-validation"},
        {"self status", true,
         [&] {
             // The answer is a status and whether an object comes with it. A nonzero status
             // becomes a security failure that keeps the number, here -12.
             api_.self = {-12, true};
         },
         ChannelFailure::security("validate own running identity", -12), "running-identity-review",
         "security-validation"},
        {"self without object", true,
         [&] {
             // Status 0 without an object leaves no status to report, so the review ends with a
             // mismatch instead of going on with nothing.
             api_.self = {0, false};
         },
         TransportFailure::ownIdentityMismatch, "running-identity-review", "own-identity-mismatch"},
        {"own pin compile status", false,
         [&] {
             // Affects the requirement compiled once the running code has been obtained. The
             // earlier stages still pass, as the expected stage shows.
             api_.compileAfterSelf = FakeCodeSigningApi::Answer{-8, true};
         },
         ChannelFailure::security("validate own running identity", -8), "running-identity-review",
         "security-validation"},
        {"own pin without object", false,
         [&] {
             api_.compileAfterSelf = FakeCodeSigningApi::Answer{0, false};
         },
         TransportFailure::ownIdentityMismatch, "running-identity-review", "own-identity-mismatch"},
        {"running code invalid", true, [&] { api_.selfValidity = -11; },
         ChannelFailure::security("validate own running identity", -11), "running-identity-review",
         "security-validation"},
        {"static code status", true,
         [&] {
             // The static code of the running process follows the same rule: the nonzero status -6
             // is passed on, while the next row's missing object is a mismatch.
             api_.selfStatic = {-6, true};
         },
         ChannelFailure::security("validate own running identity", -6), "running-identity-review",
         "security-validation"},
        {"static code without object", true,
         [&] {
             api_.selfStatic = {0, false};
         },
         TransportFailure::ownIdentityMismatch, "running-identity-review", "own-identity-mismatch"},
        {"running information status", true, [&] { api_.bundle("running").informationStatus = -2; },
         ChannelFailure::security("validate own running identity", -2), "running-identity-review",
         "security-validation"},
        {"running information not a dictionary", true,
         [&] { api_.bundle("running").information = PropertyValue(true); }, TransportFailure::ownIdentityMismatch,
         "running-identity-review", "own-identity-mismatch"},
        {"running hash absent", false, [&] { information("running").erase("unique"); },
         TransportFailure::ownIdentityMismatch, "running-identity-review", "own-identity-mismatch"},
        {"running code is other code", true,
         [&] { information("running").insert_or_assign("unique", platform::SigningBytes(32, 0x55)); },
         TransportFailure::ownIdentityMismatch, "running-identity-review", "own-identity-mismatch"},
        {"running code of the other role", false,
         [&] { information("running").insert_or_assign("unique", platform::SigningBytes(32, 0x22)); },
         TransportFailure::ownIdentityMismatch, "running-identity-review", "own-identity-mismatch"},
    };
    for (const auto& row : rows) {
        // The order matters: a new fake removes what the last row spoiled, script() fills in the
        // genuine answers, and only then can the row change one without it being overwritten.
        api_ = FakeCodeSigningApi();
        GenuinePair::script(api_, row.isProvider);
        row.change();
        capture_.clear();
        auto reviewed = review(row.isProvider);
        ASSERT_FALSE(reviewed.has_value()) << row.name;
        // Compares the operation text and status too, so failures that share a log word are still
        // told apart.
        EXPECT_EQ(reviewed.error(), row.expected) << row.name;
        // Only the stage and the classification word reach the log.
        EXPECT_EQ(lines(), std::vector<std::string>{std::string("Identity review failed; stage=") + row.stage +
                                                    " classification=" + row.classification})
            << row.name;
        // Stops the test before records()[0] is read from an empty list.
        ASSERT_EQ(capture_.records().size(), 1u);
        EXPECT_EQ(capture_.records()[0].type, platform::OSLogType::Error);
    }
}

TEST_F(IdentityReview, ExtensionFromTheStoreWithoutAnInstalledHostFailsAtTheHostBundle) {
    GenuinePair::script(api_, true);
    // Only the host is removed; the store copy stays genuine, so the failure can come only from
    // the host.
    api_.bundles.erase(FakeCodeSigningApi::key(GenuinePair::hostPath()));
    auto reviewed = ProviderStatusTransport::review(GenuinePair::hostPath(), GenuinePair::storePath(), true, api_);
    ASSERT_FALSE(reviewed.has_value());
    EXPECT_EQ(lines(), std::vector<std::string>{"Identity review failed; stage=artifact-review "
                                                "classification=security-validation"});
    // The host comes first and its failure ends the review, so neither the extension's own bundle
    // nor the running code is looked at.
    EXPECT_EQ(api_.count("open " + FakeCodeSigningApi::key(GenuinePair::storePath())), 0u);
    EXPECT_EQ(api_.count("self"), 0u);
}

TEST(InstallationPair, PassesOnlyForEqualHashesOfAtLeastOneByte) {
    using Bytes = std::vector<std::uint8_t>;
    // Two empty hashes are equal but still refused, as a hash missing on both sides proves
    // nothing. The last row shows that a matching prefix is not enough: {1, 2, 3} fails against
    // {1, 2, 3, 0}.
    const struct {
        Bytes embedded;
        Bytes relocated;
        bool passes;
    } rows[] = {
        {{1, 2, 3}, {1, 2, 3}, true},
        {{7}, {7}, true},
        {{}, {}, false},
        {{}, {1}, false},
        {{1}, {}, false},
        {{1, 2, 3}, {1, 2, 4}, false},
        {{1, 2, 3}, {1, 2, 3, 0}, false},
    };
    for (const auto& row : rows) {
        auto result = ProviderStatusTransport::requireInstallationPair(row.embedded, row.relocated);
        EXPECT_EQ(result.has_value(), row.passes);
        // error() may be asked only of a result that holds no value.
        if (!row.passes) {
            EXPECT_EQ(result.error(), TransportFailure::installationPairMismatch);
        }
    }
}

// Two security failures with different texts and statuses give the same word, and the message
// inside OtherError does not appear in its word.
TEST(DiagnosticClassification, EveryErrorHasItsWordAndPayloadsAreDropped) {
    const struct {
        Error error;
        const char* word;
    } rows[] = {
        {TransportFailure::ownIdentityMismatch, "own-identity-mismatch"},
        {TransportFailure::invalidBuild, "invalid-build"},
        {TransportFailure::installationPairMismatch, "installation-pair-mismatch"},
        {ChannelFailure::security("open artifact", -5), "security-validation"},
        {ChannelFailure::security("other text", 7), "security-validation"},
        {ChannelFailure::entitlementMismatch("team"), "entitlement-mismatch"},
        {ChannelFailure::missingSigningEvidence(), "missing-signing-evidence"},
        {ProviderStatusTransport::OtherError{"connection interrupted"}, "transport-or-setup-error"},
    };
    for (const auto& row : rows) EXPECT_EQ(ProviderStatusTransport::diagnosticClassification(row.error), row.word);
}

TEST(ScheduleStart, HandsTheOperationToTheScheduleOnceWithoutRunningIt) {
    int scheduled = 0;
    int ran = 0;
    std::function<void()> held;
    // The first argument stands in for the scheduler and keeps the operation, so the test decides
    // when it runs.
    auto started = ProviderStatusTransport::scheduleStart(
        [&](std::function<void()> operation) {
            ++scheduled;
            held = std::move(operation);
        },
        [&] { ++ran; });
    // Success means only that the operation was handed over; ran is still 0 at this point.
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(scheduled, 1);
    EXPECT_EQ(ran, 0);
    // Has to run inside the test, because the operation refers to the local ran by reference.
    held();
    EXPECT_EQ(ran, 1);
}

}  // namespace provider_status_transport_test
