// The Tor runtime manager against the in-process fake Tor client, with
// millisecond settings. Every state the manager publishes is recorded through
// its state sink, with the monotonic instant it was published at.

#include "src/tor.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "Platform/Runtime/Runtime.h"
#include "src/diagnostics.h"
#include "src/dns.h"
#include "tests/support/FakeTorClient.h"
#include "tests/support/WireTestServers.h"

namespace duskway::tor {

// For readable failures: the display text and the fields it leaves out.
void PrintTo(const TorState& state, std::ostream* out) {
    *out << state.display();
    // Every Ready state displays as "tor ready", so two that differ in their instant alone would
    // print the same text in a failed comparison. The raw count tells them apart.
    if (const auto* ready = state.get_if<TorState::Ready>())
        *out << " since " << ready->since.time_since_epoch().count();
    // The display text rounds the wait to whole seconds: 0s, 250ms and 1900ms all read "retrying
    // in 1s". The raw count shows which one it was.
    if (const auto* failed = state.get_if<TorState::Failed>()) *out << " retry_in_ns " << failed->retry_in.count();
}

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using duskway::testing::ScriptedTcpServer;
using test::FakeTorNetwork;

constexpr auto kPatience = 10s;  // the longest any expected sequence may take

// Attempt 0 belongs to the state recorded before the first attempt begins; real attempts count
// from 1.
TorState starting(std::uint32_t attempt) { return TorState::connecting(attempt, ConnectPhase::starting()); }
TorState bootstrapping(std::uint32_t attempt, std::uint8_t percent) {
    return TorState::connecting(attempt, ConnectPhase::bootstrapping(percent));
}
// Pairs with the counting wall clock in environment(): wall(n) equals what the n-th reading of
// that clock returned.
WallTime wall(int seconds) { return WallTime{} + std::chrono::seconds(seconds); }

// The loop trace and the Tor health log keep process-wide state, read or started at
// their first use: tests that read them need a process of their own, as ctest runs each case.
constexpr const char* kOwnProcess = "reads the trace and the health log: run this case in a process of its own";
// The variable has to be set before anything in the process first asks whether the trace is on,
// because that answer is kept. If an earlier test in the same process got there first, this can
// return false, and the caller skips instead of failing.
bool traceFromHere() {
    ::setenv("DUSKWAY_LOOP_DIAGNOSTICS", "1", 1);
    return diagnostics::enabled();
}

// An opener a caller injects; it never opens anything.
class RefusingStreams final : public TorStreams {
public:
    asio::awaitable<error::Result<AsyncStreamPtr>> connect(std::string, Deadline) override {
        co_return unexpected(error::Error::torcore("refused by the test opener"));
    }
};

// The loop runs only while a test drives it through runUntil, runToEnd or blockOn, so a test can
// change the fake between two steps without racing the manager. The callbacks in environment()
// point back into the fixture, which has to outlive the manager; managers are locals of the test
// bodies for that reason.
class TorManagerTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the scripted servers are built on its executor and
    // must go before it.
    platform::rt::Runtime runtime;
    // Tests with several cases put in a new network for each one. That has to happen before
    // start() and answerAt(), which both use whatever network is current at the time of the call.
    std::shared_ptr<FakeTorNetwork> network = FakeTorNetwork::create();
    // states[i] was published at stamps[i]. A test that clears one and still reads the other by
    // index has to clear both.
    std::vector<TorState> states;
    std::vector<SteadyClock::time_point> stamps;
    // Counts on for the life of the fixture and does not restart with a new manager, so an exact
    // wall(n) can be expected only where the test knows how many readings came before.
    int wall_reads = 0;
    // Runs after each recorded state: lets a test change the fake as the manager goes.
    std::function<void(const TorState&)> on_state;
    // Read once, when environment() is built, so a change takes effect at the next start(). A long
    // value leaves just the first progress reading in the record.
    Duration status_poll = 5ms;
    // DNS servers behind the fake's exits; each takes one stream, so every check gets a new one.
    std::vector<std::unique_ptr<ScriptedTcpServer>> servers;

    TorEnvironment environment() {
        TorEnvironment env;
        env.factory = network->factory();
        env.status_poll = status_poll;
        // Each reading is one second later than the one before: a `since` names the reading it came from.
        env.wall_clock = [this] { return wall(++wall_reads); };
        env.on_state = [this](const TorState& state) {
            states.push_back(state);
            stamps.push_back(SteadyClock::now());
            // Called after the state is recorded, so a hook finds it at states.back(). The hook
            // runs inside the publishing call, which lets it reroute a target before the manager
            // goes on, even when the announced wait is 0ms.
            if (on_state) on_state(state);
        };
        return env;
    }

    // With these values the failure waits go 10ms, 20ms, 40ms, 40ms. The probe interval of an hour
    // means that one good check ends the activity, so a test that needs a second check after a
    // good one has to shorten it.
    static TorSettings fast(std::vector<config::TorUpstream> targets = {{"dns.test", 53}}) {
        auto settings = TorSettings::torcore();
        settings.probe_targets = std::move(targets);
        settings.probe_interval = 1h;
        settings.probe_timeout = 5s;
        settings.initial_backoff = 10ms;
        settings.max_backoff = 40ms;
        // Leaving out both folders is a valid pair; giving one alone is an error. The 60s
        // bootstrap bound lies beyond kPatience, so it cannot fire in a test that keeps it.
        settings.mode = TorMode::torcore(TorcoreSettings{std::nullopt, std::nullopt, 60s});
        return settings;
    }

    TorManager start(TorSettings settings) {
        return TorManager::start(runtime.executor(), std::move(settings), environment());
    }

    // Runs the loop until `done` holds; false when kPatience passed first.
    bool runUntil(const std::function<bool()>& done) {
        auto& context = runtime.context();
        // The condition is looked at before the deadline, so one that already holds returns true
        // without running the loop at all.
        const auto deadline = SteadyClock::now() + kPatience;
        while (!done()) {
            if (SteadyClock::now() >= deadline) return false;
            // An asio context that ran out of work stays stopped, and its run calls return at once
            // until it is restarted. Without this the loop would spin without running handlers
            // posted later.
            if (context.stopped()) context.restart();
            // At most one handler runs per turn, so the condition is tested after each one and a
            // short-lived state is not passed over. The 10ms limit brings control back to the
            // deadline check when nothing is ready.
            context.run_one_for(10ms);
        }
        return true;
    }

    // Runs the loop until no work is left (the task has ended).
    void runToEnd() {
        auto& context = runtime.context();
        if (context.stopped()) context.restart();
        // Returns early once the work is gone, otherwise after kPatience, and does not tell which
        // it was. Callers check the recorded states afterwards.
        context.run_for(kPatience);
    }

    // Leads `target` to a new DNS server that answers with `change` applied to a good answer.
    void answerAt(const std::string& target, std::function<void(dns::Message&)> change = {}) {
        // The change is captured by value because the script runs later, from the loop, when the
        // argument of this function is gone.
        auto script = [change](asio::ip::tcp::socket& socket, duskway::testing::Bytes query) -> asio::awaitable<void> {
            auto reply = *dns::decode(duskway::testing::answerTo(query));
            // The default is an empty function, and calling one would throw.
            if (change) change(reply);
            const auto bytes = duskway::testing::framed(*dns::encode(reply));
            // The tuple form turns a write error, such as a peer that has already closed, into a
            // result that is dropped here; otherwise it would be thrown out of the script.
            co_await asio::async_write(socket, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
            // Keeps the script from returning while the test runs, so the end of the script plays
            // no part in how the check reads its answer.
            co_await platform::rt::sleepFor(1h);
        };
        servers.push_back(std::make_unique<ScriptedTcpServer>(runtime.executor(), script));
        // Routing a target again replaces its earlier route, which is how one name gets a fresh
        // server for each check. The earlier servers stay in the list until the fixture ends.
        network->route(target, servers.back()->endpoint());
    }

    std::size_t count(const std::function<bool(const TorState&)>& match) const {
        return static_cast<std::size_t>(std::count_if(states.begin(), states.end(), match));
    }
    // Builds copies from the record, oldest first, so the result stays valid while the loop goes
    // on adding states.
    std::vector<TorState::Failed> failures() const {
        std::vector<TorState::Failed> out;
        for (const auto& state : states) {
            if (const auto* failed = state.get_if<TorState::Failed>()) out.push_back(*failed);
        }
        return out;
    }
    // Looks through the whole record, not just the last state.
    bool sawStopped() const {
        return count([](const TorState& s) { return s.is<TorState::Stopped>(); }) > 0;
    }
};

// ---- texts and helpers ----

TEST(TorStateText, DisplaysEveryVariant) {
    // The wait is cut to whole seconds and never shown below one: 250ms and 1900ms both give 1s,
    // and 2s gives 2s. The attempt number 4294967295 is the largest 32-bit unsigned value and
    // would print as -1 if it were handled as signed.
    const struct {
        TorState state;
        const char* text;
    } cases[] = {
        {TorState::disabled(), "tor disabled"},
        {TorState::stopped(), "tor stopped"},
        {starting(0), "tor: starting tor (attempt 0)"},
        {bootstrapping(3, 45), "tor: bootstrapping tor (45%) (attempt 3)"},
        {TorState::ready(wall(5)), "tor ready"},
        {TorState::failed("torcore error: x", 0s, 1), "tor: attempt 1 failed: torcore error: x; retrying in 1s"},
        {TorState::failed("e", 250ms, 2), "tor: attempt 2 failed: e; retrying in 1s"},
        {TorState::failed("e", 1900ms, 2), "tor: attempt 2 failed: e; retrying in 1s"},
        {TorState::failed("e", 2s, 4294967295u), "tor: attempt 4294967295 failed: e; retrying in 2s"},
        {TorState::failed("e", 60s, 7), "tor: attempt 7 failed: e; retrying in 60s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state.display(), c.text);
    EXPECT_EQ(TorConnection(std::make_shared<RefusingStreams>()).debug(), "TorConnection(..)");
}

TEST(TorBackoff, DoublesUpToTheMaximum) {
    // 16s doubles to 32s, while 32s would give 64s and is held at 60s. A zero wait stays zero, a
    // wait already above the maximum comes down to it, and the largest duration must not overflow
    // when doubled.
    const struct {
        Duration current, max, next;
    } cases[] = {
        {1s, 60s, 2s},
        {16s, 60s, 32s},
        {32s, 60s, 60s},
        {60s, 60s, 60s},
        {0s, 60s, 0s},
        {5s, 3s, 3s},
        {Duration::max(), Duration::max(), Duration::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(next_backoff(c.current, c.max), c.next);
}

// ---- courses without a bootstrap ----

TEST_F(TorManagerTest, DisabledWithoutStreamsEndsAtOnce) {
    auto manager = start(TorSettings::disabled());
    EXPECT_EQ(manager.state(), TorState::disabled());
    runToEnd();
    // The disabled state is recorded twice. The size check further down shows that stop() adds no
    // third entry and does not turn Disabled into Stopped.
    EXPECT_EQ(states, (std::vector<TorState>{TorState::disabled(), TorState::disabled()}));
    manager.stop();
    runToEnd();
    EXPECT_EQ(manager.state(), TorState::disabled());
    EXPECT_FALSE(manager.connection());
    EXPECT_EQ(states.size(), 2u);
    EXPECT_TRUE(network->clients().empty());
}

TEST_F(TorManagerTest, InjectedStreamsAreReadyAtOnceAndStopped) {
    auto streams = std::make_shared<RefusingStreams>();
    auto settings = TorSettings::disabled();
    // Short enough that the 30ms window below spans several intervals. If the manager checked an
    // injected opener, this one would refuse and a Failed state would show up.
    settings.probe_interval = 2ms;
    auto manager = TorManager::start_with(runtime.executor(), settings, streams, environment());

    // Holds before the loop has run once: with injected streams there is no bootstrap or first
    // check to wait for, even though the settings say disabled.
    EXPECT_EQ(manager.state(), TorState::ready(wall(1)));
    ASSERT_TRUE(manager.connection());
    EXPECT_EQ(manager.connection()->streams(), streams);
    // Several sleeps go by without any client work.
    const auto until = SteadyClock::now() + 30ms;
    ASSERT_TRUE(runUntil([&] { return SteadyClock::now() >= until; }));
    EXPECT_EQ(states.size(), 1u);
    EXPECT_TRUE(network->clients().empty());
    EXPECT_EQ(network->bootstrapCalls(), 0u);

    manager.stop();
    ASSERT_TRUE(runUntil([&] { return sawStopped(); }));
    EXPECT_EQ(manager.state(), TorState::stopped());
    EXPECT_FALSE(manager.connection());
}

// ---- bootstrap phase ----

TEST_F(TorManagerTest, OneFolderFailsEveryAttemptWithDoublingWaits) {
    auto settings = fast();
    // A state folder without a cache folder. The pair is refused before a client is made, so the
    // fake sees no clients at all.
    settings.mode = TorMode::torcore(TorcoreSettings{"/var/lib/duskway/state", std::nullopt, 60s});
    auto manager = start(settings);
    ASSERT_TRUE(runUntil([&] { return failures().size() >= 5; }));

    const std::string text = "torcore error: torcore needs both a state directory and a cache directory, or neither";
    // Starts at initial_backoff and doubles up to max_backoff: 10, 20, 40, then 40 again where
    // doubling would give 80.
    const std::vector<Duration> retries = {10ms, 20ms, 40ms, 40ms, 40ms};
    const auto failed = failures();
    for (std::size_t i = 0; i < retries.size(); ++i) {
        EXPECT_EQ(failed[i], (TorState::Failed{text, retries[i], static_cast<std::uint32_t>(i + 1)})) << i;
    }
    // Each attempt is Connecting(n, Starting) then Failed(n); the next one only after the announced wait.
    EXPECT_EQ(states[0], starting(0));
    for (std::size_t i = 0; i + 1 < retries.size(); ++i) {
        // Entry 0 is starting(0), then each attempt takes two entries. For i = 1, at is 3:
        // states[3] is starting(2), states[4] its failure, and stamps[5] the start of attempt 3,
        // at least 20ms later. The loop stops one short because the fifth failure need not have a
        // successor yet.
        const std::size_t at = 1 + 2 * i;
        EXPECT_EQ(states[at], starting(static_cast<std::uint32_t>(i + 1))) << i;
        EXPECT_TRUE(states[at + 1].is<TorState::Failed>()) << i;
        EXPECT_GE(stamps[at + 2] - stamps[at + 1], retries[i]) << i;
    }
    EXPECT_TRUE(network->clients().empty());
    EXPECT_FALSE(manager.connection());

    manager.stop();
    ASSERT_TRUE(runUntil([&] { return sawStopped(); }));
    EXPECT_EQ(states.back(), TorState::stopped());
}

TEST_F(TorManagerTest, FailedAttemptsCarryTheirErrorText) {
    // The course of an attempt that gets as far as having a client: the first progress reading
    // adds the 0% state. Cases that fail earlier end at starting(1).
    const std::vector<TorState> created = {starting(0), starting(1), bootstrapping(1, 0)};
    const struct {
        const char* name;
        std::optional<std::string> state_dir, cache_dir;
        Duration bootstrap_timeout;
        // An hour in most cases, so that no later progress reading can add a state to the expected
        // course.
        Duration poll;
        std::function<void(FakeTorNetwork&)> script;
        std::string error;
        std::vector<TorState> before;  // the states before the Failed one
    } cases[] = {
        {"only a cache folder",
         std::nullopt,
         "/c",
         60s,
         1h,
         [](FakeTorNetwork&) {},
         "torcore error: torcore needs both a state directory and a cache directory, or neither",
         {starting(0), starting(1)}},
        {"refused folders",
         "/s",
         "/c",
         60s,
         1h,
         [](FakeTorNetwork& n) { n.failConfig("no such folder"); },
         "torcore error: torcore configuration is invalid: no such folder",
         {starting(0), starting(1)}},
        {"client creation",
         std::nullopt,
         std::nullopt,
         60s,
         1h,
         [](FakeTorNetwork& n) { n.failCreate("no daemon"); },
         "torcore error: no daemon",
         {starting(0), starting(1)}},
        {"bootstrap failure", std::nullopt, std::nullopt, 60s, 1h,
         [](FakeTorNetwork& n) { n.setBootstrapOutcome(FakeTorNetwork::Fail{"directory refused"}); },
         "torcore error: directory refused", created},
        {"blockage at a reading",
         std::nullopt,
         std::nullopt,
         60s,
         5ms,
         [](FakeTorNetwork& n) {
             // The bootstrap call itself never ends here, so the failure can only come from a
             // status reading. The reading's 30% is published before its blockage fails the
             // attempt.
             n.setBootstrapOutcome(FakeTorNetwork::Hang{});
             n.setStatus(torclient::BootstrapStatus::fromPercent(30, "clock skew"));
         },
         "torcore error: clock skew",
         {starting(0), starting(1), bootstrapping(1, 0), bootstrapping(1, 30)}},
        {"bootstrap hang", std::nullopt, std::nullopt, 30ms, 1h,
         [](FakeTorNetwork& n) { n.setBootstrapOutcome(FakeTorNetwork::Hang{}); },
         error::Error::timeout("tor-bootstrap", 30ms).display(), created},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager of the previous case was dropped without stop(). This relies on a dropped
        // manager publishing nothing more, or its states would mix with those of the new case.
        states.clear();
        network = FakeTorNetwork::create();
        c.script(*network);
        status_poll = c.poll;
        auto settings = fast();
        settings.initial_backoff = 1h;  // one attempt per case
        std::optional<std::filesystem::path> state_dir, cache_dir;
        if (c.state_dir) state_dir = *c.state_dir;
        if (c.cache_dir) cache_dir = *c.cache_dir;
        settings.mode = TorMode::torcore(TorcoreSettings{state_dir, cache_dir, c.bootstrap_timeout});
        auto manager = start(settings);
        ASSERT_TRUE(runUntil([&] { return !failures().empty(); }));
        // The hour of backoff keeps anything from following the failure, so all entries but the
        // last make up the course that led to it.
        const std::vector<TorState> before(states.begin(), states.end() - 1);
        EXPECT_EQ(before, c.before);
        EXPECT_EQ(states.back(), TorState::failed(c.error, 1h, 1));
        EXPECT_FALSE(manager.connection());
    }
}

TEST_F(TorManagerTest, ProgressIsTheClampedWholePercent) {
    network->setBootstrapOutcome(FakeTorNetwork::Hang{});
    network->setStatus(torclient::BootstrapStatus::fromPercent(45));
    auto manager = start(fast());
    ASSERT_TRUE(runUntil([&] { return manager.state() == bootstrapping(1, 45); }));
    // Values beyond the range are shown as 100%. The bootstrap call is still hanging, so even a
    // full percentage leaves the state at Connecting.
    network->setStatus(torclient::BootstrapStatus{200, 2.0, std::nullopt});
    ASSERT_TRUE(runUntil([&] { return manager.state() == bootstrapping(1, 100); }));
    // The shown progress follows the latest reading downwards too; it is not held at the highest
    // value seen.
    network->setStatus(torclient::BootstrapStatus::fromPercent(57));
    ASSERT_TRUE(runUntil([&] { return manager.state() == bootstrapping(1, 57); }));
}

TEST_F(TorManagerTest, BootstrapTimeoutIsReportedAsTimeout) {
    if (!traceFromHere()) GTEST_SKIP() << kOwnProcess;
    platform::LogCapture capture;
    ::testing::internal::CaptureStderr();
    network->setBootstrapOutcome(FakeTorNetwork::Hang{});
    auto settings = fast();
    settings.mode = TorMode::torcore(TorcoreSettings{std::nullopt, std::nullopt, 20ms});
    // Keeps a second attempt from starting, which could add another timeout line and break the
    // count of one below.
    settings.initial_backoff = 1h;
    auto manager = start(settings);
    ASSERT_TRUE(runUntil([&] { return !failures().empty(); }));
    const auto trace = ::testing::internal::GetCapturedStderr();

    // A timeout is an error kind of its own, so its text lacks the "torcore error:" prefix that
    // the other bootstrap failures carry.
    EXPECT_EQ(failures()[0].error, "tor-bootstrap timed out after 20ms");
    EXPECT_NE(trace.find("operation=torcore_bootstrap_api phase=end outcome=timeout"), std::string::npos) << trace;
    const auto lines = capture.messages("TorHealth");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("tor bootstrap result=timeout"); }),
              1)
        << ::testing::PrintToString(lines);
}

TEST_F(TorManagerTest, StopDuringBootstrapCancelsTheAttempt) {
    if (!traceFromHere()) GTEST_SKIP() << kOwnProcess;
    platform::LogCapture capture;
    ::testing::internal::CaptureStderr();
    network->setBootstrapOutcome(FakeTorNetwork::Hang{});
    auto manager = start(fast());
    // Stopping before this point would cancel an attempt that has not reached the bootstrap call,
    // and the trace would have no shutdown outcome to find.
    ASSERT_TRUE(runUntil([&] { return manager.state() == bootstrapping(1, 0); }));
    manager.stop();
    ASSERT_TRUE(runUntil([&] { return sawStopped(); }));
    // Stopped can be published before the task has fully ended. Running on to the end gets its
    // last trace and log lines out before the capture is read.
    runToEnd();
    const auto trace = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(states.back(), TorState::stopped());
    // A cancelled attempt is not a failed one: it publishes no Failed state and announces no
    // retry.
    EXPECT_EQ(failures().size(), 0u);
    EXPECT_NE(trace.find("operation=torcore_bootstrap_api phase=end outcome=shutdown"), std::string::npos) << trace;
    const auto lines = capture.messages("TorHealth");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "tor readiness=connecting");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("tor bootstrap result=cancelled"); }),
              1);
    // The task has ended: stopping again changes nothing.
    manager.stop();
    runToEnd();
    EXPECT_EQ(states.back(), TorState::stopped());
}

TEST_F(TorManagerTest, DropWhileConnectingPublishesNothingMore) {
    network->setBootstrapOutcome(FakeTorNetwork::Hang{});
    // Held in an optional so the manager can be destroyed in the middle of the test.
    std::optional<TorManager> manager = start(fast());
    // The receiver outlives the manager and still gives the last published state after the channel
    // has closed.
    auto receiver = manager->subscribe();
    ASSERT_TRUE(runUntil([&] { return receiver.current() == bootstrapping(1, 0); }));
    manager.reset();
    ASSERT_TRUE(runUntil([&] { return receiver.isClosed(); }));
    // Dropping the manager ends the task without a final state, unlike stop(), which publishes
    // Stopped.
    EXPECT_FALSE(sawStopped());
    EXPECT_TRUE(receiver.current().is<TorState::Connecting>());
}

// ---- health phase: failing checks ----

TEST_F(TorManagerTest, FailedChecksRetryWithBackoffAndRenewFromTheBootstrappedClient) {
    // Values 0 and 1 both renew after each failure. With 3, the first three checks share client 1;
    // the third failure brings client 2, and from then on each further failure brings another, so
    // checks 4, 5 and 6 use clients 2, 3 and 4.
    const struct {
        std::uint32_t failures_before_renewal;
        std::vector<std::uint64_t> check_clients;  // the client each of the first checks used
    } cases[] = {
        {0, {1, 2, 3, 4, 5, 6}},
        {1, {1, 2, 3, 4, 5, 6}},
        {3, {1, 1, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures_before_renewal);
        states.clear();
        stamps.clear();
        network = FakeTorNetwork::create();
        auto settings = fast();
        settings.failures_before_renewal = c.failures_before_renewal;
        auto manager = start(settings);
        ASSERT_TRUE(runUntil([&] { return failures().size() >= 6; }));

        const std::string text =
            "torcore error: Tor DNS health check failed: dns.test:53: torcore error: no route to dns.test:53";
        // The first failed check is retried at once; the backoff starts with the second: 0, 10,
        // 20, 40, 40, 40.
        const std::vector<Duration> retries = {0ms, 10ms, 20ms, 40ms, 40ms, 40ms};
        const auto failed = failures();
        for (std::size_t i = 0; i < retries.size(); ++i) {
            EXPECT_EQ(failed[i], (TorState::Failed{text, retries[i], static_cast<std::uint32_t>(i + 1)})) << i;
        }
        // The bootstrap leaves the state at Connecting until the first check ends.
        EXPECT_EQ(std::vector<TorState>(states.begin(), states.begin() + 3),
                  (std::vector<TorState>{starting(0), starting(1), bootstrapping(1, 0)}));
        // This is the index of the first failure only because the failures stand together at the
        // end of the record: the health phase does not go back to Connecting between checks.
        const std::size_t first = states.size() - failed.size();
        for (std::size_t i = 0; i + 1 < failed.size(); ++i) {
            EXPECT_GE(stamps[first + i + 1] - stamps[first + i], retries[i]) << i;
        }

        const auto streams = network->streams();
        ASSERT_GE(streams.size(), c.check_clients.size());
        for (std::size_t i = 0; i < c.check_clients.size(); ++i) {
            EXPECT_EQ(streams[i].clientId, c.check_clients[i]) << i;
            EXPECT_EQ(streams[i].target, "dns.test:53");
        }
        for (const auto& client : network->clients()) {
            // Client 1 was created directly. Each later client derives from client 1, not from the
            // one before it, so renewing builds no chain and needs no second bootstrap.
            EXPECT_EQ(client.derivedFrom, client.id == 1 ? 0u : 1u) << client.id;
        }
        EXPECT_FALSE(manager.connection());
        EXPECT_EQ(network->bootstrapCalls(), 1u);
    }
}

TEST_F(TorManagerTest, EmptyTargetListFailsEveryCheck) {
    // With no target there is nothing that could pass, so the check fails, and the error text ends
    // after the colon because there are no notes to add.
    auto manager = start(fast({}));
    ASSERT_TRUE(runUntil([&] { return failures().size() >= 2; }));
    EXPECT_EQ(failures()[0].error, "torcore error: Tor DNS health check failed: ");
    EXPECT_EQ(failures()[1].error, "torcore error: Tor DNS health check failed: ");
}

TEST_F(TorManagerTest, FailedTargetsAreNotedInOrder) {
    // The target is given as plain ::1 and gets its brackets when the port is joined to it, both
    // in the route that is looked up and in the error text.
    network->route("[::1]:53", FakeTorNetwork::Fail{"exit refused"});
    network->route("silent.test:5353", FakeTorNetwork::Hang{});
    auto settings = fast({{"::1", 53}, {"silent.test", 5353}});
    // Long enough that a loaded machine still reaches the refusing exit in time.
    settings.probe_timeout = 1s;
    auto manager = start(settings);
    ASSERT_TRUE(runUntil([&] { return !failures().empty(); }));
    EXPECT_EQ(failures()[0].error, "torcore error: Tor DNS health check failed: [::1]:53: torcore error: exit refused; "
                                   "silent.test:5353: health query timed out");
}

TEST_F(TorManagerTest, StopDuringCheckPublishesNoResult) {
    platform::LogCapture capture;
    network->route("dns.test:53", FakeTorNetwork::Hang{});
    auto manager = start(fast());
    // A stream request shows that the check is under way, so stop() lands in the middle of it.
    ASSERT_TRUE(runUntil([&] { return !network->streams().empty(); }));
    manager.stop();
    ASSERT_TRUE(runUntil([&] { return sawStopped(); }));
    EXPECT_EQ(failures().size(), 0u);
    EXPECT_EQ(count([](const TorState& s) { return s.is<TorState::Ready>(); }), 0u);
    EXPECT_EQ(states.back(), TorState::stopped());
    for (const auto& line : capture.messages("TorHealth")) EXPECT_FALSE(line.starts_with("tor health")) << line;
}

// ---- health phase: good checks ----

TEST_F(TorManagerTest, ReadySinceIsTheLatestRenewalAndConnectionFollowsTheChecks) {
    // Two good checks, two failed ones, a good one, then a failed one.
    int readies = 0;
    // Each published state sets the route for the check that follows. Connecting and the first
    // Ready lead to an answer; the second Ready and failure 1 to a refusal; failure 2 to an answer
    // again; the third Ready to a refusal. The readies == 2 condition ties the failure case to the
    // right stretch.
    on_state = [&](const TorState& state) {
        if (state.is<TorState::Ready>()) ++readies;
        const auto* failed = state.get_if<TorState::Failed>();
        const bool answer = (state.is<TorState::Connecting>() && readies == 0) ||
                            (state.is<TorState::Ready>() && readies < 2) ||
                            (failed && failed->attempt == 2 && readies == 2);
        if (answer) {
            answerAt("dns.test:53");
        } else {
            network->route("dns.test:53", FakeTorNetwork::Fail{"exit refused"});
        }
    };
    auto settings = fast();
    settings.probe_interval = 20ms;
    auto manager = start(settings);
    // Ends at the first state after the third Ready, which is the last failure and makes the final
    // six entries the whole health phase.
    ASSERT_TRUE(runUntil([&] { return readies == 3 && !states.back().is<TorState::Ready>(); }));

    const std::string text = "torcore error: Tor DNS health check failed: dns.test:53: torcore error: exit refused";
    // The Ready after the failures carries reading 3, taken at the renewal, not at the passing
    // check. The failure after it starts over at attempt 1 with a 0ms wait, because a good check
    // resets both.
    const std::vector<TorState> health(states.end() - 6, states.end());
    // Wall readings: 1 when the health phase began, 2 and 3 at the two renewals, 4 at the last.
    EXPECT_EQ(health, (std::vector<TorState>{TorState::ready(wall(1)), TorState::ready(wall(1)),
                                             TorState::failed(text, 0ms, 1), TorState::failed(text, 10ms, 2),
                                             TorState::ready(wall(3)), TorState::failed(text, 0ms, 1)}));
    // A good check waits probe_interval before the next one.
    const std::size_t first = states.size() - 6;
    EXPECT_GE(stamps[first + 1] - stamps[first], 20ms);
    EXPECT_GE(stamps[first + 5] - stamps[first + 4], 20ms);
    EXPECT_FALSE(manager.connection());

    // The good check after the failures went through the second renewed client.
    const auto streams = network->streams();
    ASSERT_EQ(streams.size(), 6u);
    // The first three checks use client 1, and the third of them fails. Client 2 fails as well,
    // client 3 passes, and since a good check keeps its client, the sixth also runs on 3.
    const std::vector<std::uint64_t> clients = {1, 1, 1, 2, 3, 3};
    for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(streams[i].clientId, clients[i]) << i;
}

TEST_F(TorManagerTest, ConnectionIsHandedOutAfterAGoodCheck) {
    answerAt("dns.test:53");
    auto manager = start(fast());
    EXPECT_FALSE(manager.connection());
    ASSERT_TRUE(runUntil([&] { return manager.state().is<TorState::Ready>(); }));
    auto connection = manager.connection();
    ASSERT_TRUE(connection);
    // It opens streams through the bootstrapped client.
    network->route("upstream.test:853", FakeTorNetwork::Fail{"closed port"});
    // Two layers to unwrap: the outer one tells whether the call finished, the inner one holds the
    // stream or the error.
    auto opened = runtime.blockOn(connection->connect("upstream.test:853", SteadyClock::now() + 5s));
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error(), error::Error::torcore("closed port"));
    EXPECT_EQ(network->streams().back().clientId, 1u);

    // The query asked the fixed name for an A record.
    const auto asked = servers[0]->query();
    ASSERT_TRUE(asked);
    auto query = dns::decode(*asked);
    ASSERT_TRUE(query);
    ASSERT_EQ(query->questions.size(), 1u);
    EXPECT_EQ(query->questions[0].name, *dns::Name::parse(kProbeName));
    EXPECT_EQ(query->questions[0].type, dns::RecordType{dns::RecordType::A});

    manager.stop();
    ASSERT_TRUE(runUntil([&] { return sawStopped(); }));
    EXPECT_FALSE(manager.connection());
    // A connection handed out earlier keeps its opener.
    EXPECT_TRUE(connection->streams());
}

TEST_F(TorManagerTest, ASilentFirstTargetGivesWayToAGoodSecond) {
    network->route("silent.test:53", FakeTorNetwork::Hang{});
    answerAt("good.test:53");
    auto settings = fast({{"silent.test", 53}, {"good.test", 53}});
    // The scripted server takes one connection only, so the good target must answer
    // the first check: the bound leaves room for a loaded machine.
    settings.probe_timeout = 1s;
    auto manager = start(settings);
    ASSERT_TRUE(runUntil([&] { return manager.state().is<TorState::Ready>(); }));
    // A target that does not answer is no failure of the check as long as another one passes, so
    // nothing is published about it.
    EXPECT_EQ(failures().size(), 0u);
}

TEST_F(TorManagerTest, OnlyAWholeNoErrorAnswerWithAnARecordPassesTheCheck) {
    using dns::RecordType;
    // Rewrites all answer records, so no A record is left, while the rest of the message stays a
    // valid successful reply.
    auto retype = [](std::uint16_t type, std::vector<std::uint8_t> rdata) {
        return [type, rdata](dns::Message& m) {
            for (auto& r : m.answers) {
                r.type = RecordType{type};
                r.rdata = rdata;
            }
        };
    };
    // Each bad case spoils one property of an otherwise good reply. In the extended code case the
    // plain response code still says success, so both parts have to be looked at. The CNAME case
    // puts a record of another type first, so the A record must be found at any position.
    const struct {
        const char* name;
        std::function<void(dns::Message&)> change;
        bool good;
    } cases[] = {
        {"plain answer", {}, true},
        {"A after a CNAME",
         [](dns::Message& m) {
             auto cname = m.answers[0];
             cname.type = RecordType{RecordType::CNAME};
             cname.rdata = {0};
             m.answers.insert(m.answers.begin(), cname);
         },
         true},
        {"question in other letter case",
         [](dns::Message& m) { m.questions[0].name = *dns::Name::parse("EXAMPLE.com."); }, true},
        {"only AAAA", retype(RecordType::AAAA, std::vector<std::uint8_t>(16, 1)), false},
        {"only CNAME", retype(RecordType::CNAME, {0}), false},
        {"no answer records", [](dns::Message& m) { m.answers.clear(); }, false},
        {"truncated", [](dns::Message& m) { m.truncated = true; }, false},
        {"SERVFAIL", [](dns::Message& m) { m.rcode = 2; }, false},
        {"extended response code", [](dns::Message& m) { m.edns->extendedRcode = 1; }, false},
        {"another opcode", [](dns::Message& m) { m.opcode = 2; }, false},
        {"another question", [](dns::Message& m) { m.questions[0].name = *dns::Name::parse("example.net."); }, false},
        {"an extra question", [](dns::Message& m) { m.questions.push_back(m.questions[0]); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        states.clear();
        network = FakeTorNetwork::create();
        // Has to come after the new network is in place, since the route is set on the current
        // one.
        answerAt("dns.test:53", c.change);
        auto manager = start(fast());
        ASSERT_TRUE(runUntil([&] { return !states.back().is<TorState::Connecting>(); }));
        if (c.good) {
            EXPECT_TRUE(states.back().is<TorState::Ready>());
        } else {
            // All the bad replies give the same text: the error does not say which property was
            // wrong.
            EXPECT_EQ(states.back(),
                      TorState::failed("torcore error: Tor DNS health check failed: dns.test:53: invalid DNS message: "
                                       "health query did not receive a matching successful A answer",
                                       0ms, 1));
        }
    }
}

// ---- stream opening ----

TEST_F(TorManagerTest, TorcoreStreamsBoundTheClientByTheDeadline) {
    network->route("hang.test:53", FakeTorNetwork::Hang{});
    network->route("refused.test:53", FakeTorNetwork::Fail{"exit policy refuses"});
    // The client is made straight from the factory, without a manager or a bootstrap, so only the
    // opener's own handling of the deadline is tested.
    auto created = runtime.blockOn(network->factory()->create(torclient::ClientConfig{}));
    ASSERT_TRUE(created && *created);
    TorcoreStreams streams(**created);

    auto open = [&](std::string target, Deadline deadline) {
        auto opened = runtime.blockOn(streams.connect(std::move(target), deadline));
        EXPECT_TRUE(opened);
        return std::move(*opened);
    };
    auto refused = open("refused.test:53", SteadyClock::now() + 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error::Error::torcore("exit policy refuses"));

    auto hung = open("hang.test:53", SteadyClock::now() + 20ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind(), error::Error::Kind::Timeout);
    EXPECT_EQ(hung.error().operation(), "tor-connect");
    // The deadline is a point in time, and some of the 20ms may be gone before connect looks at
    // it. The reported duration is therefore checked as a range and not as an exact value.
    EXPECT_GT(hung.error().duration(), 0ms);
    EXPECT_LE(hung.error().duration(), 20ms);

    // This target would refuse at once, yet a deadline already past wins: the result is a timeout
    // with a duration of zero, not the negative time left and not the refusal.
    auto late = open("refused.test:53", SteadyClock::now() - 1s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), error::Error::timeout("tor-connect", 0ns));
}

}  // namespace
}  // namespace duskway::tor
