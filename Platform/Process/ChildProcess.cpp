/*
 * Starts child processes, collects their output and makes sure they are reaped. spawnProcess
 * returns a pidfd and the read end of a pipe carrying the child's stdout and stderr; runToEnd
 * builds on it to run a program against a deadline. A child that should be stopped without
 * blocking the caller goes to ProcessReaper, whose thread sends SIGKILL if SIGTERM was not enough.
 * Both ways reap through tryReap, which works on the pidfd, so a reused pid cannot be hit by
 * mistake.
 */
#include "Platform/Process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/thread_name.h"

namespace platform {

using duskway::Expected;
using duskway::unexpected;

namespace {

// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string errnoText(std::string_view what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

Expected<SpawnedProcess, std::string> spawnProcess(const std::filesystem::path& binary,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env) {
    if (!binary.is_absolute()) {
        return unexpected(fmt::format("the program path {} is not absolute", binary.string()));
    }
    int pipeFds[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the copies
    // that dup2 makes at 1 and 2 do not carry the flag, so the child keeps those.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return unexpected(errnoText("cannot make a pipe", errno));
    }
    UniqueFd readEnd(pipeFds[0]);
    // Closed when this function returns. If the parent kept its write end open, reading the output
    // would never reach end of file.
    UniqueFd writeEnd(pipeFds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);
    // File actions run in the order they were added, so this has to follow the dup2 calls: it
    // closes the pipe's original descriptors along with everything else from 3 up.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // Signals the child starts with: none blocked, every one at its default action.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Without this the child would inherit the calling thread's blocked signals, and a blocked
    // SIGTERM would stay pending instead of stopping it.
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = binary.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    // posix_spawn wants mutable char pointers, so the strings are copied. The copies must not be
    // resized once their pointers are in argv, and must live until the call returns.
    std::vector<std::string> argCopies(args);
    for (auto& arg : argCopies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopies(env);
    std::vector<char*> envp;
    for (auto& entry : envCopies) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) {
        return unexpected(errnoText(fmt::format("cannot start {}", program), rc));
    }
    // Until we reap it the child stays a zombie at worst, so its pidfd is always ours.
    int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        // Saved first because kill and waitpid may overwrite errno. The child is killed and reaped
        // here since the caller gets no handle to do it with.
        int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return unexpected(errnoText("cannot watch the child process", error));
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    SpawnedProcess process;
    process.pid = pid;
    process.pidfd = UniqueFd(pidfd);
    process.output = std::move(readEnd);
    return process;
}

// Callers wait with WEXITED alone, so a code other than CLD_EXITED means death by a signal, and
// status is then the signal number.
std::string exitText(int code, int status) {
    if (code == CLD_EXITED) return fmt::format("exited with status {}", status);
    return fmt::format("was killed by signal {}", status);
}

// Inverts exitText by comparing with all 256 possible exit texts, so the two cannot drift apart in
// wording. "exited with status 3" gives 3; a death by signal or "had already ended" gives nothing.
std::optional<int> exitedStatus(const std::string& ended) {
    for (int status = 0; status <= 255; ++status) {
        if (ended == exitText(CLD_EXITED, status)) return status;
    }
    return std::nullopt;
}

// Trailing line ends go first, so "one\ntwo\r\n" gives "two" and not an empty string. Output of
// nothing but line ends gives "".
std::string lastOutputLine(std::string output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const auto newline = output.rfind('\n');
    return newline == std::string::npos ? output : output.substr(newline + 1);
}

std::optional<std::string> tryReap(int pidfd) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
        // ECHILD: reaped already, which only this module does.
        return errno == ECHILD ? std::optional<std::string>("had already ended") : std::nullopt;
    }
    // With WNOHANG, waitid also succeeds when the child is still running and then leaves si_pid at
    // 0.
    if (info.si_pid == 0) return std::nullopt;
    return exitText(info.si_code, info.si_status);
}

bool signalChild(int pidfd, int signal) noexcept {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Tries to reap before it looks at the clock, so even a deadline already past collects a child
// that has ended.
std::optional<std::string> reapBefore(int pidfd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto text = tryReap(pidfd)) return text;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // A pidfd becomes readable when its process ends. The added millisecond makes up for the
        // rounding down above, and the cap keeps the value within an int; the loop simply waits
        // again.
        pollfd entry{pidfd, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    }
}

Expected<ProgramRun, std::string> runToEnd(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env,
                                           std::chrono::steady_clock::time_point deadline) {
    auto child = spawnProcess(binary, args, env);
    if (!child) return unexpected(child.error());
    ProgramRun run;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd entry{child->output.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the deadline is checked anew.
        if (::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000))) <= 0) continue;
        char chunk[4096];
        const auto n = ::read(child->output.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of file means that every holder of the write end has closed it. A descendant of the
        // child may keep it open after the child itself has ended; the loop then reads on until
        // the deadline, and the run still succeeds because reapBefore finds the child ended.
        if (n <= 0) break;
        run.output.append(chunk, static_cast<std::size_t>(n));
    }
    auto ended = reapBefore(child->pidfd.get(), deadline);
    if (!ended) {
        signalChild(child->pidfd.get(), SIGKILL);
        // SIGKILL takes effect a little later, so this waits up to five seconds to avoid leaving a
        // zombie. The result is the timeout error either way.
        reapBefore(child->pidfd.get(), std::chrono::steady_clock::now() + std::chrono::seconds(5));
        return unexpected(fmt::format("{} did not finish in time: {}", binary.string(), run.output));
    }
    run.ended = std::move(*ended);
    return run;
}

// What the reaper's thread shares with its callers. The mutex guards children and quit. The thread
// sleeps in one of two places, on the condition variable while there are no children and in poll
// otherwise, so a change has to be announced both through poke() and through changed.
struct ProcessReaper::State {
    struct Child {
        pid_t pid;
        UniqueFd pidfd;
        std::filesystem::path folder;
        std::chrono::steady_clock::time_point killAt;
        bool killed = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Child> children;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    bool quit = false;
    std::thread thread;

    void poke() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    }

    void run() {
        duskway::setCurrentThreadName("duskway-reaper");
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return quit || !children.empty(); });
            // Quitting waits for the list to empty, so children adopted earlier are still killed
            // and reaped.
            if (quit && children.empty()) return;
            std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
            auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::seconds(60);
            for (auto& child : children) {
                fds.push_back({child.pidfd.get(), POLLIN, 0});
                // A killed child no longer sets the wake-up time: its killAt has passed, and
                // counting it would make the loop spin until the child was gone.
                if (!child.killed) next = std::min(next, child.killAt);
            }
            // Callers can adopt children during the poll. The descriptors in fds stay open
            // meanwhile, since only this thread removes children and so closes their pidfds.
            lock.unlock();
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
            std::uint64_t drained;
            // Resets the eventfd counter, however many pokes it holds. It is non-blocking, so this
            // returns at once when a child or the timeout ended the poll. A poke sent before the
            // poll began is kept in the counter and not lost.
            [[maybe_unused]] auto n = ::read(wake.get(), &drained, sizeof drained);
            lock.lock();
            now = std::chrono::steady_clock::now();
            std::erase_if(children, [&](Child& child) {
                if (tryReap(child.pidfd.get())) return true;
                // Quitting skips the rest of the grace period. The child stays listed after the
                // signal, and a later round reaps it once its pidfd becomes readable.
                if ((quit || now >= child.killAt) && !child.killed) {
                    signalChild(child.pidfd.get(), SIGKILL);
                    child.killed = true;
                }
                return false;
            });
            // Wakes waitUntilFolderFree, which checks the shortened list.
            changed.notify_all();
        }
    }
};

ProcessReaper& ProcessReaper::shared() {
    static ProcessReaper reaper;
    return reaper;
}

ProcessReaper::ProcessReaper() : state_(new State) {
    state_->thread = std::thread([s = state_] { s->run(); });
}

ProcessReaper::~ProcessReaper() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the lock so that the thread cannot test its wait condition, miss the change
        // and then sleep through the notification.
        state_->quit = true;
    }
    state_->poke();
    state_->changed.notify_all();
    // The thread uses the state until it returns, so the state is deleted only after the join.
    state_->thread.join();
    delete state_;
}

// Takes ownership of the pidfd and returns without waiting. The child gets SIGTERM now and, if it
// is still running two seconds later, SIGKILL from the reaper's thread.
void ProcessReaper::adopt(pid_t pid, UniqueFd pidfd, std::filesystem::path folder) {
    signalChild(pidfd.get(), SIGTERM);
    {
        std::lock_guard lock(state_->mutex);
        state_->children.push_back(
            {pid, std::move(pidfd), std::move(folder), std::chrono::steady_clock::now() + std::chrono::seconds(2)});
    }
    state_->poke();
    state_->changed.notify_all();
}

// True at once when no adopted child uses the folder, false if one still does at the deadline.
// Paths are compared as written, so "/a/b" and "/a/./b" count as different folders.
bool ProcessReaper::waitUntilFolderFree(const std::filesystem::path& folder,
                                        std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_until(lock, deadline, [&] {
        return std::none_of(state_->children.begin(), state_->children.end(),
                            [&](const State::Child& child) { return child.folder == folder; });
    });
}

// False both for a child already reaped and for a pid that was never adopted.
bool ProcessReaper::pending(pid_t pid) {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->children.begin(), state_->children.end(),
                       [&](const State::Child& child) { return child.pid == pid; });
}

}  // namespace platform
