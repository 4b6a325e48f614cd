// The identity review on really signed bundles: a host application with its
// embedded extension and copies of them signed differently.
#include <fstream>
#include <limits>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "Shared/ProviderStatusActivation.h"
#include "Shared/ProviderStatusTransport.h"
#include "tests/support/CountingFileDigests.h"
#include "tests/support/IdentityReviewFixtures.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"

namespace provider_status_review_signed_test {

namespace fs = std::filesystem;
using duskway::ProviderStatusActivation;
using duskway::ProviderStatusChannel;
using duskway::ProviderStatusTransport;

// The real layer, with the main bundle the test names: the test program itself is
// not inside a bundle.
class RealLayerWithMainBundle final : public platform::CodeSigningApi {
public:
    // Only a reference is kept, so the layer passed in must outlive this object; review_ stays
    // empty on this path.
    RealLayerWithMainBundle(const platform::CodeSigningApi& real, fs::path mainBundle)
        : real_(real), main_(std::move(mainBundle)) {}
    // One review's layer of the real one, kept alive by this one.
    RealLayerWithMainBundle(std::shared_ptr<const platform::CodeSigningApi> review, fs::path mainBundle)
        : review_(std::move(review)), real_(*review_), main_(std::move(mainBundle)) {}

    platform::SecResult<platform::SecStaticCodeRef> staticCodeCreateWithPath(const fs::path& p,
                                                                             platform::SecCSFlags f) const override {
        return real_.staticCodeCreateWithPath(p, f);
    }
    platform::SecResult<platform::SecRequirementRef> requirementCreateWithString(
        std::string_view t, platform::SecCSFlags f) const override {
        return real_.requirementCreateWithString(t, f);
    }
    platform::OSStatus staticCodeCheckValidity(const platform::SecStaticCode& c, platform::SecCSFlags f,
                                               const platform::SecRequirement* r) const override {
        return real_.staticCodeCheckValidity(c, f, r);
    }
    platform::SecResult<std::optional<platform::SigningInformation>> codeCopySigningInformation(
        const platform::SecStaticCode& c, platform::SecCSFlags f) const override {
        return real_.codeCopySigningInformation(c, f);
    }
    platform::SecResult<platform::SecRequirementRef> codeCopyDesignatedRequirement(
        const platform::SecStaticCode& c, platform::SecCSFlags f) const override {
        return real_.codeCopyDesignatedRequirement(c, f);
    }
    platform::SecResult<std::optional<std::string>> requirementCopyString(const platform::SecRequirement& r,
                                                                          platform::SecCSFlags f) const override {
        return real_.requirementCopyString(r, f);
    }
    platform::SecResult<platform::SecCodeRef> codeCopySelf(platform::SecCSFlags f) const override {
        return real_.codeCopySelf(f);
    }
    platform::SecResult<platform::SecCodeRef> codeCopyGuestWithPid(pid_t p, platform::SecCSFlags f) const override {
        return real_.codeCopyGuestWithPid(p, f);
    }
    platform::OSStatus codeCheckValidity(const platform::SecCode& c, platform::SecCSFlags f,
                                         const platform::SecRequirement* r) const override {
        return real_.codeCheckValidity(c, f, r);
    }
    platform::SecResult<platform::SecStaticCodeRef> codeCopyStaticCode(const platform::SecCode& c,
                                                                       platform::SecCSFlags f) const override {
        return real_.codeCopyStaticCode(c, f);
    }
    // The one answer that does not come from the real layer. It decides which bundle the review
    // takes as its own, so a test can play the host or the extension by naming a path.
    fs::path mainBundleURL() const override { return main_; }
    // The layer the real one opens for a review is wrapped again with the same path. Handing it
    // out bare would make the review ask it for the main bundle and lose the path the test named.
    std::shared_ptr<const platform::CodeSigningApi> beginReview() const override {
        auto review = real_.beginReview();
        // A null review has to stop here, because the second constructor binds real_ to what the
        // pointer points at.
        if (!review) return nullptr;
        return std::make_shared<RealLayerWithMainBundle>(std::move(review), main_);
    }

private:
    // Must stay declared before real_: members are initialised in declaration order, and the
    // second constructor moves the pointer in here first and then binds real_ to *review_. It also
    // keeps that object alive for as long as real_ refers to it.
    std::shared_ptr<const platform::CodeSigningApi> review_;
    const platform::CodeSigningApi& real_;
    fs::path main_;
};

// Every regular file of the bundles but their signature files, read once each.
std::map<duskway::testing::CountingFileDigests::FileId, int> eachFileOnce(std::initializer_list<fs::path> bundles) {
    // Keyed by device and inode instead of path, so a file reached through two of the given
    // folders, as with an extension inside its host, is one entry. The count is assigned, not
    // added, and stays 1 on the second visit.
    std::map<duskway::testing::CountingFileDigests::FileId, int> files;
    for (const auto& bundle : bundles) {
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            // is_regular_file() follows links, so a link to a file would pass it; the second test
            // drops such links, and their targets count under their own entries.
            if (!entry.is_regular_file() || entry.is_symlink() || entry.path().filename() == "Signature") continue;
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) == 0) files[{st.st_dev, st.st_ino}] = 1;
        }
    }
    return files;
}

// Identifier, team and entitlements come from ProviderStatusChannel, the same class the review
// uses, so a bundle signed from this description meets the role's expectations unless a test
// alters it.
duskway::testing::TestBundle roleBundle(bool isProvider) {
    return {std::string(ProviderStatusChannel::bundleIdentifier(isProvider)),
            isProvider ? "DuskwayProvider" : "Duskway",
            {},
            duskway::testing::roleEntitlements(isProvider, ProviderStatusChannel::teamIdentifier())};
}

// Gives each test a signed host with its embedded extension and a copy of that extension in a
// separate store folder. Both bundles are signed by one test authority, and real_ is built to
// trust that authority's anchor, so system certificates play no part.
class SignedReview : public ::testing::Test {
protected:
    // Works from the inside out: the extension is written and signed first, because the host's
    // signature covers its nested code as it stands when the host is signed. Signing the extension
    // afterwards would break the host. Writing the host must therefore leave the extension already
    // in its folder alone.
    void SetUp() override {
        host_ = scratch_.path() / "Duskway.app";
        duskway::testing::writeTestBundle(ProviderStatusActivation::provider(host_), roleBundle(true));
        duskway::testing::signTestBundle(ProviderStatusActivation::provider(host_), roleBundle(true),
                                         authority_.identity);
        duskway::testing::writeTestBundle(host_, roleBundle(false));
        duskway::testing::signTestBundle(host_, roleBundle(false), authority_.identity);
        store_ = scratch_.path() / "store" / "io.ombrix.duskway.dnsproxy.systemextension";
        fs::create_directories(store_.parent_path());
        // Copied after signing, so the store holds the same code and signature as the embedded
        // extension. The pair comparison depends on this.
        duskway::testing::copyBundle(ProviderStatusActivation::provider(host_), store_);
    }

    // A copy of `bundle` with one resource changed and signed again: valid, but other code.
    fs::path resignedCopy(const fs::path& bundle, bool isProvider, const std::string& name) {
        // The name may hold folders, as in "elsewhere/Duskway.app", which lets a copy keep the
        // bundle's own file name at another path. Its parent folders are created first.
        const fs::path copy = scratch_.path() / name;
        fs::create_directories(copy.parent_path());
        duskway::testing::copyBundle(bundle, copy);
        // The temporary stream closes at the end of this statement, so the new text is on disk
        // before signing. Until the next line runs, the copied signature no longer fits the
        // contents.
        std::ofstream(copy / "Contents/Resources/notes.txt", std::ios::app) << "another build\n";
        // Same role and same identity, so identifier, team and entitlements stay as they were and
        // the code is what differs.
        duskway::testing::signTestBundle(copy, roleBundle(isProvider), authority_.identity);
        return copy;
    }

    // Several reviews in one test share the capture, so tests look at the last line to see how the
    // latest one ended.
    std::vector<std::string> lines() const { return capture_.messages("StatusTransport"); }

    platform::LogCapture capture_;
    duskway::testing::TemporaryFolder scratch_{"signed-review"};
    platform::TestCertificateAuthority authority_ =
        platform::makeTestCertificateAuthority(ProviderStatusChannel::teamIdentifier());
    // Declared after authority_, since its trust store is built from that member's anchor.
    platform::SecurityFramework real_{platform::TrustStore({authority_.anchor})};
    fs::path host_;
    fs::path store_;
};

TEST_F(SignedReview, GenuinePairPassesTheArtifactReview) {
    auto reviewed = ProviderStatusChannel::reviewArtifacts(host_, store_, real_);
    // The error is put into the message only on failure; the assertion ends the test before the
    // lines below could read a result that is not there.
    ASSERT_TRUE(reviewed.has_value()) << duskway::ProviderStatusTransport::diagnosticClassification(reviewed.error());
    EXPECT_EQ(reviewed->host.designatedRequirement, ProviderStatusChannel::hostRequirement());
    EXPECT_EQ(reviewed->provider.designatedRequirement, ProviderStatusChannel::providerRequirement());
    EXPECT_EQ(reviewed->provider.cdHash.size(), 32u);
    // host() must undo provider(): from the embedded extension's path it has to find the
    // application around it.
    EXPECT_EQ(ProviderStatusActivation::host(ProviderStatusActivation::provider(host_)), host_);
}

// First the running bundle, the reviewed extension and the embedded one hold the same code, so the
// stages before the last one pass. Then the extension and the running bundle are both the
// re-signed copy: it matches itself and is validly signed, but differs from the one embedded in
// the host, which leaves the pair comparison to refuse it.
TEST_F(SignedReview, ExtensionRoleReachesItsRunningIdentityOnlyWithTheSameCodeInBothPlaces) {
    // The test program is no signed bundle, so the last stage fails even here.
    const RealLayerWithMainBundle sameCopy(real_, store_);
    auto reviewed = ProviderStatusTransport::review(host_, store_, true, sameCopy);
    ASSERT_FALSE(reviewed.has_value());
    EXPECT_EQ(lines().back(),
              "Identity review failed; stage=running-identity-review classification=security-validation");

    const fs::path relocated = resignedCopy(store_, true, "other-store/io.ombrix.duskway.dnsproxy.systemextension");
    const RealLayerWithMainBundle otherCopy(real_, relocated);
    reviewed = ProviderStatusTransport::review(host_, relocated, true, otherCopy);
    ASSERT_FALSE(reviewed.has_value());
    // The error is a variant of the transport's and the channel's failures. std::get throws on the
    // wrong alternative, so this also checks which of the two reported it.
    EXPECT_EQ(std::get<ProviderStatusTransport::Failure>(reviewed.error()),
              ProviderStatusTransport::Failure::installationPairMismatch);
    EXPECT_EQ(lines().back(),
              "Identity review failed; stage=installation-pair-review classification=installation-pair-mismatch");
}

// The reviewed paths are the genuine pair, so the artifact stage passes; the bundle named as the
// running one is validly signed too, but has a changed resource. A valid signature with the right
// identifier is thus not enough in either role.
TEST_F(SignedReview, OwnBundleThatIsAnotherSignedCopyFailsTheOwnArtifactStage) {
    const fs::path otherHost = resignedCopy(host_, false, "elsewhere/Duskway.app");
    const RealLayerWithMainBundle api(real_, otherHost);
    auto reviewed = ProviderStatusTransport::review(host_, ProviderStatusActivation::provider(host_), false, api);
    ASSERT_FALSE(reviewed.has_value());
    EXPECT_EQ(std::get<ProviderStatusTransport::Failure>(reviewed.error()),
              ProviderStatusTransport::Failure::ownIdentityMismatch);
    EXPECT_EQ(lines().back(), "Identity review failed; stage=own-artifact-review classification=own-identity-mismatch");

    const fs::path otherExtension = resignedCopy(store_, true, "x/io.ombrix.duskway.dnsproxy.systemextension");
    const RealLayerWithMainBundle extension(real_, otherExtension);
    reviewed = ProviderStatusTransport::review(host_, store_, true, extension);
    ASSERT_FALSE(reviewed.has_value());
    EXPECT_EQ(lines().back(), "Identity review failed; stage=own-artifact-review classification=own-identity-mismatch");
}

TEST_F(SignedReview, UnsignedOrWronglyEntitledBundlesFailTheArtifactStage) {
    const fs::path unsignedHost = scratch_.path() / "unsigned" / "Duskway.app";
    duskway::testing::writeTestBundle(unsignedHost, roleBundle(false));
    // real_ can be used without the wrapper here, since the artifact stage fails before the main
    // bundle matters.
    auto reviewed = ProviderStatusTransport::review(unsignedHost, store_, false, real_);
    ASSERT_FALSE(reviewed.has_value());
    EXPECT_EQ(std::get<ProviderStatusChannel::Failure>(reviewed.error()).operation, "validate Developer ID artifact");
    EXPECT_EQ(lines().back(), "Identity review failed; stage=artifact-review classification=security-validation");

    auto spec = roleBundle(true);
    // The store copy is signed again in place with one entitlement beyond those of its role. The
    // signature itself is valid, so the refusal comes from comparing entitlements, and the failure
    // names the extra key.
    spec.entitlements.emplace("com.apple.security.cs.disable-library-validation", true);
    duskway::testing::signTestBundle(store_, spec, authority_.identity);
    auto artifacts = ProviderStatusChannel::reviewArtifacts(host_, store_, real_);
    ASSERT_FALSE(artifacts.has_value());
    EXPECT_EQ(artifacts.error(),
              ProviderStatusChannel::Failure::entitlementMismatch("com.apple.security.cs.disable-library-validation"));
}

TEST_F(SignedReview, AReviewReadsEachFileOfBothBundlesOnceInEitherRole) {
    // Far after the fixture wrote the bundles, so every digest may be reused.
    const platform::ChangeClock later = [] { return timespec{std::numeric_limits<std::time_t>::max() / 2, 0}; };
    // In the host role the extension is the embedded one, inside the host's folder; in the
    // extension role it is the store copy, which is also the main bundle.
    const struct {
        bool isProvider;
        fs::path provider;
        fs::path mainBundle;
    } roles[] = {
        {false, ProviderStatusActivation::provider(host_), host_},
        {true, store_, store_},
    };
    for (const auto& role : roles) {
        // A new counter and framework for each role, so neither counts nor reusable digests carry
        // over from the first role to the second.
        const auto counting = std::make_shared<duskway::testing::CountingFileDigests>();
        const platform::SecurityFramework counted{platform::TrustStore({authority_.anchor}), counting, later};
        const RealLayerWithMainBundle api(counted, role.mainBundle);
        // The test program is in no bundle, so the review ends at its last stage,
        // after it has looked at both bundles in every other one.
        EXPECT_FALSE(ProviderStatusTransport::review(host_, role.provider, role.isProvider, api).has_value());
        EXPECT_EQ(lines().back(),
                  "Identity review failed; stage=running-identity-review classification=security-validation");
        // Comparing whole maps catches a file read twice as well as one never read. In the host
        // role the extension's files lie under both folders but are expected once; in the
        // extension role the store copy has files of its own, expected besides the embedded ones.
        EXPECT_EQ(counting->reads(), eachFileOnce({host_, role.provider})) << "provider role " << role.isProvider;
    }
}

}  // namespace provider_status_review_signed_test
