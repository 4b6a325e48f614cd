/*
 * Starts a child process with its stdin and stdout on pipes and exchanges text lines with it.
 * spawn() sets up the pipes and a pidfd, send() writes one line, and receive() cuts lines out of
 * buffer_, which carries surplus bytes from one call to the next. stop() ends the child and reaps
 * it through the pidfd, and the destructor calls it if nobody did.
 */
#include "bench/WorkerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace duskway::bench {

using Clock = std::chrono::steady_clock;

Expected<WorkerProcess, std::string> WorkerProcess::spawn(const std::filesystem::path& binary,
                                                          const std::vector<std::string>& args) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of every other child. A copy of the write end in a second
    // worker would keep the first from seeing the end of its input. The dup2 actions below give
    // the child copies without that flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0) return unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    }
    WorkerProcess worker;
    worker.input_ = duskway::UniqueFd(toChild[1]);
    worker.output_ = duskway::UniqueFd(fromChild[0]);
    // The parent's copies of the child's ends close when this function returns. While it held
    // childOut, reading output_ would never report that the worker had ended.
    duskway::UniqueFd childIn(toChild[0]);
    duskway::UniqueFd childOut(fromChild[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
    std::vector<std::string> argv{binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // Taken only once argv is complete, because growing the vector could move the strings these
    // pointers refer to.
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself, so the message uses that and not errno.
    if (spawned != 0) return unexpected(fmt::format("cannot start {}: {}", binary.string(), std::strerror(spawned)));
    worker.pid_ = pid;
    worker.pidfd_ = duskway::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return worker;
}

WorkerProcess::~WorkerProcess() {
    if (pidfd_) stop(std::chrono::seconds(20));
}

bool WorkerProcess::send(const std::string& line) {
    if (!input_) return false;
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may accept only part of the text, so the rest is sent in further turns.
        ssize_t n = ::write(input_.get(), text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> WorkerProcess::receive(Clock::time_point deadline) {
    for (;;) {
        // Looked at before the deadline, so a line already buffered is returned even when time is
        // up. After reading "a\nb\nc", two calls give "a" and "b", and the third waits for the
        // rest of "c".
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !output_) return std::nullopt;
        pollfd entry{output_.get(), POLLIN, 0};
        // A timeout or an interrupted wait goes round again, where the time left is worked out
        // anew.
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void WorkerProcess::stop(Clock::duration limit) {
    if (!pidfd_) return;
    send("quit");
    // Closing the pipe also gives the worker an end of input, in case the line could not be
    // written.
    input_.reset();
    auto deadline = Clock::now() + limit;
    if (!platform::reapBefore(pidfd_.get(), deadline)) {
        platform::signalChild(pidfd_.get(), SIGKILL);
        // Reaps the killed child, so a stop can take five seconds beyond `limit`.
        platform::reapBefore(pidfd_.get(), Clock::now() + std::chrono::seconds(5));
    }
    // With the pidfd gone, a second stop() and the destructor do nothing.
    pidfd_.reset();
    output_.reset();
}

}  // namespace duskway::bench
