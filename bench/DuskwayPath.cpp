/*
 * Drives the resolver core through its C interface and turns its callbacks into coroutine results.
 * DuskwayCore::start installs the engine, creates the provider and blocks until Tor is ready;
 * path() then hands out objects that submit queries with the same handle. Each accepted query
 * passes a heap-allocated reference through the C context to onResponse, which posts the answer
 * back to the waiting coroutine's executor. Paths hold only a copy of the handle, so they are to
 * be used before shutdown().
 */
#include "bench/DuskwayPath.h"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "Platform/Tor/DaemonClient.h"
#include "src/duskway.h"
#include "src/ffi.h"
#include "src/provider.h"

namespace duskway::bench {

namespace {

using Clock = std::chrono::steady_clock;
// Cancelling the timer is the normal way to wake a waiter; as a tuple the wait returns that error
// instead of throwing it.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One submitted query: the callback (on the provider thread) copies the answer
// and wakes the waiting coroutine on its own executor.
struct Pending {
    explicit Pending(const asio::any_io_executor& executor) : wake(executor) {}
    // Serves as both time limit and wake-up signal; `done` tells which of the two ended the wait.
    asio::steady_timer wake;
    bool done = false;
    std::int32_t code = -1;
    Bytes answer;
};

// Takes over the reference behind `context` and frees it, so it may run only once for each
// accepted submit.
void onResponse(std::uintptr_t context, std::uint64_t, std::uint64_t, std::int32_t code, std::uint32_t,
                const std::uint8_t* wire, std::size_t length) {
    auto* holder = reinterpret_cast<std::shared_ptr<Pending>*>(context);
    std::shared_ptr<Pending> pending = std::move(*holder);
    delete holder;
    // Copied now because the posted handler runs after this callback may have returned.
    Bytes answer(wire, wire + length);
    auto executor = pending->wake.get_executor();
    // Posting keeps changes to Pending on the coroutine's executor, without a lock. That executor
    // must run one handler at a time: otherwise cancel() could come before async_wait has begun
    // and wake nobody. The captured reference keeps Pending alive even if resolve has already
    // given up.
    asio::post(executor, [pending = std::move(pending), code, answer = std::move(answer)]() mutable {
        pending->done = true;
        pending->code = code;
        pending->answer = std::move(answer);
        pending->wake.cancel();
    });
}

void onStopped(std::uintptr_t context) { reinterpret_cast<std::promise<void>*>(context)->set_value(); }

class DuskwayPath final : public QueryPath {
public:
    DuskwayPath(std::uint64_t handle, asio::any_io_executor executor)
        : handle_(handle), executor_(std::move(executor)) {}

    asio::awaitable<bool> resolve(const DnsQuery& query) override {
        auto pending = std::make_shared<Pending>(executor_);
        // The core's own request deadline ends every request first; this only bounds our wait.
        pending->wake.expires_after(kQueryDeadline + std::chrono::seconds(5));
        // Once submit accepts the query, this reference belongs to onResponse; only a refused
        // submit frees it here.
        auto* holder = new std::shared_ptr<Pending>(pending);
        std::uint64_t request = 0;
        auto code = duskway_provider_submit(handle_, query.wire.data(), query.wire.size(),
                                            reinterpret_cast<std::uintptr_t>(holder), onResponse, &request);
        if (code != DUSKWAY_CODE_OK) {
            delete holder;
            co_return false;
        }
        co_await pending->wake.async_wait(tuple);
        // The wait ran out. The holder is not freed here, as the callback may still use it.
        if (!pending->done) {
            duskway_provider_cancel(handle_, request);
            co_return false;
        }
        co_return pending->code == DUSKWAY_CODE_OK&& answers(pending->answer, query.wire);
    }

private:
    std::uint64_t handle_;
    asio::any_io_executor executor_;
};

// Borrows the string's memory, so the string must outlive the use of the pointer.
const std::uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

torclient::ClientFactoryPtr loopbackDaemonFactory(torclient::TorOptions clientOptions) {
    return std::make_shared<torclient::DaemonClientFactory>(std::move(clientOptions));
}

// Blocks the calling thread while it polls, for about three minutes at most. On an early return
// the partly built core is destroyed, which also shuts down a provider already created.
Expected<std::unique_ptr<DuskwayCore>, std::string> DuskwayCore::start(torclient::ClientFactoryPtr factory,
                                                                       std::string torUpstream,
                                                                       asio::any_io_executor executor) {
    std::unique_ptr<DuskwayCore> core(new DuskwayCore());
    core->executor_ = std::move(executor);
    auto folder = torclient::TemporaryFolder::create("duskway-bench-core");
    if (!folder) return unexpected(folder.error());
    // Owned by the core so that the folder outlasts the provider: the destructor's body calls
    // shutdown() before the members are released.
    core->folder_ = *folder;
    const std::string state = ((*folder)->path() / "state").string();
    const std::string cache = ((*folder)->path() / "cache").string();
    ::mkdir(state.c_str(), 0700);
    ::mkdir(cache.c_str(), 0700);

    tor::TorEnvironment environment;
    environment.factory = std::move(factory);
    // Must come before duskway_provider_create, so that the engine with the caller's factory is in
    // place by then.
    ffi::set_engine_for_testing(provider::resolver_engine(std::move(environment)));
    duskway_provider_config config{};
    config.version = DUSKWAY_PROVIDER_CONFIG_VERSION;
    config.policy = DUSKWAY_POLICY_STRICT;
    config.generation = 1;
    config.state_directory = bytesOf(state);
    config.state_directory_len = state.size();
    config.cache_directory = bytesOf(cache);
    config.cache_directory_len = cache.size();
    config.tor_upstreams = bytesOf(torUpstream);
    config.tor_upstreams_len = torUpstream.size();
    config.max_requests = 4096;
    config.max_bytes = 16 * 1024 * 1024;
    if (auto code = duskway_provider_create(&config, &core->handle_); code != DUSKWAY_CODE_OK) {
        return unexpected(fmt::format("duskway_provider_create returned {}", code));
    }
    auto deadline = Clock::now() + std::chrono::minutes(3);
    for (;;) {
        duskway_provider_health health{};
        auto code =
            duskway_provider_health_snapshot(core->handle_, DUSKWAY_PROVIDER_HEALTH_VERSION, &health, sizeof health);
        // A failed snapshot counts as not ready yet and is tried again until the deadline.
        if (code == DUSKWAY_CODE_OK && health.state == DUSKWAY_HEALTH_TOR_READY) break;
        if (Clock::now() > deadline)
            return unexpected(std::string("the core's Tor client was not ready within 3 minutes"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return core;
}

// Harmless after an explicit shutdown(), which leaves the handle at 0.
DuskwayCore::~DuskwayCore() { shutdown(); }

std::unique_ptr<QueryPath> DuskwayCore::path() { return std::make_unique<DuskwayPath>(handle_, executor_); }

void DuskwayCore::shutdown() {
    if (handle_ == 0) return;
    // On the heap because the callback can come after the 30-second wait has ended and this
    // function has returned.
    auto* stopped = new std::promise<void>();
    auto done = stopped->get_future();
    if (duskway_provider_shutdown(handle_, reinterpret_cast<std::uintptr_t>(stopped), onStopped) != DUSKWAY_CODE_OK) {
        delete stopped;
    } else if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        delete stopped;
    }
    // A stop that never came leaves the promise to the provider thread rather than freeing it under it.
    handle_ = 0;
}

}  // namespace duskway::bench
