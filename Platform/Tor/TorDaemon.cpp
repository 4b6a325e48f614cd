/*
 * Runs a tor daemon as a child process and keeps it running. launch starts one thread for
 * context_; on it supervise calls runOnce for each life of the daemon, and runOnce spawns the
 * process, collects its log and runs controlSession until the process or the control connection
 * ends. Results reach other threads through publish, which changes snapshot_ under mutex_ and
 * wakes the coroutines in waitForChange. The mutex also guards logTail_, networkWanted_ and the
 * list of waiters, while control_ and sessionReady_ are used on the context's thread and by the
 * destructor after it has joined that thread.
 */
#include "Platform/Tor/TorDaemon.h"

#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "Platform/Tor/ControlProtocol.h"
#include "base/file_text.h"
#include "base/thread_name.h"

namespace duskway::torclient {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Used for two separate waits, first for the control socket and then for the cookie, each with a
// deadline of its own.
constexpr auto kControlSocketWait = 30s;
constexpr auto kCommandWait = 10s;
// Granted twice at the end of a run: once for the daemon to leave by itself, and once more after
// SIGKILL.
constexpr auto kExitGrace = 2s;
constexpr auto kFolderFreeWait = 6s;
constexpr auto kFirstRespawnDelay = 250ms;
constexpr auto kMaxRespawnDelay = 30s;
constexpr auto kHealthyRun = 60s;
constexpr std::size_t kLogTailLines = 8;
constexpr std::size_t kMaxControlLine = 64 * 1024;

// Errors come back as values. That matters for the || operator below: the side that loses is
// cancelled, and its wait then ends without an exception.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleepFor(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(tuple);
}

// Waits for the process behind `watch` (a pidfd) to end.
asio::awaitable<void> exitOf(asio::posix::stream_descriptor& watch) {
    // A pidfd becomes readable when its process ends, so waiting for readability is waiting for
    // the exit.
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, tuple);
}

}  // namespace

// A change waiter of one coroutine, on that coroutine's executor.
struct TorDaemon::Waiter {
    // Room for one message: a change published after the waiter is registered but before it starts
    // to receive is held here and not lost.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
    explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
};

// The daemon's standard output and error, read until it closes.
struct TorDaemon::LogPipe {
    asio::posix::stream_descriptor pipe;
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> closed;
    LogPipe(asio::io_context& context, int fd) : pipe(context, fd), closed(context, 1) {}
};

Expected<std::shared_ptr<TorDaemon>, std::string> TorDaemon::launch(DaemonSettings settings) {
    auto runFolder = TemporaryFolder::create("duskway-tor");
    if (!runFolder) return unexpected(runFolder.error());
    std::shared_ptr<TorDaemon> daemon(new TorDaemon(std::move(settings), std::move(*runFolder)));
    // The equal case is refused as well, because the path needs its terminating zero. Checking the
    // control socket is enough for both: "socks.sock" in the same folder is shorter.
    if (daemon->controlPath_.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return unexpected(fmt::format("the socket path {} is too long", daemon->controlPath_.string()));
    }
    // The thread gets a plain pointer. A shared_ptr held by it would keep the daemon alive while
    // the thread runs, and the destructor that stops the thread would not be reached.
    TorDaemon* self = daemon.get();
    self->thread_ = std::thread([self] {
        setCurrentThreadName("duskway-tor");
        asio::co_spawn(self->context_, self->supervise(), asio::detached);
        self->context_.run();
    });
    return daemon;
}

TorDaemon::TorDaemon(DaemonSettings settings, std::shared_ptr<TemporaryFolder> runFolder)
    : settings_(std::move(settings)),
      runFolder_(std::move(runFolder)),
      controlPath_(runFolder_->path() / "control.sock"),
      socksPath_(runFolder_->path() / "socks.sock"),
      cookiePath_(runFolder_->path() / "control_auth_cookie") {}

// The order matters: the thread is stopped and joined first, so that nothing else touches control_
// or the child's handles while they are given up here.
TorDaemon::~TorDaemon() {
    stopping_ = true;
    context_.stop();
    if (thread_.joinable()) thread_.join();
    // The supervisor has ended: closing our owning control connection makes the
    // daemon exit; the reaper adds SIGTERM, SIGKILL if need be, and reaps it.
    control_.reset();
    // The pidfd is set from the spawn until the process is reaped, so a daemon that did not start
    // or has already been reaped is not handed over.
    if (childPidfd_) {
        platform::ProcessReaper::shared().adopt(childPid_, std::move(childPidfd_), settings_.stateDir);
    }
}

std::vector<std::string> TorDaemon::arguments(const DaemonSettings& settings, const std::filesystem::path& runDir) {
    // Each option its own argument: no torrc file, no shell, so a folder text is never
    // read as more than one value.
    std::vector<std::string> args{
        "--defaults-torrc",
        "/dev/null",
        "-f",
        "/dev/null",
        "--ignore-missing-torrc",
        "--DataDirectory",
        settings.stateDir.string(),
        "--CacheDirectory",
        settings.cacheDir.string(),
        "--DisableNetwork",
        "1",
        "--ControlPort",
        "unix:" + quotedForTor((runDir / "control.sock").string()),
        "--CookieAuthentication",
        "1",
        "--CookieAuthFile",
        (runDir / "control_auth_cookie").string(),
        "--SocksPort",
        "unix:" + quotedForTor((runDir / "socks.sock").string()) + " IPv6Traffic ExtendedErrors",
        "--__OwningControllerProcess",
        std::to_string(::getpid()),
        "--Log",
        "notice stdout",
        "--RunAsDaemon",
        "0",
        "--ClientOnly",
        "1",
        // Streams on a split (conflux) circuit may not carry optimistic data, so a
        // query written behind the CONNECT would wait for the exit's CONNECTED and
        // cost a second round trip; our streams carry a few hundred bytes each and
        // gain nothing from the split.
        "--ConfluxEnabled",
        "0",
    };
    // Keys are given without dashes; key and value become two arguments, like the options above.
    for (const auto& [key, value] : settings.extraOptions) {
        args.push_back("--" + key);
        args.push_back(value);
    }
    return args;
}

DaemonSnapshot TorDaemon::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

// Runs `change` under mutex_, so the change must not call anything that takes the same lock, such
// as snapshot() or lastLogLine(). The version goes up on each call, even when the change left the
// snapshot as it was.
void TorDaemon::publish(auto&& change) {
    std::lock_guard lock(mutex_);
    change(snapshot_);
    ++snapshot_.version;
    // A waiter whose channel is already full refuses the message, which does no harm: the one it
    // holds will wake it.
    for (Waiter* waiter : waiters_) waiter->channel.try_send(asio::error_code{}, true);
}

// Returns at once when the version is no longer `seen`, and otherwise sleeps until the next
// publish. Comparing and registering under one lock leaves no gap in which a change could pass
// unnoticed. Callers take a snapshot, pass its version, and read a new snapshot afterwards.
asio::awaitable<void> TorDaemon::waitForChange(std::uint64_t seen) {
    Waiter waiter(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.version != seen) co_return;
        waiters_.push_back(&waiter);
    }
    // Declared after the waiter and so destroyed before it: also when the coroutine is abandoned,
    // the pointer leaves waiters_ before the object it points to is gone.
    struct Unregister {
        TorDaemon& daemon;
        Waiter* waiter;
        ~Unregister() {
            std::lock_guard lock(daemon.mutex_);
            std::erase(daemon.waiters_, waiter);
        }
    } unregister{*this, &waiter};
    co_await waiter.channel.async_receive(tuple);
}

// Records the wish and then posts to the context's thread. With a session up, the posted handler
// sends the command; without one, controlSession finds networkWanted_ set when its handshake is
// done. Later calls return early, yet the wish also holds for daemons started later.
void TorDaemon::enableNetwork() {
    {
        std::lock_guard lock(mutex_);
        if (networkWanted_) return;
        networkWanted_ = true;
    }
    asio::post(context_, [this] {
        if (sessionReady_) sendEnableNetwork();
    });
}

void TorDaemon::sendEnableNetwork() {
    // The handler's copy of the pointer keeps the text alive until the write has finished.
    // control_ has to be set, which sessionReady_ stands for. The reply is read by the loop at the
    // end of controlSession.
    auto line = std::make_shared<std::string>("SETCONF DisableNetwork=0\r\n");
    asio::async_write(*control_, asio::buffer(*line), [line](asio::error_code, std::size_t) {});
}

std::string TorDaemon::lastLogLine() const {
    std::lock_guard lock(mutex_);
    // The warnings and errors say why; the time stamps before them say nothing here.
    std::string text;
    for (const auto& line : logTail_) {
        auto level = line.find(" [warn] ");
        if (level == std::string::npos) level = line.find(" [err] ");
        if (level == std::string::npos && line.starts_with("[err] ")) level = 0;
        if (level == std::string::npos) continue;
        if (!text.empty()) text += "; ";
        // "12:00:01.000 [warn] Bad" is cut to "[warn] Bad": the match begins at the blank, so one
        // is added. Level 0 is a line that controlSession wrote itself, without a time stamp, and
        // is taken whole.
        text += line.substr(level == 0 ? 0 : level + 1);
    }
    if (!text.empty()) return text;
    return logTail_.empty() ? std::string("(no log line)") : logTail_.back();
}

// Starts the daemon again after each end, with growing pauses: 250 ms, 500 ms, 1 s and so on, up
// to 30 s from the eighth on.
asio::awaitable<void> TorDaemon::supervise() {
    auto delay = Clock::duration(kFirstRespawnDelay);
    for (;;) {
        auto started = Clock::now();
        bool cameUp = co_await runOnce();
        if (stopping_) co_return;
        // No daemon has ever come up, so another try is unlikely to help: startFailed tells the
        // waiters, and supervision ends. After one good start, later failures are retried without
        // limit.
        if (!cameUp && snapshot().starts == 0) {
            publish([](DaemonSnapshot& s) { s.startFailed = true; });
            co_return;
        }
        // A run of at least a minute counts as healthy and brings the pause back to 250 ms, so
        // that one crash after a long run is made good quickly.
        if (Clock::now() - started >= kHealthyRun) delay = kFirstRespawnDelay;
        co_await sleepFor(delay);
        delay = std::min<Clock::duration>(delay * 2, kMaxRespawnDelay);
    }
}

asio::awaitable<bool> TorDaemon::runOnce() {
    // A daemon we released on the same folders must be gone first, or the new one
    // finds the folder locked.
    auto freeBy = Clock::now() + kFolderFreeWait;
    // Waits in slices of 50 ms so that stopping_ is looked at in between. When the 6 s are over
    // the new daemon is started all the same.
    while (!stopping_ && Clock::now() < freeBy &&
           !platform::ProcessReaper::shared().waitUntilFolderFree(settings_.stateDir, Clock::now() + 50ms)) {
    }
    std::error_code ignored;
    // Files left by the previous daemon would mislead controlSession, which takes the socket's
    // existence and a complete cookie as signs that the new one is ready.
    for (const auto& path : {controlPath_, socksPath_, cookiePath_}) std::filesystem::remove(path, ignored);
    {
        std::lock_guard lock(mutex_);
        logTail_.clear();
    }

    auto spawned = platform::spawnProcess(settings_.binary, arguments(settings_, runFolder_->path()),
                                          {"HOME=" + runFolder_->path().string()});
    if (!spawned) {
        publish([&](DaemonSnapshot& s) { s.downText = spawned.error(); });
        co_return false;
    }
    childPid_ = spawned->pid;
    childPidfd_ = std::move(spawned->pidfd);
    publish([&](DaemonSnapshot& s) {
        // The new process starts from zero: progress and a network refusal belonged to the one
        // before it.
        s.pid = childPid_;
        s.status = BootstrapStatus{};
        s.networkError.reset();
    });

    auto log = std::make_shared<LogPipe>(context_, spawned->output.release());
    asio::co_spawn(
        context_,
        [this, log]() -> asio::awaitable<void> {
            std::vector<char> chunk(4096);
            std::string partial;
            for (;;) {
                auto [error, n] = co_await log->pipe.async_read_some(asio::buffer(chunk), tuple);
                if (error) break;
                // A read can end in the middle of a line, so the rest stays in `partial` until its
                // line break arrives.
                partial.append(chunk.data(), n);
                std::size_t end;
                // Taken after the wait and released at the end of each round, so the lock is not
                // held while the coroutine is suspended.
                std::lock_guard lock(mutex_);
                while ((end = partial.find('\n')) != std::string::npos) {
                    logTail_.push_back(partial.substr(0, end));
                    if (logTail_.size() > kLogTailLines) logTail_.pop_front();
                    partial.erase(0, end + 1);
                }
                if (partial.size() > 4096) partial.clear();  // an endless line is of no use to us
            }
            log->closed.try_send(asio::error_code{}, true);
        },
        asio::detached);

    bool wasUp = false;
    {
        // The descriptor object closes what it owns, so it gets a duplicate; childPidfd_ remains
        // usable for the signal and for reaping.
        asio::posix::stream_descriptor watch(context_, ::dup(childPidfd_.get()));
        // Whichever ends first ends the run: the process, or the session, which returns when the
        // handshake fails or the control connection is lost.
        co_await (exitOf(watch) || controlSession());
        wasUp = sessionReady_;
        sessionReady_ = false;
        control_.reset();
        // Without its owner the daemon exits by itself; make sure it does.
        auto exited = co_await (exitOf(watch) || sleepFor(kExitGrace));
        // Index 1 means that the sleep won and the process is still there after the grace time.
        if (exited.index() == 1) {
            platform::signalChild(childPidfd_.get(), SIGKILL);
            co_await (exitOf(watch) || sleepFor(kExitGrace));
        }
    }
    auto ended = platform::tryReap(childPidfd_.get());
    // Read the last lines it wrote before judging why it ended.
    co_await (log->closed.async_receive(tuple) || sleepFor(500ms));
    log->pipe.close();
    // Built before publish is called, because lastLogLine takes the mutex that publish holds
    // during the change.
    std::string why = fmt::format("the tor daemon {}: {}", ended.value_or("stopped answering"), lastLogLine());
    // Once reaped, the process needs no reaper, and the empty pidfd tells the destructor so.
    if (ended) childPidfd_.reset();
    publish([&](DaemonSnapshot& s) {
        s.running = false;
        s.pid = -1;
        s.downText = why;
    });
    co_return wasUp;
}

// Tries every 20 ms for up to 30 s. The file can exist before the daemon accepts connections, so a
// failed connect drops the socket and goes round again with a new one.
asio::awaitable<bool> TorDaemon::connectControl() {
    auto deadline = Clock::now() + kControlSocketWait;
    for (;;) {
        std::error_code error;
        if (std::filesystem::exists(controlPath_, error)) {
            control_.emplace(context_);
            auto [connectError] =
                co_await control_->async_connect(asio::local::stream_protocol::endpoint(controlPath_.string()), tuple);
            if (!connectError) co_return true;
            control_.reset();
        }
        if (Clock::now() >= deadline) co_return false;
        co_await sleepFor(20ms);
    }
}

asio::awaitable<Expected<std::string, std::string>> TorDaemon::readLine() {
    // n counts up to and including the line end, and the read may have brought more than that.
    // With "250 OK\r\n650" in the buffer n is 8: the line is "250 OK", and "650" stays for the
    // next call. A line beyond the 64 KiB limit ends in an error.
    auto [error, n] = co_await asio::async_read_until(*control_, asio::dynamic_buffer(controlBuffer_, kMaxControlLine),
                                                      "\r\n", tuple);
    if (error) co_return unexpected(fmt::format("the control connection ended: {}", error.message()));
    std::string line = controlBuffer_.substr(0, n - 2);
    controlBuffer_.erase(0, n);
    co_return line;
}

// Sends one command and collects its reply. Replies carry no identifier and are matched by order
// alone, so the next command may not go out before this one has returned.
asio::awaitable<Expected<std::vector<std::string>, std::string>> TorDaemon::command(std::string line) {
    line += "\r\n";
    auto [writeError, written] = co_await asio::async_write(*control_, asio::buffer(line), tuple);
    (void)written;
    if (writeError) co_return unexpected(fmt::format("the control connection ended: {}", writeError.message()));
    std::vector<std::string> reply;
    for (;;) {
        auto next = co_await readLine();
        if (!next) co_return unexpected(next.error());
        const std::string& text = *next;
        // Events can arrive between a command and its reply; they are handled here and kept out of
        // the result.
        if (text.starts_with("650")) {
            handleEvent(text);
            continue;
        }
        // The fourth character decides how the reply goes on: '-' means more lines, '+' a data
        // block, and a blank the last line. A shorter line has no such character.
        if (text.size() < 4) co_return unexpected(fmt::format("malformed control reply {}", text));
        reply.push_back(text);
        if (text[3] == '+') {  // a data block ending in a lone "."
            for (;;) {
                auto data = co_await readLine();
                if (!data) co_return unexpected(data.error());
                if (*data == ".") break;
                reply.push_back(*data);
            }
        } else if (text[3] == ' ') {
            if (!text.starts_with("250")) co_return unexpected(fmt::format("the tor daemon refused: {}", text));
            co_return reply;
        }
    }
}

void TorDaemon::handleEvent(const std::string& line) {
    constexpr std::string_view prefix = "650 STATUS_CLIENT ";
    // "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=45" is passed on as "NOTICE BOOTSTRAP
    // PROGRESS=45", the same form that the answer to GETINFO has once its key is cut off.
    if (line.starts_with(prefix)) applyReading(std::string_view(line).substr(prefix.size()));
}

void TorDaemon::applyReading(std::string_view text) {
    auto reading = parseBootstrapReading(text);
    if (!reading) return;
    publish([&](DaemonSnapshot& s) {
        auto blockage = blockageText(*reading);
        // A passing warning keeps the progress we have; only a real blockage is reported.
        if (reading->warning && !blockage) return;
        s.status = BootstrapStatus::fromPercent(reading->progress, std::move(blockage));
    });
}

// Connects, waits for the cookie, does the handshake and then reads events for as long as the
// connection lasts. It returns no result: failures go into the log tail, from which runOnce builds
// the reason, and success shows in sessionReady_.
asio::awaitable<void> TorDaemon::controlSession() {
    auto fail = [&](std::string text) {
        std::lock_guard lock(mutex_);
        logTail_.push_back(fmt::format("[err] {}", text));
    };
    if (!co_await connectControl()) {
        fail("the control socket did not appear");
        co_return;
    }
    // The cookie comes once the daemon holds its data folder, which may be a while
    // after the control socket when another daemon still has the folder.
    std::vector<std::uint8_t> cookie;
    for (auto deadline = Clock::now() + kControlSocketWait;; co_await sleepFor(20ms)) {
        const auto text = readFileText(cookiePath_);
        cookie.assign(text.begin(), text.end());
        // Any other size means that the file is missing or not fully written yet.
        if (cookie.size() == 32) break;
        if (Clock::now() >= deadline) {
            fail("the control cookie did not appear");
            co_return;
        }
    }
    auto handshake = [&]() -> asio::awaitable<Expected<std::vector<std::string>, std::string>> {
        // The order counts. Nothing else is accepted before AUTHENTICATE, and TAKEOWNERSHIP ties
        // the daemon to this connection before the watch on our process id is dropped. Events are
        // switched on before the phase is asked for, so no progress falls between the two.
        for (std::string line :
             {"AUTHENTICATE " + hexText(cookie), std::string("TAKEOWNERSHIP"),
              std::string("RESETCONF __OwningControllerProcess"), std::string("SETEVENTS STATUS_CLIENT")}) {
            auto reply = co_await command(line);
            if (!reply) co_return reply;
        }
        co_return co_await command("GETINFO status/bootstrap-phase");
    };
    // One limit of 10 s covers all five commands together.
    auto result = co_await (handshake() || sleepFor(kCommandWait));
    if (result.index() == 1) {
        fail("the control handshake timed out");
        co_return;
    }
    auto& phase = std::get<0>(result);
    if (!phase) {
        fail(phase.error());
        co_return;
    }
    constexpr std::string_view key = "250-status/bootstrap-phase=";
    for (const auto& line : *phase) {
        if (line.starts_with(key)) applyReading(std::string_view(line).substr(key.size()));
    }

    bool wantNetwork;
    {
        std::lock_guard lock(mutex_);
        wantNetwork = networkWanted_;
    }
    // Set without a suspension since networkWanted_ was read: an enableNetwork that came too late
    // for that read has its handler run after this point and finds the session ready.
    sessionReady_ = true;
    if (wantNetwork) sendEnableNetwork();
    publish([&](DaemonSnapshot& s) {
        s.running = true;
        // supervise tells by this count whether a daemon has ever come up.
        ++s.starts;
        s.downText.clear();
    });

    for (;;) {
        auto line = co_await readLine();
        if (!line) co_return;
        if (line->starts_with("650")) {
            // Bootstrap progress arrives here for the rest of the session.
            handleEvent(*line);
        } else if (line->size() >= 4 && (*line)[0] != '2' && (*line)[3] == ' ') {
            std::string refusal = fmt::format("the tor daemon refused to enable its network: {}", *line);
            publish([&](DaemonSnapshot& s) { s.networkError = refusal; });
        }
    }
}

}  // namespace duskway::torclient
