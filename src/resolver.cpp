/*
 * Sends one raw DNS query to the configured upstreams, over Tor streams or directly over UDP and
 * TCP, until one of them answers. exchange checks the query, counts it in flight and tries the
 * routes in turn; tor_attempt and direct_attempt open the transport and leave the message exchange
 * to wire. Deadlines are absolute and narrow from request to route to attempt, so time lost in an
 * early step is taken from the later ones. The exchanges, the mirror task and the Resolver handles
 * meet in Inner, whose status channel takes the counters and the Tor state. After a shutdown new
 * exchanges are refused, while a running one notices it when it reaches its next route.
 */
#include "src/resolver.h"

#include <algorithm>
#include <span>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "Platform/Runtime/Deadlines.h"
#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/TcpStream.h"
#include "src/diagnostics.h"
#include "src/transport.h"
#include "src/wire.h"

namespace duskway::resolver {

namespace rt = platform::rt;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// The wire exchanges end themselves at the attempt deadline and say which step ran
// out. The outer bound only catches an opener that ignores its deadline, so it sits
// a little later: at the same instant the two would race and the text would vary.
constexpr auto kOuterBoundGrace = std::chrono::milliseconds(250);

// Fixed texts for the error and the status: the error names this label in place of the queried
// name, and last_error gets only kExchangeFailed, without the upstreams' own failure texts.
constexpr std::string_view kProviderQuery = "<provider query>";
constexpr std::string_view kExchangeFailed = "provider upstream exchange failed";
constexpr std::string_view kAttemptExpired = "wire exchange deadline expired";

// The routes in the order they are tried; a fixed table, so a query allocates nothing for it.
std::span<const Route> plan(config::RouteOrder order) {
    // The tables are static because the returned span only points at them. An order with a single
    // route is the first element of one of them, so changing the order inside a table also changes
    // what TorOnly or DirectOnly runs.
    static constexpr Route kTorThenDirect[] = {Route::Tor, Route::Direct};
    static constexpr Route kDirectThenTor[] = {Route::Direct, Route::Tor};
    switch (order) {
        case config::RouteOrder::TorThenDirect: return kTorThenDirect;
        case config::RouteOrder::DirectThenTor: return kDirectThenTor;
        case config::RouteOrder::TorOnly: return std::span(kTorThenDirect, 1);
        case config::RouteOrder::DirectOnly: return std::span(kDirectThenTor, 1);
    }
    // A value outside the enumeration gives an empty plan; exchange then makes no attempt and ends
    // as unresolved with no failures listed.
    return {};
}

// Only the Timeout kind is told apart; a refused query, a shutdown and an I/O failure all read
// "error".
std::string_view outcome_word(const error::Error& failure) {
    return failure.kind() == error::Error::Kind::Timeout ? "timeout" : "error";
}

template <typename T>
std::string_view outcome_word(const error::Result<T>& result) {
    return result ? "ok" : outcome_word(result.error());
}

// Each exchange's borrowed view of its query, checked once.
struct Query {
    // Both members refer to objects in the frame of exchange, so a Query must not be kept beyond
    // the attempt which that frame is awaiting.
    std::span<const std::uint8_t> bytes;
    const wire::Query& decoded;
};

asio::awaitable<error::Result<tor::AsyncStreamPtr>> connect_tcp(net::SocketAddress address, tor::Deadline deadline,
                                                                std::uint64_t parent, rt::Deadlines* deadlines) {
    auto span = diagnostics::Attempt::begin("direct_tcp_connect", parent, address);
    // Read before the connect starts, so that a timeout error tells how much time the step was
    // given; at expiry nothing of it would be left.
    const auto budget = transport::remaining(deadline);
    auto opened = co_await rt::bound(deadlines, rt::TcpStream::connect(transport::tcp_endpoint(address)), deadline);
    // An abandoned exchange reports nothing: its spans end as dropped.
    if (rt::cancelled(co_await asio::this_coro::cancellation_state))
        co_return unexpected(error::Error::timeout("tcp-connect", budget));
    // Timeout is the starting assumption. An empty opened means the deadline passed and keeps it;
    // a filled one holds either the stream or the connect's own error, and both replace it.
    error::Result<tor::AsyncStreamPtr> result = unexpected(error::Error::timeout("tcp-connect", budget));
    if (opened) {
        if (*opened) {
            // The local address serves the span only. When the lookup fails the span goes without
            // it and the connection is used all the same.
            std::error_code ec;
            const auto local = (**opened)->socket().local_endpoint(ec);
            if (!ec) span.set_local(transport::socket_address(local.address(), local.port()));
            result = tor::AsyncStreamPtr(std::move(**opened));
        } else {
            result = unexpected(error::Error::io(opened->error()));
        }
    }
    span.result(result);
    co_return result;
}

asio::awaitable<error::Result<Bytes>> tcp_attempt(net::SocketAddress address, Query query, tor::Deadline deadline,
                                                  std::uint64_t parent, rt::Deadlines* deadlines) {
    auto stream = co_await connect_tcp(address, deadline, parent, deadlines);
    // The deadline passed on below is the one the connect had: with 5 s for the attempt and 2 s
    // spent connecting, the wire exchange has 3 s left.
    if (!stream) co_return unexpected(std::move(stream).error());
    co_return co_await wire::tcp(std::move(*stream), query.bytes, query.decoded, deadline);
}

asio::awaitable<error::Result<Bytes>> direct_attempt(const config::Upstream& upstream, Query query,
                                                     tor::Deadline deadline, std::uint64_t parent,
                                                     rt::Deadlines* deadlines) {
    if (upstream.kind == config::Upstream::Kind::Tcp) {
        co_return co_await tcp_attempt(upstream.address, query, deadline, parent, deadlines);
    }
    auto answer = co_await wire::udp(upstream.address, query.bytes, query.decoded, deadline, deadlines);
    // Checked before the answer is examined, because a truncated one would otherwise make an
    // abandoned exchange open a new TCP connection.
    if (rt::cancelled(co_await asio::this_coro::cancellation_state)) co_return answer;
    // The third byte of a DNS header holds the TC bit under mask 0x02: 0x83 & 0x02 is 2,
    // truncated, while 0x81 & 0x02 is 0, complete. The size test keeps the index in range, and a
    // failed exchange counts as not truncated, so its error is returned as it is.
    const bool truncated = answer && answer->size() > 2 && ((*answer)[2] & 0x02) != 0;
    if (!truncated) co_return answer;
    // The truncated answer is dropped here: the result is now that of TCP, its failure included,
    // within what remains of the same deadline.
    co_return co_await tcp_attempt(upstream.address, query, deadline, parent, deadlines);
}

asio::awaitable<error::Result<Bytes>> tor_attempt(const tor::TorManager& manager, const std::string& target,
                                                  Query query, tor::Deadline deadline, std::uint64_t parent,
                                                  rt::Deadlines* deadlines) {
    auto connection = manager.connection();
    // Without a connection the attempt fails at once instead of waiting for one, which leaves the
    // time to the next upstream or route.
    if (!connection) co_return unexpected(error::Error::torNotConnected());
    auto span = diagnostics::Attempt::begin("tor_stream_api", parent, std::nullopt);
    auto stream = co_await connection->connect(target, deadline, deadlines);
    if (rt::cancelled(co_await asio::this_coro::cancellation_state))
        co_return unexpected(error::Error::torNotConnected());
    // This span covers the opening of the stream only; the exchange over it falls under the
    // caller's route span.
    span.result(stream);
    if (!stream) co_return unexpected(std::move(stream).error());
    co_return co_await wire::tcp(std::move(*stream), query.bytes, query.decoded, deadline);
}

// With 3 upstreams a setting of 0 still gives 1 attempt, 2 gives 2 and 5 gives 3. With no
// upstreams the result is 0 and the route is passed over. The result never exceeds the list, so
// exchange can index the upstreams with it.
std::size_t attempts_for(const config::Config& config, std::size_t upstreams) {
    return std::min(upstreams, std::max<std::size_t>(1, config.attempts_per_route));
}

// Computed afresh for each attempt: with a 5 s attempt timeout and 12 s left on the route,
// successive attempts that run out get 5, 5 and 2 s.
tor::Deadline attempt_deadline_for(const config::Config& config, tor::Deadline route_deadline) {
    return std::min(route_deadline, tor::Deadline(Clock::now() + config.attempt_timeout));
}

void update(StatusSender& status, auto change) {
    status.modify([&](Status& s) {
        change(s);
        return true;
    });
}

// Walks the route plan; every way out after the guard is made leaves through its drop.
// The whole exchange is one span, which an abandoned exchange leaves to end as dropped;
// the span and the walk share one coroutine, a frame and a resumption fewer per query.
asio::awaitable<error::Result<Answer>> exchange(std::shared_ptr<Inner> inner, Bytes bytes, rt::Deadlines* deadlines) {
    auto whole = diagnostics::Attempt::begin("exchange_wire", 0, std::nullopt);
    const std::uint64_t parent = whole.seq();
    // Puts the outcome on the whole span and hands the result on. The exits of an abandoned
    // exchange must bypass it, or the span would end as an error and not as dropped.
    auto ended = [&whole](error::Result<Answer> result) {
        whole.finish(outcome_word(result));
        return result;
    };
    // This check and the shutdown check come before the guard, so a query refused here touches no
    // counter. The decoded form stays in this frame for all attempts.
    auto decoded = wire::validate_query(bytes);
    if (!decoded) co_return ended(unexpected(std::move(decoded).error()));
    if (inner->shut_down.load()) co_return ended(unexpected(error::Error::shutDown()));

    const config::Config& config = inner->config;
    ActiveGuard guard(inner->status);
    // Taken once for the whole request, so a second route gets only what the first one left.
    const tor::Deadline request_deadline = Clock::now() + config.request_timeout;
    const Query query{bytes, *decoded};
    std::vector<std::string> failures;

    for (const Route route : plan(config.route_order)) {
        if (inner->shut_down.load()) co_return ended(unexpected(error::Error::shutDown()));
        const bool tor = route == Route::Tor;
        // The budget keeps Tor from using up the request. With a 10 s request and a 6 s budget,
        // Tor tried first ends at 6 s and leaves 4 s for direct; tried second after 8 s it is cut
        // at 10 s, not 14 s.
        const tor::Deadline route_deadline =
            tor ? std::min(request_deadline, tor::Deadline(Clock::now() + config.tor_route_budget)) : request_deadline;
        const std::size_t upstreams = tor ? config.tor_upstreams.size() : config.upstreams.size();
        const std::size_t attempts = attempts_for(config, upstreams);

        for (std::size_t i = 0; i < attempts; ++i) {
            const tor::Deadline deadline = attempt_deadline_for(config, route_deadline);
            // Leaves only this route's loop: when the Tor budget is spent, the direct route may
            // still have time. Attempts not made add nothing to failures.
            if (Clock::now() >= deadline) break;
            std::optional<net::SocketAddress> remote;
            if (!tor) remote = config.upstreams[i].address;
            auto span = diagnostics::Attempt::begin(tor ? "route_tor" : "route_direct", parent, remote);
            // The same index serves both lists, as tor_targets is built from config.tor_upstreams
            // in order.
            auto attempt = tor ? tor_attempt(inner->tor, inner->tor_targets[i], query, deadline, span.seq(), deadlines)
                               : direct_attempt(config.upstreams[i], query, deadline, span.seq(), deadlines);
            auto outcome = co_await rt::bound(deadlines, std::move(attempt), deadline + kOuterBoundGrace);
            // An abandoned exchange counts nothing and leaves its spans to end as dropped.
            if (rt::cancelled(co_await asio::this_coro::cancellation_state))
                co_return unexpected(error::Error::shutDown());
            // Empty means that the outer bound ran out; an attempt which ended by itself, even
            // with a timeout, comes back as a filled outcome.
            if (!outcome) {
                span.finish("timeout");
                failures.emplace_back(kAttemptExpired);
                continue;
            }
            // The first answer that the wire layer accepts ends the walk; its DNS response code is
            // not looked at here.
            if (*outcome) {
                span.finish("ok");
                // leave also releases the guard's sender, so the guard's destructor does not lower
                // in_flight a second time.
                guard.leave([&](Status& s) {
                    ++s.answered;
                    ++(tor ? s.via_tor : s.direct);
                    s.last_error.reset();
                });
                co_return ended(Answer{std::move(**outcome), route});
            }
            span.finish(outcome_word(outcome->error()));
            failures.push_back(outcome->error().display());
        }
        if (tor && config.route_order != config::RouteOrder::TorOnly) {
            update(*inner->status, [](Status& s) { ++s.fell_back; });
        }
    }

    // Reached when no route gave an answer, also when no attempt was made at all; the request
    // counts as one failure however many attempts it took.
    guard.leave([](Status& s) {
        ++s.failed;
        s.last_error = std::string(kExchangeFailed);
    });
    co_return ended(unexpected(error::Error::unresolved(std::string(kProviderQuery), std::move(failures))));
}

// A branch of the mirror's race. It holds its own share of the receiver: when a run
// time is torn down, frames go in any order, and the branch must still find it.
template <typename T>
asio::awaitable<bool> changed(std::shared_ptr<rt::WatchReceiver<T>> receiver) {
    co_return co_await receiver->changed();
}

// Copies the Tor manager's state into the status until the Tor channel closes or
// the resolver shuts down.
asio::awaitable<void> mirror(rt::WatchReceiver<tor::TorState> tor_receiver, std::shared_ptr<StatusSender> status,
                             rt::WatchReceiver<bool> shutdown_receiver) {
    // The task gets the status sender and two receivers but no share of Inner. With one it would
    // keep Inner alive, and the destructor that aborts this task could not run.
    auto tor = std::make_shared<rt::WatchReceiver<tor::TorState>>(std::move(tor_receiver));
    auto shutdown = std::make_shared<rt::WatchReceiver<bool>>(std::move(shutdown_receiver));
    for (;;) {
        auto next = co_await rt::race(changed(tor), changed(shutdown));
        // Index 1 is the shutdown branch; a false from the Tor branch means that its channel has
        // closed.
        if (next.index() == 1 || !std::get<0>(next)) co_return;
        const tor::TorState state = tor->current();
        status->modify([&](Status& s) {
            // Returning false reports no change, so watchers of the status are not woken for a
            // state they already have.
            if (s.tor == state) return false;
            s.tor = state;
            return true;
        });
    }
}

std::vector<std::string> targets_of(const std::vector<config::TorUpstream>& upstreams) {
    std::vector<std::string> targets;
    targets.reserve(upstreams.size());
    for (const auto& upstream : upstreams) targets.push_back(upstream.authority());
    return targets;
}

}  // namespace

std::string_view display(Route route) noexcept { return route == Route::Tor ? "tor" : "direct"; }

// The counters add up: answered is via_tor plus direct plus cached, so 9 answered may show as 6
// via tor, 1 direct and 2 cached.
std::string Status::line() const {
    std::string out = fmt::format("{} \u00b7 {} answered, {} failed", tor.display(), answered, failed);
    if (via_tor != 0 || direct != 0) out += fmt::format(" ({} via tor, {} direct)", via_tor, direct);
    if (cached != 0) out += fmt::format(", {} cached", cached);
    if (fell_back != 0) out += fmt::format(", {} fell back", fell_back);
    if (in_flight != 0) out += fmt::format(" \u00b7 {} in flight", in_flight);
    return out;
}

ActiveGuard::ActiveGuard(std::shared_ptr<StatusSender> status) : status_(std::move(status)) {
    update(*status_, [](Status& s) { ++s.in_flight; });
}

ActiveGuard::~ActiveGuard() {
    // Empty after leave. Otherwise the exchange was abandoned or met a shutdown, and only
    // in_flight changes.
    if (!status_) return;
    update(*status_, [](Status& s) {
        if (s.in_flight > 0) --s.in_flight;
    });
}

Inner::Inner(config::Config config_, tor::TorManager tor_)
    : config(std::move(config_)),
      tor_targets(targets_of(config.tor_upstreams)),
      tor(std::move(tor_)),
      cache(config.cache_capacity, config.cache_max_ttl),
      status(
          std::make_shared<StatusSender>(Status{std::nullopt, tor.state(), 0, 0, 0, 0, 0, 0, 0, config.route_order})) {}

Inner::~Inner() {
    // Each handle and each exchange frame holds a share of Inner, so this runs only after the last
    // of them is gone.
    shutdown.sendIfReceivers(true);
    mirror.abort();
}

error::Result<Resolver> Resolver::new_(const asio::any_io_executor& executor, const config::Config& config,
                                       tor::TorEnvironment environment) {
    // Comes first so that an invalid configuration starts neither the Tor manager nor a task.
    if (auto valid = config.validate(); !valid) return unexpected(std::move(valid).error());
    tor::TorSettings settings = config.tor_settings;
    // Replaces whatever probe targets the settings carried, so the manager probes the same
    // upstreams that the queries will use.
    settings.probe_targets = config.tor_upstreams;
    std::optional<std::shared_ptr<tor::TorStreams>> streams;
    if (config.tor_streams) streams = config.tor_streams->get();
    auto manager =
        tor::TorManager::start_with(executor, std::move(settings), std::move(streams), std::move(environment));

    auto inner = std::make_shared<Inner>(config, std::move(manager));
    // Spawned only once Inner is complete, since its receivers come from the manager and the
    // shutdown channel that Inner owns.
    inner->mirror = rt::spawn(executor, mirror(inner->tor.subscribe(), inner->status, inner->shutdown.subscribe()));
    return Resolver(std::move(inner));
}

asio::awaitable<error::Result<Answer>> Resolver::exchange_wire(std::vector<std::uint8_t> query) const {
    // A free coroutine with its own share of the state: the frame never points back at this handle.
    return exchange(inner_, std::move(query), nullptr);
}

asio::awaitable<error::Result<Answer>> Resolver::exchange_wire(std::vector<std::uint8_t> query,
                                                               rt::Deadlines& deadlines) const {
    // The coroutine keeps only a pointer, so the deadlines must outlive the returned operation.
    return exchange(inner_, std::move(query), &deadlines);
}

void Resolver::shutdown() const {
    // The flag goes up before the manager stops, so a query that arrives during the stop ends as
    // shut down and not as a missing Tor connection.
    inner_->shut_down.store(true, std::memory_order_release);
    inner_->shutdown.sendIfReceivers(true);
    inner_->tor.stop();
    inner_->mirror.abort();
}

rt::WatchReceiver<Status> Resolver::subscribe() const { return inner_->status->subscribe(); }

Status Resolver::status() const { return inner_->status->current(); }

std::size_t Resolver::attempts(std::size_t upstreams) const { return attempts_for(inner_->config, upstreams); }

tor::Deadline Resolver::attempt_deadline(tor::Deadline route_deadline) const {
    return attempt_deadline_for(inner_->config, route_deadline);
}

bool Resolver::remember(std::string_view name, cache::RecordType record_type, cache::RecordClass class_,
                        const cache::Message& response) const {
    // exchange neither reads nor fills this cache; storing and counting cached answers is left to
    // the callers of these methods.
    return inner_->cache.insert(name, record_type, class_, response);
}

void Resolver::count_answer(Route route, bool cached) const {
    update(*inner_->status, [&](Status& s) {
        ++s.answered;
        // A cached answer raises answered and cached but no route counter, whatever route was
        // passed in.
        if (cached) {
            ++s.cached;
        } else {
            ++(route == Route::Tor ? s.via_tor : s.direct);
        }
        s.last_error.reset();
    });
}

std::string Resolver::debug() const {
    std::vector<std::string> upstreams;
    for (const auto& u : inner_->config.upstreams) upstreams.push_back(u.debug());
    std::vector<std::string> tor_upstreams;
    for (const auto& u : inner_->config.tor_upstreams) tor_upstreams.push_back(u.debug());
    // The Tor settings, time limits and cache limits are not printed; the two dots stand for them.
    return fmt::format("Resolver {{ upstreams: [{}], tor_upstreams: [{}], route_order: {}, .. }}",
                       fmt::join(upstreams, ", "), fmt::join(tor_upstreams, ", "),
                       config::debug(inner_->config.route_order));
}

}  // namespace duskway::resolver
