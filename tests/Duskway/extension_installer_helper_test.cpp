/*
 * Drives the privileged extension installer against a temporary root, checking real signatures
 * made by certificate authorities created for the test. A test usually puts a build into the host
 * bundle, runs one helper command and then compares the returned status, the files on disk and the
 * output of the program the supervisor last ran. The supervisor lives as long as the fixture, so a
 * later command meets the service state an earlier one left. A derived fixture exercises the
 * host's side, where requests go through a launcher script that logs its arguments and ends with a
 * chosen status. The fixture tests need root and are skipped without it; two plain tests cover the
 * choice of root and the unit's text.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Duskway/ExtensionInstallerHelper.h"
#include "Duskway/PrivilegedExtensionInstaller.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/Dispatch/ManualMainLoop.h"
#include "Platform/Log/Log.h"
#include "Platform/Process/ChildProcess.h"
#include "Shared/ProviderStatusActivation.h"
#include "Shared/ProviderStatusChannel.h"
#include "tests/support/IdentityReviewFixtures.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPolling.h"

namespace extension_installer_helper_test {

namespace fs = std::filesystem;
using duskway::ExtensionInstallerHelper;
using Helper = ExtensionInstallerHelper;
using duskway::Expected;
using duskway::unexpected;

// Starts the service directly, as a container without a service manager would:
// it runs the unit's executable (the test's extensions print their build and
// end) and keeps what it printed, so a test sees which copy runs after every
// step. Its unit is the executable's path. Can be told to fail one start.
class TestSupervisor final : public duskway::ExtensionServiceSupervisor {
public:
    // The unit's text names only its program.
    Expected<Previous, std::string> snapshot(Deadline) override {
        // Without a unit the text stays empty, which restore() takes as no service. Otherwise the
        // path is wrapped in an ExecStart line, because restore() gets it back through
        // executableOf(): "/a/b" becomes "[Service]\nExecStart=/a/b\n".
        if (!unit) return Previous{std::nullopt, enabled, active};
        return Previous{"[Service]\nExecStart=" + *unit + "\n", enabled, active};
    }
    Expected<void, std::string> hold(Deadline) override {
        // Has no effect of its own; start() and restore() look at it to notice being called
        // outside hold() and release().
        held = true;
        return {};
    }
    Expected<void, std::string> release(Deadline) override {
        held = false;
        return {};
    }
    Expected<void, std::string> start(const fs::path& executable, Deadline) override {
        ++starts;
        // Sticky: one start outside the hold keeps it true, so a single check after the run covers
        // the starts before it.
        startedUnheld = startedUnheld || !held;
        // Called before any state here changes, in the middle of the installer's run, so a test
        // can act at that moment.
        if (duringStart) duringStart();
        // Set before the chosen failure, so a refused start leaves the new unit and the enabled
        // flag behind. The earlier state comes back only when the installer calls restore().
        unit = executable.string();
        enabled = true;
        if (failNextStart) {
            // Cleared at once, so a single start fails and a test that wants another failure must
            // set it again.
            failNextStart = false;
            active = false;
            runningCode.clear();
            return unexpected(std::string("start refused"));
        }
        return run();
    }
    Expected<void, std::string> restore(const Previous& previous, Deadline) override {
        ++restores;
        // Counted even when the previous service was inactive and nothing is run below.
        startedUnheld = startedUnheld || !held;
        // Emptied first, so a snapshot without unit text ends with no unit instead of the one the
        // failed start left.
        unit.reset();
        if (previous.unitText) unit = duskway::SystemdExtensionSupervisor::executableOf(*previous.unitText).string();
        enabled = previous.enabled;
        active = false;
        runningCode.clear();
        // An inactive service gets its unit and flags back but isn't run, and runningCode stays
        // empty.
        return previous.active ? run() : Expected<void, std::string>{};
    }
    Expected<void, std::string> remove(Deadline) override {
        unit.reset();
        enabled = active = false;
        runningCode.clear();
        ++removals;
        return {};
    }

    // A file that can't be opened gives an empty string, not an error; the test that waits for the
    // launcher's process number polls on that.
    static std::string readAll(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Path of the program the service runs, empty when there is no service. run() dereferences it.
    std::optional<std::string> unit;
    bool enabled = false;
    bool active = false;
    // What the last successful run printed, newline included, such as "one\n". The program has
    // already ended by then, so this text is what shows which build counts as running.
    std::string runningCode;
    // Counts calls to start(), refused ones included; runs made by restore() are counted in
    // restores.
    int starts = 0;
    int restores = 0;
    int removals = 0;
    bool failNextStart = false;
    bool held = false;
    std::function<void()> duringStart;
    bool startedUnheld = false;  // a start the service manager could have restarted behind the installer

private:
    // Needs a unit. start() sets it just before, and restore() relies on an active snapshot
    // carrying a unit text.
    Expected<void, std::string> run() {
        // Uses its own limit of 20 seconds; the Deadline given to start() or restore() plays no
        // part.
        auto ran = platform::runToEnd(*unit, {}, {}, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (!ran) return unexpected(ran.error());
        // Any end but a plain exit with status 0 counts as a failed start, and then active and
        // runningCode keep the values they had.
        if (ran->ended != platform::exitText(CLD_EXITED, 0)) return unexpected(*unit + " " + ran->ended);
        active = true;
        runningCode = ran->output;
        return {};
    }
};

// Used both to write and to sign a provider bundle, so the signature names the same identifier,
// executable and entitlements as the files.
duskway::testing::TestBundle providerSpec() {
    return {std::string(duskway::ProviderStatusChannel::providerBundleIdentifier),
            "DuskwayProvider",
            {},
            duskway::testing::roleEntitlements(true, duskway::ProviderStatusChannel::teamIdentifier())};
}

class InstallerHelper : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from this function alone, so a derived SetUp() has to ask IsSkipped()
        // before it goes on.
        if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
        // The service user stands in for _duskway, which a test machine need not have.
        layout_ = {scratch_.path() / "Duskway.app", scratch_.path() / "root", "nobody"};
        // Just the root itself is made; the folders below it are left for the installer to create.
        fs::create_directories(layout_.installRoot);
    }

    // Puts an extension build into the host bundle: its executable says `build`.
    void offer(const std::string& build, const platform::SigningIdentity* identity) {
        std::error_code ignored;
        // Clears the earlier offer completely, so no file or signature of the previous build is
        // left in the new one.
        fs::remove_all(layout_.source(), ignored);
        duskway::testing::writeTestBundle(layout_.source(), providerSpec());
        // The script is written before signing, so the signature covers it. Writing it afterwards
        // would make a changed bundle, which one of the refusal cases does on purpose.
        std::ofstream(layout_.source() / "Contents/MacOS/DuskwayProvider", std::ios::trunc)
            << "#!/bin/sh\necho " << build << "\n";
        // A null identity leaves the bundle unsigned.
        if (identity != nullptr) duskway::testing::signTestBundle(layout_.source(), providerSpec(), *identity);
    }

    int run(const std::string& command, const platform::CodeSigningApi* api = nullptr) {
        // Emptied so that text from an earlier run can't satisfy a check on this one.
        message_.clear();
        return Helper::run({command}, layout_, api != nullptr ? *api : real_, supervisor_, deadline(), message_);
    }

    static duskway::ExtensionServiceSupervisor::Deadline deadline() {
        return std::chrono::steady_clock::now() + Helper::runTimeout;
    }

    // Reads the script on disk, which tells the installed build apart from the one the supervisor
    // last ran. It is empty when nothing is installed.
    std::string installedExecutable() const {
        return TestSupervisor::readAll(layout_.installedCopy() / "Contents/MacOS/DuskwayProvider");
    }

    bool stagingLeft() const {
        std::error_code ignored;
        // With an error code a missing folder gives an empty walk, so nothing left over is
        // reported before the first installation.
        for (const auto& entry : fs::directory_iterator(layout_.extensionsFolder(), ignored)) {
            // rfind() with position 0 matches only at the start of the name, so this is a prefix
            // test.
            if (entry.path().filename().string().rfind(".staging-", 0) == 0) return true;
        }
        return false;
    }

    // Common starting point: build one is installed and has run once, so starts is 1 on a fresh
    // supervisor.
    void installFirst() {
        offer("one", &authority_.identity);
        ASSERT_EQ(run("activate"), Helper::statusDone) << message_;
        ASSERT_EQ(supervisor_.runningCode, "one\n");
    }

    duskway::testing::TemporaryFolder scratch_{"extension-installer"};
    platform::TestCertificateAuthority authority_ =
        platform::makeTestCertificateAuthority(duskway::ProviderStatusChannel::teamIdentifier());
    platform::TestCertificateAuthority otherTeam_ = platform::makeTestCertificateAuthority("OTHERTEAM1");
    // Trusts both authorities, so the other team's bundle has to be refused for its team and not
    // for an unknown anchor. It must stay declared after both, since members are built in order of
    // declaration.
    platform::SecurityFramework real_{platform::TrustStore({authority_.anchor, otherTeam_.anchor})};
    Helper::Layout layout_;
    // Shared by all runs of one test, which lets a test preset the service's state or make the
    // next start fail.
    TestSupervisor supervisor_;
    std::string message_;
};

TEST_F(InstallerHelper, ASignedExtensionIsInstalledAndStartedAndActivatingAgainChangesNothing) {
    installFirst();
    EXPECT_EQ(supervisor_.unit, (layout_.installedCopy() / "Contents/MacOS/DuskwayProvider").string());
    EXPECT_TRUE(Helper::sameCode(layout_.installedCopy(), layout_.source(), real_));
    const auto mode = fs::status(layout_.installedCopy()).permissions();
    // The result is none only when both write bits are clear: 0755 & 0022 is 0, while 0775 & 0022
    // leaves 0020.
    EXPECT_EQ(mode & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    EXPECT_FALSE(stagingLeft());

    EXPECT_EQ(run("activate"), Helper::statusDone) << message_;
    // Activating the same code still starts the service, taking the count from 1 to 2; the build
    // that runs stays the same.
    EXPECT_EQ(supervisor_.starts, 2);
    EXPECT_EQ(supervisor_.runningCode, "one\n");
    EXPECT_FALSE(stagingLeft());
}

TEST_F(InstallerHelper, ABadlySignedOfferIsRefusedAndThePreviousInstallationKeepsRunning) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // Each case makes a whole new offer, so none depends on the one before. The first two are
    // wrong in who signed them; the others are signed by the right team and then altered in one
    // way each.
    const std::vector<Case> cases = {
        {"unsigned", [&] { offer("two", nullptr); }},
        {"another team", [&] { offer("two", &otherTeam_.identity); }},
        {"changed after signing",
         [&] {
             offer("two", &authority_.identity);
             std::ofstream(layout_.source() / "Contents/MacOS/DuskwayProvider", std::ios::app) << "id\n";
         }},
        {"a file added after signing",
         [&] {
             offer("two", &authority_.identity);
             std::ofstream(layout_.source() / "Contents/Resources/extra.txt") << "extra\n";
         }},
        {"a link out of the bundle",
         [&] {
             offer("two", &authority_.identity);
             // create_symlink() fails on a path that exists, so the bundle's own link has to go
             // first.
             fs::remove(layout_.source() / "Contents/Resources/current");
             fs::create_symlink("/etc/passwd", layout_.source() / "Contents/Resources/current");
         }},
    };
    installFirst();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken as a base because installFirst() has already started the service once.
        const int restarts = supervisor_.starts;
        c.prepare();
        for (const char* command : {"activate", "replace"}) {
            // Build two differs from the installed one, yet activate must not answer that a
            // replacement is needed: the bad signature decides first.
            EXPECT_EQ(run(command), Helper::statusSignatureRefused) << message_;
            EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho one\n");
            EXPECT_EQ(supervisor_.runningCode, "one\n");
            EXPECT_EQ(supervisor_.starts, restarts);
            EXPECT_FALSE(stagingLeft());
        }
    }
}

// Changes the staged copy after it was made, as a racing writer would: the
// check must see the change, since it is the staged copy that is installed.
class ChangesTheStagedCopy final : public platform::CodeSigningApi {
public:
    // Passes calls on to the given object, which it keeps by reference and which must outlive it.
    explicit ChangesTheStagedCopy(const platform::CodeSigningApi& real) : real_(real) {}

    platform::SecResult<platform::SecStaticCodeRef> staticCodeCreateWithPath(
        const fs::path& path, platform::SecCSFlags flags) const override {
        // Acts on a path that lies directly in a staging folder, as in ".staging-x/<bundle>",
        // whose parent's name has the prefix. The offer in the host bundle doesn't match and stays
        // intact, and the flag limits the change to one.
        if (path.parent_path().filename().string().rfind(".staging-", 0) == 0 && !changed_) {
            changed_ = true;
            // Written before the call is passed on, so the code object and the checks made with it
            // meet the changed file.
            std::ofstream(path / "Contents/Resources/notes.txt", std::ios::app) << "changed\n";
        }
        return real_.staticCodeCreateWithPath(path, flags);
    }
    platform::SecResult<platform::SecRequirementRef> requirementCreateWithString(
        std::string_view text, platform::SecCSFlags flags) const override {
        return real_.requirementCreateWithString(text, flags);
    }
    platform::OSStatus staticCodeCheckValidity(const platform::SecStaticCode& code, platform::SecCSFlags flags,
                                               const platform::SecRequirement* requirement) const override {
        return real_.staticCodeCheckValidity(code, flags, requirement);
    }
    platform::SecResult<std::optional<platform::SigningInformation>> codeCopySigningInformation(
        const platform::SecStaticCode& code, platform::SecCSFlags flags) const override {
        return real_.codeCopySigningInformation(code, flags);
    }
    platform::SecResult<platform::SecRequirementRef> codeCopyDesignatedRequirement(
        const platform::SecStaticCode& code, platform::SecCSFlags flags) const override {
        return real_.codeCopyDesignatedRequirement(code, flags);
    }
    platform::SecResult<std::optional<std::string>> requirementCopyString(const platform::SecRequirement& requirement,
                                                                          platform::SecCSFlags flags) const override {
        return real_.requirementCopyString(requirement, flags);
    }
    platform::SecResult<platform::SecCodeRef> codeCopySelf(platform::SecCSFlags flags) const override {
        return real_.codeCopySelf(flags);
    }
    platform::SecResult<platform::SecCodeRef> codeCopyGuestWithPid(pid_t pid,
                                                                   platform::SecCSFlags flags) const override {
        return real_.codeCopyGuestWithPid(pid, flags);
    }
    platform::OSStatus codeCheckValidity(const platform::SecCode& code, platform::SecCSFlags flags,
                                         const platform::SecRequirement* requirement) const override {
        return real_.codeCheckValidity(code, flags, requirement);
    }
    platform::SecResult<platform::SecStaticCodeRef> codeCopyStaticCode(const platform::SecCode& code,
                                                                       platform::SecCSFlags flags) const override {
        return real_.codeCopyStaticCode(code, flags);
    }
    fs::path mainBundleURL() const override { return real_.mainBundleURL(); }

private:
    const platform::CodeSigningApi& real_;
    // Mutable because the overridden method is const.
    mutable bool changed_ = false;
};

TEST_F(InstallerHelper, TheCheckIsMadeOnTheStagedCopy) {
    offer("one", &authority_.identity);
    // The offer itself is correctly signed, so the refusal below must come from a check that read
    // the staged copy. Had just the source been checked, the altered copy would have been
    // installed.
    const ChangesTheStagedCopy racing(real_);
    EXPECT_EQ(run("activate", &racing), Helper::statusSignatureRefused);
    EXPECT_FALSE(fs::exists(layout_.installedCopy()));
    EXPECT_EQ(supervisor_.starts, 0);
}

TEST_F(InstallerHelper, AnotherBuildReplacesOnlyWhenAskedAndSwapsInOneStep) {
    installFirst();
    offer("two", &authority_.identity);
    // Build two is properly signed, so this answer is about the difference in code alone. Nothing
    // is swapped until the replace command.
    EXPECT_EQ(run("activate"), Helper::statusReplacementNeeded);
    EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho one\n");

    const auto properties = Helper::properties(layout_.installedCopy(), real_);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->bundleIdentifier, "io.ombrix.duskway.dnsproxy");
    EXPECT_TRUE(properties->signatureValid);
    // A path with no bundle gives no properties at all, not properties with an invalid signature.
    EXPECT_EQ(Helper::properties(layout_.installRoot / "nothing", real_), std::nullopt);

    EXPECT_EQ(run("replace"), Helper::statusDone) << message_;
    EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho two\n");
    EXPECT_EQ(supervisor_.runningCode, "two\n");
    EXPECT_FALSE(stagingLeft());
}

TEST_F(InstallerHelper, ANewBuildThatDoesNotStartGivesWayToThePreviousOne) {
    installFirst();
    offer("two", &authority_.identity);
    // Makes the supervisor refuse after it has taken the new unit, so the installer has to undo
    // both the files and the service.
    supervisor_.failNextStart = true;
    EXPECT_EQ(run("replace"), Helper::statusFailed);
    EXPECT_NE(message_.find("did not come up: start refused; the previous installation was put back as it was"),
              std::string::npos)
        << message_;
    EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho one\n");
    // Both builds are installed at the same path, so the restored unit prints "one" only if the
    // old files were back in place before restore() ran it.
    EXPECT_EQ(supervisor_.runningCode, "one\n");
    EXPECT_FALSE(stagingLeft());
    // Covers the refused start and the restore after it, as both check the hold.
    EXPECT_FALSE(supervisor_.startedUnheld);
    // The hold has to be released on the failing path too, not just after a success.
    EXPECT_FALSE(supervisor_.held);
}

// From its reading of the preference to its end a run holds the writers' lock:
// the preference cannot be enabled while the extension is swapped and started.
TEST_F(InstallerHelper, NoWriterSavesThePreferenceWhileTheExtensionIsSwapped) {
    const platform::DNSProxyPreferenceStore store(layout_.systemRoot(), {0}, 0.2);
    platform::DNSProxyPreference enabled;
    enabled.isEnabled = true;
    enabled.providerProtocol = platform::NEDNSProxyProviderProtocol{
        std::string(duskway::ProviderStatusChannel::providerBundleIdentifier),
        platform::PropertyValue::Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", 53}}};
    // Filled only when a save was tried and failed, so finding a value proves both that the hook
    // ran and that the writer was turned away.
    std::optional<platform::DNSProxyPreferenceError> refused;
    // Runs inside start(), after the run has read the preference and before it ends, which is when
    // the lock must be held.
    supervisor_.duringStart = [&] {
        if (auto saved = store.save(enabled); !saved) refused = saved.error();
    };
    installFirst();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, platform::DNSProxyPreferenceError::Kind::lockTimeout);
    // The outer result is a successful read and the optional inside it is empty: the refused save
    // left nothing behind.
    EXPECT_EQ(*store.load(), std::nullopt);
    // The same preference is accepted now, so the earlier refusal came from the lock and not from
    // its contents.
    EXPECT_TRUE(store.save(enabled));  // after the run
}

// Nothing was installed before, so undoing means deleting the new copy and pointing the service
// back into the host bundle.
TEST_F(InstallerHelper, AFirstInstallationThatDoesNotStartLeavesThePackagedServiceAsItWas) {
    offer("one", &authority_.identity);
    // The packaged service runs the extension inside the host bundle.
    const std::string packaged = (layout_.source() / "Contents/MacOS/DuskwayProvider").string();
    // The service's state is preset by hand, once running and once stopped, since undoing must not
    // start a service that was stopped.
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running);
        supervisor_.unit = packaged;
        supervisor_.enabled = running;
        supervisor_.active = running;
        // Set in each round because start() clears it.
        supervisor_.failNextStart = true;
        EXPECT_EQ(run("activate"), Helper::statusFailed);
        EXPECT_FALSE(fs::exists(layout_.installedCopy()));
        EXPECT_EQ(supervisor_.unit, packaged);
        EXPECT_EQ(supervisor_.enabled, running);
        EXPECT_EQ(supervisor_.active, running);
        // When the packaged service was active, restore() runs the script in the host bundle,
        // which prints "one". When it wasn't, nothing runs and the text stays empty.
        EXPECT_EQ(supervisor_.runningCode, running ? "one\n" : "");
        EXPECT_FALSE(stagingLeft());
    }
}

TEST_F(InstallerHelper, DeactivationRemovesTheServiceAndTheCopyAndThenFindsNothing) {
    installFirst();
    EXPECT_EQ(run("deactivate"), Helper::statusDone) << message_;
    EXPECT_FALSE(fs::exists(layout_.installedCopy()));
    EXPECT_FALSE(supervisor_.unit);
    EXPECT_FALSE(supervisor_.active);
    EXPECT_FALSE(stagingLeft());
    // With the copy gone, a second removal reports that nothing was found instead of success.
    EXPECT_EQ(run("deactivate"), Helper::statusNotFound);
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    // lstat() describes a link itself, not its target. The mask 07777 keeps the set-user-ID bit,
    // so 04775 can be compared; a path that can't be read gives 0.
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

uid_t ownerOf(const fs::path& path) {
    struct stat status {};
    // A failure gives the highest user number, so a missing path can't pass for one owned by root,
    // which is 0.
    return ::lstat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// The review the extension runs before its status channel opens, run as the
// user the service runs as, in a child process of its own.
bool reviewPassesAs(const passwd& user, const fs::path& host, const fs::path& provider,
                    const platform::CodeSigningApi& api) {
    const pid_t child = ::fork();
    // The child leaves through _exit() on both paths, so it never returns into the test runner or
    // destroys the fixture and its temporary folder.
    if (child == 0) {
        // The order matters: groups first, then the group, then the user, because once the user is
        // no longer root the others can't be changed. Setting real, effective and saved numbers
        // leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0 ||
            ::setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0) {
            ::_exit(2);
        }
        ::_exit(duskway::ProviderStatusChannel::reviewArtifacts(host, provider, api) ? 0 : 1);
    }
    int status = 0;
    // The conditions run left to right, so status is read only after the right child was
    // collected. A failed fork, a signal, a failed drop (2) and a refused review (1) all give
    // false.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(InstallerHelper, ModesAreSetWhateverTheUmaskAndTheServiceUserCanReviewTheCopy) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    offer("one", &authority_.identity);
    const duskway::testing::TestBundle hostSpec{
        std::string(duskway::ProviderStatusChannel::hostBundleIdentifier),
        "Duskway",
        {},
        duskway::testing::roleEntitlements(false, duskway::ProviderStatusChannel::teamIdentifier())};
    duskway::testing::writeTestBundle(layout_.hostBundle, hostSpec);
    // The host is signed last, with the extension already inside, so nothing within the bundle
    // changes after its signature is made.
    duskway::testing::signTestBundle(layout_.hostBundle, hostSpec, authority_.identity);
    // Opens the temporary folder to 0755; the child running as the service user couldn't reach the
    // bundles below it otherwise.
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    // The two extremes: 0000 takes nothing away, while 0077 would turn a requested 0755 into 0700.
    // The same modes must come out under both.
    for (const mode_t mask : {mode_t{0000}, mode_t{0077}}) {
        SCOPED_TRACE(mask);
        // Removed so that each round creates its folders anew under its own mask instead of
        // finding those of the round before.
        fs::remove_all(layout_.installRoot / "var");
        // Kept and put back right after the run, so the mask affects the installer alone and not
        // the test's own files.
        const mode_t callers = ::umask(mask);
        const int status = run("activate");
        ::umask(callers);
        ASSERT_EQ(status, Helper::statusDone) << message_;

        for (const fs::path& folder : {layout_.systemRoot(), layout_.extensionsFolder(), layout_.installedCopy()}) {
            EXPECT_EQ(modeOf(folder), 0755u) << folder;
            EXPECT_EQ(ownerOf(folder), 0u) << folder;
        }
        // Unlike the folders above, this one belongs to the service user and is closed to others.
        EXPECT_EQ(modeOf(layout_.stateFolder()), 0700u);
        EXPECT_EQ(ownerOf(layout_.stateFolder()), nobody->pw_uid);
        for (const auto& entry : fs::recursive_directory_iterator(layout_.installedCopy())) {
            // Finds the source of an installed file by its path inside the bundle:
            // <copy>/Contents/MacOS/X gives Contents/MacOS/X, which is then joined to the source
            // folder.
            const fs::path source = layout_.source() / entry.path().lexically_relative(layout_.installedCopy());
            // modeOf() would give the link's own mode, which says nothing about the file it leads
            // to.
            if (entry.is_symlink()) continue;
            // The or binds tighter than the conditional, so folders and files their owner may
            // execute become 0755 and the remaining files 0644. The provider's script gets 0755,
            // for example.
            const mode_t expected = entry.is_directory() || (modeOf(source) & S_IXUSR) != 0 ? 0755 : 0644;
            EXPECT_EQ(modeOf(entry.path()), expected) << entry.path();
        }
        EXPECT_TRUE(reviewPassesAs(*nobody, layout_.hostBundle, layout_.installedCopy(), real_));
        EXPECT_EQ(run("deactivate"), Helper::statusDone) << message_;
    }
}

// A link on the way to the embedded extension could make root copy, and change,
// whatever it points to: refused before anything is read or changed.
TEST_F(InstallerHelper, AnExtensionReachedThroughALinkIsRefusedBeforeAnythingIsTouched) {
    // Signed correctly and then moved as a whole, so the link remains as the reason for refusal.
    offer("one", &authority_.identity);
    const fs::path target = scratch_.path() / "private";
    fs::rename(layout_.source(), target);
    ::chmod(target.c_str(), 0700);
    ::chmod((target / "Contents/MacOS/DuskwayProvider").c_str(), 04775);
    // The link is tried in two places: the bundle itself, and the folder above it, where the last
    // part of the path looks ordinary until the link is followed.
    const std::vector<std::pair<fs::path, fs::path>> links = {
        {layout_.source(), target},
        {layout_.hostBundle / "Contents/Library/SystemExtensions", scratch_.path() / "extensions"},
    };
    fs::create_directories(scratch_.path() / "extensions");
    // Lets the second case lead to a real bundle: the linked folder holds an entry with the
    // bundle's name, which points on to the target.
    fs::create_directory_symlink(target, scratch_.path() / "extensions" / Helper::bundleName);
    for (const auto& [link, to] : links) {
        SCOPED_TRACE(link);
        std::error_code ignored;
        // remove_all() deletes a link without following it, so the target survives into the next
        // round.
        fs::remove_all(layout_.hostBundle / "Contents/Library", ignored);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(to, link);
        for (const char* command : {"activate", "replace"}) {
            EXPECT_EQ(run(command), Helper::statusSignatureRefused) << message_;
            EXPECT_NE(message_.find("is a link or not a folder"), std::string::npos) << message_;
        }
        // The installer gives its files 0755 or 0644, so a change of mode made through the link
        // would show here and in the 04775 below.
        EXPECT_EQ(modeOf(target), 0700u);
        EXPECT_EQ(modeOf(target / "Contents/MacOS/DuskwayProvider"), 04775u);
        EXPECT_FALSE(fs::exists(layout_.installedCopy()));
        EXPECT_EQ(supervisor_.starts, 0);
    }
}

TEST_F(InstallerHelper, WhatKilledRunsLeftIsRemovedAndAFileSizeLimitFailsCleanly) {
    installFirst();
    // Deactivate comes last because it removes the installed copy, which is why installFirst() is
    // called again afterwards.
    for (const char* command : {"activate", "deactivate"}) {
        SCOPED_TRACE(command);
        // Made by hand in the shape a run killed while copying would leave, with a folder under
        // the staging prefix and part of a bundle in it.
        fs::create_directories(layout_.extensionsFolder() / ".staging-dead01" / Helper::bundleName / "Contents");
        std::ofstream(layout_.extensionsFolder() / ".staging-dead01" / Helper::bundleName / "Contents/Info.json")
            << "{}";
        EXPECT_EQ(run(command), Helper::statusDone) << message_;
        EXPECT_FALSE(stagingLeft());
    }

    installFirst();
    // Offered unsigned at first, because the large file has to be in place before the signature is
    // made.
    offer("two", nullptr);
    // 256 KiB against the limit of 64 KiB set below, so copying this file is bound to fail part of
    // the way through.
    std::ofstream(layout_.source() / "Contents/Resources/large.bin") << std::string(256 * 1024, 'x');
    duskway::testing::signTestBundle(layout_.source(), providerSpec(), authority_.identity);
    rlimit callers{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &callers), 0);
    rlimit small = callers;
    // Lowers the soft limit only; the hard one stays, so the old value can be set again
    // afterwards.
    small.rlim_cur = 64 * 1024;
    // As the installer's own start does, so the write fails instead of ending the process.
    const auto handler = ::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process, including the test's own writing, so it covers
    // nothing but the run and is lifted before the checks.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int status = run("replace");
    ::setrlimit(RLIMIT_FSIZE, &callers);
    ::signal(SIGXFSZ, handler);
    EXPECT_EQ(status, Helper::statusFailed);
    // The system's text for the failed write has to reach the message, which shows that the size
    // limit ended the run.
    EXPECT_NE(message_.find("File too large"), std::string::npos) << message_;
    EXPECT_FALSE(stagingLeft());
    // The copy failed before the swap, so the earlier build is still installed and still the one
    // that last ran.
    EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho one\n");
    EXPECT_EQ(supervisor_.runningCode, "one\n");
}

TEST_F(InstallerHelper, NothingChangesWhileTheSavedPreferenceEnablesDuskway) {
    installFirst();
    offer("two", &authority_.identity);
    // Opened on the layout's own system root, so a preference saved here is the one the installer
    // reads.
    const platform::DNSProxyPreferenceStore store(layout_.systemRoot(), {0});
    auto save = [&](const std::string& provider, bool enabled) {
        platform::DNSProxyPreference preference;
        preference.isEnabled = enabled;
        preference.providerProtocol = platform::NEDNSProxyProviderProtocol{provider, platform::PropertyValue::Dict{}};
        ASSERT_TRUE(store.save(preference));
    };
    // The guard needs both an enabled preference and this provider's identifier. Here both hold,
    // so all three commands are refused; further down one of the two is missing each time and the
    // command goes through.
    save("io.ombrix.duskway.dnsproxy", true);
    const int starts = supervisor_.starts;
    for (const char* command : {"activate", "replace", "deactivate"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(run(command), Helper::statusInterceptionEnabled);
        EXPECT_EQ(message_,
                  "the saved DNS-proxy preference enables Duskway; disable it before the extension is installed, "
                  "replaced or removed");
        EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho one\n");
        EXPECT_EQ(supervisor_.runningCode, "one\n");
        // A refused run must not even restart the service, so the count stays where it was before
        // the loop.
        EXPECT_EQ(supervisor_.starts, starts);
    }
    save("io.ombrix.duskway.dnsproxy", false);
    EXPECT_EQ(run("replace"), Helper::statusDone) << message_;
    EXPECT_EQ(supervisor_.runningCode, "two\n");
    save("com.example.other", true);  // another product's: not Duskway's to guard
    EXPECT_EQ(run("deactivate"), Helper::statusDone) << message_;
}

TEST_F(InstallerHelper, UsageAndAMissingSourceAreRefused) {
    std::string message;
    // No argument, an unknown command, and a known command with one argument too many. The host
    // bundle is empty at this point, so the usage error has to be found before the missing source.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"install"}, {"activate", "/tmp/elsewhere"}}) {
        // Calls the helper directly because the fixture's run() passes exactly one argument.
        EXPECT_EQ(Helper::run(arguments, layout_, real_, supervisor_, deadline(), message), Helper::statusUsage);
    }
    EXPECT_EQ(run("activate"), Helper::statusSourceMissing);
    EXPECT_EQ(supervisor_.starts, 0);
}

// A value in the first argument means pkexec started the program, and then the second is ignored:
// "1000" with "/tmp/root" gives "/". Without it the second is used, unless it is null or empty.
TEST(InstallerHelperRoot, TheEnvironmentChoosesTheRootOnlyWithoutPkexec) {
    EXPECT_EQ(Helper::installRoot(nullptr, "/tmp/root"), fs::path("/tmp/root"));
    EXPECT_EQ(Helper::installRoot("1000", "/tmp/root"), fs::path("/"));
    EXPECT_EQ(Helper::installRoot(nullptr, nullptr), fs::path("/"));
    EXPECT_EQ(Helper::installRoot(nullptr, ""), fs::path("/"));
}

TEST(SystemdSupervisor, TheUnitRunsTheInstalledCopyAsTheServiceUser) {
    const auto text = duskway::SystemdExtensionSupervisor::unitText("/var/lib/x/Contents/MacOS/DuskwayProvider");
    // The line breaks around the searched text make it match a whole line, so a longer path or an
    // option that merely ends the same way doesn't count.
    EXPECT_NE(text.find("\nExecStart=/var/lib/x/Contents/MacOS/DuskwayProvider\n"), std::string::npos);
    // Started as root, the program drops to the service user itself.
    EXPECT_EQ(text.find("\nUser="), std::string::npos);
    EXPECT_NE(text.find("\nEnvironment=DUSKWAY_SERVICE_USER=_duskway\n"), std::string::npos);
    EXPECT_NE(text.find("\nNoNewPrivileges=yes\n"), std::string::npos);
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);  // held only while the installer works
}

// The host's side, with a launcher that stands in for pkexec: it records the
// command it was given and ends with the status the test chose.
class RecordingDelegate final : public platform::OSSystemExtensionRequestDelegate {
public:
    void requestNeedsUserApproval(const platform::OSSystemExtensionRequestRef&) override {
        // Each callback adds one short entry, so a test compares the whole sequence and notices a
        // missing, extra or misplaced call.
        events.push_back("approval");
    }
    platform::OSSystemExtensionReplacementAction actionForReplacingExtension(
        const platform::OSSystemExtensionRequestRef&, const platform::OSSystemExtensionProperties& existing,
        const platform::OSSystemExtensionProperties& replacement) override {
        // The two digits are the signature flags of the installed copy and of the offered one, in
        // that order; "replace 11" means both are valid.
        events.push_back("replace " + std::to_string(existing.signatureValid) +
                         std::to_string(replacement.signatureValid));
        return answer;
    }
    void didFinishWithResult(const platform::OSSystemExtensionRequestRef&,
                             platform::OSSystemExtensionRequestResult result) override {
        events.push_back("finish " + std::to_string(result.rawValue));
        // Set by either kind of end, success or failure; it is what submitFor() polls.
        ended = true;
    }
    void didFailWithError(const platform::OSSystemExtensionRequestRef&, const platform::NSError& error) override {
        events.push_back("fail " + std::to_string(error.code));
        lastError = error.localizedDescription;
        ended = true;
    }
    // Returned when a replacement is asked about; a test sets it before submitting.
    platform::OSSystemExtensionReplacementAction answer = platform::OSSystemExtensionReplacementAction::replace;
    std::vector<std::string> events;
    std::string lastError;
    bool ended = false;
};

class HostInstaller : public InstallerHelper {
protected:
    void SetUp() override {
        InstallerHelper::SetUp();
        // The skip in the base fixture returned only from its own SetUp().
        if (IsSkipped()) return;
        launcher_ = scratch_.path() / "launcher";
        helper_ = scratch_.path() / "helper";
        // The launcher never runs this file, it just logs its name; the file has to exist because
        // the installer looks for it first.
        std::ofstream(helper_) << "#!/bin/sh\n";
        fs::permissions(helper_, fs::perms::owner_all);
        // Given the helper's path and a command, it logs the number of arguments, the helper's
        // file name and the command, as in "2 helper activate". It then prints a line and exits
        // with the number found in the status file.
        std::ofstream(launcher_) << "#!/bin/sh\necho \"$# $(basename $1) $2\" >> " << (scratch_.path() / "log").string()
                                 << "\necho \"said by the helper\"\nexit $(cat "
                                 << (scratch_.path() / "status").string() << ")\n";
        fs::permissions(launcher_, fs::perms::owner_all);
        exitWith(0);
    }
    // The launcher reads the file each time it runs, so a test can change the status between
    // requests.
    void exitWith(int status) { std::ofstream(scratch_.path() / "status", std::ios::trunc) << status << "\n"; }

    std::vector<std::string> submit(bool activation, platform::OSSystemExtensionReplacementAction answer) {
        return submitFor(activation, answer)->events;
    }
    std::shared_ptr<RecordingDelegate> submitFor(bool activation, platform::OSSystemExtensionReplacementAction answer) {
        // Declared outside the inner block, so the manager and the installer are gone before the
        // loop they report to.
        platform::ManualMainLoop loop;
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->answer = answer;
        {
            auto installer =
                std::make_shared<duskway::PrivilegedExtensionInstaller>(layout_, real_, launcher_, helper_);
            platform::OSSystemExtensionManager manager(installer);
            const std::string id = "io.ombrix.duskway.dnsproxy";
            auto request = activation ? platform::OSSystemExtensionRequest::activationRequest(id, loop)
                                      : platform::OSSystemExtensionRequest::deactivationRequest(id, loop);
            request->setDelegate(delegate);
            manager.submitRequest(request);
            // The test runs the loop itself: each attempt lets waiting work through and then looks
            // for an end, for up to 20 seconds.
            EXPECT_TRUE(duskway::test::eventually(
                [&] {
                    loop.runUntilIdle();
                    return delegate->ended;
                },
                std::chrono::seconds(20)));
        }
        return delegate;
    }

    // The launcher appends, so this holds its calls of the whole test in order.
    std::string log() const { return TestSupervisor::readAll(scratch_.path() / "log"); }

    fs::path launcher_;
    fs::path helper_;
};

using Action = platform::OSSystemExtensionReplacementAction;

TEST_F(HostInstaller, AFirstActivationRunsTheHelperAfterTheApprovalNotice) {
    offer("one", &authority_.identity);
    EXPECT_EQ(submit(true, Action::replace), (std::vector<std::string>{"approval", "finish 0"}));
    EXPECT_EQ(log(), "2 helper activate\n");
}

TEST_F(HostInstaller, ADifferentInstalledCopyIsReplacedOnlyWhenTheDelegateSaysSo) {
    // Installs through the real helper, since the launcher script changes nothing on disk.
    installFirst();
    // The installed copy has the same code as the offer, so the delegate isn't asked about a
    // replacement and the command is activate.
    EXPECT_EQ(submit(true, Action::replace), (std::vector<std::string>{"approval", "finish 0"}));
    EXPECT_EQ(log(), "2 helper activate\n");

    offer("two", &authority_.identity);
    // Cancelling ends the request before the approval notice and before the launcher; the log
    // below has no line for it.
    EXPECT_EQ(submit(true, Action::cancel), (std::vector<std::string>{"replace 11", "fail 11"}));
    EXPECT_EQ(submit(true, Action::replace), (std::vector<std::string>{"replace 11", "approval", "finish 0"}));
    EXPECT_EQ(log(), "2 helper activate\n2 helper replace\n");
}

TEST_F(HostInstaller, TheHelpersStatusBecomesTheRequestsFailure) {
    exitWith(Helper::statusNotFound);
    // A removal asks for approval as well, and the launcher's status comes back as the request's
    // error code.
    EXPECT_EQ(submit(false, Action::cancel), (std::vector<std::string>{"approval", "fail 4"}));
    EXPECT_EQ(log(), "2 helper deactivate\n");
    // Pairs a launcher status with the error code expected for it. Several share a code: nothing
    // installed and no source both give 4, and 126 and 127, which pkexec returns itself when it is
    // dismissed or not authorised, both give 13.
    const std::vector<std::pair<int, std::int64_t>> statuses = {{Helper::statusSignatureRefused, 8},
                                                                {Helper::statusNotFound, 4},
                                                                {Helper::statusSourceMissing, 4},
                                                                {Helper::statusReplacementNeeded, 12},
                                                                {126, 13},
                                                                {127, 13},
                                                                {Helper::statusFailed, 1}};
    for (const auto& [status, code] : statuses) {
        const auto error = duskway::PrivilegedExtensionInstaller::failureForStatus(status, "said by the helper");
        EXPECT_EQ(error.domain, platform::OSSystemExtensionErrorDomain);
        EXPECT_EQ(error.code, code) << status;
    }
    // Nothing was offered in this test, so the request fails without an approval notice, though
    // the launcher is still set to end with another status.
    EXPECT_EQ(submit(true, Action::cancel), (std::vector<std::string>{"fail 4"}));  // the bundle holds no extension
}

// pkexec's 127 says the authorisation failed; a missing installer is found
// before pkexec runs, so the two are told apart.
TEST_F(HostInstaller, AMissingInstallerIsToldApartFromARefusedAuthorisation) {
    offer("one", &authority_.identity);
    exitWith(127);
    auto refused = submitFor(true, Action::cancel);
    // The approval notice comes first because pkexec has to run before it can refuse.
    EXPECT_EQ(refused->events, (std::vector<std::string>{"approval", "fail 13"}));
    EXPECT_NE(refused->lastError.find("polkit refused, or no authentication agent runs"), std::string::npos)
        << refused->lastError;

    // The launcher would still end with 127, so the different code and the missing approval notice
    // show that the file is looked for first.
    fs::remove(helper_);
    auto missing = submitFor(true, Action::cancel);
    EXPECT_EQ(missing->events, (std::vector<std::string>{"fail 1"}));
    EXPECT_EQ(missing->lastError, "the extension installer is not installed at " + helper_.string());
    EXPECT_EQ(log(), "2 helper activate\n");  // only the first request ran pkexec
}

// The application's exit destroys the installer: it does not wait for a
// request still waiting in pkexec, which it abandons, and says so.
TEST_F(HostInstaller, GoingDoesNotWaitForARequestStillInPkexec) {
    offer("one", &authority_.identity);
    const fs::path pidFile = scratch_.path() / "launcher.pid";
    // exec puts sleep in place of the shell under the same process number, so the number written
    // is the one to kill later. Sleeping for 60 seconds outlasts the 10 allowed for the installer
    // to go.
    std::ofstream(launcher_, std::ios::trunc) << "#!/bin/sh\necho $$ > " << pidFile.string() << "\nexec sleep 60\n";
    platform::LogCapture capture;
    platform::ManualMainLoop loop;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto installer = std::make_shared<duskway::PrivilegedExtensionInstaller>(layout_, real_, launcher_, helper_);
    {
        // The manager ends with this block, while the installer is still held outside it and can
        // be dropped on purpose later.
        platform::OSSystemExtensionManager manager(installer);
        auto request = platform::OSSystemExtensionRequest::activationRequest("io.ombrix.duskway.dnsproxy", loop);
        request->setDelegate(delegate);
        manager.submitRequest(request);
    }
    pid_t launcher = 0;
    ASSERT_TRUE(duskway::test::eventually(
        [&] {
            // Until the script has written its number the file is missing or empty, atoi() gives 0
            // and the polling goes on. Past this point the request is known to be waiting in the
            // launcher.
            launcher = static_cast<pid_t>(std::atoi(TestSupervisor::readAll(pidFile).c_str()));
            return launcher > 0;
        },
        std::chrono::seconds(20)));

    // Shared with the detached thread, which could outlive this function's variables if letting go
    // took too long.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    // The installer is dropped on a thread of its own, so a destructor that waited would show as a
    // late flag instead of hanging the test.
    std::thread([installer = std::move(installer), gone]() mutable {
        installer.reset();
        *gone = true;
    }).detach();
    const bool didNotWait = duskway::test::eventually([&] { return gone->load(); }, std::chrono::seconds(10));
    ::kill(launcher, SIGKILL);  // the stand-in for pkexec, which the abandoned thread then sees end
    // Checked after the launcher was killed, so the process is gone whatever the result.
    EXPECT_TRUE(didNotWait);
    // Waits once more for the thread, so that it isn't still destroying the installer when the
    // fixture is taken down.
    ASSERT_TRUE(duskway::test::eventually([&] { return gone->load(); }, std::chrono::seconds(30)));
    const auto lines = capture.messages("ExtensionHost");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the request is abandoned"), std::string::npos) << lines[0];
    // Lets through whatever was still queued, so a late finish or failure would appear in the
    // events checked next.
    loop.runUntilIdle();
    EXPECT_EQ(delegate->events, std::vector<std::string>{"approval"});  // and no end after the installer went
}

}  // namespace extension_installer_helper_test
