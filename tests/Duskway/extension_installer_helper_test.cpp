#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Duskway/ExtensionInstallerHelper.h"
#include "Duskway/PrivilegedExtensionInstaller.h"
#include "Platform/Dispatch/ManualMainLoop.h"
#include "Platform/Tor/ChildProcess.h"
#include "Shared/ProviderStatusActivation.h"
#include "Shared/ProviderStatusChannel.h"
#include "tests/support/IdentityReviewFixtures.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TestPolling.h"

namespace extension_installer_helper_test {

namespace fs = std::filesystem;
using duskway::ExtensionInstallerHelper;
using Helper = ExtensionInstallerHelper;
using duskway::Expected;
using duskway::unexpected;

// Starts the service directly, as a container without a service manager would:
// it runs the installed executable (the test's extensions print their build and
// end) and keeps what it printed, so a test sees which copy runs after every
// step. Can be told to fail once.
class TestSupervisor final : public duskway::ExtensionServiceSupervisor {
public:
    Expected<void, std::string> restart(const fs::path& executable) override {
        ++restarts;
        if (failNextRestart) {
            failNextRestart = false;
            running.reset();
            return unexpected(std::string("start refused"));
        }
        auto run = duskway::torclient::runToEnd(executable, {}, {},
                                                std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (!run) return unexpected(run.error());
        if (run->ended != duskway::torclient::exitText(CLD_EXITED, 0))
            return unexpected(executable.string() + " " + run->ended);
        running = executable;
        runningCode = run->output;
        return {};
    }
    Expected<void, std::string> remove() override {
        running.reset();
        runningCode.clear();
        ++removals;
        return {};
    }

    static std::string readAll(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::optional<fs::path> running;
    std::string runningCode;
    int restarts = 0;
    int removals = 0;
    bool failNextRestart = false;
};

duskway::testing::TestBundle providerSpec() {
    return {std::string(duskway::ProviderStatusChannel::providerBundleIdentifier),
            "DuskwayProvider",
            {},
            duskway::testing::roleEntitlements(true, duskway::ProviderStatusChannel::teamIdentifier())};
}

class InstallerHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
        layout_ = {scratch_.path() / "Duskway.app", scratch_.path() / "root"};
        fs::create_directories(layout_.installRoot);
    }

    // Puts an extension build into the host bundle: its executable says `build`.
    void offer(const std::string& build, const platform::SigningIdentity* identity) {
        std::error_code ignored;
        fs::remove_all(layout_.source(), ignored);
        duskway::testing::writeTestBundle(layout_.source(), providerSpec());
        std::ofstream(layout_.source() / "Contents/MacOS/DuskwayProvider", std::ios::trunc)
            << "#!/bin/sh\necho " << build << "\n";
        if (identity != nullptr) duskway::testing::signTestBundle(layout_.source(), providerSpec(), *identity);
    }

    int run(const std::string& command, const platform::CodeSigningApi* api = nullptr) {
        message_.clear();
        return Helper::run({command}, layout_, api != nullptr ? *api : real_, supervisor_, message_);
    }

    std::string installedExecutable() const {
        return TestSupervisor::readAll(layout_.installedCopy() / "Contents/MacOS/DuskwayProvider");
    }

    bool stagingLeft() const {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(layout_.extensionsFolder(), ignored)) {
            if (entry.path().filename().string().rfind(".staging-", 0) == 0) return true;
        }
        return false;
    }

    void installFirst() {
        offer("one", &authority_.identity);
        ASSERT_EQ(run("activate"), Helper::statusDone) << message_;
        ASSERT_EQ(supervisor_.runningCode, "one\n");
    }

    duskway::testing::ScratchFolder scratch_{"extension-installer"};
    platform::TestCertificateAuthority authority_ =
        platform::makeTestCertificateAuthority(duskway::ProviderStatusChannel::teamIdentifier());
    platform::TestCertificateAuthority otherTeam_ = platform::makeTestCertificateAuthority("OTHERTEAM1");
    platform::SecurityFramework real_{platform::TrustStore({authority_.anchor, otherTeam_.anchor})};
    Helper::Layout layout_;
    TestSupervisor supervisor_;
    std::string message_;
};

TEST_F(InstallerHelper, ASignedExtensionIsInstalledAndStartedAndActivatingAgainChangesNothing) {
    installFirst();
    EXPECT_EQ(supervisor_.running, layout_.installedCopy() / "Contents/MacOS/DuskwayProvider");
    EXPECT_TRUE(Helper::sameCode(layout_.installedCopy(), layout_.source(), real_));
    const auto mode = fs::status(layout_.installedCopy()).permissions();
    EXPECT_EQ(mode & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    EXPECT_FALSE(stagingLeft());

    EXPECT_EQ(run("activate"), Helper::statusDone) << message_;
    EXPECT_EQ(supervisor_.restarts, 2);
    EXPECT_EQ(supervisor_.runningCode, "one\n");
    EXPECT_FALSE(stagingLeft());
}

TEST_F(InstallerHelper, ABadlySignedOfferIsRefusedAndThePreviousInstallationKeepsRunning) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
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
             fs::remove(layout_.source() / "Contents/Resources/current");
             fs::create_symlink("/etc/passwd", layout_.source() / "Contents/Resources/current");
         }},
    };
    installFirst();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int restarts = supervisor_.restarts;
        c.prepare();
        for (const char* command : {"activate", "replace"}) {
            EXPECT_EQ(run(command), Helper::statusSignatureRefused) << message_;
            EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho one\n");
            EXPECT_EQ(supervisor_.runningCode, "one\n");
            EXPECT_EQ(supervisor_.restarts, restarts);
            EXPECT_FALSE(stagingLeft());
        }
    }
}

// Changes the staged copy after it was made, as a racing writer would: the
// check must see the change, since it is the staged copy that is installed.
class ChangesTheStagedCopy final : public platform::CodeSigningApi {
public:
    explicit ChangesTheStagedCopy(const platform::CodeSigningApi& real) : real_(real) {}

    platform::SecResult<platform::SecStaticCodeRef> staticCodeCreateWithPath(
        const fs::path& path, platform::SecCSFlags flags) const override {
        if (path.parent_path().filename().string().rfind(".staging-", 0) == 0 && !changed_) {
            changed_ = true;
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
    mutable bool changed_ = false;
};

TEST_F(InstallerHelper, TheCheckIsMadeOnTheStagedCopy) {
    offer("one", &authority_.identity);
    const ChangesTheStagedCopy racing(real_);
    EXPECT_EQ(run("activate", &racing), Helper::statusSignatureRefused);
    EXPECT_FALSE(fs::exists(layout_.installedCopy()));
    EXPECT_EQ(supervisor_.restarts, 0);
}

TEST_F(InstallerHelper, AnotherBuildReplacesOnlyWhenAskedAndSwapsInOneStep) {
    installFirst();
    offer("two", &authority_.identity);
    EXPECT_EQ(run("activate"), Helper::statusReplacementNeeded);
    EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho one\n");

    const auto properties = Helper::properties(layout_.installedCopy(), real_);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->bundleIdentifier, "io.ombrix.duskway.dnsproxy");
    EXPECT_TRUE(properties->signatureValid);
    EXPECT_EQ(Helper::properties(layout_.installRoot / "nothing", real_), std::nullopt);

    EXPECT_EQ(run("replace"), Helper::statusDone) << message_;
    EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho two\n");
    EXPECT_EQ(supervisor_.runningCode, "two\n");
    EXPECT_FALSE(stagingLeft());
}

TEST_F(InstallerHelper, ANewBuildThatDoesNotStartGivesWayToThePreviousOne) {
    installFirst();
    offer("two", &authority_.identity);
    supervisor_.failNextRestart = true;
    EXPECT_EQ(run("replace"), Helper::statusFailed);
    EXPECT_NE(message_.find("the previous one runs again"), std::string::npos) << message_;
    EXPECT_EQ(installedExecutable(), "#!/bin/sh\necho one\n");
    EXPECT_EQ(supervisor_.runningCode, "one\n");
    EXPECT_FALSE(stagingLeft());
}

TEST_F(InstallerHelper, AFirstInstallationThatDoesNotStartLeavesNothing) {
    offer("one", &authority_.identity);
    supervisor_.failNextRestart = true;
    EXPECT_EQ(run("activate"), Helper::statusFailed);
    EXPECT_FALSE(fs::exists(layout_.installedCopy()));
    EXPECT_FALSE(supervisor_.running);
    EXPECT_FALSE(stagingLeft());
}

TEST_F(InstallerHelper, DeactivationRemovesTheServiceAndTheCopyAndThenFindsNothing) {
    installFirst();
    EXPECT_EQ(run("deactivate"), Helper::statusDone) << message_;
    EXPECT_FALSE(fs::exists(layout_.installedCopy()));
    EXPECT_FALSE(supervisor_.running);
    EXPECT_FALSE(stagingLeft());
    EXPECT_EQ(run("deactivate"), Helper::statusNotFound);
}

TEST_F(InstallerHelper, UsageAndAMissingSourceAreRefused) {
    std::string message;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"install"}, {"activate", "/tmp/elsewhere"}}) {
        EXPECT_EQ(Helper::run(arguments, layout_, real_, supervisor_, message), Helper::statusUsage);
    }
    EXPECT_EQ(run("activate"), Helper::statusSourceMissing);
    EXPECT_EQ(supervisor_.restarts, 0);
}

TEST(InstallerHelperRoot, TheEnvironmentChoosesTheRootOnlyWithoutPkexec) {
    EXPECT_EQ(Helper::installRoot(nullptr, "/tmp/root"), fs::path("/tmp/root"));
    EXPECT_EQ(Helper::installRoot("1000", "/tmp/root"), fs::path("/"));
    EXPECT_EQ(Helper::installRoot(nullptr, nullptr), fs::path("/"));
    EXPECT_EQ(Helper::installRoot(nullptr, ""), fs::path("/"));
}

TEST(SystemdSupervisor, TheUnitRunsTheInstalledCopyAsTheServiceUser) {
    const auto text = duskway::SystemdExtensionSupervisor::unitText("/var/lib/x/Contents/MacOS/DuskwayProvider");
    EXPECT_NE(text.find("\nExecStart=/var/lib/x/Contents/MacOS/DuskwayProvider\n"), std::string::npos);
    // Started as root, the program drops to the service user itself.
    EXPECT_EQ(text.find("\nUser="), std::string::npos);
    EXPECT_NE(text.find("\nEnvironment=DUSKWAY_SERVICE_USER=_duskway\n"), std::string::npos);
    EXPECT_NE(text.find("\nNoNewPrivileges=yes\n"), std::string::npos);
}

// The host's side, with a launcher that stands in for pkexec: it records the
// command it was given and ends with the status the test chose.
class RecordingDelegate final : public platform::OSSystemExtensionRequestDelegate {
public:
    void requestNeedsUserApproval(const platform::OSSystemExtensionRequestRef&) override {
        events.push_back("approval");
    }
    platform::OSSystemExtensionReplacementAction actionForReplacingExtension(
        const platform::OSSystemExtensionRequestRef&, const platform::OSSystemExtensionProperties& existing,
        const platform::OSSystemExtensionProperties& replacement) override {
        events.push_back("replace " + std::to_string(existing.signatureValid) +
                         std::to_string(replacement.signatureValid));
        return answer;
    }
    void didFinishWithResult(const platform::OSSystemExtensionRequestRef&,
                             platform::OSSystemExtensionRequestResult result) override {
        events.push_back("finish " + std::to_string(result.rawValue));
        ended = true;
    }
    void didFailWithError(const platform::OSSystemExtensionRequestRef&, const platform::NSError& error) override {
        events.push_back("fail " + std::to_string(error.code));
        ended = true;
    }
    platform::OSSystemExtensionReplacementAction answer = platform::OSSystemExtensionReplacementAction::replace;
    std::vector<std::string> events;
    bool ended = false;
};

class HostInstaller : public InstallerHelper {
protected:
    void SetUp() override {
        InstallerHelper::SetUp();
        if (IsSkipped()) return;
        launcher_ = scratch_.path() / "launcher";
        std::ofstream(launcher_) << "#!/bin/sh\necho \"$# $1 $2\" >> " << (scratch_.path() / "log").string()
                                 << "\necho \"said by the helper\"\nexit $(cat "
                                 << (scratch_.path() / "status").string() << ")\n";
        fs::permissions(launcher_, fs::perms::owner_all);
        exitWith(0);
    }
    void exitWith(int status) { std::ofstream(scratch_.path() / "status", std::ios::trunc) << status << "\n"; }

    std::vector<std::string> submit(bool activation, platform::OSSystemExtensionReplacementAction answer) {
        platform::ManualMainLoop loop;
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->answer = answer;
        {
            auto installer =
                std::make_shared<duskway::PrivilegedExtensionInstaller>(layout_, real_, launcher_, "/helper");
            platform::OSSystemExtensionManager manager(installer);
            const std::string id = "io.ombrix.duskway.dnsproxy";
            auto request = activation ? platform::OSSystemExtensionRequest::activationRequest(id, loop)
                                      : platform::OSSystemExtensionRequest::deactivationRequest(id, loop);
            request->setDelegate(delegate);
            manager.submitRequest(request);
            EXPECT_TRUE(duskway::test::eventually(
                [&] {
                    loop.runUntilIdle();
                    return delegate->ended;
                },
                std::chrono::seconds(20)));
        }
        return delegate->events;
    }

    std::string log() const { return TestSupervisor::readAll(scratch_.path() / "log"); }

    fs::path launcher_;
};

using Action = platform::OSSystemExtensionReplacementAction;

TEST_F(HostInstaller, AFirstActivationRunsTheHelperAfterTheApprovalNotice) {
    offer("one", &authority_.identity);
    EXPECT_EQ(submit(true, Action::replace), (std::vector<std::string>{"approval", "finish 0"}));
    EXPECT_EQ(log(), "2 /helper activate\n");
}

TEST_F(HostInstaller, ADifferentInstalledCopyIsReplacedOnlyWhenTheDelegateSaysSo) {
    installFirst();
    EXPECT_EQ(submit(true, Action::replace), (std::vector<std::string>{"approval", "finish 0"}));
    EXPECT_EQ(log(), "2 /helper activate\n");

    offer("two", &authority_.identity);
    EXPECT_EQ(submit(true, Action::cancel), (std::vector<std::string>{"replace 11", "fail 11"}));
    EXPECT_EQ(submit(true, Action::replace), (std::vector<std::string>{"replace 11", "approval", "finish 0"}));
    EXPECT_EQ(log(), "2 /helper activate\n2 /helper replace\n");
}

TEST_F(HostInstaller, TheHelpersStatusBecomesTheRequestsFailure) {
    exitWith(Helper::statusNotFound);
    EXPECT_EQ(submit(false, Action::cancel), (std::vector<std::string>{"approval", "fail 4"}));
    EXPECT_EQ(log(), "2 /helper deactivate\n");
    const std::vector<std::pair<int, std::int64_t>> statuses = {{Helper::statusSignatureRefused, 8},
                                                                {Helper::statusNotFound, 4},
                                                                {Helper::statusSourceMissing, 4},
                                                                {Helper::statusReplacementNeeded, 12},
                                                                {126, 13},
                                                                {127, 1},
                                                                {Helper::statusFailed, 1}};
    for (const auto& [status, code] : statuses) {
        const auto error = duskway::PrivilegedExtensionInstaller::failureForStatus(status, "said by the helper");
        EXPECT_EQ(error.domain, platform::OSSystemExtensionErrorDomain);
        EXPECT_EQ(error.code, code) << status;
    }
    EXPECT_EQ(submit(true, Action::cancel), (std::vector<std::string>{"fail 4"}));  // the bundle holds no extension
}

}  // namespace extension_installer_helper_test
