#pragma once
// One tor daemon, run and watched on a thread of its own: it spawns the daemon,
// authenticates on the control socket with the cookie, takes ownership (the daemon
// exits when our control connection closes), follows bootstrap events, drains the
// daemon's log, and starts it again with a back-off when it dies. Clients on any
// run time read its state and wait for changes; releasing it never waits for the
// daemon to exit: the process reaper ends and reaps it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "Platform/Process/ChildProcess.h"
#include "Platform/Tor/TorClient.h"

namespace duskway::torclient {

using TorOptions = std::vector<std::pair<std::string, std::string>>;

struct DaemonSettings {
    std::filesystem::path binary;
    std::filesystem::path stateDir;
    std::filesystem::path cacheDir;
    // Options added after ours, for the loopback test network (DirAuthority lines and the like).
    TorOptions extraOptions;
    // Kept alive while the daemon runs (the default configuration's private folder).
    std::shared_ptr<TemporaryFolder> keepAlive;
};

struct DaemonSnapshot {
    std::uint64_t version = 0;
    // Authenticated, owned by us and following events.
    bool running = false;
    // The first start never came up; nothing is tried again.
    bool startFailed = false;
    std::uint64_t starts = 0;
    pid_t pid = -1;
    BootstrapStatus status;
    // Why the daemon is not running, with its last log line.
    std::string downText;
    // The daemon refused to enable its network.
    std::optional<std::string> networkError;
};

class TorDaemon {
public:
    // Starts the supervisor; the first snapshot with `running` or `startFailed` tells how it went.
    static Expected<std::shared_ptr<TorDaemon>, std::string> launch(DaemonSettings settings);
    ~TorDaemon();
    TorDaemon(const TorDaemon&) = delete;
    TorDaemon& operator=(const TorDaemon&) = delete;

    DaemonSnapshot snapshot() const;
    // Waits on the calling coroutine's executor until the version differs from `seen`.
    asio::awaitable<void> waitForChange(std::uint64_t seen);
    // Lets the daemon reach the network, now and after every restart.
    void enableNetwork();

    const std::filesystem::path& socksPath() const noexcept { return socksPath_; }
    const std::filesystem::path& controlPath() const noexcept { return controlPath_; }
    const std::filesystem::path& cookiePath() const noexcept { return cookiePath_; }
    const std::filesystem::path& stateDir() const noexcept { return settings_.stateDir; }

    // The options the daemon is started with, after argv[0].
    static std::vector<std::string> arguments(const DaemonSettings& settings, const std::filesystem::path& runDir);

private:
    struct Waiter;
    struct LogPipe;
    TorDaemon(DaemonSettings settings, std::shared_ptr<TemporaryFolder> runFolder);

    asio::awaitable<void> supervise();
    asio::awaitable<bool> runOnce();
    asio::awaitable<void> controlSession();
    asio::awaitable<bool> connectControl();
    asio::awaitable<Expected<std::vector<std::string>, std::string>> command(std::string line);
    asio::awaitable<Expected<std::string, std::string>> readLine();
    void handleEvent(const std::string& line);
    void applyReading(std::string_view text);
    void sendEnableNetwork();
    std::string lastLogLine() const;
    void publish(auto&& change);

    DaemonSettings settings_;
    std::shared_ptr<TemporaryFolder> runFolder_;
    std::filesystem::path controlPath_;
    std::filesystem::path socksPath_;
    std::filesystem::path cookiePath_;

    mutable std::mutex mutex_;
    DaemonSnapshot snapshot_;
    std::vector<Waiter*> waiters_;
    bool networkWanted_ = false;
    std::deque<std::string> logTail_;
    std::atomic<bool> stopping_{false};

    // Supervisor thread only, and the destructor once that thread has ended.
    asio::io_context context_;
    std::optional<asio::local::stream_protocol::socket> control_;
    std::string controlBuffer_;
    bool sessionReady_ = false;
    pid_t childPid_ = -1;
    UniqueFd childPidfd_;
    std::thread thread_;
};

}  // namespace duskway::torclient
