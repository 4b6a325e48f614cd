/*
 * Checks a raw DNS query and exchanges it with one upstream, either length-framed over a stream or
 * as datagrams on a connected UDP socket, and hands back the answer's bytes undecoded.
 * validate_query yields the borrowed view that matches later holds each answer against. tcp and
 * udp put a deadline and a diagnostics span around the two exchange coroutines: their result
 * starts as a timeout and is replaced when the exchange ends before the deadline cuts it off.
 */
#include "src/wire.h"

#include <memory>

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/DNS/Message.h"
#include "Platform/Runtime/Race.h"
#include "src/diagnostics.h"
#include "src/transport.h"

namespace duskway::wire {
namespace rt = platform::rt;
namespace {

// Asio operations awaited with this token return their error code as a value instead of throwing,
// so a failure can be passed on as an error::Result.
constexpr auto asValues = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxQuery = platform::dns::kMaxMessageLength;
constexpr std::size_t kHeader = platform::dns::kHeaderLength;

using Bytes = std::vector<std::uint8_t>;

std::string_view outcomeWord(const error::Result<Bytes>& result) {
    if (result) return "ok";
    return result.error().kind() == error::Error::Kind::Timeout ? "timeout" : "error";
}

// What the deadline timer of one framed exchange shares with it; the timer's handler
// may run after the exchange has ended, and then touches nothing.
struct DeadlineClose {
    explicit DeadlineClose(tor::AsyncStream* s) : stream(s) {}
    // Borrowed, and valid only while armed is true.
    tor::AsyncStream* stream;
    bool armed = true;
    // Tells a step that failed because the deadline closed the stream from one that failed by
    // itself.
    bool fired = false;
    // The exchange's frame lets go of the stream, however it ends.
    struct Disarm {
        // Shared with the timer's handler, so the flag still exists when the handler runs late.
        std::shared_ptr<DeadlineClose> closing;
        ~Disarm() { closing->armed = false; }
    };
};

// Uses Asio's own code for aborted operations, so a cancellation noticed between steps reads like
// one that interrupted a step.
error::Error stopped() { return error::Error::io(std::error_code(asio::error::operation_aborted)); }

// A cancellation that reaches an exchange between two of its steps is only recorded in
// the task: Asio's next operation would start and wait regardless, so every step looks first.
asio::awaitable<error::Result<Bytes>> frameExchange(tor::AsyncStream& stream, std::span<const std::uint8_t> bytes,
                                                    const Query& query) {
    // High byte first, so 300 bytes become 1 and 44. The size has to fit two bytes, which holds
    // for bytes that passed validate_query.
    const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(bytes.size() >> 8),
                                    static_cast<std::uint8_t>(bytes.size())};
    if (auto w = co_await stream.writeAll(prefix); !w) co_return unexpected(error::Error::io(w.error()));
    if (rt::cancelled(co_await asio::this_coro::cancellation_state)) co_return unexpected(stopped());
    if (auto w = co_await stream.writeAll(bytes); !w) co_return unexpected(error::Error::io(w.error()));
    if (rt::cancelled(co_await asio::this_coro::cancellation_state)) co_return unexpected(stopped());
    // A stream that buffers its writes could otherwise hold the query back while the read below
    // waits for its answer.
    if (auto f = co_await stream.flush(); !f) co_return unexpected(error::Error::io(f.error()));

    std::uint8_t length[2] = {};
    if (rt::cancelled(co_await asio::this_coro::cancellation_state)) co_return unexpected(stopped());
    if (auto r = co_await transport::read_exact(stream, length); !r) co_return unexpected(r.error());
    const std::size_t announced = (std::size_t{length[0]} << 8) | length[1];
    if (announced < kHeader) co_return unexpected(error::Error::invalidMessage("short wire response"));
    Bytes answer(announced);
    if (rt::cancelled(co_await asio::this_coro::cancellation_state)) co_return unexpected(stopped());
    if (auto r = co_await transport::read_exact(stream, answer); !r) co_return unexpected(r.error());
    // A mismatch ends the exchange here, whereas datagramExchange drops the datagram and goes on
    // listening.
    if (!matches(answer, query)) co_return unexpected(error::Error::invalidMessage("mismatched wire response"));
    co_return answer;
}

asio::awaitable<error::Result<Bytes>> datagramExchange(net::SocketAddress upstream, std::span<const std::uint8_t> bytes,
                                                       const Query& query, std::uint64_t parent) {
    const auto remote = transport::udp_endpoint(upstream);
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    {
        // This span covers opening and binding only, as a child of the caller's span.
        auto bind = diagnostics::Attempt::begin("direct_udp_bind", parent, upstream);
        std::error_code ec;
        const auto family = remote.protocol();
        socket.open(family, ec);
        // Port 0 lets the system pick a free port. The socket is not connected yet, so the local
        // address recorded below has the chosen port but still the wildcard address.
        if (!ec) socket.bind(asio::ip::udp::endpoint(family, 0), ec);
        if (ec) {
            bind.finish("error");
            co_return unexpected(error::Error::io(ec));
        }
        // Failing to read the local endpoint does not fail the bind; the span merely goes without
        // it.
        const auto local = socket.local_endpoint(ec);
        if (!ec) bind.set_local(transport::socket_address(local.address(), local.port()));
        bind.finish("ok");
    }
    std::error_code ec;
    // Connecting a UDP socket sends nothing. It fixes the destination for async_send and makes the
    // system pass on only datagrams from that remote.
    socket.connect(remote, ec);
    if (ec) co_return unexpected(error::Error::io(ec));
    if (auto [sendError, sent] = co_await socket.async_send(asio::buffer(bytes.data(), bytes.size()), asValues);
        sendError) {
        co_return unexpected(error::Error::io(sendError));
    }
    Bytes buffer(kMaxQuery, 0);
    for (;;) {
        // A dropped datagram leads back here with no operation pending, so a cancellation that
        // arrived meanwhile has to be looked for.
        if (rt::cancelled(co_await asio::this_coro::cancellation_state)) co_return unexpected(stopped());
        auto [receiveError, n] = co_await socket.async_receive(asio::buffer(buffer), asValues);
        if (receiveError) co_return unexpected(error::Error::io(receiveError));
        if (matches(std::span(buffer.data(), n), query)) {
            buffer.resize(n);
            co_return buffer;
        }
    }
}

}  // namespace

error::Result<Query> validate_query(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeader || bytes.size() > kMaxQuery) {
        return unexpected(error::Error::invalidMessage("invalid wire query length"));
    }
    // The view checks the whole message as decoding does, in one pass that builds nothing.
    auto query = platform::dns::view(bytes);
    if (!query) return unexpected(error::Error::invalidMessage(std::move(query).error()));
    // A response, or a message without questions, can be well formed, so the view alone does not
    // rule them out.
    if (query->response() || query->questionCount() == 0) {
        return unexpected(error::Error::invalidMessage("expected a DNS query with questions"));
    }
    return *query;
}

bool matches(std::span<const std::uint8_t> answer, const Query& query) {
    // The whole answer is checked as decoding checks it, but only its header and
    // questions are read, in place, against the query's own bytes.
    auto view = platform::dns::view(answer);
    if (!view) return false;
    // The id alone is not enough: an answer with the right id but another name in its question
    // fails at sameQuestions.
    return view->response() && view->id() == query.id() && view->opcode() == query.opcode() &&
           view->sameQuestions(query);
}

asio::awaitable<error::Result<Bytes>> tcp(tor::AsyncStreamPtr stream, std::span<const std::uint8_t> bytes,
                                          const Query& query, tor::Deadline deadline) {
    auto span = diagnostics::Attempt::begin("tcp_frame", 0, std::nullopt);
    const auto budget = transport::remaining(deadline);
    error::Result<Bytes> result = unexpected(error::Error::timeout("provider-tcp", budget));
    // With no time left nothing is sent, and the timeout prepared above is the result.
    if (budget.count() > 0) {
        // The deadline closes the stream, which ends the pending step with an error: the
        // exchange runs in this task, without a task and a race of its own.
        asio::steady_timer alarm(co_await asio::this_coro::executor, deadline);
        auto closing = std::make_shared<DeadlineClose>(stream.get());
        alarm.async_wait([closing](std::error_code ec) {
            // An error code means the alarm was cancelled as it went out of scope. The armed flag
            // covers an alarm that had already expired with its handler queued, which cancelling
            // can no longer stop.
            if (ec || !closing->armed) return;
            // Set before the close, so that the failure the close causes can already be told
            // apart.
            closing->fired = true;
            closing->stream->close();
        });
        // Declared after the alarm and so destroyed before it, which disarms the handler first,
        // also when the task is dropped midway.
        const DeadlineClose::Disarm disarm{closing};
        auto outcome = co_await frameExchange(*stream, bytes, query);
        // Once the alarm has fired, a failure is put down to the close and the timeout stands. An
        // answer that was completed all the same is kept.
        if (!closing->fired || outcome) result = std::move(outcome);
    }
    stream->close();
    // An abandoned exchange reports nothing: its span ends as dropped.
    if (rt::cancelled(co_await asio::this_coro::cancellation_state)) co_return result;
    span.finish(outcomeWord(result));
    co_return result;
}

asio::awaitable<error::Result<Bytes>> udp(net::SocketAddress upstream, std::span<const std::uint8_t> bytes,
                                          const Query& query, tor::Deadline deadline, rt::Deadlines* deadlines) {
    auto span = diagnostics::Attempt::begin("direct_udp", 0, upstream);
    const auto budget = transport::remaining(deadline);
    error::Result<Bytes> result = unexpected(error::Error::timeout("provider-udp", budget));
    if (budget.count() > 0) {
        // An empty outcome means the deadline came first, which leaves the prepared timeout in
        // place; otherwise the exchange's own success or failure replaces it.
        if (auto outcome =
                co_await rt::bound(deadlines, datagramExchange(upstream, bytes, query, span.seq()), deadline)) {
            result = std::move(*outcome);
        }
    }
    if (rt::cancelled(co_await asio::this_coro::cancellation_state)) co_return result;
    span.finish(outcomeWord(result));
    co_return result;
}

}  // namespace duskway::wire
