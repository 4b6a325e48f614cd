#pragma once
// The resolution engine of one provider: walks the route plan of the configured
// route order (Tor and/or direct), makes a bounded number of attempts per route,
// each inside its own deadline inside the route's and the request's, and keeps
// counters and the last error on a latest-value channel.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/DNS/Message.h"
#include "Platform/Runtime/Deadlines.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/Watch.h"
#include "src/cache.h"
#include "src/config.h"
#include "src/error.h"
#include "src/tor.h"
#include "src/tor_streams.h"

namespace duskway::resolver {

enum class Route : std::uint8_t { Tor, Direct };

// "tor" or "direct".
std::string_view display(Route route) noexcept;

struct Status {
    std::optional<std::string> last_error;
    tor::TorState tor;
    std::uint64_t in_flight = 0;
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;
    std::uint64_t via_tor = 0;
    std::uint64_t direct = 0;
    std::uint64_t cached = 0;
    std::uint64_t fell_back = 0;
    config::RouteOrder route_order = config::RouteOrder::TorThenDirect;

    // "tor ready · 7 answered, 1 failed (6 via tor, 1 direct), 1 fell back"; the
    // optional parts appear only when their counters are non-zero.
    std::string line() const;

    bool operator==(const Status&) const = default;
};

using StatusSender = platform::rt::WatchSender<Status>;

// Counts one running exchange for as long as it lives. It keeps the sender alive
// itself because it may be dropped while an abandoned exchange's frame is destroyed.
class ActiveGuard {
public:
    explicit ActiveGuard(std::shared_ptr<StatusSender> status);
    ~ActiveGuard();
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;

    // Stops counting the exchange and applies `change` (its outcome's counters) in the
    // same update: one wake of the status's watchers instead of two.
    template <typename Change>
    void leave(Change change) {
        if (!status_) return;
        status_->modify([&](Status& s) {
            if (s.in_flight > 0) --s.in_flight;
            change(s);
            return true;
        });
        status_.reset();
    }

private:
    std::shared_ptr<StatusSender> status_;
};

struct Inner {
    Inner(config::Config config, tor::TorManager tor);
    ~Inner();
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    config::Config config;
    // The stream target of each Tor upstream, formatted once for the resolver's life.
    std::vector<std::string> tor_targets;
    tor::TorManager tor;
    cache::Cache cache;
    std::shared_ptr<StatusSender> status;
    platform::rt::TaskHandle mirror;
    platform::rt::WatchSender<bool> shutdown{false};
    std::atomic<bool> shut_down{false};
};

using Answer = std::pair<std::vector<std::uint8_t>, Route>;

class Resolver {
public:
    // Validates the configuration and starts the Tor manager (probing the Tor
    // upstreams) and the mirror task on `executor`, the calling thread's run time.
    // `environment` reaches the Tor manager (the tor daemon when left empty).
    static error::Result<Resolver> new_(const asio::any_io_executor& executor, const config::Config& config,
                                        tor::TorEnvironment environment = {});

    // Resolves one caller's query: the answer's bytes as the upstream sent them and
    // the route that produced them. Abandoning the operation counts nothing but the
    // end of the exchange in `in_flight`. The resolver may be dropped meanwhile.
    asio::awaitable<error::Result<Answer>> exchange_wire(std::vector<std::uint8_t> query) const;
    // The same, run in a task whose deadlines are `deadlines`: its steps are bounded
    // through them instead of each in a task of its own.
    asio::awaitable<error::Result<Answer>> exchange_wire(std::vector<std::uint8_t> query,
                                                         platform::rt::Deadlines& deadlines) const;

    // New exchanges then fail with ShutDown (running ones at their next route); stops
    // the Tor manager and the mirror task. Idempotent.
    void shutdown() const;

    // A receiver positioned at the current status.
    platform::rt::WatchReceiver<Status> subscribe() const;
    Status status() const;

    // min(upstreams, max(1, attempts_per_route)).
    std::size_t attempts(std::size_t upstreams) const;
    // The earlier of the route deadline and now + attempt_timeout.
    tor::Deadline attempt_deadline(tor::Deadline route_deadline) const;

    // Count an answer (or one served from the cache) and pass it through.
    template <typename M>
    std::pair<M, Route> answered(M message, Route route) const {
        count_answer(route, false);
        return {std::move(message), route};
    }
    template <typename M>
    std::pair<M, Route> served_from_cache(M message, Route route) const {
        count_answer(route, true);
        return {std::move(message), route};
    }

    bool remember(std::string_view name, cache::RecordType record_type, cache::RecordClass class_,
                  const cache::Message& response) const;

    const tor::TorManager& tor_manager() const noexcept { return inner_->tor; }

    // Resolver { upstreams: [..], tor_upstreams: [..], route_order: TorThenDirect, .. }
    std::string debug() const;

private:
    explicit Resolver(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    void count_answer(Route route, bool cached) const;

    std::shared_ptr<Inner> inner_;
};

}  // namespace duskway::resolver
