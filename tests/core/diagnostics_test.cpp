/*
 * Checks the records that emit and Attempt write to standard error, and the settings under which
 * they write nothing. runChild forks, sets the environment switch, runs a test body in the child
 * and collects its output; the body returns its own findings as a string, because gtest results
 * recorded in the child would be lost with it. linesOf splits the output, and field or
 * matchesRecord then picks the records apart in the parent. Numbering starts at 1 in a fresh
 * child, so the tests can expect exact sequence numbers.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/diagnostics.h"

using namespace duskway;
using diagnostics::Attempt;

namespace {

// The switch is read once per process, so every case runs in a child forked
// from a parent that never touched it. The child's standard error and the
// report its body returns come back through two pipes.
struct ChildRun {
    std::string standardError;
    std::string report;
    // The raw wait status: 0 means the child exited by itself with code 0. It stays -1 when the
    // pipes could not be made.
    int status = -1;
};

// Appends what one read gives; false at the end of the pipe.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    return n > 0;
}

// Runs body in a forked child with the switch set to switchValue, or unset when that is null. Both
// pipes are read together while the child runs, because a child blocked on one full pipe would
// never close the other.
ChildRun runChild(const char* switchValue, const std::function<std::string()>& body) {
    int err[2];
    int rep[2];
    if (::pipe(err) != 0 || ::pipe(rep) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        ::close(rep[0]);
        // The environment must be in place before body makes its first diagnostics call; a later
        // change would go unnoticed.
        if (switchValue) {
            ::setenv("DUSKWAY_LOOP_DIAGNOSTICS", switchValue, 1);
        } else {
            ::unsetenv("DUSKWAY_LOOP_DIAGNOSTICS");
        }
        // The child leaves through _exit afterwards, so it runs no exit handlers and never carries
        // on with the parent's remaining tests.
        const auto report = body();
        (void)!::write(rep[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(err[1]);
    ::close(rep[1]);
    // With the parent's write ends closed, the child holds the last ones, so its exit is what
    // brings both pipes to their end.
    ChildRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd fds[2] = {{err[0], POLLIN, 0}, {rep[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 1000) <= 0) continue;
        std::string* sinks[2] = {&run.standardError, &run.report};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (!drain(fds[i].fd, *sinks[i])) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // A pipe still open here means the deadline passed. The child has to be killed first, or
    // waitpid could block for as long as it hangs.
    if (open > 0) ::kill(pid, SIGKILL);
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    ::waitpid(pid, &run.status, 0);
    return run;
}

// Returns only lines closed by a newline: "a\nb" gives just "a", so a record cut off halfway is
// not counted.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Searches with the leading space, so seq does not match inside span_seq. In "X seq=12 a=b" the
// match is at 1, begin is 1 + 3 + 2 = 6 and the next space is at 8, which gives "12". For the last
// field find returns npos, and substr stops at the end of the line.
std::string field(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return "<missing>";
    const auto begin = at + name.size() + 2;
    return line.substr(begin, line.find(' ', begin) - begin);
}

// Checks the whole line against "key=value" fields in order; "#" stands for any
// decimal number without leading zeros.
::testing::AssertionResult matchesRecord(const std::string& line, const std::vector<std::string>& fields) {
    std::string expectedPrefix = "DUSKWAY_LOOP_DIAG ";
    if (!line.starts_with(expectedPrefix)) return ::testing::AssertionFailure() << "no record prefix: " << line;
    std::vector<std::string> actual;
    std::size_t start = expectedPrefix.size();
    for (auto space = line.find(' ', start);; space = line.find(' ', start)) {
        actual.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    if (actual.size() != fields.size()) return ::testing::AssertionFailure() << "field count differs: " << line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& want = fields[i];
        const auto& got = actual[i];
        if (want.ends_with("=#")) {
            // For "seq=#" the key is "seq=". The min keeps substr from throwing when the field is
            // shorter than the key. "seq=0" and "seq=12" pass, while "seq=" and "seq=007" fail.
            const auto key = want.substr(0, want.size() - 1);
            const auto number = got.substr(std::min(key.size(), got.size()));
            const bool decimal = got.starts_with(key) && !number.empty() &&
                                 number.find_first_not_of("0123456789") == std::string::npos &&
                                 (number == "0" || number.front() != '0');
            if (!decimal) return ::testing::AssertionFailure() << "field " << got << " is not " << want;
        } else if (got != want) {
            return ::testing::AssertionFailure() << "field " << got << " is not " << want;
        }
    }
    return ::testing::AssertionSuccess();
}

const net::SocketAddress kIpv6Peer{*net::parse_ip("::1"), 853};
const net::SocketAddress kIpv4Local{*net::parse_ip("127.0.0.1"), 40000};

}  // namespace

TEST(LoopDiagnostics, AnyValueButExactlyOneStaysOff) {
    for (const char* value : {static_cast<const char*>(nullptr), "0", " 1", "1 ", "01", "true", ""}) {
        const auto run = runChild(value, [] {
            const auto seq = diagnostics::emit("tcp_frame", "begin", "pending", 0, 0, 0, std::nullopt, std::nullopt);
            auto span = Attempt::begin("route_tor", 0, kIpv6Peer);
            const auto spanSeq = span.seq();
            span.finish("ok");
            // Left unfinished, so its destructor runs before the report is sent and must stay
            // silent too.
            auto dropped = Attempt::begin("route_direct", 0, std::nullopt);
            return std::to_string(seq) + " " + std::to_string(spanSeq) + " " + std::to_string(diagnostics::enabled());
        });
        EXPECT_EQ(run.status, 0) << (value ? value : "unset");
        EXPECT_EQ(run.report, "0 0 0") << (value ? value : "unset");
        EXPECT_EQ(run.standardError, "") << (value ? value : "unset");
    }
}

TEST(LoopDiagnostics, RecordLineHasEveryFieldInOrder) {
    const auto run = runChild("1", [] {
        // The 7 is only passed through as parent_seq; no span of that number exists in this child.
        // The span's own number is the sequence number of its begin record, hence span_seq=1 in
        // both lines.
        auto span = Attempt::begin("tcp_frame", 7, kIpv6Peer);
        // Set after the begin record was written, so the local address shows only in the end
        // record.
        span.set_local(kIpv4Local);
        span.finish("ok");
        return std::to_string(::getpid());
    });
    const auto lines = linesOf(run.standardError);
    ASSERT_EQ(lines.size(), 2u) << run.standardError;
    const auto pid = "pid=" + run.report;
    EXPECT_TRUE(
        matchesRecord(lines[0], {pid, "seq=1", "elapsed_us=#", "operation=tcp_frame", "phase=begin", "outcome=pending",
                                 "span_seq=1", "parent_seq=7", "duration_us=0", "remote_kind=numeric",
                                 "remote_family=ipv6", "remote_port=853", "local_family=none", "local_port=0"}));
    EXPECT_TRUE(
        matchesRecord(lines[1], {pid, "seq=2", "elapsed_us=#", "operation=tcp_frame", "phase=end", "outcome=ok",
                                 "span_seq=1", "parent_seq=7", "duration_us=#", "remote_kind=numeric",
                                 "remote_family=ipv6", "remote_port=853", "local_family=ipv4", "local_port=40000"}));
    EXPECT_TRUE(run.standardError.ends_with("\n"));
}

// Records 1 to 200 are written, then 300 and 400, so 450 calls give 202 lines. The returned 450
// shows that skipped records use up numbers too.
TEST(LoopDiagnostics, WritesTheFirst200ThenEveryHundredth) {
    const auto run = runChild("1", [] {
        std::uint64_t last = 0;
        for (int i = 0; i < 450; ++i) {
            last = diagnostics::emit("direct_udp", "end", "ok", 0, 0, 5, std::nullopt, std::nullopt);
        }
        return std::to_string(last);
    });
    EXPECT_EQ(run.report, "450");
    const auto lines = linesOf(run.standardError);
    ASSERT_EQ(lines.size(), 202u);
    EXPECT_EQ(field(lines[0], "seq"), "1");
    // No span number was passed, so the record's own sequence number stands in.
    EXPECT_EQ(field(lines[0], "span_seq"), "1");
    EXPECT_EQ(field(lines[0], "remote_kind"), "none");
    EXPECT_EQ(field(lines[0], "remote_family"), "none");
    EXPECT_EQ(field(lines[0], "remote_port"), "0");
    EXPECT_EQ(field(lines[199], "seq"), "200");
    EXPECT_EQ(field(lines[200], "seq"), "300");
    EXPECT_EQ(field(lines[201], "seq"), "400");
}

TEST(LoopDiagnostics, SpansEndExactlyOnce) {
    const auto run = runChild("1", [] {
        auto finished = Attempt::begin("exchange_wire", 0, std::nullopt);  // seq 1
        finished.finish("timeout");                                        // seq 2
        finished.finish("ok");
        {
            // seq still gives 1 after the finish, so a closed span can serve as a parent.
            auto dropped = Attempt::begin("route_tor", finished.seq(), std::nullopt);  // 3, ends as 4
        }
        auto moved = Attempt::begin("route_direct", 0, std::nullopt);  // 5
        Attempt taken = std::move(moved);
        taken.finish("error");                                               // 6: the moved-from span stays silent
        auto replaced = Attempt::begin("direct_udp_bind", 0, std::nullopt);  // 7
        // The new span is begun before the assignment runs, which is why 8 comes ahead of the end
        // record of the span being replaced.
        replaced = Attempt::begin("direct_udp", 0, std::nullopt);            // 8, then 7 ends as 9
        replaced.finish("ok");                                               // 10
        return std::string();
    });
    const auto lines = linesOf(run.standardError);
    ASSERT_EQ(lines.size(), 10u) << run.standardError;
    struct Expected {
        const char* operation;
        const char* phase;
        const char* outcome;
        const char* span;
        const char* parent;
    };
    const Expected expected[] = {
        {"exchange_wire", "begin", "pending", "1", "0"},   {"exchange_wire", "end", "timeout", "1", "0"},
        {"route_tor", "begin", "pending", "3", "1"},       {"route_tor", "end", "dropped", "3", "1"},
        {"route_direct", "begin", "pending", "5", "0"},    {"route_direct", "end", "error", "5", "0"},
        {"direct_udp_bind", "begin", "pending", "7", "0"}, {"direct_udp", "begin", "pending", "8", "0"},
        {"direct_udp_bind", "end", "dropped", "7", "0"},   {"direct_udp", "end", "ok", "8", "0"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(field(lines[i], "seq"), std::to_string(i + 1)) << lines[i];
        EXPECT_EQ(field(lines[i], "operation"), expected[i].operation) << lines[i];
        EXPECT_EQ(field(lines[i], "phase"), expected[i].phase) << lines[i];
        EXPECT_EQ(field(lines[i], "outcome"), expected[i].outcome) << lines[i];
        EXPECT_EQ(field(lines[i], "span_seq"), expected[i].span) << lines[i];
        EXPECT_EQ(field(lines[i], "parent_seq"), expected[i].parent) << lines[i];
    }
}

TEST(LoopDiagnostics, ConnectResultsMapToOutcomes) {
    const auto run = runChild("1", [] {
        // result ends the span with an outcome drawn from the Result; without it the temporary
        // would end as dropped. Three spans give six lines, with the end records at indexes 1, 3
        // and 5.
        Attempt::begin("direct_tcp_connect", 0, kIpv6Peer).result(error::Result<int>(3));
        Attempt::begin("direct_tcp_connect", 0, kIpv6Peer)
            .result(error::Result<int>(unexpected(error::Error::timeout("tcp-connect", std::chrono::seconds(5)))));
        Attempt::begin("tor_stream_api", 0, std::nullopt)
            .result(error::Result<int>(unexpected(error::Error::torNotConnected())));
        return std::string();
    });
    const auto lines = linesOf(run.standardError);
    ASSERT_EQ(lines.size(), 6u) << run.standardError;
    EXPECT_EQ(field(lines[1], "outcome"), "ok");
    EXPECT_EQ(field(lines[3], "outcome"), "timeout");
    EXPECT_EQ(field(lines[5], "outcome"), "error");
}

TEST(LoopDiagnostics, AClosedStandardErrorDoesNotStopTheSequence) {
    const auto run = runChild("1", [] {
        // Keeps the pipe's write end alive while standard error is closed. Without this copy there
        // would be nothing to restore, and the parent would see the end of the pipe early.
        const int pipeEnd = ::dup(STDERR_FILENO);
        ::close(STDERR_FILENO);
        const auto first = diagnostics::emit("tcp_frame", "begin", "pending", 0, 0, 0, std::nullopt, std::nullopt);
        // Neither record arrives, yet they take numbers 2 and 3, so the next one is 4.
        Attempt::begin("tcp_frame", 0, std::nullopt).finish("ok");
        ::dup2(pipeEnd, STDERR_FILENO);
        const auto fourth = diagnostics::emit("tcp_frame", "end", "ok", 0, 0, 0, std::nullopt, std::nullopt);
        return std::to_string(first) + " " + std::to_string(fourth);
    });
    EXPECT_EQ(run.report, "1 4");
    const auto lines = linesOf(run.standardError);
    ASSERT_EQ(lines.size(), 1u) << run.standardError;
    EXPECT_EQ(field(lines[0], "seq"), "4");
}

TEST(LoopDiagnostics, ThreadsShareOneOrderedSequence) {
    const auto run = runChild("1", [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([] {
                // kIpv4Local is passed as the remote address here, so local_port stays 0 in the
                // records.
                for (int i = 0; i < 40; ++i) Attempt::begin("tcp_frame", 0, kIpv4Local).finish("ok");
            });
        }
        for (auto& thread : threads) thread.join();
        return std::string();
    });
    const auto lines = linesOf(run.standardError);
    ASSERT_EQ(lines.size(), 201u);  // 320 records: 1 to 200 and 300
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(lines[i].starts_with("DUSKWAY_LOOP_DIAG pid=")) << lines[i];
        // Lines must arrive in number order across the threads. Index 200 holds 300, because 201
        // to 299 are left out.
        EXPECT_EQ(field(lines[i], "seq"), std::to_string(i < 200 ? i + 1 : 300));
        EXPECT_EQ(field(lines[i], "local_port"), "0");
    }
}
