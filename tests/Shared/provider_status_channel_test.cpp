/*
 * Checks the fixed signing requirements and the review of a host and provider bundle, with a
 * scripted fake in place of the platform's code signing calls. The fixture scripts a genuine pair,
 * a test changes one detail through references into the fake, and reviewPair runs the review on
 * the result. The host is reviewed before the provider and the first failure ends the review. The
 * fake also logs its calls as text, which lets the tests check their order and arguments.
 */
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Shared/ProviderStatusChannel.h"
#include "tests/support/IdentityReviewFixtures.h"

namespace provider_status_channel_test {

using duskway::ProviderStatusChannel;
using duskway::testing::FakeCodeSigningApi;
using duskway::testing::GenuinePair;
using platform::PropertyValue;
using Failure = ProviderStatusChannel::Failure;

const std::string& team() { return ProviderStatusChannel::teamIdentifier(); }

TEST(ProviderStatusChannel, ServiceNameAndPinsAreBuiltFromTheTeam) {
    EXPECT_EQ(ProviderStatusChannel::machService(), team() + ".io.ombrix.duskway.dnsproxy");
    // The same number is written out in the validate calls expected further down, so a change of
    // flags has to be made in both places.
    EXPECT_EQ(ProviderStatusChannel::offlineValidationFlags, 536870929u);
    // Begins with the quote that closes the identifier, so a full requirement is the opening quote
    // and identifier of one role followed by this shared tail.
    const std::string tail =
        "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
        team() + "\"";
    EXPECT_EQ(ProviderStatusChannel::hostRequirement(), "identifier \"io.ombrix.duskway" + tail);
    EXPECT_EQ(ProviderStatusChannel::providerRequirement(), "identifier \"io.ombrix.duskway.dnsproxy" + tail);
    // The foreign team used in later rows also has ten characters, so it is refused for its value
    // and not for its length.
    EXPECT_EQ(team().size(), 10u);

    // Equal addresses show that both threads get one shared string, not a copy per call or thread.
    // Each thread writes its own slot, and the joins come before the comparison so that both
    // writes are complete and visible.
    const std::string* seen[2] = {};
    std::thread first([&] { seen[0] = &ProviderStatusChannel::hostRequirement(); });
    std::thread second([&] { seen[1] = &ProviderStatusChannel::hostRequirement(); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
}

// Gives each test its own fake, already scripted with the genuine pair. The accessors return
// references into it, so a change made through them takes effect at the next reviewPair.
class ArtifactReview : public ::testing::Test {
protected:
    void SetUp() override { GenuinePair::script(api_, false); }

    duskway::Expected<ProviderStatusChannel::ReviewedArtifacts, Failure> reviewPair() {
        return ProviderStatusChannel::reviewArtifacts(GenuinePair::hostPath(), GenuinePair::embeddedPath(), api_);
    }
    FakeCodeSigningApi::Bundle& host() { return api_.bundle(GenuinePair::hostPath()); }
    FakeCodeSigningApi::Bundle& provider() { return api_.bundle(GenuinePair::embeddedPath()); }
    // Use it only while the host's information is present and holds a dictionary: the dereference
    // does not check for presence, and std::get throws for any other alternative.
    platform::SigningDictionary& hostInformation() {
        return std::get<platform::SigningDictionary>(*host().information);
    }

    FakeCodeSigningApi api_;
};

TEST_F(ArtifactReview, GenuinePairGivesEvidenceOfEachBundle) {
    // Taken before the review, as a lower bound for checkedAt.
    const auto before = std::chrono::system_clock::now();
    auto reviewed = reviewPair();
    ASSERT_TRUE(reviewed.has_value());
    EXPECT_EQ(reviewed->host.url, GenuinePair::hostPath());
    EXPECT_EQ(reviewed->host.identifier, "io.ombrix.duskway");
    EXPECT_EQ(reviewed->host.team, team());
    EXPECT_EQ(reviewed->host.designatedRequirement, "designated requirement text");
    // The fill bytes differ, 0x11 for the host and 0x22 for the provider, so evidence taken from
    // the wrong bundle would show.
    EXPECT_EQ(reviewed->host.cdHash, std::vector<std::uint8_t>(32, 0x11));
    EXPECT_GE(reviewed->host.checkedAt, before);
    EXPECT_EQ(reviewed->provider.identifier, "io.ombrix.duskway.dnsproxy");
    EXPECT_EQ(reviewed->provider.cdHash, std::vector<std::uint8_t>(32, 0x22));

    // Each bundle against its own pin, strictly and offline.
    const std::string hostPath = FakeCodeSigningApi::key(GenuinePair::hostPath());
    const std::string providerPath = FakeCodeSigningApi::key(GenuinePair::embeddedPath());
    // The complete log is compared, so an extra, absent or reordered call fails. For each bundle,
    // validation against its requirement comes before the signing information is read.
    const std::vector<std::string> expected{
        "open " + hostPath,
        "compile " + ProviderStatusChannel::hostRequirement(),
        "validate " + hostPath + " 536870929 " + ProviderStatusChannel::hostRequirement(),
        "information " + hostPath + " 2",
        "designated " + hostPath,
        "describe",
        "open " + providerPath,
        "compile " + ProviderStatusChannel::providerRequirement(),
        "validate " + providerPath + " 536870929 " + ProviderStatusChannel::providerRequirement(),
        "information " + providerPath + " 2",
        "designated " + providerPath,
        "describe",
    };
    EXPECT_EQ(api_.calls, expected);
}

TEST_F(ArtifactReview, EachStepFailsWithItsOwnFailure) {
    const auto missing = Failure::missingSigningEvidence();
    // Looks the dictionary up when a row runs. The loop below replaces the fake for each row, so a
    // reference taken here would not point at the data under review.
    auto info = [this] { return &hostInformation(); };
    // The rows follow the order of the review. A nonzero status becomes a security failure that
    // names the step and keeps the code; a status of 0 without a result, or information of the
    // wrong type or value, becomes missing evidence.
    const struct {
        const char* name;
        std::function<void()> change;
        Failure expected;
    } rows[] = {
        {"open status",
         [&] {
             // Status first, then whether an object is returned. The object is there, yet the
             // status alone decides.
             host().open = {-5, true};
         },
         Failure::security("open artifact", -5)},
        {"open without object",
         [&] {
             host().open = {0, false};
         },
         missing},
        {"compile status",
         [&] {
             // Keyed by the requirement's text, so only the compile of the host's requirement
             // fails.
             api_.compile[ProviderStatusChannel::hostRequirement()] = {-8, true};
         },
         Failure::security("compile fixed pin", -8)},
        {"compile without object",
         [&] {
             api_.compile[ProviderStatusChannel::hostRequirement()] = {0, false};
         },
         missing},
        {"validity", [&] { host().validity = -3; }, Failure::security("validate Developer ID artifact", -3)},
        {"information status", [&] { host().informationStatus = -6; }, Failure::security("signing information", -6)},
        {"no information", [&] { host().information.reset(); }, missing},
        {"information not a dictionary", [&] { host().information = PropertyValue(PropertyValue::List{}); }, missing},
        {"identifier absent", [&] { info()->erase("identifier"); }, missing},
        {"identifier not text", [&] { info()->insert_or_assign("identifier", PropertyValue(1)); }, missing},
        {"identifier of the other role",
         [&] { info()->insert_or_assign("identifier", PropertyValue("io.ombrix.duskway.dnsproxy")); }, missing},
        {"team absent", [&] { info()->erase("teamid"); }, missing},
        {"another team", [&] { info()->insert_or_assign("teamid", PropertyValue("ZZZZZZZZZZ")); }, missing},
        {"hash absent", [&] { info()->erase("unique"); }, missing},
        {"hash empty", [&] { info()->insert_or_assign("unique", platform::SigningBytes{}); }, missing},
        {"hash as text", [&] { info()->insert_or_assign("unique", PropertyValue("11")); }, missing},
        {"entitlements absent", [&] { info()->erase("entitlements-dict"); }, missing},
        {"entitlements a list",
         [&] { info()->insert_or_assign("entitlements-dict", PropertyValue(PropertyValue::List{})); }, missing},
        {"no hardened runtime", [&] { info()->insert_or_assign("flags", PropertyValue(0)); }, missing},
        {"flags absent", [&] { info()->erase("flags"); }, missing},
        {"designated status",
         [&] {
             host().designated = {-7, true};
         },
         Failure::security("designated requirement", -7)},
        {"designated without object",
         [&] {
             host().designated = {0, false};
         },
         missing},
        {"describe status",
         [&] {
             host().describe = {-9, true};
         },
         Failure::security("describe designated requirement", -9)},
        {"describe without text",
         [&] {
             host().describe = {0, false};
         },
         missing},
    };
    for (const auto& row : rows) {
        // Starting again for each row keeps earlier changes from piling up and empties the call
        // log that is counted below.
        api_ = FakeCodeSigningApi();
        GenuinePair::script(api_, false);
        row.change();
        auto reviewed = reviewPair();
        ASSERT_FALSE(reviewed.has_value()) << row.name;
        EXPECT_EQ(reviewed.error(), row.expected) << row.name;
        // The first failure ends the review: the provider bundle is never opened.
        EXPECT_EQ(api_.count("open " + FakeCodeSigningApi::key(GenuinePair::embeddedPath())), 0u) << row.name;
    }
}

TEST_F(ArtifactReview, EntitlementsMustBeExactlyTheRolesTable) {
    const std::string group = team() + ".io.ombrix.duskway";
    using Edit = std::function<void(PropertyValue::Dict&)>;
    // The mismatch names the entitlement that is reported. An empty table fails on the team, which
    // is therefore checked first. Types count as well as values: integer 1 and the text "true" do
    // not pass for a boolean true. The install key has a short label where the host lacks it, but
    // is reported by its full name where the extension carries it unasked.
    const struct {
        const char* name;
        bool isProvider;
        Edit edit;
        std::string mismatch;  // empty: passes
    } rows[] = {
        {"host as signed", false, [](auto&) {}, ""},
        {"extension as signed", true, [](auto&) {}, ""},
        {"empty", false, [](auto& e) { e.clear(); }, "team"},
        {"team of another", false,
         [](auto& e) { e.insert_or_assign("com.apple.developer.team-identifier", "ZZZZZZZZZZ"); }, "team"},
        {"team as a list", true,
         [&](auto& e) { e.insert_or_assign("com.apple.developer.team-identifier", PropertyValue::List{team()}); },
         "team"},
        {"application identifier of the other role", false,
         [&](auto& e) {
             // The team prefix is right and only the role is wrong, so a check of the prefix alone
             // would not notice.
             e.insert_or_assign("com.apple.application-identifier", team() + ".io.ombrix.duskway.dnsproxy");
         },
         "application identifier"},
        {"extra app group", false,
         [&](auto& e) {
             // The right group is still in the list; the list has to be equal, and containing the
             // group is not enough.
             e.insert_or_assign("com.apple.security.application-groups", PropertyValue::List{group, "X.other"});
         },
         "app group"},
        {"app group as text", true,
         [&](auto& e) { e.insert_or_assign("com.apple.security.application-groups", group); }, "app group"},
        {"no app group", true,
         [](auto& e) { e.insert_or_assign("com.apple.security.application-groups", PropertyValue::List{}); },
         "app group"},
        {"capabilities reordered", false,
         [](auto& e) {
             // Order counts too: the list is not compared as a set.
             e.insert_or_assign("com.apple.developer.networking.networkextension",
                                PropertyValue::List{"app-proxy-provider", "dns-proxy-systemextension"});
         },
         "NE capability"},
        {"install absent", false, [](auto& e) { e.erase("com.apple.developer.system-extension.install"); },
         "system extension install"},
        {"install as integer 1", false,
         [](auto& e) { e.insert_or_assign("com.apple.developer.system-extension.install", 1); },
         "system extension install"},
        {"sandbox false", true, [](auto& e) { e.insert_or_assign("com.apple.security.app-sandbox", false); },
         "com.apple.security.app-sandbox"},
        {"network client false", true, [](auto& e) { e.insert_or_assign("com.apple.security.network.client", false); },
         "com.apple.security.network.client"},
        {"network server as text", true,
         [](auto& e) { e.insert_or_assign("com.apple.security.network.server", "true"); },
         "com.apple.security.network.server"},
        // Each program carries exactly its table's entitlements and no others.
        {"host with a sandbox key", false, [](auto& e) { e.insert_or_assign("com.apple.security.app-sandbox", true); },
         "com.apple.security.app-sandbox"},
        {"extension with the install key", true,
         [](auto& e) { e.insert_or_assign("com.apple.developer.system-extension.install", true); },
         "com.apple.developer.system-extension.install"},
        {"unlisted debugging key", true, [](auto& e) { e.insert_or_assign("com.apple.security.get-task-allow", true); },
         "com.apple.security.get-task-allow"},
    };
    for (const auto& row : rows) {
        api_ = FakeCodeSigningApi();
        GenuinePair::script(api_, false);
        // In a provider row the host stays genuine, because the host is reviewed first and has to
        // pass before the provider is reached.
        auto& bundle = row.isProvider ? provider() : host();
        auto& info = std::get<platform::SigningDictionary>(*bundle.information);
        // Copies the signed entitlements, edits the copy and writes it back. The rest of the
        // signing information stays genuine, so a failure can only come from the edit.
        auto entitlements = *std::get<PropertyValue>(info.at("entitlements-dict")).dict();
        row.edit(entitlements);
        info.insert_or_assign("entitlements-dict", PropertyValue(entitlements));
        auto reviewed = reviewPair();
        if (row.mismatch.empty()) {
            EXPECT_TRUE(reviewed.has_value()) << row.name;
        } else {
            ASSERT_FALSE(reviewed.has_value()) << row.name;
            // Comparing the whole failure checks the reported name too, so a row that failed on
            // another entitlement would not pass unnoticed.
            EXPECT_EQ(reviewed.error(), Failure::entitlementMismatch(row.mismatch)) << row.name;
        }
    }
}

}  // namespace provider_status_channel_test
