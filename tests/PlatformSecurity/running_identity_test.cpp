#include <chrono>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Security/CodeSigningApi.h"
#include "tests/support/CountingFileDigests.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"

extern char** environ;

namespace running_identity_test {

namespace fs = std::filesystem;
using platform::CodeSigningStatus;
using platform::statusCode;

constexpr const char* team = "AB12CD34EF";
constexpr auto answerDeadline = std::chrono::seconds(30);
const std::string requirement =
    "identifier \"io.example.fixture\" and anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\"";

// The fixture program running from its bundle, asked over a pipe.
class FixtureProcess {
public:
    FixtureProcess(const fs::path& program, const std::string& anchorHex, std::vector<std::string> environment) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::vector<std::string> arguments{program.string(), anchorHex, requirement};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        toChild_ = input[1];
        fromChild_ = output[0];
    }

    ~FixtureProcess() {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The status the program reports for its own identity; nothing past the deadline.
    std::optional<int> check() {
        if (::write(toChild_, "check\n", 6) != 6) return std::nullopt;
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + answerDeadline;
        while (line.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{fromChild_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        return std::stoi(line);
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

class RunningIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = scratch_.path() / "Fixture.app";
        duskway::testing::writeTestBundle(bundle_, spec_);
        duskway::testing::signTestBundle(bundle_, spec_, authority_.identity);
    }

    platform::OSStatus peerStatus(pid_t pid) const {
        auto code = api_.codeCopyGuestWithPid(pid, platform::kSecCSDefaultFlags);
        if (code.status != platform::errSecSuccess) return code.status;
        auto compiled = api_.requirementCreateWithString(requirement, platform::kSecCSDefaultFlags);
        return api_.codeCheckValidity(*code.object, platform::kSecCSDefaultFlags, compiled.object.get());
    }

    // Puts a different file in the executable's place, as an update or an attacker would.
    void replaceExecutable() const {
        const fs::path replacement = bundle_ / "Contents/MacOS/.replacement";
        fs::copy_file(DUSKWAY_RUNNING_FIXTURE, replacement);
        std::ofstream(replacement, std::ios::app) << "changed";
        fs::rename(replacement, bundle_ / spec_.mainExecutable());
    }

    duskway::testing::TemporaryFolder scratch_{"running"};
    duskway::testing::TestBundle spec_{"io.example.fixture", "Fixture", DUSKWAY_RUNNING_FIXTURE, {}};
    platform::TestCertificateAuthority authority_ = platform::makeTestCertificateAuthority(team);
    platform::SecurityFramework api_{platform::TrustStore({authority_.anchor})};
    fs::path bundle_;
};

TEST_F(RunningIdentity, SignedProgramPassesUntilItsExecutableIsReplaced) {
    FixtureProcess fixture(bundle_ / spec_.mainExecutable(), platform::toHex(authority_.anchor), {});
    ASSERT_GT(fixture.pid(), 0);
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
    fs::resize_file(executable, std::uintmax_t{8} << 30);
    auto reads = std::make_shared<duskway::testing::CountingFileDigests>();
    const platform::SecurityFramework counted{platform::TrustStore({authority_.anchor}), reads};
    FixtureProcess fixture(executable, platform::toHex(authority_.anchor), {});
    ASSERT_GT(fixture.pid(), 0);
    auto code = counted.codeCopyGuestWithPid(fixture.pid(), platform::kSecCSDefaultFlags);
    ASSERT_EQ(code.status, platform::errSecSuccess);
    auto compiled = counted.requirementCreateWithString(requirement, platform::kSecCSDefaultFlags);
    EXPECT_EQ(counted.codeCheckValidity(*code.object, platform::kSecCSDefaultFlags, compiled.object.get()),
              statusCode(CodeSigningStatus::codeReplaced));
    EXPECT_EQ(reads->reads(executable), 0);
}

TEST_F(RunningIdentity, ReplacedAndResealedBundleStillRefusesTheOldProcess) {
    FixtureProcess fixture(bundle_ / spec_.mainExecutable(), platform::toHex(authority_.anchor), {});
    ASSERT_EQ(fixture.check(), platform::errSecSuccess);
    replaceExecutable();
    duskway::testing::signTestBundle(bundle_, spec_, authority_.identity);
    EXPECT_EQ(fixture.check(), statusCode(CodeSigningStatus::codeReplaced));
}

TEST_F(RunningIdentity, LoaderOverrideFailsTheOwnCheck) {
    for (const char* variable : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH=/nonexistent"}) {
        FixtureProcess fixture(bundle_ / spec_.mainExecutable(), platform::toHex(authority_.anchor), {variable});
        EXPECT_EQ(fixture.check(), statusCode(CodeSigningStatus::unsafeEnvironment)) << variable;
    }
}

TEST_F(RunningIdentity, ProgramOutsideASignedBundleFails) {
    FixtureProcess fixture(DUSKWAY_RUNNING_FIXTURE, platform::toHex(authority_.anchor), {});
    EXPECT_EQ(fixture.check(), statusCode(CodeSigningStatus::notSigned));
    EXPECT_EQ(platform::bundleOfExecutable("/a/B.app/Contents/MacOS/B"), fs::path("/a/B.app"));
    EXPECT_EQ(platform::bundleOfExecutable("/usr/bin/tool"), fs::path("/usr/bin"));
}

}  // namespace running_identity_test
