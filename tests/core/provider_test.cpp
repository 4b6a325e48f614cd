/*
 * Runs Provider over a scripted engine instead of the real resolver, so the third byte of a query
 * decides how its request ends. Queries enter through submit, are exchanged by ScriptedEngine, and
 * return as completions that a Recorder stores and counts per request. Script is shared between
 * the fixture and the engines: it feeds them the Tor state and counts engine shutdowns and running
 * provider threads. TearDown waits until those threads have ended, so a test must have let go of
 * its providers by then. The option tests need no provider and question Options directly.
 */
#include "src/provider.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Runtime/Runtime.h"

namespace duskway::provider {
namespace {

namespace rt = platform::rt;
using namespace std::chrono_literals;

// What a query asks the scripted engine to do, by its third byte.
enum Behaviour : std::uint8_t {
    kAnswerTor = 'A',
    kAnswerDirect = 'D',
    // Sleeps for an hour, far beyond any timeout used here, so such a request ends only by cancel,
    // deadline or shutdown.
    kHang = 'H',
    // Has no case of its own in exchange_wire; it takes the default branch and returns an error.
    kError = 'E',
    kLongest = 'M',   // 65,535 bytes
    kTooLong = 'B',   // 65,536 bytes
    kTooShort = 'S',  // 5 bytes
    kThrow = 'T',
};

// The default of 12 bytes is the shortest length a provider admits. The size must be at least 3,
// because the first three bytes are written without a check; the test of refused lengths therefore
// builds its own buffers.
std::vector<std::uint8_t> query(std::uint8_t behaviour, std::size_t size = 12) {
    std::vector<std::uint8_t> bytes(size, 0);
    bytes[0] = 0x12;
    bytes[1] = 0x34;
    bytes[2] = behaviour;
    return bytes;
}

// Held by shared_ptr in the fixture, the engines and the per-thread exit marker, so it lives until
// the last provider thread has finished with it.
struct Script {
    // Optional, so that a test can destroy the sender and thereby close the channel. It begins in
    // the connecting state, which a health snapshot reports as 1.
    std::optional<rt::WatchSender<tor::TorState>> tor{
        rt::WatchSender<tor::TorState>(tor::TorState::connecting(1, tor::ConnectPhase::starting()))};
    // Atomic because the engine's shutdown may run on another thread than the test that reads the
    // count.
    std::atomic<int> shutdowns{0};

    // Provider threads must be gone before the test program's statics are.
    std::mutex mutex;
    std::condition_variable changed;
    // Threads that have called an engine factory and not yet ended, guarded by the mutex.
    int threads = 0;
    void thread_started() {
        std::lock_guard lock(mutex);
        ++threads;
    }
    void thread_ended() {
        std::lock_guard lock(mutex);
        --threads;
        changed.notify_all();
    }
    // Gives false if a provider thread is still running after ten seconds, which TearDown reports
    // as a failure instead of hanging.
    bool wait_threads_ended() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return threads == 0; });
    }
};

// Tells the script when the provider thread that built an engine has ended.
struct ThreadExit {
    std::shared_ptr<Script> script;
    // Runs when its thread ends, since the object is thread-local. The check covers an object that
    // was never given a script.
    ~ThreadExit() {
        if (script) script->thread_ended();
    }
};

// Call it once per provider thread, from the engine factory. A second call on the same thread
// would add 1 again while the thread's end takes off only 1, and wait_threads_ended would time
// out.
void track_thread(const std::shared_ptr<Script>& script) {
    // Built when a thread first passes this line and destroyed when that thread ends, which is how
    // the end is noticed without access to the provider's thread.
    static thread_local ThreadExit exit;
    script->thread_started();
    exit.script = script;
}

class ScriptedEngine final : public Engine {
public:
    explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    asio::awaitable<error::Result<Answer>> exchange_wire(std::vector<std::uint8_t> q) override {
        switch (q[2]) {
            // Sends the query back as the answer, so a test can compare the delivered bytes with
            // what it submitted.
            case kAnswerTor: co_return Answer{q, resolver::Route::Tor};
            case kAnswerDirect: co_return Answer{q, resolver::Route::Direct};
            case kLongest: co_return Answer{std::vector<std::uint8_t>(65'535, 1), resolver::Route::Tor};
            case kTooLong: co_return Answer{std::vector<std::uint8_t>(65'536, 1), resolver::Route::Tor};
            case kTooShort: co_return Answer{std::vector<std::uint8_t>(5, 1), resolver::Route::Tor};
            case kThrow: throw std::runtime_error("exchange fault");
            // Should the sleep ever finish, control leaves the switch and the request ends with
            // the error below.
            case kHang: co_await rt::sleepFor(1h); break;
            default: break;
        }
        co_return unexpected(error::Error::torNotConnected());
    }
    // As the resolver does: the exchange is a step bounded through the request's deadlines,
    // which refuses to start in a task whose cancellation is already recorded.
    asio::awaitable<error::Result<Answer>> exchange_bounded(std::vector<std::uint8_t> q,
                                                            rt::Deadlines& deadlines) override {
        // The step's own limit is an hour away, so in practice the request's deadline or a cancel
        // ends it first. A step cut short gives no value, which becomes an ordinary error; telling
        // a cancel from a deadline is left to the provider.
        auto bounded = co_await deadlines.bound(exchange_wire(std::move(q)), rt::Clock::now() + 1h);
        if (!bounded) co_return unexpected(error::Error::torNotConnected());
        co_return std::move(*bounded);
    }
    // Uses the sender without checking that it is there, so an engine must subscribe before a test
    // resets it.
    rt::WatchReceiver<tor::TorState> subscribe_tor() override { return script_->tor->subscribe(); }
    void shutdown() override { ++script_->shutdowns; }

private:
    std::shared_ptr<Script> script_;
};

// The returned factory counts the calling thread before it builds the engine, and makes a new
// engine on each call over the same shared script.
EngineFactory scripted(std::shared_ptr<Script> script) {
    return [script](const asio::any_io_executor&, const config::Config&) -> error::Result<std::shared_ptr<Engine>> {
        track_thread(script);
        return std::shared_ptr<Engine>(std::make_shared<ScriptedEngine>(script));
    };
}

// Records completions and the stopped notification, and notices any completion
// that comes after the stopped notification or on the test's own thread.
class Recorder {
public:
    // The callback points to this recorder, which must therefore outlive every provider it is
    // handed to. It can be called from any thread.
    CompletionFn completion() {
        return [this](Completion done) {
            std::lock_guard lock(mutex_);
            if (stops_ > 0) late_ = true;
            // Catches a completion run directly inside submit, cancel or shutdown on the test's
            // thread. A call on some other thread that a test started is not noticed.
            if (std::this_thread::get_id() == test_thread_) on_test_thread_ = true;
            // Has to come before the next line, which moves the completion away.
            ++per_request_[done.request];
            done_.push_back(std::move(done));
            changed_.notify_all();
        };
    }
    StoppedFn stopped() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++stops_;
            changed_.notify_all();
        };
    }
    // Waits, with a deadline, until `count` completions have arrived.
    bool wait_for(std::size_t count) {
        // The predicate is checked before any sleep, so completions that came in before the wait
        // are not missed.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return done_.size() >= count; });
    }
    bool wait_stopped() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return stops_ > 0; });
    }
    // Returns a copy made under the lock, so the caller can inspect it while more completions
    // arrive. An index not yet reached throws.
    Completion at(std::size_t index) {
        std::lock_guard lock(mutex_);
        return done_.at(index);
    }
    std::vector<Completion> all() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    std::map<std::uint64_t, int> per_request() {
        std::lock_guard lock(mutex_);
        return per_request_;
    }
    int stops() {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    // Covers both faults: a completion after the stopped notification and one on the test's own
    // thread.
    bool late() {
        std::lock_guard lock(mutex_);
        return late_ || on_test_thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Completion> done_;
    std::map<std::uint64_t, int> per_request_;
    int stops_ = 0;
    bool late_ = false;
    bool on_test_thread_ = false;
    // Taken when the recorder is built, so it has to be built on the thread that runs the test.
    std::thread::id test_thread_ = std::this_thread::get_id();
};

// Passes every option check as it stands. The tables below change one aspect at a time, so each
// result can be traced to that change.
Options valid_options() {
    Options options;
    options.tor_upstreams = {config::TorUpstream{"dns.example", 53}};
    options.state_dir = "/var/lib/duskway/state";
    options.cache_dir = "/var/lib/duskway/cache";
    options.generation = 7;
    options.max_requests = 8;
    options.max_bytes = 4'096;
    return options;
}

class ProviderTest : public ::testing::Test {
protected:
    // Runs after the test body, when the providers local to it are gone. The wait also ends before
    // the recorder and script members are destroyed, so no provider thread can call into them
    // afterwards.
    void TearDown() override { EXPECT_TRUE(script->wait_threads_ended()); }

    Provider start(Options options = valid_options()) {
        auto started = Provider::start(options, scripted(script));
        EXPECT_TRUE(started.has_value());
        return std::move(*started);
    }
    // The request timeout is set on the finished configuration, so this goes through start_config.
    // The limits repeat generation 7 and 4,096 bytes from valid_options().
    Provider start_with_timeout(config::Duration timeout, std::uint64_t max_requests = 8) {
        auto config = *valid_options().config();
        config.request_timeout = timeout;
        auto started = Provider::start_config(config, Limits{7, max_requests, 4'096}, scripted(script));
        EXPECT_TRUE(started.has_value());
        return std::move(*started);
    }
    // Returns 0 for a refused submit. Request numbers start at 1, so 0 cannot be mistaken for an
    // admitted request.
    std::uint64_t submit(const Provider& provider, std::uint8_t behaviour) {
        auto q = query(behaviour);
        auto id = provider.submit(q, recorder.completion());
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    Recorder recorder;
};

// ---- option checks ----

TEST(ProviderOptions, ChecksEachRuleInTurn) {
    using Change = std::function<void(Options&)>;
    // One byte over the longest accepted host name; 253 bytes pass in the second table.
    const std::string long_host(254, 'a');
    // The folder cases show how paths are compared: trailing slashes, doubled slashes and single
    // dots make no difference, so all of these name the same folder as the state folder and are
    // refused. The second table shows what does count, namely letter case and a `..` component,
    // which is not resolved.
    const std::vector<std::pair<const char*, Change>> refused = {
        {"generation 0", [](Options& o) { o.generation = 0; }},
        {"relative state", [](Options& o) { o.state_dir = "state"; }},
        {"relative cache", [](Options& o) { o.cache_dir = "cache"; }},
        {"same folder", [](Options& o) { o.cache_dir = o.state_dir; }},
        {"trailing slash", [](Options& o) { o.cache_dir = o.state_dir + "/"; }},
        {"doubled slash", [](Options& o) { o.cache_dir = "/var//lib/duskway/state"; }},
        {"dot component", [](Options& o) { o.cache_dir = "/var/lib/./duskway/state"; }},
        {"max_requests 0", [](Options& o) { o.max_requests = 0; }},
        {"max_requests 4097", [](Options& o) { o.max_requests = 4'097; }},
        {"max_bytes 11", [](Options& o) { o.max_bytes = 11; }},
        {"max_bytes 16777217", [](Options& o) { o.max_bytes = 16'777'217; }},
        {"no tor upstream", [](Options& o) { o.tor_upstreams.clear(); }},
        {"33 tor upstreams", [](Options& o) { o.tor_upstreams.assign(33, o.tor_upstreams[0]); }},
        {"33 direct upstreams",
         [](Options& o) {
             // Direct routing is switched on as well, so the number of entries is the only rule
             // broken.
             o.allow_direct = true;
             o.direct_upstreams.assign(33, *config::Upstream::parse("127.0.0.1"));
         }},
        {"direct allowed without upstream", [](Options& o) { o.allow_direct = true; }},
        {"direct upstream while strict",
         [](Options& o) { o.direct_upstreams = {*config::Upstream::parse("127.0.0.1")}; }},
        {"empty host", [](Options& o) { o.tor_upstreams[0].host.clear(); }},
        {"254-byte host", [&](Options& o) { o.tor_upstreams[0].host = long_host; }},
        {"tor port 0", [](Options& o) { o.tor_upstreams[0].port = 0; }},
        {"no-break space in host", [](Options& o) { o.tor_upstreams[0].host = "dns\u00A0example"; }},
        {"C1 control in host", [](Options& o) { o.tor_upstreams[0].host = "dns\u0085example"; }},
        {"DEL in host",
         [](Options& o) {
             // Two literals, because a hexadecimal escape takes in every hex digit that follows
             // and would swallow the `e` of `example`.
             o.tor_upstreams[0].host = "dns\x7F"
                                       "example";
         }},
        {"direct port 0",
         [](Options& o) {
             // The parser lets port 0 through, so it is the option check that has to refuse it.
             o.allow_direct = true;
             o.direct_upstreams = {*config::Upstream::parse("127.0.0.1:0")};
         }},
    };
    for (const auto& [name, change] : refused) {
        auto options = valid_options();
        change(options);
        auto checked = options.check();
        ASSERT_FALSE(checked.has_value()) << name;
        EXPECT_EQ(checked.error(), Code::InvalidArgument) << name;
    }

    const std::vector<std::pair<const char*, Change>> accepted = {
        {"valid", [](Options&) {}},
        {"folders differ in case", [](Options& o) { o.cache_dir = "/var/lib/duskway/STATE"; }},
        {"dot-dot counts", [](Options& o) { o.cache_dir = "/var/lib/duskway/state/.."; }},
        {"largest limits",
         [](Options& o) {
             // The upper end of both ranges; one more of either is refused in the first table.
             o.max_requests = 4'096;
             o.max_bytes = 16'777'216;
         }},
        {"smallest limits",
         [](Options& o) {
             // The lower end of both ranges. Twelve bytes are just enough for one query of the
             // shortest admitted length.
             o.max_requests = 1;
             o.max_bytes = 12;
         }},
        {"253-byte host", [](Options& o) { o.tor_upstreams[0].host = std::string(253, 'a'); }},
        {"32 of each",
         [](Options& o) {
             o.tor_upstreams.assign(32, o.tor_upstreams[0]);
             // Needed because direct entries are refused while direct routing is off.
             o.allow_direct = true;
             o.direct_upstreams.assign(32, *config::Upstream::parse("127.0.0.1"));
         }},
    };
    for (const auto& [name, change] : accepted) {
        auto options = valid_options();
        change(options);
        EXPECT_TRUE(options.check().has_value()) << name;
    }
}

TEST(ProviderOptions, ConfigurationRoutesTorFirstWithoutCaching) {
    auto options = valid_options();
    auto strict = options.config();
    ASSERT_TRUE(strict.has_value());
    EXPECT_EQ(strict->route_order, config::RouteOrder::TorOnly);
    EXPECT_EQ(strict->cache_capacity, 0u);
    EXPECT_EQ(strict->cache_max_ttl, 0u);
    EXPECT_EQ(strict->request_timeout, std::chrono::seconds(10));
    // Points into `strict`, so it can be used only as long as that configuration exists.
    const auto* torcore = strict->tor_settings.mode.torcore_settings();
    ASSERT_NE(torcore, nullptr);
    EXPECT_EQ(torcore->state_dir, std::filesystem::path(options.state_dir));
    EXPECT_EQ(torcore->cache_dir, std::filesystem::path(options.cache_dir));
    EXPECT_EQ(torcore->bootstrap_timeout, std::chrono::seconds(120));

    // Changes the options only; the configuration made from them earlier stays as it was. The
    // order now becomes Tor first, then direct.
    options.allow_direct = true;
    options.direct_upstreams = {*config::Upstream::parse("127.0.0.1:5353")};
    auto enabled = options.config();
    ASSERT_TRUE(enabled.has_value());
    EXPECT_EQ(enabled->route_order, config::RouteOrder::TorThenDirect);
    EXPECT_EQ(enabled->upstreams, options.direct_upstreams);
}

// ---- start ----

TEST_F(ProviderTest, EngineFailuresAreReported) {
    auto failing = [this](const asio::any_io_executor&,
                          const config::Config&) -> error::Result<std::shared_ptr<Engine>> {
        // A provider thread exists even though the start fails, and counting it makes TearDown
        // wait for its end too.
        track_thread(script);
        return unexpected(error::Error::config("no"));
    };
    auto throwing = [this](const asio::any_io_executor&,
                           const config::Config&) -> error::Result<std::shared_ptr<Engine>> {
        track_thread(script);
        throw std::runtime_error("start-up fault");
    };
    auto refused = Provider::start(valid_options(), failing);
    ASSERT_FALSE(refused.has_value());
    // An engine that reports a configuration error counts as a bad argument, while the one that
    // throws, below, counts as an internal fault. The exception does not leave start.
    EXPECT_EQ(refused.error(), Code::InvalidArgument);
    auto faulted = Provider::start(valid_options(), throwing);
    ASSERT_FALSE(faulted.has_value());
    EXPECT_EQ(faulted.error(), Code::Internal);
}

// ---- requests ----

TEST_F(ProviderTest, AnswersCarryBytesRouteAndGenerationOnTheProviderThread) {
    auto provider = start();
    const auto first = submit(provider, kAnswerTor);
    // Waiting before the next submit fixes the order of arrival, so index 0 is the Tor answer and
    // index 1 the direct one.
    ASSERT_TRUE(recorder.wait_for(1));
    const auto second = submit(provider, kAnswerDirect);
    ASSERT_TRUE(recorder.wait_for(2));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    auto tor = recorder.at(0);
    EXPECT_EQ(tor.request, first);
    EXPECT_EQ(tor.code, Code::Ok);
    EXPECT_EQ(tor.generation, 7u);
    // The engine echoes the query, so equal bytes mean the answer came through unchanged.
    EXPECT_EQ(tor.response, query(kAnswerTor));
    EXPECT_EQ(tor.route, resolver::Route::Tor);
    EXPECT_EQ(recorder.at(1).route, resolver::Route::Direct);
    EXPECT_FALSE(recorder.late());
}

TEST_F(ProviderTest, ExchangeOutcomesMapToCodes) {
    struct Case {
        std::uint8_t behaviour;
        Code code;
        std::size_t answer;
    };
    // The answer lengths sit at the limit: 65,535 bytes are delivered whole and one more byte
    // fails. Five bytes fail as too short, and an exception gives Internal rather than Failed.
    const std::vector<Case> cases = {
        {kError, Code::Failed, 0},    {kTooLong, Code::Failed, 0}, {kLongest, Code::Ok, 65'535},
        {kTooShort, Code::Failed, 0}, {kThrow, Code::Internal, 0},
    };
    auto provider = start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        submit(provider, cases[i].behaviour);
        // One request at a time, so that completion i belongs to case i.
        ASSERT_TRUE(recorder.wait_for(i + 1));
        const auto done = recorder.at(i);
        EXPECT_EQ(done.code, cases[i].code) << cases[i].behaviour;
        EXPECT_EQ(done.response.size(), cases[i].answer) << cases[i].behaviour;
        // A route is reported only with a successful answer.
        EXPECT_EQ(done.route.has_value(), cases[i].code == Code::Ok) << cases[i].behaviour;
    }
}

TEST_F(ProviderTest, QueryLengthOutsideLimitsIsRefusedWithoutCompletion) {
    auto options = valid_options();
    // Raised from 4,096 so that the longest query fits the byte budget. The refusals below then
    // come from the length rule, and the last submit can be admitted.
    options.max_bytes = 65'535;
    auto provider = start(options);
    for (std::size_t size : {0u, 11u, 65'536u}) {
        std::vector<std::uint8_t> q(size, 0);
        bool called = false;
        auto id = provider.submit(q, [&](Completion) { called = true; });
        ASSERT_FALSE(id.has_value()) << size;
        EXPECT_EQ(id.error(), Code::InvalidArgument) << size;
    }
    // Exactly the longest length and also exactly the whole budget.
    EXPECT_TRUE(provider.submit(query(kAnswerTor, 65'535), recorder.completion()).has_value());
    ASSERT_TRUE(recorder.wait_for(1));
}

TEST_F(ProviderTest, DeadlineEndsASlowExchangeWithFailed) {
    // The engine would sleep for an hour, so only these 50 ms can end the request.
    auto provider = start_with_timeout(50ms);
    submit(provider, kHang);
    ASSERT_TRUE(recorder.wait_for(1));
    // A missed deadline is reported as Failed; Cancelled is kept for cancels and shutdown.
    EXPECT_EQ(recorder.at(0).code, Code::Failed);
    EXPECT_TRUE(recorder.at(0).response.empty());
}

TEST_F(ProviderTest, CancelEndsTheRequestOnce) {
    auto provider = start();
    const auto id = submit(provider, kHang);
    EXPECT_EQ(provider.cancel(id), Code::Ok);
    EXPECT_EQ(provider.cancel(id), Code::Ok);
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(recorder.at(0).code, Code::Cancelled);
    EXPECT_FALSE(recorder.at(0).route.has_value());
    // A delivered request is forgotten, and the number 99 below was never given out; both get the
    // same answer.
    EXPECT_EQ(provider.cancel(id), Code::NotFound);
    EXPECT_EQ(provider.cancel(99), Code::NotFound);
    EXPECT_EQ(recorder.per_request().at(id), 1);
}

TEST_F(ProviderTest, ACancelReachesOnlyItsOwnRequest) {
    auto provider = start();
    const auto first = submit(provider, kHang);
    const auto second = submit(provider, kHang);
    EXPECT_EQ(provider.cancel(first), Code::Ok);
    // Lets the first request finish completely, so that its runner is free before the next query
    // comes.
    ASSERT_TRUE(recorder.wait_for(1));
    // The runner that served the first one serves the next; the second still runs.
    const auto answered = submit(provider, kAnswerTor);
    ASSERT_TRUE(recorder.wait_for(2));
    EXPECT_EQ(provider.cancel(second), Code::Ok);
    ASSERT_TRUE(recorder.wait_for(3));

    // Arrival order is first, answered, second, although the second was submitted before the
    // answered one: the cancel of the first left it running.
    const auto done = recorder.all();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].request, first);
    EXPECT_EQ(done[0].code, Code::Cancelled);
    EXPECT_EQ(done[1].request, answered);
    EXPECT_EQ(done[1].code, Code::Ok);
    EXPECT_EQ(done[2].request, second);
    EXPECT_EQ(done[2].code, Code::Cancelled);
}

TEST_F(ProviderTest, RequestLimitFreesBeforeTheCompletionRuns) {
    auto options = valid_options();
    options.max_requests = 1;
    auto provider = start(options);
    // Carries the result of the inner submit from the provider's thread back to the test.
    std::promise<Expected<std::uint64_t, Code>> inside;
    auto q = query(kHang);
    auto first = provider.submit(q, [&](Completion) {
        // The entry is gone before the completion is called.
        inside.set_value(provider.submit(query(kAnswerTor), recorder.completion()));
    });
    ASSERT_TRUE(first.has_value());
    // The one place is still held by the hanging request, so this submit is Busy.
    auto second = provider.submit(query(kAnswerTor), recorder.completion());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), Code::Busy);

    // Ends the hanging request, whose completion then submits again from inside the provider's own
    // callback. That has to work without a deadlock and find the place already free.
    EXPECT_EQ(provider.cancel(*first), Code::Ok);
    auto future = inside.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto admitted = future.get();
    ASSERT_TRUE(admitted.has_value());
    // The Busy submit in between used no number: the first request is 1 and the one admitted
    // inside its completion is 2.
    EXPECT_EQ(*admitted, *first + 1);
    ASSERT_TRUE(recorder.wait_for(1));
}

TEST_F(ProviderTest, ByteBudgetCountsAdmittedQueries) {
    auto options = valid_options();
    // Sixty bytes admitted plus another sixty make 120, over the budget. With forty the sum is
    // exactly 100, which still fits. Cancelling the first leaves forty, so sixty fit again.
    options.max_bytes = 100;
    auto provider = start(options);
    auto first = provider.submit(query(kHang, 60), recorder.completion());
    ASSERT_TRUE(first.has_value());
    auto second = provider.submit(query(kHang, 60), recorder.completion());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), Code::Busy);
    EXPECT_TRUE(provider.submit(query(kHang, 40), recorder.completion()).has_value());

    EXPECT_EQ(provider.cancel(*first), Code::Ok);
    // The bytes come back when the request ends, not when cancel returns, so the next submit has
    // to wait for the completion.
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_TRUE(provider.submit(query(kHang, 60), recorder.completion()).has_value());
}

TEST_F(ProviderTest, HowOneRequestEndsDoesNotReachTheNext) {
    // With a limit of one request, one runner serves them all in turn.
    struct Case {
        const char* name;
        std::uint8_t behaviour;
        bool cancel;
        config::Duration timeout;
        Code code;
    };
    const std::vector<Case> cases = {
        {"cancelled", kHang, true, 10s, Code::Cancelled},
        {"past its deadline", kHang, false, 50ms, Code::Failed},
        {"faulted", kThrow, false, 10s, Code::Internal},
    };
    for (const auto& c : cases) {
        // Declared before the provider and so destroyed after it, since the provider's callbacks
        // point to it.
        Recorder seen;
        auto provider = start_with_timeout(c.timeout, 1);
        auto first = provider.submit(query(c.behaviour), seen.completion());
        ASSERT_TRUE(first.has_value()) << c.name;
        if (c.cancel) {
            EXPECT_EQ(provider.cancel(*first), Code::Ok) << c.name;
        }
        ASSERT_TRUE(seen.wait_for(1)) << c.name;
        EXPECT_EQ(seen.at(0).code, c.code) << c.name;
        // Two requests follow, to show that the runner stays usable and did not just get through
        // one more.
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(provider.submit(query(kAnswerTor), seen.completion()).has_value()) << c.name;
            // With room for one request, submitting before this completion has arrived could be
            // answered Busy.
            ASSERT_TRUE(seen.wait_for(2 + i)) << c.name;
            EXPECT_EQ(seen.at(1 + i).code, Code::Ok) << c.name << " then " << i;
        }
    }
}

// ---- shutdown ----

TEST_F(ProviderTest, ShutdownEndsBusyAndIdleRunnersAlike) {
    auto provider = start();
    // Three requests at once leave three runners idle once they are cancelled.
    std::vector<std::uint64_t> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(submit(provider, kHang));
    for (auto id : idle) EXPECT_EQ(provider.cancel(id), Code::Ok);
    // All three have to finish first. Otherwise the next request might be given a fresh runner,
    // and there would be fewer idle ones for the shutdown to end.
    ASSERT_TRUE(recorder.wait_for(3));
    const auto busy = submit(provider, kHang);
    EXPECT_EQ(provider.shutdown(recorder.stopped()), Code::Ok);
    ASSERT_TRUE(recorder.wait_stopped());

    const auto done = recorder.all();
    ASSERT_EQ(done.size(), 4u);
    // The three cancels were waited for, so the request ended by the shutdown is the last to
    // complete.
    EXPECT_EQ(done[3].request, busy);
    EXPECT_EQ(done[3].code, Code::Cancelled);
    for (auto id : idle) EXPECT_EQ(recorder.per_request().at(id), 1);
    EXPECT_FALSE(recorder.late());
    EXPECT_EQ(script->shutdowns.load(), 1);
}

TEST_F(ProviderTest, ShutdownCancelsEveryRequestAndStopsLast) {
    auto provider = start();
    std::vector<std::uint64_t> ids;
    // Eight is the limit in valid_options(), so the shutdown meets a full provider.
    for (int i = 0; i < 8; ++i) ids.push_back(submit(provider, kHang));
    EXPECT_EQ(provider.shutdown(recorder.stopped()), Code::Ok);
    ASSERT_TRUE(recorder.wait_stopped());

    const auto done = recorder.all();
    ASSERT_EQ(done.size(), ids.size());
    for (const auto& completion : done) {
        EXPECT_EQ(completion.code, Code::Cancelled);
        EXPECT_TRUE(completion.response.empty());
    }
    for (auto id : ids) EXPECT_EQ(recorder.per_request().at(id), 1);
    EXPECT_FALSE(recorder.late());
    EXPECT_EQ(script->shutdowns.load(), 1);

    bool second_called = false;
    // A second shutdown is refused with Closed, and its callback is dropped without being called.
    EXPECT_EQ(provider.shutdown([&] { second_called = true; }), Code::Closed);
    auto refused = provider.submit(query(kAnswerTor), recorder.completion());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Code::Closed);
    // After a shutdown even a number that was once valid gives Closed, not NotFound.
    EXPECT_EQ(provider.cancel(ids[0]), Code::Closed);
    // Health can still be read after the provider has stopped.
    EXPECT_EQ(provider.health_snapshot().state, static_cast<std::uint32_t>(DUSKWAY_HEALTH_STOPPED));
    EXPECT_EQ(recorder.stops(), 1);
    EXPECT_FALSE(second_called);
}

TEST_F(ProviderTest, DroppingTheLastHandleShutsDown) {
    {
        // The only handle goes out of scope with a request still open and no call to shutdown. The
        // recorder belongs to the fixture, so the completion can still reach it.
        auto provider = start();
        submit(provider, kHang);
    }
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(recorder.at(0).code, Code::Cancelled);
}

// ---- health ----

TEST_F(ProviderTest, HealthFollowsTheTorState) {
    auto provider = start();
    auto record = provider.health_snapshot();
    EXPECT_EQ(record.version, 1u);
    EXPECT_EQ(record.size, 32u);
    EXPECT_EQ(record.generation, 7u);
    for (auto byte : record.reserved) EXPECT_EQ(byte, 0);

    // The numbers are those of the C health record: 0 disabled, 1 starting, 2 ready, 3 stopped. A
    // failed attempt counts as starting, like a connection under way.
    const std::vector<std::pair<tor::TorState, std::uint32_t>> states = {
        {tor::TorState::connecting(1, tor::ConnectPhase::bootstrapping(40)), 1},
        {tor::TorState::ready(std::chrono::system_clock::now()), 2},
        {tor::TorState::failed("x", 1s, 1), 1},
        {tor::TorState::disabled(), 0},
        {tor::TorState::stopped(), 3},
    };
    EXPECT_EQ(record.state, 1u);
    for (const auto& [state, expected] : states) {
        script->tor->send(state);
        // Read straight after the send without waiting, so a snapshot has to reflect the newest
        // state of the channel.
        EXPECT_EQ(provider.health_snapshot().state, expected) << state.display();
    }
    // Moves away from the stopped state that ended the loop, so that the 3 expected below can only
    // come from the closed channel.
    script->tor->send(tor::TorState::ready(std::chrono::system_clock::now()));
    script->tor.reset();  // the channel closes
    EXPECT_EQ(provider.health_snapshot().state, 3u);
}

// ---- many callers at once ----

TEST_F(ProviderTest, ConcurrentCallersKeepExactlyOneCompletionEach) {
    auto options = valid_options();
    // Hanging requests that are not cancelled keep their places, so callers may also run into Busy
    // before the shutdown.
    options.max_requests = 64;
    auto provider = start(options);
    std::mutex admitted_mutex;
    std::vector<std::uint64_t> admitted;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            const std::uint8_t behaviours[] = {kAnswerTor, kHang, kError, kAnswerDirect};
            for (int i = 0; i < 200 && !stop; ++i) {
                // Each caller starts at a different place in the list, so different behaviours run
                // at the same time.
                auto id = provider.submit(query(behaviours[(i + t) % 4]), recorder.completion());
                // Busy and Closed are both normal here. Such a submit is not recorded, and a
                // completion for it would upset the comparison of sizes below.
                if (id) {
                    std::lock_guard lock(admitted_mutex);
                    // The completion may have arrived before this line runs, so the two sides are
                    // compared only after everything has ended.
                    admitted.push_back(*id);
                    if (i % 3 == 0) (void)provider.cancel(*id);
                }
                (void)provider.health_snapshot();
            }
        });
    }
    std::thread stopper([&] {
        // Gives the callers a short start, so the shutdown tends to land among their requests.
        for (int i = 0; i < 50; ++i) (void)provider.health_snapshot();
        EXPECT_EQ(provider.shutdown(recorder.stopped()), Code::Ok);
        stop = true;
    });
    // The list of admitted numbers is read without its mutex further down, which is allowed only
    // once all callers have ended.
    for (auto& caller : callers) caller.join();
    stopper.join();
    ASSERT_TRUE(recorder.wait_stopped());

    const auto counts = recorder.per_request();
    // Equal sizes together with a count of 1 for each admitted number mean that the completed
    // requests are exactly the admitted ones.
    EXPECT_EQ(counts.size(), admitted.size());
    for (auto id : admitted) EXPECT_EQ(counts.count(id) ? counts.at(id) : 0, 1) << id;
    EXPECT_FALSE(recorder.late());
    EXPECT_EQ(recorder.stops(), 1);
}

}  // namespace
}  // namespace duskway::provider
