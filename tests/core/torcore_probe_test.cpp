// The Tor bootstrap probe against the in-process fake Tor client, whose streams
// lead to a DNS server on loopback. Sessions run on their own threads; the tests
// wait for their events with deadlines.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "src/dns.h"
#include "src/duskway.h"
#include "src/torcore_probe.h"
#include "tests/support/FakeTorClient.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/WireTestServers.h"

using namespace duskway;
using namespace std::chrono_literals;
namespace rt = platform::rt;
namespace wt = duskway::testing;
namespace fs = std::filesystem;
namespace probe = duskway::torcore_probe;
using Bytes = std::vector<std::uint8_t>;

namespace torcore_probe_test {

// Upper bound for each wait in these tests, so a missing event fails the test instead of hanging
// it.
constexpr auto kWait = 15s;
// Makes co_await yield the error code as a value instead of throwing, so the server's coroutines
// can end with a plain co_return when a socket closes.
constexpr auto asValues = asio::experimental::as_tuple(asio::use_awaitable);

// A DNS server over TCP on its own thread, for any number of streams: it answers
// the health checks and, unless told to hold them, every other query.
class DnsServer {
public:
    // The guard keeps run() from returning while the loop has nothing to do. It is built from
    // runtime_, which therefore has to be declared before it.
    DnsServer() : guard_(asio::make_work_guard(runtime_.context())) {
        // Port 0 lets the system pick a free port, which is read back below. The socket already
        // listens here, so a client that connects before the thread runs waits in the backlog.
        acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
            runtime_.context(), asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
        port_ = acceptor_->local_endpoint().port();
        // Spawned before the thread starts, so task_ is set before another thread can run the
        // loop.
        task_ = rt::spawn(runtime_.executor(), serve());
        thread_ = std::thread([this] { runtime_.context().run(); });
    }
    ~DnsServer() {
        std::promise<void> done;
        // serve() appends to connections_ on the loop's thread without a lock, so the handles and
        // the acceptor are torn down on that same thread.
        asio::post(runtime_.context(), [&] {
            task_.abort();
            for (auto& c : connections_) c.abort();
            acceptor_.reset();
            done.set_value();
        });
        // Waits before stop() below, because a stopped context would no longer run the posted
        // cleanup.
        done.get_future().wait_for(kWait);
        guard_.reset();
        runtime_.context().stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    void holdQueries() { hold_ = true; }

private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto [error, socket] = co_await acceptor_->async_accept(asValues);
            if (error) co_return;
            // The handle is kept so that the destructor can abort a stream that is still open.
            // Handles of finished streams stay in the list until then.
            connections_.push_back(rt::spawn(runtime_.executor(), answer(std::move(socket))));
        }
    }
    asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
        // One stream may carry several queries. They are answered one after another, and the first
        // failed read ends the stream.
        for (;;) {
            std::uint8_t prefix[2];
            auto [e1, n1] = co_await asio::async_read(socket, asio::buffer(prefix), asValues);
            if (e1) co_return;
            // DNS over TCP puts a two-byte length, high byte first, before each message: the bytes
            // 1 and 2 announce 1 * 256 + 2 = 258 bytes.
            Bytes query((std::size_t{prefix[0]} << 8) | prefix[1]);
            auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(query), asValues);
            if (e2) co_return;
            auto decoded = dns::decode(query);
            // Recognised by the name in the first question alone. A message that does not decode,
            // or has no question, counts as an ordinary query and is held too.
            const bool healthCheck =
                decoded && !decoded->questions.empty() && dns::name_text(decoded->questions[0].name) == "example.com";
            // An hour outlasts any wait here, so a held query stays pending until its stream is
            // aborted. Health checks pass even then, which lets a session become ready while its
            // queries hang.
            if (hold_ && !healthCheck) co_await rt::sleepFor(1h);
            auto reply = wt::framed(wt::answerTo(query));
            // The result is ignored on purpose of the loop: after a failed write the next read
            // fails as well and ends the coroutine.
            co_await asio::async_write(socket, asio::buffer(reply), asValues);
        }
    }

    rt::Runtime runtime_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    // Atomic because the test's thread sets it while the loop's thread reads it.
    std::atomic<bool> hold_{false};
    rt::TaskHandle task_;
    std::vector<rt::TaskHandle> connections_;
    std::thread thread_;
};

// One line per callback, events and query callbacks in the order they came.
struct Entry {
    char kind;  // 'e' event, 'q' query callback
    std::uint32_t a;
    std::uint32_t b;
    Bytes wire;
    std::string thread;
    // Leaves out wire and thread, so an expected entry can be written without them. Tests that
    // care about the bytes or the thread compare those fields themselves.
    bool operator==(const Entry& o) const {
        return kind == o.kind && a == o.a && b == o.b;
    }  // b: value, or bytes given
};
// Lets the test framework print entries readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Entry& e) { return out << e.kind << "(" << e.a << "," << e.b << ")"; }
Entry ev(std::uint32_t event, std::uint32_t value) { return Entry{'e', event, value, {}, {}}; }
// Status 0 is expected to bring bytes and any other status none: q(0) is (0,1) and q(7) is (7,0).
Entry q(std::uint32_t status) { return Entry{'q', status, status == 0 ? 1u : 0u, {}, {}}; }

// Linux limits a thread name to 16 bytes with its terminator. The expected "duskway-torcore" has
// 15 characters, so it just fits.
std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Records callbacks from the session's thread and lets the test's thread wait for them. The
// callbacks get its address as a plain integer, so it must stay in place until the session's last
// event is recorded.
class Log {
public:
    static void event(std::uintptr_t context, std::uint32_t event, std::uint32_t value) {
        auto* log = reinterpret_cast<Log*>(context);
        // The log is not touched after the last event is recorded: the test may drop it then.
        if (event == probe::kEventEnded && log->onEnded) log->onEnded();
        log->add(Entry{'e', event, value, {}, threadName()});
    }
    static void query(std::uintptr_t context, std::uint32_t status, const std::uint8_t* wire, std::size_t len) {
        // The second number tells whether a pointer came at all, not how long the answer was. The
        // bytes are copied into the entry, so it does not depend on the caller's buffer.
        reinterpret_cast<Log*>(context)->add(Entry{'q', status, static_cast<std::uint32_t>(wire != nullptr),
                                                   wire ? Bytes(wire, wire + len) : Bytes(), threadName()});
    }
    std::uintptr_t context() { return reinterpret_cast<std::uintptr_t>(this); }

    // Waits until `count` entries equal to `entry` are there.
    bool waitFor(const Entry& entry, std::ptrdiff_t count = 1) {
        // The condition is tested before sleeping, so entries recorded before this call count too.
        // The result is false when kWait passes first.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait,
                                 [&] { return std::count(entries_.begin(), entries_.end(), entry) >= count; });
    }
    std::vector<Entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Both kind and number must match, while the value is ignored. without('e', 2) thus drops
    // progress events of any value but keeps q(2), a query callback with the same number.
    std::vector<Entry> without(char kind, std::uint32_t a) {
        std::vector<Entry> kept;
        for (auto& e : entries()) {
            if (!(e.kind == kind && e.a == a)) kept.push_back(e);
        }
        return kept;
    }

    // Runs on the session's thread, outside the lock and before the last event is recorded. Set it
    // before the session can end, since it is read without synchronisation.
    std::function<void()> onEnded;

private:
    // Notifies under the lock: a waiter that sees the entry may return and the
    // test drop the log at once, so nothing of it may be touched after the unlock.
    void add(Entry entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// create_directories leaves the mode to the process's umask, so chmod sets the exact one the
// folder checks will see.
fs::path makeFolder(const fs::path& parent, const std::string& name, mode_t mode = 0700) {
    auto path = parent / name;
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
}

// A question of type A in class IN. The results are dereferenced unchecked, so the name must be
// one that encodes.
Bytes queryBytes(const char* name = "host.example") {
    return *dns::encode(*dns::query(0x2121, name, dns::RecordType{1}, dns::RecordClass{1}));
}

// Gives each test private folders, a DNS server and a fake network that leads to it. Members are
// destroyed in reverse order, so the folder declared first outlives the server and the network.
struct TorcoreProbe : ::testing::Test {
    TorcoreProbe() {
        state = makeFolder(root, "state");
        cache = makeFolder(root, "cache");
        // The route must be keyed by the same address and port as the resolver below, since that
        // is the target the session's streams ask for.
        const auto target = "127.0.0.1:" + std::to_string(server.port());
        network->route(target, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), server.port()});
        launch.resolver = config::TorUpstream{"127.0.0.1", server.port()};
        launch.environment.factory = network->factory();
        launch.environment.status_poll = 5ms;
    }
    // Returns 0 when the start is refused. The reason goes to `status` if the test passes one,
    // otherwise to a local that is dropped.
    std::uint64_t start(Log& log, std::uint64_t timeoutMs = 30'000, std::int32_t* status = nullptr) {
        std::int32_t local = -1;
        auto id = probe::start_checked(launch, bytes(state), state.native().size(), bytes(cache), cache.native().size(),
                                       timeoutMs, &Log::event, log.context(), status ? status : &local);
        return id;
    }
    // Queries report to the same log as the session's events, which is what lets tests check the
    // order between the two.
    probe::SubmitStatus submit(std::uint64_t id, Log& log, const Bytes& query) {
        return probe::submit(id, query.data(), query.size(), log.context(), &Log::query);
    }
    static const std::uint8_t* bytes(const fs::path& p) { return reinterpret_cast<const std::uint8_t*>(p.c_str()); }
    // Ends the session and waits for its last event.
    static void stopAndWait(std::uint64_t id, Log& log) {
        probe::stop(id);
        ASSERT_TRUE(log.waitFor(ev(5, 7)));
    }

    // Removed once every session a test starts has ended (event 5 seen).
    const wt::TemporaryFolder folder{"torcore-probe"};
    const fs::path root = folder.path();
    fs::path state, cache;
    DnsServer server;
    std::shared_ptr<test::FakeTorNetwork> network = test::FakeTorNetwork::create();
    probe::Launch launch;
};

TEST_F(TorcoreProbe, ReadySessionAnswersAQueryAndEndsOnStop) {
    Log log;
    std::int32_t status = -1;
    const auto id = start(log, 30'000, &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(log.waitFor(ev(3, 0)));

    const auto query = queryBytes();
    ASSERT_EQ(submit(id, log, query), probe::SubmitStatus::Queued);
    // Stopping before this event could cut the query off with 7 instead of letting it finish with
    // 0.
    ASSERT_TRUE(log.waitFor(ev(7, 0)));
    stopAndWait(id, log);

    auto all = log.without('e', 2);  // progress reports repeat as the manager polls
    // The least a good run records is ev(1,0), ev(3,0), ev(6,0), q(0), ev(7,0) and ev(5,7), six
    // entries. The check also keeps the iterator arithmetic below within the list.
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all.front(), ev(1, 0));
    EXPECT_EQ(all.back(), ev(5, 7));
    const std::vector<Entry> tail(all.end() - 4, all.end());
    EXPECT_EQ(tail, (std::vector<Entry>{ev(6, 0), q(0), ev(7, 0), ev(5, 7)}));
    // Counted from the end, ev(5,7) is first, ev(7,0) second and q(0) third, so this entry holds
    // the answer's bytes.
    EXPECT_EQ(all[all.size() - 3].wire, wt::answerTo(query));
    for (const auto& e : log.entries()) EXPECT_EQ(e.thread, "duskway-torcore");
    EXPECT_EQ(submit(id, log, query), probe::SubmitStatus::NoSession);
}

TEST_F(TorcoreProbe, QueryBeforeTheFirstGoodCheckHasNoConnection) {
    // Bootstrap never finishes, so the session stays short of ready for the whole test.
    network->setBootstrapOutcome(test::FakeTorNetwork::Hang{});
    Log log;
    const auto id = start(log);
    ASSERT_NE(id, 0u);
    // Queued means just that the query was accepted. Its failure arrives later through the
    // callback, with status 2.
    ASSERT_EQ(submit(id, log, queryBytes()), probe::SubmitStatus::Queued);
    ASSERT_TRUE(log.waitFor(ev(7, 2)));
    stopAndWait(id, log);
    auto all = log.without('e', 2);
    EXPECT_EQ(all, (std::vector<Entry>{ev(1, 0), ev(6, 0), q(2), ev(7, 2), ev(5, 7)}));
}

TEST_F(TorcoreProbe, TwoPendingQueriesAreCutOffByStop) {
    server.holdQueries();
    Log log;
    const auto id = start(log);
    ASSERT_TRUE(log.waitFor(ev(3, 0)));
    ASSERT_EQ(submit(id, log, queryBytes("a.example")), probe::SubmitStatus::Queued);
    ASSERT_EQ(submit(id, log, queryBytes("b.example")), probe::SubmitStatus::Queued);
    // Two queries may be pending at once. The refused third gets no callback, so the tail below
    // holds two pairs and not three.
    EXPECT_EQ(submit(id, log, queryBytes("c.example")), probe::SubmitStatus::TooManyPending);
    // Without this wait, stop could arrive before the second query had started, and the expected
    // order would not be certain.
    ASSERT_TRUE(log.waitFor(ev(6, 0), 2));  // both in flight
    stopAndWait(id, log);

    auto all = log.without('e', 2);
    const std::vector<Entry> tail(all.end() - 5, all.end());
    // Each pending query gets its callback and then its event 7, and the session's end comes after
    // both. The entries do not show which of the two queries was cut off first.
    EXPECT_EQ(tail, (std::vector<Entry>{q(7), ev(7, 7), q(7), ev(7, 7), ev(5, 7)}));
    EXPECT_EQ(submit(id, log, queryBytes()), probe::SubmitStatus::NoSession);
}

TEST_F(TorcoreProbe, TheSessionDeadlineEndsItAndItsQueries) {
    server.holdQueries();
    Log log;
    // Taken before the start, so the time measured below covers the session's whole life and
    // cannot come out shorter than its deadline.
    const auto begun = std::chrono::steady_clock::now();
    const auto id = start(log, 1500);
    ASSERT_TRUE(log.waitFor(ev(3, 0)));
    ASSERT_EQ(submit(id, log, queryBytes()), probe::SubmitStatus::Queued);
    // Nobody calls stop here: the deadline gives 3, for the session and its pending query alike,
    // where a stop gives 7.
    ASSERT_TRUE(log.waitFor(ev(5, 3)));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);
    auto all = log.without('e', 2);
    const std::vector<Entry> tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (std::vector<Entry>{q(3), ev(7, 3), ev(5, 3)}));
    EXPECT_EQ(submit(id, log, queryBytes()), probe::SubmitStatus::NoSession);
}

TEST_F(TorcoreProbe, OneSessionAtATimeAndANewOneFromTheLastEvent) {
    Log first;
    Log second;
    // Written on the first session's thread. Waiting on the promise below makes the value visible
    // to this thread before it is read.
    std::uint64_t secondId = 0;
    const auto firstId = start(first);
    ASSERT_NE(firstId, 0u);
    std::int32_t status = -1;
    EXPECT_EQ(start(second, 30'000, &status), 0u);
    EXPECT_EQ(status, probe::kLaunchFailed);

    std::promise<void> startedSecond;
    // The second start happens inside the first session's last callback, so that session must have
    // given up its place before it reports its end.
    first.onEnded = [&] {
        secondId = start(second);
        startedSecond.set_value();
    };
    probe::stop(firstId);
    ASSERT_EQ(startedSecond.get_future().wait_for(kWait), std::future_status::ready);
    // The refused start in between used up no id, so the two sessions that ran are numbered
    // directly one after the other.
    EXPECT_EQ(secondId, firstId + 1);
    ASSERT_TRUE(second.waitFor(ev(1, 0)));
    stopAndWait(secondId, second);
    probe::stop(firstId);  // an ended id changes nothing
    EXPECT_EQ(first.without('e', 2).back(), ev(5, 7));
}

TEST_F(TorcoreProbe, SubmitRefusals) {
    Log log;
    // A well-formed message apart from its response flag, so the refusal below can come from that
    // flag alone.
    const auto response = [] {
        auto m = *dns::decode(queryBytes());
        m.response = true;
        return *dns::encode(m);
    }();
    const auto query = queryBytes();
    // These four calls get InvalidQuery rather than NoSession although no session is running, so
    // the arguments are checked before the id is looked up.
    EXPECT_EQ(probe::submit(1, nullptr, 12, log.context(), &Log::query), probe::SubmitStatus::InvalidQuery);
    EXPECT_EQ(probe::submit(1, query.data(), query.size(), log.context(), nullptr), probe::SubmitStatus::InvalidQuery);
    // A DNS header takes 12 bytes, so 11 is the longest input that cannot even hold one.
    EXPECT_EQ(probe::submit(1, query.data(), 11, log.context(), &Log::query), probe::SubmitStatus::InvalidQuery);
    EXPECT_EQ(probe::submit(1, response.data(), response.size(), log.context(), &Log::query),
              probe::SubmitStatus::InvalidQuery);
    // The exported function returns the status as a plain number. The query is valid here, so 8
    // stands for the unknown id.
    EXPECT_EQ(duskway_torcore_probe_submit(987654, query.data(), query.size(), log.context(), &Log::query), 8);
    duskway_torcore_probe_stop(987654);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(TorcoreProbe, StartStatusesInCheckOrder) {
    const auto outside = makeFolder(root, "open", 0755);
    const auto foreign = makeFolder(root, "foreign");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "needs root, as CI runs";
    const auto real = makeFolder(root, "real");
    makeFolder(real, "inner");
    // The path link/inner leads to a real folder, and just its parent is a link. That case shows
    // that ancestors are checked as well as the last component.
    fs::create_directory_symlink(real, root / "link");
    const auto file = root / "file";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    // This path is also relative, yet 108 is expected and not 101, so the length is checked before
    // the form of the path.
    const std::string longPath(4097, 'a');
    // The bytes ff and fe cannot occur in UTF-8. The case expects 109 and not 102, so the encoding
    // is checked before the folder is looked up.
    const std::string notUtf8 = "/tmp/\xff\xfe";

    // Statuses for the state folder start at 100 and those for the cache at 200, with the same
    // ending for the same fault: mode 0755 gives 106 for one and 206 for the other.
    struct Case {
        const char* name;
        std::string state;
        std::string cache;
        std::uint64_t timeout;
        bool nullCallback;
        std::int32_t status;
    };
    const std::string s = state.native();
    const std::string c = cache.native();
    // Rows with two faults pin down the order: timeout 0 without a callback gives 10, a missing
    // callback with a relative path gives 11, and two bad paths report the state folder. The last
    // four rows name one folder twice, in different spellings, and all give 13.
    const std::vector<Case> cases = {
        {"timeout 0", s, c, 0, false, 10},
        {"timeout 120001", s, c, 120'001, false, 10},
        {"timeout before callback", s, c, 0, true, 10},
        {"no callback", s, c, 1000, true, 11},
        {"callback before paths", "relative", c, 1000, true, 11},
        {"relative", "relative/state", c, 1000, false, 101},
        {"dot-dot", s + "/../state", c, 1000, false, 101},
        {"missing", (root / "missing").native(), c, 1000, false, 102},
        {"symlinked ancestor", (root / "link" / "inner").native(), c, 1000, false, 103},
        {"a file", file.native(), c, 1000, false, 104},
        {"foreign owner", foreign.native(), c, 1000, false, 105},
        {"mode 0755", outside.native(), c, 1000, false, 106},
        {"4097 bytes", longPath, c, 1000, false, 108},
        {"not UTF-8", notUtf8, c, 1000, false, 109},
        {"cache relative", s, "cache", 1000, false, 201},
        {"cache open", s, outside.native(), 1000, false, 206},
        {"state before cache", "x", "y", 1000, false, 101},
        {"same", s, s, 1000, false, 13},
        {"trailing separator", s, s + "/", 1000, false, 13},
        {"doubled separator", s, root.native() + "//state", 1000, false, 13},
        {"dot component", s, root.native() + "/./state", 1000, false, 13},
    };
    Log log;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Set anew for each case, so a status left by the previous one cannot pass for this one's.
        std::int32_t status = -1;
        // The internal entry with the fake network: should a check ever let a case
        // through, no daemon may try the public Tor network.
        const auto id =
            probe::start_checked(launch, reinterpret_cast<const std::uint8_t*>(k.state.data()), k.state.size(),
                                 reinterpret_cast<const std::uint8_t*>(k.cache.data()), k.cache.size(), k.timeout,
                                 k.nullCallback ? nullptr : &Log::event, log.context(), &status);
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(status, k.status);
    }
    // The status pointer may be null, in which case the returned 0 is the sole sign of the
    // refusal.
    EXPECT_EQ(
        probe::start_checked(launch, nullptr, 0, bytes(cache), c.size(), 1000, &Log::event, log.context(), nullptr),
        0u);
    std::int32_t status = -1;
    EXPECT_EQ(
        probe::start_checked(launch, bytes(state), s.size(), nullptr, 0, 1000, &Log::event, log.context(), &status),
        0u);
    EXPECT_EQ(status, 208);
    // A refused start never reaches the event callback. The caller learns of it from the return
    // value and the status.
    EXPECT_TRUE(log.entries().empty());

    // Refusals used no id: the bounds of the timeout are accepted, ids follow on.
    Log shortest;
    // One millisecond is the lower bound. The session starts, and its deadline ends it with 3. Its
    // end is awaited because a second session cannot start beside it.
    const auto id = start(shortest, 1);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(shortest.waitFor(ev(5, 3)));
    Log longest;
    EXPECT_EQ(start(longest, 120'000), id + 1);
    // Stops the session early, which would otherwise be allowed to run for two minutes.
    stopAndWait(id + 1, longest);
}

}  // namespace torcore_probe_test
