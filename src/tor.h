#pragma once
// The Tor runtime manager: owns the Tor client of one resolver (or of the
// bootstrap probe), bootstraps it with a bounded attempt and a doubling back-off,
// proves the Tor path with DNS health checks to the Tor DNS servers, renews the
// client as a fresh isolated one when checks fail, and publishes its progress.
// It hands out a TorConnection only while the last health check succeeded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Runtime/Deadlines.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/Watch.h"
#include "Platform/Tor/TorClient.h"
#include "src/config.h"
#include "src/error.h"
#include "src/tor_streams.h"

namespace duskway::tor {

using WallTime = std::chrono::system_clock::time_point;
using Duration = config::Duration;

// Where a bootstrap attempt stands: Starting, or Bootstrapping with a percent 0..100.
class ConnectPhase {
public:
    static ConnectPhase starting() { return ConnectPhase(std::nullopt); }
    static ConnectPhase bootstrapping(std::uint8_t percent) { return ConnectPhase(percent); }

    bool is_starting() const noexcept { return !percent_; }
    // The bootstrap percent; none while starting.
    std::optional<std::uint8_t> percent() const noexcept { return percent_; }

    // "starting tor" or "bootstrapping tor (45%)".
    std::string display() const;

    bool operator==(const ConnectPhase&) const = default;

private:
    explicit ConnectPhase(std::optional<std::uint8_t> percent) : percent_(percent) {}
    std::optional<std::uint8_t> percent_;
};

// The manager's published state. Readers get copies.
struct TorState {
    struct Disabled {
        bool operator==(const Disabled&) const = default;
    };
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };
    struct Connecting {
        std::uint32_t attempt = 0;
        ConnectPhase phase = ConnectPhase::starting();
        bool operator==(const Connecting&) const = default;
    };
    // `since`: when the client in use was put in place (end of bootstrap or latest renewal).
    struct Ready {
        WallTime since;
        bool operator==(const Ready&) const = default;
    };
    struct Failed {
        std::string error;
        Duration retry_in{0};
        std::uint32_t attempt = 0;
        bool operator==(const Failed&) const = default;
    };
    using Value = std::variant<Disabled, Stopped, Connecting, Ready, Failed>;

    Value value;

    static TorState disabled() { return {Disabled{}}; }
    static TorState stopped() { return {Stopped{}}; }
    static TorState connecting(std::uint32_t attempt, ConnectPhase phase) { return {Connecting{attempt, phase}}; }
    static TorState ready(WallTime since) { return {Ready{since}}; }
    static TorState failed(std::string error, Duration retry_in, std::uint32_t attempt) {
        return {Failed{std::move(error), retry_in, attempt}};
    }

    template <typename T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }

    // "tor disabled", "tor stopped", "tor: starting tor (attempt 1)", "tor ready",
    // "tor: attempt 2 failed: …; retrying in 4s" (whole seconds, at least 1).
    std::string display() const;

    bool operator==(const TorState&) const = default;
};

// Opens streams through the Tor client shared by the manager and its connections.
class TorcoreStreams final : public TorStreams {
public:
    explicit TorcoreStreams(torclient::ClientPtr client) : client_(std::move(client)) {}

    // Timeout "tor-connect" with the time that was left, or Torcore with the client's text.
    asio::awaitable<error::Result<AsyncStreamPtr>> connect(std::string target, Deadline deadline) override;
    // The same, bounded through the calling task's deadlines when it has them.
    asio::awaitable<error::Result<AsyncStreamPtr>> connect(std::string target, Deadline deadline,
                                                           platform::rt::Deadlines* deadlines);

    const torclient::ClientPtr& client() const noexcept { return client_; }

private:
    torclient::ClientPtr client_;
};

// A cloneable stream opener handed out by the manager; clones share one opener.
class TorConnection {
public:
    explicit TorConnection(std::shared_ptr<TorStreams> streams) : streams_(std::move(streams)) {}
    explicit TorConnection(const std::shared_ptr<TorcoreStreams>& streams)
        : streams_(streams), torcore_(streams.get()) {}

    // `target` is "host:port" as TorUpstream::authority forms it. With `deadlines` (the
    // calling task's), the Tor client's own opener bounds its connect through them.
    asio::awaitable<error::Result<AsyncStreamPtr>> connect(std::string target, Deadline deadline,
                                                           platform::rt::Deadlines* deadlines = nullptr) const;

    const std::shared_ptr<TorStreams>& streams() const noexcept { return streams_; }
    std::string debug() const { return "TorConnection(..)"; }

private:
    std::shared_ptr<TorStreams> streams_;
    TorcoreStreams* torcore_ = nullptr;  // the same opener, when it is the Tor client's
};

// A bootstrap attempt that succeeded: the client and the opener over it.
struct Establish {
    torclient::ClientPtr client;
    std::shared_ptr<TorcoreStreams> streams;
};

// The fixed name each health check asks an A record for.
inline constexpr std::string_view kProbeName = "example.com.";

// What the manager needs from its surroundings. Production takes the defaults;
// tests inject the fake Tor client, short periods, a wall clock and a state sink.
struct TorEnvironment {
    // The Tor client layer; null means the tor daemon.
    torclient::ClientFactoryPtr factory;
    // How often bootstrap progress is read.
    Duration status_poll = std::chrono::milliseconds(250);
    // The wall clock of Ready's `since`; null means the system clock.
    std::function<WallTime()> wall_clock;
    // Sees every state the manager's channel takes, the initial one included, on the
    // manager's thread. A channel receiver may skip values; this never does.
    std::function<void(const TorState&)> on_state;
};

// The connection slot the manager and its task share.
struct ConnectionSlot {
    mutable std::mutex mutex;
    std::optional<TorConnection> connection;
};

class TorManager {
public:
    // Spawns the manager's task on `executor` (the run time of the calling thread)
    // and returns at once; the Tor client is created inside the task.
    static TorManager start_with(const asio::any_io_executor& executor, TorSettings settings,
                                 std::optional<std::shared_ptr<TorStreams>> streams, TorEnvironment environment = {});
    static TorManager start(const asio::any_io_executor& executor, TorSettings settings,
                            TorEnvironment environment = {});

    TorManager(TorManager&&) noexcept = default;
    TorManager& operator=(TorManager&& other) noexcept;
    TorManager(const TorManager&) = delete;
    TorManager& operator=(const TorManager&) = delete;
    // Stops and aborts the task: it publishes nothing more, not even Stopped.
    ~TorManager();

    // Asks the task to stop; does nothing once the task has ended.
    void stop();
    // The current state. Any thread.
    TorState state() const;
    // A receiver that counts the current state as seen. Any thread.
    platform::rt::WatchReceiver<TorState> subscribe() const;
    // The opener, present only while the last health check succeeded (or streams were injected). Any thread.
    std::optional<TorConnection> connection() const;

private:
    struct Parts {
        platform::rt::WatchSender<TorState> state;
        std::shared_ptr<ConnectionSlot> slot;
        platform::rt::WatchSender<bool> shutdown;
        platform::rt::TaskHandle task;
    };
    explicit TorManager(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
    void release() noexcept;

    std::unique_ptr<Parts> parts_;
};

// The smaller of twice `current` and `max`.
Duration next_backoff(Duration current, Duration max);

// The client configuration for the folders: both absent, the default; both present,
// one with those folders; exactly one, an error.
error::Result<torclient::ClientConfig> torcore_config(torclient::ClientFactory& factory,
                                                      const TorcoreSettings& settings);

}  // namespace duskway::tor
