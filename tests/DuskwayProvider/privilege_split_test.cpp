// The split as the program makes it, as root, in a network namespace of the test's
// own: the monitor confined to three capabilities, no_new_privs and its system-call
// allow-list still serves real route and peer-check requests; killed, it takes the
// machine's DNS redirection with it, and the extension, watching it, stops and exits
// with a failure status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DuskwayProvider/PrivilegeSplit.h"
#include "DuskwayProvider/SystemCallFilter.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/Process/ChildProcess.h"
#include "base/file_text.h"
#include "tests/support/ExecutedProcess.h"
#include "tests/support/ServiceAccount.h"
#include "tests/support/TemporaryFolder.h"

namespace privilege_split_test {

using platform::UniqueFd;

constexpr const char* hostRequirement = "identifier \"io.example.host\"";

bool tableListed() {
    auto run = platform::runToEnd("/usr/sbin/nft", {"list", "table", "inet", "duskway"}, {},
                                  std::chrono::steady_clock::now() + std::chrono::seconds(20));
    return run && run->ended == platform::exitText(CLD_EXITED, 0);
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& name) {
    std::istringstream status(duskway::readFileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":\t")) return line.substr(name.size() + 2);
    }
    return "";
}

std::shared_ptr<duskway::PrivilegeMonitorClient> splitOrExit(const duskway::ServiceAccount& account) {
    auto client = duskway::PrivilegeSplit::split(account, hostRequirement, [&] {
        auto table = duskway::DNSRedirectTable::open(5353, account.uid);
        return table ? std::make_unique<duskway::RootOperations>(hostRequirement, platform::SecurityFramework::shared(),
                                                                 std::move(*table))
                     : nullptr;
    });
    if (!client) ::_exit(10);
    return *client;
}

// The rest of the extension's start as the program makes it: system-extension mode
// confined to the extension's system-call list, with the monitor as its lifeline.
// Reports on `report`, when there is one, once confined; exit status 14: not confined.
[[noreturn]] void serveConfined(const std::shared_ptr<duskway::PrivilegeMonitorClient>& monitor,
                                const std::filesystem::path& systemRoot, int report) {
    platform::NEProvider::SystemExtensionSettings settings;
    settings.systemRoot = systemRoot;
    settings.port = 5353;
    settings.routing = monitor;
    settings.beforeExit = [monitor] { duskway::PrivilegeSplit::closeMonitor(*monitor); };
    settings.lifeline = monitor->monitorDescriptor();
    settings.lifelineName = "The privileged monitor";
    if (!duskway::SystemCallFilter::confine(duskway::SystemCallFilter::Process::extension)) ::_exit(14);
    duskway::SystemCallFilter::attemptForbiddenCallIfAsked(duskway::SystemCallFilter::Process::extension);
    platform::NEProvider::startSystemExtensionMode(settings, [] { return nullptr; });
    if (report >= 0) {
        [[maybe_unused]] const auto written = ::write(report, "r", 1);
        ::close(report);
    }
    // As the program's main thread waits.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The extension's side, in the forked child: split, use the monitor, then serve
// confined. Exit statuses 10 to 14 name the step that failed.
[[noreturn]] void runExtension(const duskway::ServiceAccount& account, const std::filesystem::path& systemRoot,
                               pid_t preloaded, int report) {
    const auto client = splitOrExit(account);
    auto& monitor = *client;
    if (!monitor.routeOff() || !monitor.routeOn()) ::_exit(11);
    // A check that reads the peer's /proc entries and its bundle, refused: the
    // process runs with a loader override and is no signed host.
    const platform::VerifiedPeer peer{preloaded, 0, 0,
                                      UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, preloaded, 0)))};
    if (monitor.satisfies(peer, platform::PeerRequirement(hostRequirement, platform::SecurityFramework::shared()))) {
        ::_exit(12);
    }
    pollfd ended{monitor.monitorDescriptor(), POLLIN, 0};
    if (::poll(&ended, 1, 0) != 0) ::_exit(13);
    serveConfined(client, systemRoot, report);
}

// Why this machine cannot make the split, or nothing.
std::optional<std::string> splitUnavailable() {
    if (::geteuid() != 0) return "needs root: the split drops root, and the table needs CAP_NET_ADMIN";
    if (::access("/usr/sbin/nft", X_OK) != 0) return "nft is missing (Debian package nftables)";
    if (!duskway::test::ensureServiceAccount()) return "no service account _duskway and none could be made";
    return std::nullopt;
}

TEST(PrivilegeSplit, TheConfinedMonitorServesAndItsDeathEndsTheExtensionAndTheRedirection) {
    if (auto why = splitUnavailable()) GTEST_SKIP() << *why;
    auto account = duskway::PrivilegeSplit::serviceAccount();
    ASSERT_TRUE(account) << account.error();
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own";
    duskway::testing::TemporaryFolder scratch("split");
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);

    auto preloadedProcess = duskway::testing::ExecutedProcess::start("/bin/sleep", {"120"},
                                                                     {"LD_PRELOAD=/lib/x86_64-linux-gnu/libdl.so.2"});
    const pid_t preloaded = preloadedProcess.pid();
    ASSERT_GT(preloaded, 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t extension = ::fork();
    ASSERT_GE(extension, 0);
    if (extension == 0) {
        ::close(report[0]);
        runExtension(*account, scratch.path(), preloaded, report[1]);
    }
    ::close(report[1]);
    char ready = 0;
    const bool reported = ::read(report[0], &ready, 1) == 1;
    ::close(report[0]);
    preloadedProcess.end();
    if (!reported) {
        int status = 0;
        ::waitpid(extension, &status, 0);
        FAIL() << "the extension's side failed before it reported, status " << status;
    }

    std::istringstream children(duskway::readFileText("/proc/" + std::to_string(extension) + "/task/" +
                                                      std::to_string(extension) + "/children"));
    pid_t monitor = 0;
    children >> monitor;
    ASSERT_GT(monitor, 0);
    // CAP_DAC_READ_SEARCH (2), CAP_NET_ADMIN (12), CAP_SYS_PTRACE (19) and CAP_CHECKPOINT_RESTORE (40),
    // and no way to more.
    for (const char* set : {"CapPrm", "CapEff", "CapBnd"}) EXPECT_EQ(statusField(monitor, set), "0000010000081004");
    EXPECT_EQ(statusField(monitor, "CapInh"), "0000000000000000");
    EXPECT_EQ(statusField(monitor, "CapAmb"), "0000000000000000");
    EXPECT_EQ(statusField(monitor, "NoNewPrivs"), "1");
    EXPECT_EQ(statusField(monitor, "Seccomp"), "2");
    EXPECT_EQ(statusField(monitor, "Uid"), "0\t0\t0\t0");
    EXPECT_EQ(statusField(extension, "Seccomp"), "2");
    // The extension: the port right only, and not dumpable, so /proc shows its entries as root's.
    EXPECT_EQ(statusField(extension, "CapEff"), "0000000000000400");
    struct stat procEntry {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(extension) + "/environ").c_str(), &procEntry), 0);
    EXPECT_EQ(procEntry.st_uid, 0u);
    EXPECT_TRUE(tableListed()) << "the route-on it was asked for";

    ::kill(monitor, SIGKILL);
    const UniqueFd extensionPidfd(static_cast<int>(::syscall(SYS_pidfd_open, extension, 0)));
    pollfd ended{extensionPidfd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "the extension did not end after its monitor";
    if (ended.revents == 0) ::kill(extension, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(extension, &status, 0), extension);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), EXIT_FAILURE);
    EXPECT_FALSE(tableListed()) << "the redirection went with the monitor";
}

// A call outside a process's list, made through the test hook: the process is
// killed with SIGSYS, and the other process of the split logs why.
struct ForbiddenCall {
    const char* process;
    bool extensionKilled;  // else the extension exits with a failure once its monitor is gone
    const char* logLine;
};

class PrivilegeSplitFilter : public ::testing::TestWithParam<ForbiddenCall> {};

TEST_P(PrivilegeSplitFilter, ACallOutsideItsListKillsTheProcessAndTheOtherLogsIt) {
    if (!duskway::SystemCallFilter::hasTestHook()) GTEST_SKIP() << "a Release build has no test hook";
    if (auto why = splitUnavailable()) GTEST_SKIP() << *why;
    auto account = duskway::PrivilegeSplit::serviceAccount();
    ASSERT_TRUE(account) << account.error();
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own";
    duskway::testing::TemporaryFolder scratch("split-filter");
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const auto logFile = scratch.path() / "log";

    const pid_t extension = ::fork();
    ASSERT_GE(extension, 0);
    if (extension == 0) {
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0 || ::dup2(log, STDERR_FILENO) != STDERR_FILENO) ::_exit(15);
        ::setenv("DUSKWAY_TEST_FORBIDDEN_CALL", GetParam().process, 1);
        serveConfined(splitOrExit(*account), scratch.path(), -1);
    }
    const UniqueFd extensionPidfd(static_cast<int>(::syscall(SYS_pidfd_open, extension, 0)));
    pollfd ended{extensionPidfd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "the extension did not end";
    if (ended.revents == 0) ::kill(extension, SIGKILL);
    // Left unreaped until the log line is written: the monitor reads how the
    // extension ended from its /proc entry, which reaping removes.
    siginfo_t exited{};
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(extensionPidfd.get()), &exited, WEXITED | WNOWAIT), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (duskway::readFileText(logFile).find(GetParam().logLine) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 50);
    }
    EXPECT_NE(duskway::readFileText(logFile).find(GetParam().logLine), std::string::npos)
        << duskway::readFileText(logFile);
    int status = 0;
    ASSERT_EQ(::waitpid(extension, &status, 0), extension);
    if (GetParam().extensionKilled) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSYS);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), EXIT_FAILURE);
    }
    EXPECT_FALSE(tableListed()) << "the redirection outlived the split";
}

INSTANTIATE_TEST_SUITE_P(
    Processes, PrivilegeSplitFilter,
    ::testing::Values(ForbiddenCall{"extension", true, "The extension was killed by its system-call filter"},
                      ForbiddenCall{"monitor", false, "The privileged monitor was killed by its system-call filter"}),
    [](const auto& tested) { return std::string(tested.param.process); });

}  // namespace privilege_split_test
