/*
 * Starts the fixture program from a freshly signed bundle and judges its running code from two
 * sides: by the process's own answer to "check" over a pipe, and by its pid through a framework in
 * the test. The tests change files, owners, environment or clock around that process and expect a
 * given status. Where a counting digest reader is passed in, its count for the executable shows
 * whether a verdict needed hashing. SetUp signs the bundle before a fixture starts from it, and
 * tests that expect a peer to pass need root.
 */
#include <ctime>
#include <fstream>
#include <functional>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Security/CodeSigningApi.h"
#include "tests/support/CountingFileDigests.h"
#include "tests/support/RunningFixture.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"

namespace running_identity_test {

namespace fs = std::filesystem;
using platform::CodeSigningStatus;
using platform::statusCode;

// Must stay equal to the subject.OU written out in the requirement below: the test authority
// issues for this team, so with another value the intact bundle would fail too.
constexpr const char* team = "AB12CD34EF";
constexpr uid_t otherUid = 65534;
const std::string requirement =
    "identifier \"io.example.fixture\" and anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\"";

// The fixture program running from its bundle, asked over a pipe.
class FixtureProcess : public duskway::testing::RunningFixture {
public:
    // The order of the arguments is the fixture's argv: first the anchor key in hex, then the
    // requirement. It exits with 2 when either is missing.
    FixtureProcess(const fs::path& program, const std::string& anchorHex, std::vector<std::string> environment)
        : RunningFixture(program, {anchorHex, requirement}, std::move(environment)) {}
};

class RunningIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = scratch_.path() / "Fixture.app";
        // The files have to be on disk before signing, because the seal is made from what the
        // bundle holds at that moment.
        duskway::testing::writeTestBundle(bundle_, spec_);
        duskway::testing::signTestBundle(bundle_, spec_, authority_.identity);
    }

    platform::OSStatus peerStatus(pid_t pid) const { return peerStatus(api_, pid); }
    // Takes the framework as an argument so that a test can pass one with its own digest counter
    // or clock. The status of a failed lookup is returned as it is, since there is then no code
    // object to validate.
    static platform::OSStatus peerStatus(const platform::CodeSigningApi& api, pid_t pid) {
        auto code = api.codeCopyGuestWithPid(pid, platform::kSecCSDefaultFlags);
        if (code.status != platform::errSecSuccess) return code.status;
        auto compiled = api.requirementCreateWithString(requirement, platform::kSecCSDefaultFlags);
        return api.codeCheckValidity(*code.object, platform::kSecCSDefaultFlags, compiled.object.get());
    }

    // Puts a different file in the executable's place, as an update or an attacker would.
    void replaceExecutable() const {
        // Built beside the executable and then renamed over it. The rename gives the path a new
        // file while the running process keeps the old one; writing into the executable of a live
        // process would fail on Linux.
        const fs::path replacement = bundle_ / "Contents/MacOS/.replacement";
        fs::copy_file(DUSKWAY_RUNNING_FIXTURE, replacement);
        // The extra bytes make the new file differ from the seal in size and content, not just in
        // identity.
        std::ofstream(replacement, std::ios::app) << "changed";
        fs::rename(replacement, bundle_ / spec_.mainExecutable());
    }

    duskway::testing::TemporaryFolder scratch_{"running"};
    duskway::testing::TestBundle spec_{"io.example.fixture", "Fixture", DUSKWAY_RUNNING_FIXTURE, {}};
    platform::TestCertificateAuthority authority_ = platform::makeTestCertificateAuthority(team);
    // Initialised from authority_, so it has to be declared after it.
    platform::SecurityFramework api_{platform::TrustStore({authority_.anchor})};
    fs::path bundle_;
};

// A peer's code counts only where root alone may change it, so its checks need files of root's.
#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a peer's code counts only where root alone may change it"

TEST_F(RunningIdentity, SignedProgramPassesUntilItsExecutableIsReplaced) {
    SKIP_UNLESS_ROOT();
    FixtureProcess fixture(bundle_ / spec_.mainExecutable(), platform::toHex(authority_.anchor), {});
    ASSERT_GT(fixture.pid(), 0);
    // Both views pass first, so the refusals after the swap can only come from the swap.
    EXPECT_EQ(fixture.check(), platform::errSecSuccess);
    EXPECT_EQ(peerStatus(fixture.pid()), platform::errSecSuccess);

    replaceExecutable();
    EXPECT_EQ(fixture.check(), statusCode(CodeSigningStatus::codeReplaced));
    EXPECT_EQ(peerStatus(fixture.pid()), statusCode(CodeSigningStatus::codeReplaced));
}

// An executable grown far beyond its sealed size (sparse, so the test costs nothing)
// is refused on its size alone: not one byte of it is hashed.
TEST_F(RunningIdentity, APeerRunningAnExecutableOfAnotherSizeIsRefusedUnread) {
    const fs::path executable = bundle_ / spec_.mainExecutable();
    // Done before the process starts, since Linux refuses to resize an executable that is running.
    // The added 8 GiB are a hole at the end, which does not keep the program from loading.
    fs::resize_file(executable, std::uintmax_t{8} << 30);
    auto reads = std::make_shared<duskway::testing::CountingFileDigests>();
    const platform::SecurityFramework counted{platform::TrustStore({authority_.anchor}), reads};
    FixtureProcess fixture(executable, platform::toHex(authority_.anchor), {});
    ASSERT_GT(fixture.pid(), 0);
    // The lookup by pid still succeeds for such a process; the refusal belongs to the validity
    // check. This test expects codeReplaced without asking for root, so the size has to be judged
    // before the ownership.
    auto code = counted.codeCopyGuestWithPid(fixture.pid(), platform::kSecCSDefaultFlags);
    ASSERT_EQ(code.status, platform::errSecSuccess);
    auto compiled = counted.requirementCreateWithString(requirement, platform::kSecCSDefaultFlags);
    EXPECT_EQ(counted.codeCheckValidity(*code.object, platform::kSecCSDefaultFlags, compiled.object.get()),
              statusCode(CodeSigningStatus::codeReplaced));
    EXPECT_EQ(reads->reads(executable), 0);
}

// Code that someone other than root could have changed is refused before a byte of
// the executable is hashed, although it has the sealed size.
TEST_F(RunningIdentity, APeerOthersCouldChangeIsRefusedUnread) {
    SKIP_UNLESS_ROOT();
    const fs::path executable = bundle_ / spec_.mainExecutable();
    const fs::path signature = bundle_ / "Contents/_CodeSignature/Signature";
    const auto chown = [](const fs::path& file, uid_t owner) { ASSERT_EQ(::chown(file.c_str(), owner, owner), 0); };
    const auto chmod = [](const fs::path& file, mode_t mode) { ASSERT_EQ(::chmod(file.c_str(), mode), 0); };
    // Each undo puts back the owner or mode that passes, so the next case starts from an
    // acceptable bundle and is refused for its own change alone.
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
    } cases[] = {
        {"an executable of another user", [&] { chown(executable, otherUid); }, [&] { chown(executable, 0); }},
        {"an executable its group may write", [&] { chmod(executable, 0775); }, [&] { chmod(executable, 0755); }},
        {"a folder above it that others may write", [&] { chmod(bundle_ / "Contents", 0777); },
         [&] { chmod(bundle_ / "Contents", 0755); }},
        {"a signature file others may write", [&] { chmod(signature, 0666); }, [&] { chmod(signature, 0644); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto reads = std::make_shared<duskway::testing::CountingFileDigests>();
        const platform::SecurityFramework counted{platform::TrustStore({authority_.anchor}), reads};
        FixtureProcess fixture(executable, platform::toHex(authority_.anchor), {});
        ASSERT_GT(fixture.pid(), 0);
        // Ownership and write permission do not enter into the process's own check, so it passes
        // here while the same code is refused as a peer.
        ASSERT_EQ(fixture.check(), platform::errSecSuccess) << "the program itself is the sealed one";
        EXPECT_EQ(peerStatus(counted, fixture.pid()), statusCode(CodeSigningStatus::unprotectedCode));
        EXPECT_EQ(reads->reads(executable), 0);
        c.undo();
        // The same framework and process now pass, which shows that the refusal was not remembered
        // and that the arranged change was its sole cause.
        EXPECT_EQ(peerStatus(counted, fixture.pid()), platform::errSecSuccess);
    }
}

// A check that passed is remembered by the executable's identity, so the next one
// hashes nothing, until the executable changes; one changed within the clock's tick
// when it was hashed is never remembered.
TEST_F(RunningIdentity, AVerifiedPeerIsRememberedUntilItsExecutableChanges) {
    SKIP_UNLESS_ROOT();
    const fs::path executable = bundle_ / spec_.mainExecutable();
    const platform::ChangeClock later = [] { return timespec{std::time(nullptr) + 3600, 0}; };
    // With the clock an hour ahead, the executable's change lies before the tick: the first check
    // hashes it and the second reuses the result, 1 read. With the clock at 0 the change is not
    // earlier than the tick, so nothing is remembered and both checks hash, 2 reads.
    const struct {
        const char* name;
        platform::ChangeClock clock;
        int readsOfTwoChecks;
    } cases[] = {
        {"changed before the tick", later, 1},
        {"changed in the tick",
         [] {
             return timespec{0, 0};
         },
         2},
    };
    FixtureProcess fixture(executable, platform::toHex(authority_.anchor), {});
    ASSERT_GT(fixture.pid(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new counter and framework for each case, so that nothing remembered in one case lowers
        // the count of the next.
        auto reads = std::make_shared<duskway::testing::CountingFileDigests>();
        const platform::SecurityFramework counted{platform::TrustStore({authority_.anchor}), reads, c.clock};
        EXPECT_EQ(peerStatus(counted, fixture.pid()), platform::errSecSuccess);
        EXPECT_EQ(peerStatus(counted, fixture.pid()), platform::errSecSuccess);
        EXPECT_EQ(reads->reads(executable), c.readsOfTwoChecks);
    }

    auto reads = std::make_shared<duskway::testing::CountingFileDigests>();
    const platform::SecurityFramework counted{platform::TrustStore({authority_.anchor}), reads, later};
    ASSERT_EQ(peerStatus(counted, fixture.pid()), platform::errSecSuccess);
    // New times change its identity: it is hashed again, and remembered again.
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    // Sets both times to now and leaves the content alone, so the seal still matches and the
    // status stays a success.
    ASSERT_EQ(::utimensat(AT_FDCWD, executable.c_str(), now, 0), 0);
    EXPECT_EQ(peerStatus(counted, fixture.pid()), platform::errSecSuccess);
    EXPECT_EQ(peerStatus(counted, fixture.pid()), platform::errSecSuccess);
    // One read for the check before the new times, one for the first check after them and none for
    // the last: 2.
    EXPECT_EQ(reads->reads(executable), 2);
    // Another requirement is checked against the remembered seal, and still refused.
    auto code = counted.codeCopyGuestWithPid(fixture.pid(), platform::kSecCSDefaultFlags);
    // Differs from the fixture's requirement in the identifier alone, so the anchor and the team
    // cannot be what refuses it.
    auto other = counted.requirementCreateWithString(
        "identifier \"io.example.other\" and anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\"",
        platform::kSecCSDefaultFlags);
    ASSERT_EQ(code.status, platform::errSecSuccess);
    EXPECT_EQ(counted.codeCheckValidity(*code.object, platform::kSecCSDefaultFlags, other.object.get()),
              statusCode(CodeSigningStatus::requirementFailed));
}

TEST_F(RunningIdentity, ReplacedAndResealedBundleStillRefusesTheOldProcess) {
    FixtureProcess fixture(bundle_ / spec_.mainExecutable(), platform::toHex(authority_.anchor), {});
    ASSERT_EQ(fixture.check(), platform::errSecSuccess);
    replaceExecutable();
    // The bundle on disk is consistent again, with a seal that fits the new executable. The
    // process still runs the old file, so a check that looked only at the path would pass.
    duskway::testing::signTestBundle(bundle_, spec_, authority_.identity);
    EXPECT_EQ(fixture.check(), statusCode(CodeSigningStatus::codeReplaced));
}

TEST_F(RunningIdentity, LoaderOverrideFailsTheOwnCheck) {
    // The values are empty or name paths that do not exist, so nothing foreign gets loaded: it is
    // enough for the refusal that the variable is set.
    for (const char* variable :
         {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH=/nonexistent", "GTK_MODULES=/nonexistent/module.so"}) {
        FixtureProcess fixture(bundle_ / spec_.mainExecutable(), platform::toHex(authority_.anchor), {variable});
        EXPECT_EQ(fixture.check(), statusCode(CodeSigningStatus::unsafeEnvironment)) << variable;
    }
}

TEST_F(RunningIdentity, ProgramOutsideASignedBundleFails) {
    FixtureProcess fixture(DUSKWAY_RUNNING_FIXTURE, platform::toHex(authority_.anchor), {});
    EXPECT_EQ(fixture.check(), statusCode(CodeSigningStatus::notSigned));
    // An executable in Contents/MacOS belongs to the bundle three levels up; any other one is
    // given the folder that holds it. For the fixture in its build folder that place has no
    // signature, hence notSigned above.
    EXPECT_EQ(platform::bundleOfExecutable("/a/B.app/Contents/MacOS/B"), fs::path("/a/B.app"));
    EXPECT_EQ(platform::bundleOfExecutable("/usr/bin/tool"), fs::path("/usr/bin"));
}

}  // namespace running_identity_test
