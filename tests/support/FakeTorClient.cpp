/*
 * Scripts a Tor client for tests: one shared network object holds the outcomes a test sets and the
 * record of what the code under test did, and the factory and clients are thin handles that read
 * and write it under its mutex. Setters change the script and wake waiting bootstraps, which then
 * read it again. Streams go by plain TCP to the endpoint routed for their target. Clients share
 * ownership of the network, so it lives as long as they do.
 */
#include "tests/support/FakeTorClient.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "Platform/Tor/SocketStream.h"

namespace duskway::test {

namespace {

// Errors, cancellation included, come back as values instead of exceptions.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Never completes by itself; cancelling the awaiting operation ends it.
asio::awaitable<void> hangForever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // Cancellation ends this wait as a discarded error, so connect can go on to return its
    // "abandoned" text.
    co_await timer.async_wait(tuple);
}

}  // namespace

// Lives in the frame of waitForChange; the network keeps just a raw pointer to it. The one-slot
// buffer keeps a wake-up sent before the receive starts, and further ones may be dropped because
// the waiter rereads the state anyway.
struct FakeTorNetwork::Waiter {
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
    explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
};

class FakeTorClient final : public torclient::Client {
public:
    FakeTorClient(std::shared_ptr<FakeTorNetwork> network, std::uint64_t id) : network_(std::move(network)), id_(id) {}

    // Loops until the outcome is Succeed or Fail; with any other outcome it sleeps until a setter
    // runs. Success writes 100 percent to the shared status, so every client of this network
    // reports it.
    asio::awaitable<Expected<void, std::string>> bootstrap() override {
        auto& net = *network_;
        {
            std::lock_guard lock(net.mutex_);
            ++net.bootstrapCalls_;
        }
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(net.mutex_);
                if (std::holds_alternative<FakeTorNetwork::Succeed>(net.outcome_)) {
                    net.status_ = torclient::BootstrapStatus::fromPercent(100);
                    co_return Expected<void, std::string>{};
                }
                if (auto* fail = std::get_if<FakeTorNetwork::Fail>(&net.outcome_)) co_return unexpected(fail->text);
                // Read under the same lock as the outcome, so a change made after unlocking shows
                // up as a different version.
                seen = net.version_;
            }
            co_await net.waitForChange(seen);
        }
    }

    torclient::BootstrapStatus bootstrapStatus() const override {
        std::lock_guard lock(network_->mutex_);
        return network_->status_;
    }

    Expected<torclient::ClientPtr, std::string> isolatedClient() override {
        std::lock_guard lock(network_->mutex_);
        // Ids follow the order of creation: a first client from the factory is recorded as {1, 0},
        // and one isolated from it as {2, 1}.
        std::uint64_t id = network_->clients_.size() + 1;
        network_->clients_.push_back({id, id_});
        return torclient::ClientPtr(std::make_shared<FakeTorClient>(network_, id));
    }

    // Does not depend on bootstrap having run. The route is copied out so that the lock is not
    // held across a suspension; changing it later does not affect this attempt.
    asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> connect(std::string target) override {
        std::optional<FakeTorNetwork::StreamRoute> route;
        {
            std::lock_guard lock(network_->mutex_);
            // Recorded before the lookup, so attempts without a route or with a scripted failure
            // count too.
            network_->streams_.push_back({id_, target});
            if (auto it = network_->routes_.find(target); it != network_->routes_.end()) route = it->second;
        }
        if (!route) co_return unexpected(fmt::format("no route to {}", target));
        if (auto* fail = std::get_if<FakeTorNetwork::Fail>(&*route)) co_return unexpected(fail->text);
        if (std::holds_alternative<FakeTorNetwork::Hang>(*route)) {
            co_await hangForever();
            co_return unexpected(fmt::format("stream to {} was abandoned", target));
        }
        auto endpoint = std::get<asio::ip::tcp::endpoint>(*route);
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        auto [error] = co_await socket.async_connect(endpoint, tuple);
        if (error) co_return unexpected(fmt::format("stream to {} failed: {}", target, error.message()));
        co_return platform::rt::AsyncStreamPtr(
            std::make_unique<torclient::SocketStream<asio::ip::tcp::socket>>(std::move(socket)));
    }

private:
    std::shared_ptr<FakeTorNetwork> network_;
    std::uint64_t id_;
};

class FakeTorClientFactory final : public torclient::ClientFactory {
public:
    explicit FakeTorClientFactory(std::shared_ptr<FakeTorNetwork> network) : network_(std::move(network)) {}

    Expected<torclient::ClientConfig, std::string> defaultConfig() override { return configWithFolders("", ""); }

    Expected<torclient::ClientConfig, std::string> configWithFolders(const std::string& stateDir,
                                                                     const std::string& cacheDir) override {
        std::lock_guard lock(network_->mutex_);
        if (network_->configFailure_) return unexpected(*network_->configFailure_);
        return torclient::ClientConfig{stateDir, cacheDir, nullptr};
    }

    // The configuration is ignored. A scripted failure stays in force until failCreate is given
    // nullopt, and a failed create records no client.
    asio::awaitable<Expected<torclient::ClientPtr, std::string>> create(torclient::ClientConfig) override {
        std::lock_guard lock(network_->mutex_);
        if (network_->createFailure_) co_return unexpected(*network_->createFailure_);
        std::uint64_t id = network_->clients_.size() + 1;
        // Parent id 0 marks a client made by the factory, since real ids start at 1.
        network_->clients_.push_back({id, 0});
        co_return torclient::ClientPtr(std::make_shared<FakeTorClient>(network_, id));
    }

private:
    std::shared_ptr<FakeTorNetwork> network_;
};

// factory() calls shared_from_this, which needs an instance already owned by a shared_ptr.
std::shared_ptr<FakeTorNetwork> FakeTorNetwork::create() {
    return std::shared_ptr<FakeTorNetwork>(new FakeTorNetwork());
}

torclient::ClientFactoryPtr FakeTorNetwork::factory() {
    return std::make_shared<FakeTorClientFactory>(shared_from_this());
}

// The caller must hold mutex_, which guards both the version and the waiter list.
void FakeTorNetwork::changed() {
    ++version_;
    for (Waiter* waiter : waiters_) waiter->channel.try_send(asio::error_code{}, true);
}

// Returns at once if the state moved on since the caller read it. For example, with seen 4 and a
// setter raising the version to 5 before registration, 5 != 4 skips the wait and no wake-up is
// lost.
asio::awaitable<void> FakeTorNetwork::waitForChange(std::uint64_t seen) {
    Waiter waiter(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        if (version_ != seen) co_return;
        waiters_.push_back(&waiter);
    }
    // Removes the pointer however the wait ends, even if the coroutine is destroyed. Declared
    // after waiter, it is destroyed first, so changed() cannot reach a dead channel.
    struct Unregister {
        FakeTorNetwork& network;
        Waiter* waiter;
        ~Unregister() {
            std::lock_guard lock(network.mutex_);
            std::erase(network.waiters_, waiter);
        }
    } unregister{*this, &waiter};
    co_await waiter.channel.async_receive(tuple);
}

void FakeTorNetwork::failConfig(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    configFailure_ = std::move(text);
    changed();
}

void FakeTorNetwork::failCreate(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    createFailure_ = std::move(text);
    changed();
}

void FakeTorNetwork::setBootstrapOutcome(BootstrapOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    changed();
}

// Changes just the reported status: a waiting bootstrap wakes, finds its outcome unchanged and
// waits again.
void FakeTorNetwork::setStatus(torclient::BootstrapStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
    changed();
}

// Replaces any earlier route for exactly this target string. It wakes nobody, so a connect already
// hanging stays hanging.
void FakeTorNetwork::route(const std::string& target, StreamRoute result) {
    if (auto* endpoint = std::get_if<asio::ip::tcp::endpoint>(&result)) {
        // The fake leads only to test servers on this machine.
        if (!endpoint->address().is_loopback()) std::abort();
    }
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(result);
}

std::vector<FakeTorNetwork::ClientRecord> FakeTorNetwork::clients() const {
    std::lock_guard lock(mutex_);
    return clients_;
}

std::vector<FakeTorNetwork::StreamRecord> FakeTorNetwork::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::uint64_t FakeTorNetwork::bootstrapCalls() const {
    std::lock_guard lock(mutex_);
    return bootstrapCalls_;
}

}  // namespace duskway::test
