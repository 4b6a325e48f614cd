// The DuskwayProvider program as systemd runs it, without systemd: started as root
// from an unsigned copy of its installed layout (as the service-only build installs
// it), with $NOTIFY_SOCKET naming a socket of the test's, and its standard error on
// a file that $JOURNAL_STREAM names, as the journal's stream would be. It must tell
// the manager it is ready although no host can read its status, say why in words,
// give every log line its priority, and end on SIGTERM with status 0 and no word of
// a failure: its privileged monitor ends because the program exits, which is no
// monitor dying. Several runs, since that end and the exit race each other.
//
// The preference is absent, so no provider and no tor daemon starts; the test runs
// in network and mount namespaces of its own with a fresh /run for the status socket.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Platform/Process/ChildProcess.h"
#include "base/file_text.h"
#include "base/unique_fd.h"
#include "tests/support/ServiceAccount.h"
#include "tests/support/TemporaryFolder.h"

namespace provider_service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 4;

// One notice as the manager receives it, with the sender's pid from the kernel.
struct Notice {
    pid_t sender = 0;
    std::string text;
};

// The manager's end of $NOTIFY_SOCKET, open to the extension's user once it has split.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.string().size(), sizeof(address.sun_path));
        path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0777), 0);
        const int on = 1;
        EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    }

    // The next notice, or nothing when none came before the deadline.
    std::optional<Notice> next(Clock::time_point deadline) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
            char text[1024];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            iovec part{text, sizeof text};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT);
            if (n < 0) continue;
            Notice notice{0, std::string(text, static_cast<std::size_t>(n))};
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred credentials{};
                    std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                    notice.sender = credentials.pid;
                }
            }
            return notice;
        }
    }

private:
    duskway::UniqueFd fd_;
};

// The test process, and what it starts, in a network namespace with only loopback and
// a mount namespace with a fresh /run. Called while the process has one thread.
std::optional<std::string> enterPrivateNamespaces() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fmt::format("unshare: {}", std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fmt::format("private mounts: {}", std::strerror(errno));
    }
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return fmt::format("tmpfs on /run: {}", std::strerror(errno));
    }
    return std::nullopt;
}

// The installed layout without a signature: <folder>/Duskway.app holding the
// extension's bundle, whose program and Info.json are the build's.
fs::path unsignedInstall(const fs::path& folder) {
    const fs::path built = fs::path(DUSKWAY_PROVIDER_PROGRAM).parent_path().parent_path();  // .../Contents
    const fs::path contents = folder / "Duskway.app/Contents/Library/SystemExtensions" /
                              "io.ombrix.duskway.dnsproxy.systemextension/Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file(built / "Info.json", contents / "Info.json");
    fs::copy_file(built / "MacOS/DuskwayProvider", contents / "MacOS/DuskwayProvider");
    for (fs::path at = contents / "MacOS"; at != folder.parent_path(); at = at.parent_path()) {
        fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    }
    return contents / "MacOS/DuskwayProvider";
}

// The program with standard output and error on `logFile`; its pidfd, or none.
struct Started {
    pid_t pid = -1;
    duskway::UniqueFd pidfd;
};
Started startProgram(const fs::path& program, std::vector<std::string> environment, int logFd) {
    struct stat log {};
    if (::fstat(logFd, &log) != 0) return {};
    environment.push_back(fmt::format("JOURNAL_STREAM={}:{}", log.st_dev, log.st_ino));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
    Started started;
    const int failed = ::posix_spawn(&started.pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return {};
    started.pidfd = duskway::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0)));
    return started;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ProviderService, AnUnsignedBuildIsReadyTellsWhyLogsPrioritiesAndStopsWithoutAFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program splits off its monitor only when started as root";
    if (!duskway::test::ensureServiceAccount()) GTEST_SKIP() << "no service account _duskway and none could be made";
    const passwd* account = ::getpwnam(duskway::test::serviceUser);
    ASSERT_NE(account, nullptr);
    const auto isolated = enterPrivateNamespaces();
    ASSERT_FALSE(isolated) << *isolated;

    const duskway::testing::TemporaryFolder scratch("provider-service");
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const fs::path program = unsignedInstall(scratch.path() / "opt");
    const fs::path state = scratch.path() / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::chown(state.c_str(), account->pw_uid, account->pw_gid), 0);
    const NotifySocket manager(scratch.path() / "notify");
    const std::vector<std::string> environment{"DUSKWAY_SYSTEM_ROOT=" + (scratch.path() / "system").string(),
                                               "DUSKWAY_DNS_PORT=53", "STATE_DIRECTORY=" + state.string(),
                                               "NOTIFY_SOCKET=" + (scratch.path() / "notify").string()};

    const std::string why = "no host can read the status: this build is not signed";
    const std::string status = "STATUS=disabled by preference; " + why;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(fmt::format("run {}", run + 1));
        const fs::path logFile = scratch.path() / fmt::format("run-{}.log", run);
        const duskway::UniqueFd log(::open(logFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(log);
        auto started = startProgram(program, environment, log.get());
        ASSERT_GT(started.pid, 0);
        ASSERT_TRUE(started.pidfd);

        // Ready, from the main process, once its status listener has failed for good;
        // the state may come before or after, but the last line says both.
        std::vector<Notice> notices;
        std::optional<std::string> readiness;
        const auto deadline = Clock::now() + 60s;
        while (!readiness || !notices.back().text.ends_with(status.substr(std::string("STATUS=").size()))) {
            auto notice = manager.next(deadline);
            if (!notice) break;
            if (notice->text.starts_with("READY=1\n")) readiness = notice->text;
            notices.push_back(std::move(*notice));
        }
        ASSERT_TRUE(readiness) << "not ready within 60 s\n" << duskway::readFileText(logFile.string());
        EXPECT_TRUE(readiness->starts_with("READY=1\nSTATUS=") && readiness->ends_with("; " + why)) << *readiness;
        EXPECT_TRUE(notices.back().text == status || notices.back().text == "READY=1\n" + status)
            << notices.back().text;
        for (const auto& notice : notices) EXPECT_EQ(notice.sender, started.pid) << notice.text;

        ASSERT_TRUE(platform::signalChild(started.pidfd.get(), SIGTERM));
        auto ended = platform::reapBefore(started.pidfd.get(), Clock::now() + 30s);
        if (!ended) {
            platform::signalChild(started.pidfd.get(), SIGKILL);
            ended = platform::reapBefore(started.pidfd.get(), Clock::now() + 10s);
        }
        const std::string text = duskway::readFileText(logFile.string());
        EXPECT_EQ(ended, std::optional<std::string>("exited with status 0")) << text;

        // Every line carries its priority; the reason is an error, the stop is none.
        const auto lines = linesOf(text);
        EXPECT_FALSE(lines.empty());
        for (const auto& line : lines) {
            EXPECT_TRUE(line.starts_with("<3>[") || line.starts_with("<5>[") || line.starts_with("<6>[")) << line;
            EXPECT_EQ(line.find("ended; stopping the DNS proxy provider"), std::string::npos) << text;
        }
        const auto has = [&](const std::string& wanted) {
            return std::find(lines.begin(), lines.end(), wanted) != lines.end();
        };
        EXPECT_TRUE(has("<3>[io.ombrix.duskway:ProcessStatusService] No host can read the status: this build is not "
                        "signed; DNS is served as the preference says"))
            << text;
        EXPECT_TRUE(has("<5>[io.ombrix.duskway:NetworkExtension] Received signal 15")) << text;
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace provider_service_test
