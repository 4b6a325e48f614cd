/*
 * Checks that ending the process prints one whole line, keeps the given status and skips static
 * destructors, even while other threads are busy. Such calls would end the test program too, so
 * each scenario runs in a forked child. The parent drains both of the child's pipes until they
 * close, then collects the exit status, with one deadline over both stages. The tests compare the
 * status with the text that reached each stream.
 */
#include "Platform/Log/ProcessExit.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"

namespace process_exit_test {

using platform::ExitStream;

struct ChildResult {
    int status = -1;  // exit status, or -1 when it did not exit normally in time
    std::string standardOutput;
    std::string standardError;
};

// Runs `body` in a child process with its standard output and error captured;
// waits at most 20 s.
ChildResult runChild(const std::function<void()>& body) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    // Text waiting in stdio buffers would be copied into the child by fork and show up in its
    // captured output, so it is flushed first.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        body();
        ::_exit(99);  // the body must not return
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Counts the streams that have not ended. The parent closed its own write ends above;
    // otherwise read would never report the end after the child exits.
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // Wakes at least every 100 ms so that the deadline is looked at even when the child writes
        // nothing.
        if (::poll(fds, 2, 100) <= 0) continue;
        for (auto& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            char buffer[4096];
            const auto n = ::read(fd.fd, buffer, sizeof buffer);
            // A hang-up also sets revents, so the end of a stream arrives here as a read of 0. The
            // descriptor becomes -1, which poll ignores from then on.
            if (n <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open;
                continue;
            }
            (fd.fd == out[0] ? result.standardOutput : result.standardError)
                .append(buffer, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    // The output is drained before this wait, so the child cannot be stuck on a full pipe. WNOHANG
    // keeps the wait within the same 20 s.
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            // A child ended by a signal has no exit status and keeps the -1.
            if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
            return result;
        }
        ::poll(nullptr, 0, 10);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "child did not end in time";
    return result;
}

// A static whose destructor must not run at a fast exit.
struct LoudAtExit {
    // Writes to standard output, which the tests capture, so a normal exit would leave a trace
    // there.
    ~LoudAtExit() { std::fputs("static destructor ran\n", stdout); }
};

TEST(ProcessExit, PrintsOneLineAndExitsWithTheStatusWhileOtherThreadsRun) {
    for (auto stream : {ExitStream::standardOutput, ExitStream::standardError}) {
        const auto result = runChild([stream] {
            // Constructed when the child reaches this line, which registers its destructor for a
            // normal exit.
            static LoudAtExit loud;
            std::printf("buffered before ");  // stdio output still in the buffer is flushed first
            std::atomic<bool> started{false};
            // The thread uses `started` by reference after it is detached. That holds because the
            // body never returns, so its locals last until the process ends.
            std::thread busy([&] {
                const platform::Logger logger("io.ombrix.duskway", "test");
                started = true;
                for (;;) logger.log("busy");
            });
            busy.detach();
            while (!started) std::this_thread::yield();
            platform::printLineAndExit(stream, "Timed out; installation aborted.", 3);
        });
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.standardOutput.find("static destructor ran"), std::string::npos);
        if (stream == ExitStream::standardOutput) {
            EXPECT_EQ(result.standardOutput, "buffered before Timed out; installation aborted.\n");
        } else {
            EXPECT_EQ(result.standardOutput, "buffered before ");
            // The line comes last, after whole log records only.
            const std::string tail = "Timed out; installation aborted.\n";
            ASSERT_GE(result.standardError.size(), tail.size());
            EXPECT_EQ(result.standardError.substr(result.standardError.size() - tail.size()), tail);
            const auto before = result.standardError.substr(0, result.standardError.size() - tail.size());
            // Text before the final line must end with a line break; half a record in front of it
            // would mean that the exit cut into a write.
            EXPECT_TRUE(before.empty() || before.back() == '\n');
        }
    }
}

TEST(ProcessExit, OnlyTheFirstOfTwoRacingCallersPrintsAndItsStatusWins) {
    const auto result = runChild([] {
        // Either thread may get there first, so the test accepts both winners.
        std::thread second([] { platform::printLineAndExit(ExitStream::standardOutput, "second", 2); });
        second.detach();
        platform::printLineAndExit(ExitStream::standardOutput, "first", 1);
    });
    ASSERT_TRUE(result.status == 1 || result.status == 2) << result.status;
    // Line and status must come from the same caller: status 2 with "first", or both lines
    // together, would fail.
    EXPECT_EQ(result.standardOutput, result.status == 1 ? "first\n" : "second\n");
}

TEST(ProcessExit, ExitWithoutALine) {
    const auto result = runChild([] {
        static LoudAtExit loud;
        platform::exitProcess(64);
    });
    EXPECT_EQ(result.status, 64);
    // The destructor's text would appear here if statics were torn down.
    EXPECT_EQ(result.standardOutput, "");
}

}  // namespace process_exit_test
