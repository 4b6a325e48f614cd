/*
 * Checks what the logger hands to an in-process capture and what it writes to standard error.
 * Capture tests keep a LogCapture alive while they log and then compare its records. The other
 * tests swap descriptor 2 for a pipe, run a body that logs, and split the collected text into
 * lines. Descriptor 2, the log configuration and the environment belong to the whole process, so
 * what a test changes there is put back before it ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Platform/Log/Log.h"

using platform::LogCapture;
using platform::Logger;
using platform::LogRecord;
using platform::OSLogType;

namespace log_test {

// Runs `body` with standard error sent into a pipe and returns what it wrote.
// The pipe is drained while the body runs, so a long output never blocks it.
template <typename Body>
std::string standardErrorOf(Body body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string out;
    // The reader has to start before the body runs: a pipe holds a limited amount, and a writer
    // facing a full one waits for somebody to read.
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
    });
    // Keeps the real standard error reachable while descriptor 2 refers to the pipe.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    body();
    ::dup2(saved, STDERR_FILENO);  // closes the pipe's last write end: the reader sees its end
    ::close(saved);
    // Joining also makes the text appended by the reader thread visible here before it is
    // returned.
    reader.join();
    ::close(fds[0]);
    return out;
}

// Splits at line breaks and leaves them out: "a\nb\n" gives "a" and "b", with start ending at 4,
// the size of the text. Anything after the last break is recorded as a failure, since a record
// must be written whole.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "output does not end with a line break";
    return lines;
}

TEST(LogCapture, ReceivesEveryLevelWithItsHandle) {
    LogCapture capture;
    const Logger a("io.ombrix.duskway", "DNSProxy");
    const Logger b("io.ombrix.duskway", "TorHealth");
    a.log("started");
    b.info("count={} word={}", 3, "x");
    // A lone argument is taken as finished text, not as a format string, so its braces need no
    // matching values.
    a.error(std::string("braces {} stay as written"));
    const std::vector<LogRecord> expected = {
        {"io.ombrix.duskway", "DNSProxy", OSLogType::Default, "started"},
        {"io.ombrix.duskway", "TorHealth", OSLogType::Info, "count=3 word=x"},
        {"io.ombrix.duskway", "DNSProxy", OSLogType::Error, "braces {} stay as written"},
    };
    EXPECT_EQ(capture.records(), expected);
    EXPECT_EQ(capture.messages("TorHealth"), std::vector<std::string>{"count=3 word=x"});
}

TEST(LogCapture, NestedCapturesRestoreTheOuterOne) {
    const Logger log("s", "c");
    LogCapture outer;
    log.log("one");
    {
        LogCapture inner;
        log.log("two");
        // While the inner capture lives it alone receives records; "two" must not turn up in the
        // outer one afterwards.
        EXPECT_EQ(inner.messages("c"), std::vector<std::string>{"two"});
    }
    log.log("three");
    EXPECT_EQ(outer.messages("c"), (std::vector<std::string>{"one", "three"}));
}

TEST(LogLevels, MinimumLevelDecidesWhatIsEnabledAndWritten) {
    LogCapture capture;
    const Logger log("s", "c");
    EXPECT_TRUE(log.isEnabled(OSLogType::Info));  // everything is on by default
    // The level filter applies before the capture as well, so the two records below the minimum
    // reach neither.
    platform::configureLog({platform::LogDestination::StandardError, OSLogType::Error});
    EXPECT_FALSE(log.isEnabled(OSLogType::Info));
    EXPECT_FALSE(log.isEnabled(OSLogType::Default));
    EXPECT_TRUE(log.isEnabled(OSLogType::Error));
    log.log("dropped");
    log.info("dropped {}", 1);
    log.error("kept");
    // The settings are shared by the process, so the default ones return before another test logs.
    platform::configureLog({});
    EXPECT_EQ(capture.messages("c"), std::vector<std::string>{"kept"});
}

TEST(StandardErrorLog, WritesOneLinePerRecordWithHandleAndLevel) {
    const Logger log("io.ombrix.duskway", "TorHealth");
    const auto out = standardErrorOf([&] {
        log.log("tor readiness=ready");
        // Each of these characters could break or garble a line. They come out as visible escapes,
        // so one record stays one line.
        log.error("two\nlines\r and a \x01 control");
    });
    const auto lines = linesOf(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    const auto pid = std::to_string(::getpid());
    // A search, not a comparison, because the text before the process id is not fixed.
    EXPECT_NE(lines[0].find("[" + pid + "] <default> [io.ombrix.duskway:TorHealth] tor readiness=ready"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("<error> [io.ombrix.duskway:TorHealth] two\\nlines\\r and a \\u{1} control"))
        << lines[1];
}

// The journal takes a line's priority from its "<N>" prefix, but only the stream that
// $JOURNAL_STREAM names is the journal: the same variable inherited by a program whose
// standard error went elsewhere, or one that names nothing readable, leaves lines plain.
TEST(StandardErrorLog, OnlyTheJournalsOwnStreamGetsEachLinesPriority) {
    const Logger log("io.ombrix.duskway", "DNSProxy");
    const auto out = standardErrorOf([&] {
        // Describes the pipe that now stands in for standard error. Its device and inode, joined
        // as in "13:4711", are what the variable must hold to match.
        struct stat st {};
        ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
        const auto stream = [](auto device, auto inode) { return fmt::format("{}:{}", device, inode); };
        ASSERT_EQ(::setenv("JOURNAL_STREAM", stream(st.st_dev, st.st_ino).c_str(), 1), 0);
        log.error("DNS listeners failed to open: {}", "Address already in use");
        log.log("serving");
        log.info("detail\nsecond line");
        // Four near misses: wrong inode, wrong device, no inode, and no numbers at all. They
        // change within one process, so a match found earlier must not stick once the variable
        // names something else.
        for (const auto& other : {stream(st.st_dev, st.st_ino + 1), stream(st.st_dev + 1, st.st_ino),
                                  fmt::format("{}:", st.st_dev), std::string("journal")}) {
            ASSERT_EQ(::setenv("JOURNAL_STREAM", other.c_str(), 1), 0);
            log.error("elsewhere {}", other);
        }
        ::unsetenv("JOURNAL_STREAM");
    });
    const auto lines = linesOf(out);
    ASSERT_EQ(lines.size(), 7u) << out;
    // Error, default and info map to 3, 5 and 6. With the prefix, the process id and the level
    // name are left out.
    EXPECT_EQ(lines[0], "<3>[io.ombrix.duskway:DNSProxy] DNS listeners failed to open: Address already in use");
    EXPECT_EQ(lines[1], "<5>[io.ombrix.duskway:DNSProxy] serving");
    EXPECT_EQ(lines[2], "<6>[io.ombrix.duskway:DNSProxy] detail\\nsecond line");
    for (std::size_t i = 3; i < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].starts_with("<")) << lines[i];
        EXPECT_NE(lines[i].find("<error> [io.ombrix.duskway:DNSProxy] elsewhere "), std::string::npos) << lines[i];
    }
}

TEST(StandardErrorLog, LinesOfConcurrentWritersNeverInterleave) {
    const Logger log("s", "c");
    const std::string payload(300, 'x');
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    const auto out = standardErrorOf([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the thread runs.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) log.log("t{} {}", t, payload);
            });
        }
        for (auto& thread : threads) thread.join();
    });
    const auto lines = linesOf(out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // If another record landed inside one, the rest of the split payload would form a line with
    // fewer than 300 characters of it, and this check would fail.
    for (const auto& line : lines) EXPECT_TRUE(line.ends_with(payload)) << line;
}

TEST(StandardErrorLog, AClosedStandardErrorLosesOnlyItsOwnRecords) {
    const Logger log("s", "c");
    const auto out = standardErrorOf([&] {
        // This copy lets the pipe be put back later. It also keeps a write end open meanwhile, so
        // the reader does not take the closed descriptor for the end of output.
        const int pipeEnd = ::dup(STDERR_FILENO);
        ::close(STDERR_FILENO);
        // These writes have no open descriptor to go to. They must neither end the process nor be
        // kept for later, so "after" is the only line.
        log.log("lost");
        log.error("lost {}", 2);
        ::dup2(pipeEnd, STDERR_FILENO);
        ::close(pipeEnd);
        log.log("after");
    });
    const auto lines = linesOf(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_TRUE(lines[0].ends_with("[s:c] after")) << lines[0];
}

}  // namespace log_test
