/*
 * Signs a bundle with a second signed bundle nested in it, changes copies of it and compares the
 * status of a static check with the expected one. The fixture signs the inner bundle before the
 * outer, whose seal covers the inner files; check() then opens a bundle, compiles a requirement
 * and validates the one against the other. Other tests count file reads to show when a digest is
 * reused and when a file is refused unread. The tests without the fixture cover digest reuse by
 * change time, certificate chains, and key files written and read back.
 */
#include <fstream>
#include <functional>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Security/BundleSeal.h"
#include "Platform/Security/CodeSigner.h"
#include "Platform/Security/CodeSigningApi.h"
#include "base/file_text.h"
#include "tests/support/CountingFileDigests.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"

namespace sealed_bundle_test {

namespace fs = std::filesystem;
using platform::CodeSigningStatus;
using platform::statusCode;

constexpr const char* team = "AB12CD34EF";
constexpr const char* otherTeam = "ZZ98YX76WV";
constexpr const char* nestedPath = "Contents/Library/SystemExtensions/inner.systemextension";

// Has to match the canonical text to the letter, since it serves both as a requirement to compile
// and as the expected text of the designated requirement.
std::string pinFor(const std::string& identifier, const std::string& teamId) {
    return "identifier \"" + identifier +
           "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
           teamId + "\"";
}

// The entitlements hold a bool and a list, so comparing them after signing covers both kinds of
// value. Each call builds a new spec, which lets a test alter its own, as the row "wrong
// identifier" does.
duskway::testing::TestBundle outerSpec() {
    return {"io.example.outer",
            "Outer",
            {},
            {{"com.example.flag", true}, {"com.example.list", platform::PropertyValue::List{"a", "b"}}}};
}
duskway::testing::TestBundle innerSpec() { return {"io.example.inner", "Inner", {}, {{"com.example.inner", 1}}}; }

// Flips the lowest bit of the last byte, so 0x0A becomes 0x0B. The size stays the same, which
// means that a comparison of sizes cannot notice the change and only hashing the content can.
void flipLastByte(const fs::path& file) {
    std::string text = duskway::readFileText(file);
    // An empty file has no last byte to flip. Being a void function, this one may use ASSERT,
    // which leaves the function but not the test that called it.
    ASSERT_FALSE(text.empty());
    text.back() = static_cast<char>(text.back() ^ 1);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Far after any file a test writes, so every digest may be reused.
timespec laterClock() { return {std::numeric_limits<std::time_t>::max() / 2, 0}; }

class SealedBundle : public ::testing::Test {
protected:
    void SetUp() override {
        genuine_ = scratch_.path() / "Outer.app";
        sign(genuine_, authority_.identity, outerSpec(), innerSpec());
    }

    // Inner first: the outer seal covers the nested files, so signing the inner bundle afterwards
    // would change what the outer one has sealed. It may also be run over an existing bundle to
    // make it intact again.
    static void sign(const fs::path& bundle, const platform::SigningIdentity& identity,
                     const duskway::testing::TestBundle& outer, const duskway::testing::TestBundle& inner) {
        duskway::testing::writeTestBundle(bundle / nestedPath, inner);
        duskway::testing::signTestBundle(bundle / nestedPath, inner, identity);
        duskway::testing::writeTestBundle(bundle, outer);
        duskway::testing::signTestBundle(bundle, outer, identity);
    }

    // The status of a strict offline check against the outer bundle's pin.
    platform::OSStatus check(const fs::path& bundle, const platform::SecurityFramework& api,
                             const std::string& requirementText) const {
        auto code = api.staticCodeCreateWithPath(bundle, platform::kSecCSDefaultFlags);
        // A bundle that cannot be opened gives no object to validate, so the status of the opening
        // is the answer.
        if (code.status != platform::errSecSuccess) return code.status;
        auto requirement = api.requirementCreateWithString(requirementText, platform::kSecCSDefaultFlags);
        // A requirement that does not compile is a mistake in the test, not a verdict on the
        // bundle, so it is reported on its own. ASSERT is not possible in a function that returns
        // a value.
        EXPECT_EQ(requirement.status, platform::errSecSuccess);
        return api.staticCodeCheckValidity(*code.object, 536870929, requirement.object.get());
    }
    platform::OSStatus check(const fs::path& bundle) const {
        return check(bundle, api_, pinFor("io.example.outer", team));
    }

    duskway::testing::TemporaryFolder scratch_{"sealed"};
    platform::TestCertificateAuthority authority_ = platform::makeTestCertificateAuthority(team);
    // Trusts the anchor of authority_, which therefore has to be declared before it.
    platform::SecurityFramework api_{platform::TrustStore({authority_.anchor})};
    fs::path genuine_;
};

TEST_F(SealedBundle, GenuineBundlePassesAndDescribesItsSignature) {
    ASSERT_EQ(check(genuine_), platform::errSecSuccess);
    auto code = api_.staticCodeCreateWithPath(genuine_, 0);
    auto info = api_.codeCopySigningInformation(*code.object, platform::kSecCSSigningInformation);
    ASSERT_EQ(info.status, platform::errSecSuccess);
    // std::get throws when the variant holds another type, and at() throws on a missing key, so an
    // entry that is absent or of the wrong kind fails the test without a check of its own.
    const auto& dict = std::get<platform::SigningDictionary>(*info.object);
    EXPECT_EQ(std::get<platform::PropertyValue>(dict.at("identifier")), platform::PropertyValue("io.example.outer"));
    EXPECT_EQ(std::get<platform::PropertyValue>(dict.at("teamid")), platform::PropertyValue(team));
    EXPECT_EQ(std::get<platform::PropertyValue>(dict.at("entitlements-dict")),
              platform::PropertyValue(outerSpec().entitlements));
    EXPECT_EQ(std::get<platform::PropertyValue>(dict.at("flags")),
              platform::PropertyValue(platform::kSecCodeSignatureRuntime));
    EXPECT_EQ(std::get<platform::SigningBytes>(dict.at("unique")).size(), 32u);

    auto designated = api_.codeCopyDesignatedRequirement(*code.object, 0);
    ASSERT_TRUE(designated.object);
    // The signer was given no requirement text: this one is derived from the identifier and the
    // chain, and it has to equal the pin that the check above used.
    EXPECT_EQ(*api_.requirementCopyString(*designated.object, 0).object, pinFor("io.example.outer", team));
    // The nested bundle is a bundle of its own with its own seal.
    EXPECT_EQ(check(genuine_ / nestedPath, api_, pinFor("io.example.inner", team)), platform::errSecSuccess);
}

TEST_F(SealedBundle, SigningTheSameFilesAgainGivesTheSameCodeDirectoryHash) {
    const fs::path copy = scratch_.path() / "Copy.app";
    duskway::testing::copyBundle(genuine_, copy);
    // The two bundles lie at different paths and both already carry a signature when they are
    // signed here, so neither the location nor an earlier signature may enter into the hash.
    EXPECT_EQ(duskway::testing::signTestBundle(copy, outerSpec(), authority_.identity),
              duskway::testing::signTestBundle(genuine_, outerSpec(), authority_.identity));
}

TEST_F(SealedBundle, EveryChangeOfTheSealedBundleFailsItsValidity) {
    // This authority's anchor is trusted below, so a bundle signed with it has a valid chain and
    // fails at the team in the requirement.
    const auto otherTeamAuthority = platform::makeTestCertificateAuthority(otherTeam);
    // Same team, but another anchor that is not trusted below. The requirement's team would match,
    // so the refusal has to come from the chain: signatureFailed.
    const auto otherAnchorAuthority = platform::makeTestCertificateAuthority(team);
    // The expected statuses follow a pattern. A sealed entry that was altered, removed or turned
    // into another kind gives resourceModified; an entry the seal does not list gives
    // resourceNotSealed; damage to the signature file itself has statuses of its own.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        CodeSigningStatus expected;
    } rows[] = {
        {"byte changed", [](const fs::path& b) { flipLastByte(b / "Contents/Resources/notes.txt"); },
         CodeSigningStatus::resourceModified},
        {"executable changed", [](const fs::path& b) { flipLastByte(b / "Contents/MacOS/Outer"); },
         CodeSigningStatus::resourceModified},
        {"nested byte changed", [](const fs::path& b) { flipLastByte(b / nestedPath / "Contents/Info.json"); },
         CodeSigningStatus::resourceModified},
        {"file removed", [](const fs::path& b) { fs::remove(b / "Contents/Resources/notes.txt"); },
         CodeSigningStatus::resourceModified},
        {"unsealed file", [](const fs::path& b) { std::ofstream(b / "Contents/Resources/extra.txt") << "x"; },
         CodeSigningStatus::resourceNotSealed},
        {"unsealed folder", [](const fs::path& b) { fs::create_directory(b / "Contents/Plugins"); },
         CodeSigningStatus::resourceNotSealed},
        {"unsealed file in the signature folder",
         [](const fs::path& b) { std::ofstream(b / "Contents/_CodeSignature/Extra") << "x"; },
         CodeSigningStatus::resourceNotSealed},
        {"link out of the bundle",
         [](const fs::path& b) { fs::create_symlink("../../../outside", b / "Contents/Resources/escape"); },
         CodeSigningStatus::resourceNotSealed},
        {"absolute link", [](const fs::path& b) { fs::create_symlink("/etc/hostname", b / "Contents/Resources/abs"); },
         CodeSigningStatus::resourceNotSealed},
        {"sealed link retargeted",
         [](const fs::path& b) {
             // The old link has to go first, because create_symlink fails on a name that exists.
             // The new target is still inside the bundle, so it is the difference from the sealed
             // target that counts, not where the link leads.
             fs::remove(b / "Contents/Resources/current");
             fs::create_symlink("../Info.json", b / "Contents/Resources/current");
         },
         CodeSigningStatus::resourceModified},
        {"file swapped for a link",
         [](const fs::path& b) {
             // The name stays and the link resolves within the bundle, but the seal recorded a
             // regular file here. The kind of an entry is sealed along with its name.
             fs::remove(b / "Contents/Resources/notes.txt");
             fs::create_symlink("current", b / "Contents/Resources/notes.txt");
         },
         CodeSigningStatus::resourceModified},
        {"fifo", [](const fs::path& b) { ASSERT_EQ(::mkfifo((b / "Contents/pipe").c_str(), 0600), 0); },
         CodeSigningStatus::resourceNotSealed},
        {"executable bit removed",
         [](const fs::path& b) {
             // Content and size stay as sealed; only the mode changes, to 0600. The seal therefore
             // has to cover whether a file is executable.
             fs::permissions(b / "Contents/MacOS/Outer", fs::perms::owner_read | fs::perms::owner_write);
         },
         CodeSigningStatus::resourceModified},
        {"signature removed", [](const fs::path& b) { fs::remove(b / "Contents/_CodeSignature/Signature"); },
         CodeSigningStatus::notSigned},
        {"signature replaced by a link",
         [](const fs::path& b) {
             // The true signature remains reachable through the link, so a reader that followed
             // links would accept it. The moved file is an unsealed resource as well, yet
             // malformed is expected, so the signature file is judged before the resources.
             fs::rename(b / "Contents/_CodeSignature/Signature", b / "Contents/Resources/moved");
             fs::create_symlink("../Resources/moved", b / "Contents/_CodeSignature/Signature");
         },
         CodeSigningStatus::malformed},
        {"signature bytes changed", [](const fs::path& b) { flipLastByte(b / "Contents/_CodeSignature/Signature"); },
         CodeSigningStatus::signatureFailed},
        {"signature over the size limit",
         [](const fs::path& b) {
             // The padding alone is as long as the limit, and it is appended to a signature that
             // is not empty, so the total is above the limit whatever the signature's own length.
             std::ofstream(b / "Contents/_CodeSignature/Signature", std::ios::app)
                 << std::string(platform::maximumSignatureFileBytes, 'x');
         },
         CodeSigningStatus::limitExceeded},
        {"another team",
         [&](const fs::path& b) { duskway::testing::signTestBundle(b, outerSpec(), otherTeamAuthority.identity); },
         CodeSigningStatus::requirementFailed},
        {"another anchor",
         [&](const fs::path& b) { duskway::testing::signTestBundle(b, outerSpec(), otherAnchorAuthority.identity); },
         CodeSigningStatus::signatureFailed},
        {"wrong identifier",
         [&](const fs::path& b) {
             // Signed by the right authority and consistent in itself; just the identifier differs
             // from the pinned one, so the requirement is what refuses it.
             auto spec = outerSpec();
             spec.identifier = "io.example.other";
             duskway::testing::signTestBundle(b, spec, authority_.identity);
         },
         CodeSigningStatus::requirementFailed},
    };
    // Another team's chain is anchored too, so only the requirement can refuse it.
    const platform::SecurityFramework api{platform::TrustStore({authority_.anchor, otherTeamAuthority.anchor})};
    int index = 0;
    for (const auto& row : rows) {
        const fs::path copy = scratch_.path() / ("mutated-" + std::to_string(index++) + ".app");
        // Every row works on a copy of its own, so changes do not add up and the order of the rows
        // does not matter.
        duskway::testing::copyBundle(genuine_, copy);
        // The untouched copy has to pass first; otherwise a fault in copying could pass for the
        // effect of the change.
        ASSERT_EQ(check(copy, api, pinFor("io.example.outer", team)), platform::errSecSuccess) << row.name;
        row.change(copy);
        EXPECT_EQ(check(copy, api, pinFor("io.example.outer", team)), statusCode(row.expected)) << row.name;
    }
}

TEST_F(SealedBundle, BundlePathThatIsALinkOrMissingIsNotOpened) {
    // The link leads to an intact bundle, so the refusal is for the link itself and not for what
    // lies behind it.
    fs::create_symlink(genuine_, scratch_.path() / "Link.app");
    EXPECT_EQ(check(scratch_.path() / "Link.app"), statusCode(CodeSigningStatus::ioFailure));
    EXPECT_EQ(check(scratch_.path() / "Missing.app"), statusCode(CodeSigningStatus::staticCodeNotFound));
}

TEST_F(SealedBundle, UnsignedBundleFailsAndABuildWithoutAnchorTrustsNothing) {
    const fs::path unsignedBundle = scratch_.path() / "Unsigned.app";
    duskway::testing::writeTestBundle(unsignedBundle, outerSpec());
    EXPECT_EQ(check(unsignedBundle), statusCode(CodeSigningStatus::notSigned));
    // An empty trust store must refuse even the intact bundle: having no anchor means that no
    // chain is accepted, not that the chain goes unchecked.
    const platform::SecurityFramework noAnchor{platform::TrustStore({})};
    EXPECT_EQ(check(genuine_, noAnchor, pinFor("io.example.outer", team)),
              statusCode(CodeSigningStatus::signatureFailed));
}

TEST_F(SealedBundle, AReviewLayerReadsEachFileOnceAndItsDigestsDieWithIt) {
    const auto counting = std::make_shared<duskway::testing::CountingFileDigests>();
    // The late clock matters for the counts below. SetUp has only just written the files, and with
    // the real clock they could fall in the same tick as the read, which would keep their digests
    // from being reused.
    const platform::SecurityFramework base{platform::TrustStore({authority_.anchor}), counting, laterClock};
    const auto review = base.beginReview();
    ASSERT_TRUE(review);
    // check() takes the concrete class, while beginReview returns its interface. The cast holds as
    // long as a SecurityFramework's review layer is itself a SecurityFramework.
    const auto& layer = static_cast<const platform::SecurityFramework&>(*review);
    // The outer bundle validates its nested bundle in full; checking that one again
    // within the review reads none of its files again.
    ASSERT_EQ(check(genuine_, layer, pinFor("io.example.outer", team)), platform::errSecSuccess);
    ASSERT_EQ(check(genuine_ / nestedPath, layer, pinFor("io.example.inner", team)), platform::errSecSuccess);
    ASSERT_EQ(check(genuine_, layer, pinFor("io.example.outer", team)), platform::errSecSuccess);
    // Three checks, one read. The first check reads both executables, the nested one as part of
    // the outer bundle; the second reuses the inner digests and the third reuses all of them.
    EXPECT_EQ(counting->reads(genuine_ / "Contents/MacOS/Outer"), 1);
    EXPECT_EQ(counting->reads(genuine_ / nestedPath / "Contents/MacOS/Inner"), 1);

    // A file that changed size within the review is refused without being read again.
    std::ofstream(genuine_ / "Contents/Resources/notes.txt", std::ios::app) << "more";
    EXPECT_EQ(check(genuine_, layer, pinFor("io.example.outer", team)),
              statusCode(CodeSigningStatus::resourceModified));
    // The single read is the one from the first check, when the file still had its sealed size.
    EXPECT_EQ(counting->reads(genuine_ / "Contents/Resources/notes.txt"), 1);

    // The next review knows nothing of this one: a change that keeps every stamp of
    // the file is still seen.
    const fs::path copy = scratch_.path() / "Copy.app";
    duskway::testing::copyBundle(genuine_, copy);
    // The copy was taken after notes.txt had grown, so its old seal no longer fits. It has to be
    // signed again before it can pass.
    duskway::testing::signTestBundle(copy, outerSpec(), authority_.identity);
    const auto first = base.beginReview();
    ASSERT_EQ(check(copy, static_cast<const platform::SecurityFramework&>(*first), pinFor("io.example.outer", team)),
              platform::errSecSuccess);
    // The first review is still alive here and holds the old digest of this file. The second one
    // would repeat its verdict if the two shared their digests.
    flipLastByte(copy / "Contents/MacOS/Outer");
    const auto second = base.beginReview();
    EXPECT_EQ(check(copy, static_cast<const platform::SecurityFramework&>(*second), pinFor("io.example.outer", team)),
              statusCode(CodeSigningStatus::resourceModified));
    // Outside a review the change has to be seen as well, so the base framework may not take over
    // digests from its layers.
    EXPECT_EQ(check(copy, base, pinFor("io.example.outer", team)), statusCode(CodeSigningStatus::resourceModified));
}

// A file whose size differs from its seal, or that the seal does not list, is refused
// before it is read; the whole-file reader reads no further than the size it was given.
TEST_F(SealedBundle, FilesOfAnotherSizeOrUnsealedAreRefusedUnread) {
    auto reads = std::make_shared<duskway::testing::CountingFileDigests>();
    const platform::SecurityFramework counted{platform::TrustStore({authority_.anchor}), reads};
    const fs::path grown = genuine_ / "Contents/Info.json";
    // Grown to 4 GiB as a hole, so it takes up almost no disk space; hashing it would still mean
    // going through all of it.
    fs::resize_file(grown, std::uintmax_t{4} << 30);
    EXPECT_EQ(check(genuine_, counted, pinFor("io.example.outer", team)),
              statusCode(CodeSigningStatus::resourceModified));
    EXPECT_EQ(reads->reads(grown), 0);

    // Makes the bundle intact again with the sealed size of Info.json, so that the next refusal
    // comes from the added file alone.
    sign(genuine_, authority_.identity, outerSpec(), innerSpec());
    const fs::path extra = genuine_ / "Contents/Resources.extra";
    std::ofstream(extra) << "not sealed";
    EXPECT_EQ(check(genuine_, counted, pinFor("io.example.outer", team)),
              statusCode(CodeSigningStatus::resourceNotSealed));
    EXPECT_EQ(reads->reads(extra), 0);

    const fs::path longer = scratch_.path() / "longer";
    std::ofstream(longer) << "0123456789";
    duskway::UniqueFd fd(::open(longer.c_str(), O_RDONLY | O_CLOEXEC));
    // The same descriptor is hashed three times without being rewound, and the full length is
    // expected again at the end, so hashFile must not depend on where an earlier call stopped.
    const auto whole = platform::BundleSeal::hashFile(fd.get());
    const auto cut = platform::BundleSeal::hashFile(fd.get(), 4);
    ASSERT_TRUE(whole && cut);
    EXPECT_EQ(whole->second, 10u);
    EXPECT_EQ(cut->second, 5u) << "the first four bytes and the one byte that shows the file is longer";
    EXPECT_NE(cut->first, whole->first);
    // A limit equal to the length: the reader looks for an eleventh byte and finds none. The count
    // stays 10, so a file of just the right size is not mistaken for a longer one.
    EXPECT_EQ(platform::BundleSeal::hashFile(fd.get(), 10)->second, 10u);
}

TEST(ReviewDigests, ReuseADigestOnlyForAFileThatChangedBeforeTheClocksTick) {
    duskway::testing::TemporaryFolder scratch("review-digests");
    const fs::path file = scratch.path() / "data";
    std::ofstream(file) << "first content";
    struct stat written {};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    const timespec changed = written.st_ctim;
    // One second after the change, which puts the change clearly in an earlier tick than the read.
    const timespec afterChange{changed.tv_sec + 1, changed.tv_nsec};
    // With the clock at change time plus one second, the first digest is kept and the second call
    // reuses it: 1 read. With the clock equal to the change time, a later write could carry the
    // same stamp, so the digest is not kept and the file is read twice.
    const struct {
        const char* name;
        timespec now;
        int expectedReads;
    } rows[] = {
        {"changed in an earlier tick", afterChange, 1},
        // A change in the same tick could leave the change time as it was.
        {"changed in the tick of the read", changed, 2},
    };
    for (const auto& row : rows) {
        duskway::testing::CountingFileDigests counting;
        // A new counter and digest store for each row; a store shared between them would already
        // know the file in the second row and spoil its count.
        const platform::ReviewDigests digests(counting, [&] { return row.now; });
        const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat opened {};
        // Taken from the open descriptor rather than the path, so that the stamps belong to the
        // very file whose bytes are read.
        ASSERT_EQ(::fstat(fd.get(), &opened), 0);
        const auto once = digests.digest(fd.get(), opened);
        const auto twice = digests.digest(fd.get(), opened);
        ASSERT_TRUE(once.has_value() && twice.has_value()) << row.name;
        EXPECT_EQ(once->first, twice->first) << row.name;
        // Computed directly and not through the counter, so it confirms the digest without adding
        // to the reads expected below.
        EXPECT_EQ(once->first, platform::BundleSeal::hashFile(fd.get())->first) << row.name;
        EXPECT_EQ(counting.reads(file), row.expectedReads) << row.name;
    }
}

TEST(CertificateChain, OnlyAuthoritiesIssueAndOnlyPinnedRootsCount) {
    const auto authority = platform::makeTestCertificateAuthority(team);
    const platform::TrustStore anchors({authority.anchor});
    const auto& chain = authority.identity.chain;
    EXPECT_EQ(platform::verifyChain(chain, anchors), platform::errSecSuccess);

    // The team's own leaf key must not issue a certificate for another team.
    const auto forged = platform::generateKeyPair();
    platform::Certificate subLeaf;
    subLeaf.organizationalUnit = otherTeam;
    subLeaf.publicKey = forged.publicKey;
    // Carries the marker of an ordinary leaf, so that a missing marker cannot be the reason for
    // the refusal.
    subLeaf.markers = {std::string(platform::developerIdApplicationMarker)};
    subLeaf = platform::issueCertificate(subLeaf, chain[0].publicKey, authority.identity.secretKey);
    EXPECT_NE(platform::verifyChain({subLeaf, chain[0], chain[1], chain[2]}, anchors), platform::errSecSuccess);

    auto renamed = chain;
    // Changed after it was issued, so the issuer's signature no longer fits the content of the
    // certificate.
    renamed[0].organizationalUnit = otherTeam;
    EXPECT_NE(platform::verifyChain(renamed, anchors), platform::errSecSuccess);
    // Without its last certificate the chain does not reach the pinned root, although the links
    // that remain are intact.
    EXPECT_NE(platform::verifyChain({chain[0], chain[1]}, anchors), platform::errSecSuccess);
    // An empty chain has no link that could fail, so it needs a refusal of its own.
    EXPECT_NE(platform::verifyChain({}, anchors), platform::errSecSuccess);
}

TEST(SigningFiles, IdentityAndAnchorRoundTripAndAMismatchedKeyIsRefused) {
    duskway::testing::TemporaryFolder scratch("signing-files");
    const auto authority = platform::makeTestCertificateAuthority(team);
    // Same team as the first authority, so the two identities differ in their keys and not in the
    // name they are issued for.
    const auto other = platform::makeTestCertificateAuthority(team);
    ASSERT_TRUE(platform::writeSigningIdentity(scratch.path() / "key", scratch.path() / "chain", authority.identity));
    ASSERT_TRUE(platform::writePublicKey(scratch.path() / "anchor", authority.anchor));
    struct stat info {};
    ASSERT_EQ(::stat((scratch.path() / "key").c_str(), &info), 0);
    // The mask drops the file type bits. The secret key may be read and written by its owner and
    // by nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto identity = platform::readSigningIdentity(scratch.path() / "key", scratch.path() / "chain");
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->secretKey, authority.identity.secretKey);
    // The leaf, the intermediate and the root all come back; the root has to be in the file
    // because verifyChain refuses a chain without it.
    EXPECT_EQ(identity->chain.size(), 3u);
    EXPECT_EQ(*platform::readPublicKey(scratch.path() / "anchor"), authority.anchor);

    ASSERT_TRUE(platform::writeSigningIdentity(scratch.path() / "key2", scratch.path() / "chain2", other.identity));
    // Both files are well formed and each belongs to a valid identity, but the secret key does not
    // fit the public key of the leaf in this chain. Reading has to compare the two, or the
    // mismatch would show up only once something had been signed.
    EXPECT_FALSE(platform::readSigningIdentity(scratch.path() / "key2", scratch.path() / "chain").has_value());
}

}  // namespace sealed_bundle_test
