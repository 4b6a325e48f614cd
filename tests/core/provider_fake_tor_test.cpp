// The provider with its real resolver over the in-process fake Tor client, and the
// C entry points over it: request limits with exactly one response per admitted
// request, the deadline, and a shutdown that finds requests both running and
// still queued.

#include "src/provider.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/duskway.h"
#include "tests/support/CoreCallbacks.h"
#include "tests/support/FakeTorCore.h"

namespace duskway::provider {
namespace {

using namespace std::chrono_literals;
using test::CoreCallbacks;
using test::CoreConfig;
using test::FakeTorCore;

// Also limits how long the blocked completion in the queue test can hold the provider thread if
// the test ends early.
constexpr auto kPatience = 20s;

// Goes through the C entry point, so it needs only a handle. A refused snapshot counts as not
// there yet, and the wait goes on until the deadline.
bool waitHealth(std::uint64_t handle, std::uint32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        duskway_provider_health record{};
        if (duskway_provider_health_snapshot(handle, 1, &record, sizeof record) == DUSKWAY_CODE_OK &&
            record.state == state) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The same wait for a Provider held directly, whose snapshot returns the record itself and has no
// code to check.
bool waitReady(const Provider& provider) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (provider.health_snapshot().state != DUSKWAY_HEALTH_TOR_READY) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A set that passes the option checks: the two folders are absolute and differ. Eight requests
// leave room for the five of the queue test.
Options options() {
    Options options;
    options.tor_upstreams = {*config::TorUpstream::parse("dns.example", 53)};
    options.state_dir = "/var/lib/duskway-test/state";
    options.cache_dir = "/var/lib/duskway-test/cache";
    options.generation = 3;
    options.max_requests = 8;
    options.max_bytes = 4'096;
    return options;
}

// Completions in arrival order, and the stopped notification after them.
struct Outcomes {
    // Guards every field below, since the callbacks arrive on the provider's thread while the
    // test's thread waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Completion> done;
    bool stopped = false;
    bool late = false;

    // The callback keeps a pointer to this object, so the object must stay alive until the
    // provider has delivered its last completion. The tests see to that by waiting for the stopped
    // notification.
    CompletionFn completion() {
        return [this](Completion completion) {
            std::lock_guard lock(mutex);
            // A completion after the stopped notification breaks the promised order. It is only
            // noted here, and the test checks the flag on its own thread.
            if (stopped) late = true;
            done.push_back(std::move(completion));
            changed.notify_all();
        };
    }
    StoppedFn notification() {
        return [this] {
            std::lock_guard lock(mutex);
            stopped = true;
            changed.notify_all();
        };
    }
    // Returns true as soon as at least `count` completions are in, and false if the time runs out
    // first.
    bool wait(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return done.size() >= count; });
    }
    bool waitStopped() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return stopped; });
    }
};

class ProviderFakeTorTest : public ::testing::Test {
protected:
    std::unique_ptr<FakeTorCore> core = FakeTorCore::install();
    // Points the resolver's Tor side at the installed fake network, with a short poll interval to
    // keep the waits brief.
    tor::TorEnvironment environment() {
        tor::TorEnvironment environment;
        environment.factory = core->network().factory();
        environment.status_poll = 5ms;
        return environment;
    }
};

TEST_F(ProviderFakeTorTest, DeadlineEndsAnUnansweredRequestWithFailed) {
    auto config = *options().config();
    // Shorter than the route's own budget, so the request's deadline ends it.
    config.request_timeout = 150ms;
    // Starts from the changed configuration instead of Options. The limits repeat the values in
    // options(): generation 3, 8 requests and 4,096 bytes.
    auto provider = Provider::start_config(config, Limits{3, 8, 4'096}, resolver_engine(environment()));
    ASSERT_TRUE(provider.has_value());
    Outcomes outcomes;
    const auto started = std::chrono::steady_clock::now();
    auto id = provider->submit(core->silentQuery("slow.example", 9), outcomes.completion());
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(outcomes.wait(1));
    // Well above 150 ms to allow for a slow machine, yet low enough to tell the request's deadline
    // from a longer wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Read without the mutex: this was the only request and its completion has arrived, so the
    // list no longer changes.
    EXPECT_EQ(outcomes.done[0].code, Code::Failed);
    EXPECT_EQ(outcomes.done[0].request, *id);
    EXPECT_TRUE(outcomes.done[0].response.empty());
    EXPECT_FALSE(outcomes.done[0].route.has_value());
    ASSERT_EQ(provider->shutdown(outcomes.notification()), Code::Ok);
    EXPECT_TRUE(outcomes.waitStopped());
}

TEST_F(ProviderFakeTorTest, ShutdownCancelsRunningAndQueuedRequestsThenStops) {
    auto provider = Provider::start(options(), resolver_engine(environment()));
    ASSERT_TRUE(provider.has_value());
    ASSERT_TRUE(waitReady(*provider));
    Outcomes outcomes;

    // The first completion holds the provider thread, so the submits that follow stay queued.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future();
    // The recording callback is made here and called from inside the blocking one, so this
    // completion is recorded only once the provider thread is let go.
    auto first_done = outcomes.completion();
    ASSERT_TRUE(provider->submit(core->answeredQuery("first.example", 1), [&](Completion completion) {
        // Tells the test that the provider thread is now inside this completion and can serve
        // nothing else.
        entered.set_value();
        (void)released.wait_for(kPatience);
        first_done(std::move(completion));
    }));
    // Submitting earlier would let the provider thread start the next requests before it is
    // blocked.
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
    std::vector<std::uint64_t> queued;
    for (std::uint16_t i = 0; i < 4; ++i) {
        auto id = provider->submit(core->silentQuery("slow.example", i), outcomes.completion());
        ASSERT_TRUE(id.has_value());
        queued.push_back(*id);
    }
    // Returns Ok although the provider thread is still blocked, so the call does not wait for the
    // requests to end.
    ASSERT_EQ(provider->shutdown(outcomes.notification()), Code::Ok);
    // Must follow the shutdown. Released earlier, the queued requests could start running, and the
    // test would no longer cover the queue.
    release.set_value();

    ASSERT_TRUE(outcomes.waitStopped());
    std::lock_guard lock(outcomes.mutex);
    // One answered request and four cancelled ones.
    ASSERT_EQ(outcomes.done.size(), 5u);
    EXPECT_EQ(outcomes.done[0].code, Code::Ok);
    for (std::size_t i = 1; i < outcomes.done.size(); ++i) {
        EXPECT_EQ(outcomes.done[i].code, Code::Cancelled);
        // Queued requests are cancelled in the order they were submitted: completion 1 belongs to
        // queued[0], completion 4 to queued[3].
        EXPECT_EQ(outcomes.done[i].request, queued[i - 1]);
        EXPECT_TRUE(outcomes.done[i].response.empty());
    }
    EXPECT_FALSE(outcomes.late);
}

TEST_F(ProviderFakeTorTest, ShutdownCancelsRunningRequestsThroughTheCInterface) {
    CoreCallbacks callbacks;
    CoreConfig config;
    // Three silent requests fill this limit exactly, which is what makes the fourth submit BUSY.
    config.maxRequests = 3;
    const auto record = config.record();
    std::uint64_t handle = 0;
    ASSERT_EQ(duskway_provider_create(&record, &handle), DUSKWAY_CODE_OK);
    ASSERT_TRUE(waitHealth(handle, DUSKWAY_HEALTH_TOR_READY));

    std::vector<std::uint64_t> running;
    for (std::uint16_t i = 0; i < 3; ++i) {
        std::uint64_t id = 0;
        ASSERT_EQ(callbacks.submit(handle, core->silentQuery("slow.example", i), &id), DUSKWAY_CODE_OK);
        running.push_back(id);
    }
    // The limit refuses a fourth, and a refused submit is never called back.
    EXPECT_EQ(callbacks.submit(handle, core->answeredQuery("host.example", 4)), DUSKWAY_CODE_BUSY);
    EXPECT_EQ(callbacks.shutdown(handle), DUSKWAY_CODE_OK);
    ASSERT_TRUE(callbacks.waitStopped(handle));

    const auto responses = callbacks.responses();
    // The count is exact, so a response for the refused fourth submit would fail here.
    ASSERT_EQ(responses.size(), running.size());
    for (const auto& response : responses) {
        EXPECT_EQ(response.code, DUSKWAY_CODE_CANCELLED);
        EXPECT_EQ(response.generation, 7u);
    }
    auto counts = callbacks.countsPerRequest();
    // A request that was never called back reads as 0 from the map and fails the check.
    for (auto id : running) EXPECT_EQ(counts[std::make_pair(handle, id)], 1) << id;
    EXPECT_EQ(callbacks.stoppedCount(handle), 1);
    EXPECT_EQ(callbacks.faults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace duskway::provider
