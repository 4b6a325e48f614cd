// The daemon-backed client without any network: every daemon here keeps DisableNetwork 1.

#include "Platform/Tor/DaemonClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "Platform/Process/ChildProcess.h"
#include "tests/PlatformTor/DaemonClientFixture.h"
#include "tests/PlatformTor/TestControlConnection.h"
#include "tests/support/TestPolling.h"

namespace duskway::torclient {
namespace daemon_client_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::eventually;
using test::processGone;

using DaemonClientTest = test::DaemonClientFixture;

// Accepted and refused folder pairs. A space is fine, but a line break matters because tor's
// configuration is line-based: "/c\nSocksPort 9050" would read as a folder followed by a second
// option.
TEST_F(DaemonClientTest, ConfigurationNeedsAbsoluteFoldersWithoutControlCharacters) {
    DaemonClientFactory factory;
    struct Case {
        std::string state;
        std::string cache;
        const char* error;  // nullptr when accepted
    };
    // 0x7f is the DEL control character, which a check for values below 0x20 alone would miss, and
    // 0xff cannot occur in UTF-8.
    const Case cases[] = {
        {"/var/lib/dw/state", "/var/cache/dw", nullptr},
        {"/var/lib/dw with space/state", "/c", nullptr},
        {"relative/state", "/c", "is not an absolute path"},
        {"", "/c", "folder is empty"},
        {"/s", "/c\nSocksPort 9050", "contains a control character"},
        {"/s\t", "/c", "contains a control character"},
        {"/s\x7f", "/c", "contains a control character"},
        {"/s\xff", "/c", "is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto config = factory.configWithFolders(c.state, c.cache);
        if (c.error == nullptr) {
            ASSERT_TRUE(config) << c.state << ": " << config.error();
            EXPECT_EQ(config->stateDir, c.state);
        } else {
            ASSERT_FALSE(config) << c.state;
            EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
        }
    }
}

TEST_F(DaemonClientTest, DefaultConfigurationUsesAPrivateFolderThatGoesWithIt) {
    DaemonClientFactory factory;
    // Kept outside the block so the path can still be checked once the configuration, and with it
    // the temporary folder, is gone.
    std::filesystem::path root;
    {
        auto config = factory.defaultConfig();
        ASSERT_TRUE(config) << config.error();
        root = config->temporary->path();
        EXPECT_EQ(config->stateDir.parent_path(), root);
        EXPECT_NE(config->stateDir, config->cacheDir);
        struct stat info {};
        ASSERT_EQ(::stat(root.c_str(), &info), 0);
        // Mode 0700 leaves other users no access to the state and cache below it.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(DaemonClientTest, CreateStartsAnOwnedDaemonThatStaysOffTheNetwork) {
    // A descriptor the daemon must not inherit.
    int marker = ::open((folder_->path() / "marker").c_str(), O_CREAT | O_WRONLY, 0600);
    // The file was opened without O_CLOEXEC, so a plain fork and exec would pass it on. It stays
    // open until create returns, so it is there when the daemon is started.
    ASSERT_GE(marker, 0);
    DaemonClientFactory factory;
    auto client = create(factory);
    ::close(marker);
    ASSERT_TRUE(client) << client.error();
    auto& daemon = daemonClient(*client);
    auto snapshot = daemon.daemonSnapshot();
    ASSERT_TRUE(snapshot.running);
    // Nothing has called bootstrap() yet, so the client must report zero percent.
    EXPECT_EQ((*client)->bootstrapStatus(), BootstrapStatus::fromPercent(0));

    struct stat info {};
    // The folder around the control socket is checked because its mode decides who can reach the
    // socket at all.
    ASSERT_EQ(::stat(daemon.daemon().controlPath().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second connection beside the client's own, so the settings are read from the daemon itself
    // and not from what the client believes.
    test::TestControlConnection control(daemon.daemon().controlPath(), daemon.daemon().cookiePath());
    ASSERT_TRUE(control.authenticated());
    EXPECT_EQ(control.command("GETCONF DisableNetwork"), std::vector<std::string>{"250 DisableNetwork=1"});
    // No split circuits: a stream on one may not carry the query behind its CONNECT.
    EXPECT_EQ(control.command("GETCONF ConfluxEnabled"), std::vector<std::string>{"250 ConfluxEnabled=0"});
    // Ownership is by the control connection alone, not by polling our pid.
    EXPECT_EQ(control.command("GETCONF __OwningControllerProcess"),
              std::vector<std::string>{"250 __OwningControllerProcess"});
    EXPECT_TRUE(control.getinfo("status/bootstrap-phase").starts_with("NOTICE BOOTSTRAP PROGRESS=0 TAG=starting"));
    // DisableNetwork closes every listener but the control socket.
    EXPECT_EQ(control.getinfo("net/listeners/socks"), "");

    // Child hygiene: standard error is a pipe of ours, the marker was not inherited.
    std::string proc = "/proc/" + std::to_string(snapshot.pid) + "/fd/";
    // Under /proc a pipe descriptor is a link whose target reads like "pipe:[12345]".
    EXPECT_TRUE(std::filesystem::read_symlink(proc + "2").string().starts_with("pipe:"));
    for (const auto& entry : std::filesystem::directory_iterator(proc)) {
        std::error_code ignored;
        // A descriptor may close between listing and reading. The error code overload then gives
        // an empty path, which is not "marker", instead of throwing.
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), ignored).filename(), "marker");
    }

    // Isolated clients share the daemon and differ in credentials.
    auto isolated = (*client)->isolatedClient();
    ASSERT_TRUE(isolated);
    auto& other = daemonClient(*isolated);
    // The same pid shows that isolating a client did not start another daemon.
    EXPECT_EQ(other.daemonSnapshot().pid, snapshot.pid);
    EXPECT_NE(other.credential().username, daemon.credential().username);
}

// Covers two kinds of refusal: an unknown name, which the daemon itself rejects by exiting with
// status 1, and a value with a line break, which yields an error of its own without any daemon
// exit status.
TEST_F(DaemonClientTest, AnOptionTheDaemonRefusesFailsCreationWithItsLogLine) {
    DaemonClientFactory factory(TorOptions{{"NoSuchOption", "1"}});
    auto client = create(factory);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().starts_with("tor did not start: the tor daemon exited with status 1: "))
        << client.error();
    EXPECT_NE(client.error().find("NoSuchOption"), std::string::npos) << client.error();

    DaemonClientFactory newline(TorOptions{{"Nickname", "a\nSocksPort 9050"}});
    auto refused = create(newline);
    ASSERT_FALSE(refused);
    // Compared in full, so the message must name the option without repeating its value.
    EXPECT_EQ(refused.error(), "invalid tor option \"Nickname\"");
}

TEST_F(DaemonClientTest, ADeadDaemonIsNoticedAtOnceAndStartedAgain) {
    DaemonClientFactory factory;
    auto client = create(factory);
    ASSERT_TRUE(client) << client.error();
    auto& daemon = daemonClient(*client);
    auto before = daemon.daemonSnapshot();
    // SIGKILL cannot be caught, so the daemon gets no chance to say goodbye on the control
    // connection.
    ASSERT_EQ(::kill(before.pid, SIGKILL), 0);

    // The polling is not given context_, so the death has to be noticed without the test driving
    // its io_context.
    ASSERT_TRUE(eventually([&] { return !daemon.daemonSnapshot().running; }, 1s));
    EXPECT_NE(daemon.daemonSnapshot().downText.find("was killed by signal 9"), std::string::npos)
        << daemon.daemonSnapshot().downText;
    // Tries to connect in the gap between death and restart. The restart may win that race, so the
    // result is only checked if the daemon is still down afterwards.
    auto stream = test::runUntilDone(context_, (*client)->connect("127.0.0.1:53"));
    if (!daemon.daemonSnapshot().running) {
        // Two layers: the outer optional is empty if the time limit passed, the inner value holds
        // the stream or the connect error.
        ASSERT_TRUE(stream);
        ASSERT_FALSE(*stream);
        EXPECT_NE(stream->error().find("tor is restarting"), std::string::npos) << stream->error();
    }

    ASSERT_TRUE(eventually([&] { return daemon.daemonSnapshot().running; }, 15s));
    auto after = daemon.daemonSnapshot();
    EXPECT_NE(after.pid, before.pid);
    // Exactly one more start, so a daemon that was started twice or kept crashing would fail here.
    EXPECT_EQ(after.starts, before.starts + 1);
    EXPECT_TRUE(processGone(before.pid));
    // Connects only after the restart because tor writes a new cookie when it starts. The settings
    // are then asked again, since the new process must get the same options as the first.
    test::TestControlConnection control(daemon.daemon().controlPath(), daemon.daemon().cookiePath());
    ASSERT_TRUE(control.authenticated());
    EXPECT_EQ(control.command("GETCONF DisableNetwork"), std::vector<std::string>{"250 DisableNetwork=1"});
    // No split circuits: a stream on one may not carry the query behind its CONNECT.
    EXPECT_EQ(control.command("GETCONF ConfluxEnabled"), std::vector<std::string>{"250 ConfluxEnabled=0"});
}

TEST_F(DaemonClientTest, ReleaseEndsTheDaemonAndFreesTheFoldersWithinASecond) {
    DaemonClientFactory factory;
    pid_t pid;
    {
        auto client = create(factory);
        ASSERT_TRUE(client) << client.error();
        // Only the number outlives the block; leaving it releases the client. Signal 0 still
        // succeeds for a zombie, so ESRCH below proves that the process was reaped too.
        pid = daemonClient(*client).daemonSnapshot().pid;
    }
    // Reaped as well as ended: no zombie is left behind.
    ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 1s));
    // The next daemon on the same folders does not meet a lock (tor would wait 5 s for it).
    auto start = Clock::now();
    auto again = create(factory);
    ASSERT_TRUE(again) << again.error();
    // The limit of 4 s lies below tor's 5 s wait, so meeting the lock even once would fail this.
    EXPECT_LT(Clock::now() - start, 4s);
}

TEST_F(DaemonClientTest, ASecondDaemonOnFoldersInUseFailsCreation) {
    DaemonClientFactory factory;
    auto first = create(factory);
    ASSERT_TRUE(first) << first.error();
    // create uses the fixture's folders each time, so both daemons want the same data directory.
    // The second must fail with tor's own explanation, and the first must go on running.
    auto second = create(factory);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("same data directory"), std::string::npos) << second.error();
    EXPECT_TRUE(daemonClient(*first).daemonSnapshot().running);
}

// Started as a child program by the test below: makes a client, tells its daemon's
// pid, and ends without any clean-up, as a crashing process would.
TEST_F(DaemonClientTest, DISABLED_OwnerThatEndsAbruptly) {
    // Set by the test below; without it this stops here, before any daemon is started.
    const char* state = std::getenv("DUSKWAY_TOR_TEST_STATE");
    ASSERT_NE(state, nullptr);
    // Moves the folders into the parent test's temporary folder, because nothing is cleaned up on
    // this side.
    stateDir_ = std::string(state) + "/state";
    cacheDir_ = std::string(state) + "/cache";
    DaemonClientFactory factory;
    auto client = create(factory);
    ASSERT_TRUE(client) << client.error();
    std::printf("tor-pid=%d\n", daemonClient(*client).daemonSnapshot().pid);
    // _Exit does not flush stdio, and output to a pipe is buffered, so without this the pid line
    // would be lost.
    std::fflush(stdout);
    // Skips destructors, so the client never releases its daemon. The kernel closes the control
    // connection, and that must be enough to end it.
    std::_Exit(0);
}

TEST_F(DaemonClientTest, TheDaemonExitsWhenItsOwnerEndsAbruptly) {
    // Runs this same test binary again, limited by the filter to the disabled test above.
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    auto child = platform::spawnProcess(
        self, {"--gtest_also_run_disabled_tests", "--gtest_filter=DaemonClientTest.DISABLED_OwnerThatEndsAbruptly"},
        {"DUSKWAY_TOR_TEST_STATE=" + folder_->path().string(), "TMPDIR=" + folder_->path().string(),
         "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(child) << child.error();
    std::string output;
    auto deadline = Clock::now() + 40s;
    // Waits for a line end after the marker, so a pid cut off in mid-number is not taken. While
    // the marker is missing, the inner find gives npos, and a search from there finds nothing
    // either.
    while (output.find('\n', output.find("tor-pid=")) == std::string::npos && Clock::now() < deadline) {
        pollfd entry{child->output.get(), POLLIN, 0};
        // Waits at most 1 s at a time so that the deadline is checked even if the child stays
        // silent.
        if (::poll(&entry, 1, 1000) <= 0) continue;
        char chunk[512];
        ssize_t n = ::read(child->output.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        output.append(chunk, static_cast<std::size_t>(n));
    }
    // The owner must have ended before the daemon's exit can be judged.
    ASSERT_TRUE(platform::reapBefore(child->pidfd.get(), Clock::now() + 10s)) << output;
    auto at = output.find("tor-pid=");
    ASSERT_NE(at, std::string::npos) << output;
    // The marker is 8 characters long, and atoi stops at the line end. It gives 0 if no digits
    // follow, which the next check stops: kill with pid 0 would signal this test's own process
    // group.
    pid_t torPid = std::atoi(output.c_str() + at + 8);
    ASSERT_GT(torPid, 0);
    bool gone = eventually([&] { return processGone(torPid); }, 5s);
    // Ends a surviving daemon so that a failed test leaves no process behind; gone was read
    // before, so the result still shows the failure.
    if (!gone) ::kill(torPid, SIGKILL);
    EXPECT_TRUE(gone) << "the daemon outlived its owner";
}

}  // namespace daemon_client_test
}  // namespace duskway::torclient
