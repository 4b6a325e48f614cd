/*
 * Sends one DNS query by one of three routes and reports whether a matching answer came back. Each
 * resolve() opens its own socket, runs its exchange under boundedBy() with the shared deadline,
 * and closes the socket when the exchange ends. The TCP and SOCKS routes share the length-prefixed
 * reading in readFramedAnswer(), while the UDP route sends the bare message. Network errors,
 * refusals and timeouts all come out as false, without saying which it was.
 */
#include "bench/QueryPaths.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "Platform/Tor/SocksConnector.h"

namespace duskway::bench {

namespace {

using namespace asio::experimental::awaitable_operators;
// Makes each operation return its error as a value, so a failed connection becomes a plain false
// and not an exception.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads one framed answer and checks it against the query.
template <typename Socket>
asio::awaitable<bool> readFramedAnswer(Socket& socket, const DnsQuery& query) {
    std::uint8_t prefix[2];
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(prefix), tuple);
    if (error) co_return false;
    // The length is big-endian: the bytes 0x01 0x2C announce 300 bytes. Two bytes cannot ask for
    // more than 65535, which bounds the allocation.
    Bytes answer(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    std::tie(error, n) = co_await asio::async_read(socket, asio::buffer(answer), tuple);
    co_return !error && answers(answer, query.wire);
}

}  // namespace

asio::awaitable<bool> boundedBy(asio::awaitable<bool> task, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever finishes first cancels the other, and both have ended before this resumes. The
    // task may therefore hold references to the caller's locals. Index 0 means the task won; index
    // 1, the timer, gives false.
    auto outcome = co_await (std::move(task) || timer.async_wait(tuple));
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

asio::awaitable<bool> DirectPath::resolve(const DnsQuery& query) {
    // The lambda needs a name: its captures live in this object, which must outlast the coroutine
    // it starts. Calling a temporary lambda and awaiting it later would leave them dangling.
    auto exchange = [this, &query]() -> asio::awaitable<bool> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        auto [error] = co_await socket.async_connect(server_, tuple);
        if (error) co_return false;
        // Passing `error` keeps a refused option from throwing; the exchange goes on without it.
        socket.set_option(asio::ip::tcp::no_delay(true), error);
        auto message = framed(query.wire);
        auto [writeError, n] = co_await asio::async_write(socket, asio::buffer(message), tuple);
        if (writeError) co_return false;
        co_return co_await readFramedAnswer(socket, query);
    };
    co_return co_await boundedBy(exchange(), kQueryDeadline);
}

asio::awaitable<bool> SocksPath::resolve(const DnsQuery& query) {
    co_return co_await boundedBy(exchange(query), kQueryDeadline);
}

asio::awaitable<bool> SocksPath::exchange(const DnsQuery& query) {
    // Built before the socket is opened, so a target that gives no request costs no connection.
    auto request = torclient::socksConnectRequest(target_);
    if (!request) co_return false;
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    auto [error] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socksPath_.string()), tuple);
    if (error) co_return false;
    // Greeting (no authentication) and CONNECT in one write: tor reads them in turn.
    Bytes head(3 + request->size());
    head[0] = 0x05;  // version 5, one method: no authentication
    head[1] = 0x01;
    head[2] = 0x00;
    std::copy(request->begin(), request->end(), head.begin() + 3);
    auto [writeError, n] = co_await asio::async_write(socket, asio::buffer(head), tuple);
    if (writeError) co_return false;
    std::uint8_t method[2];
    std::tie(error, n) = co_await asio::async_read(socket, asio::buffer(method), tuple);
    // Anything but "no authentication" ends the exchange, as no credentials are ever sent.
    if (error || method[1] != 0x00) co_return false;
    // Early: the query follows the CONNECT at once, so tor can send it with the
    // stream's BEGIN cell instead of after the exit's CONNECTED.
    const auto message = framed(query.wire);
    if (early_) {
        std::tie(writeError, n) = co_await asio::async_write(socket, asio::buffer(message), tuple);
        if (writeError) co_return false;
    }
    // The reply: head, then a bound address (IPv4 or IPv6) and port.
    std::uint8_t reply[4];
    std::tie(error, n) = co_await asio::async_read(socket, asio::buffer(reply), tuple);
    if (error || reply[1] != 0x00) co_return false;
    // The address type sets how much follows: type 1 is 4 bytes, so 6 are read with the port, and
    // type 4 is 16, so 18. Other types are refused, because their length is not known here.
    std::size_t bound = reply[3] == 0x01 ? 4 : reply[3] == 0x04 ? 16 : 0;
    if (bound == 0) co_return false;
    std::uint8_t address[16 + 2];
    // The address is not used but must be consumed, or its first two bytes would be taken for the
    // answer's length prefix.
    std::tie(error, n) = co_await asio::async_read(socket, asio::buffer(address, bound + 2), tuple);
    if (error) co_return false;
    if (!early_) {
        std::tie(writeError, n) = co_await asio::async_write(socket, asio::buffer(message), tuple);
        if (writeError) co_return false;
    }
    co_return co_await readFramedAnswer(socket, query);
}

asio::awaitable<bool> DnsPortPath::resolve(const DnsQuery& query) {
    auto exchange = [this, &query]() -> asio::awaitable<bool> {
        asio::ip::udp::socket socket(co_await asio::this_coro::executor);
        std::error_code error;
        socket.open(asio::ip::udp::v4(), error);
        if (error) co_return false;
        // Connecting a UDP socket sends nothing; it limits what is received to datagrams from this
        // endpoint.
        socket.connect(dnsPort_, error);
        if (error) co_return false;
        auto [sendError, sent] = co_await socket.async_send(asio::buffer(query.wire), tuple);
        if (sendError) co_return false;
        // As large as a UDP length field allows, so no answer is cut short.
        Bytes buffer(65535);
        // A datagram that does not answer this query is dropped and the wait goes on. The query is
        // not sent again, so a lost one fails only at the deadline.
        for (;;) {
            auto [receiveError, n] = co_await socket.async_receive(asio::buffer(buffer), tuple);
            if (receiveError) co_return false;
            if (answers(std::span(buffer.data(), n), query.wire)) co_return true;
        }
    };
    co_return co_await boundedBy(exchange(), kQueryDeadline);
}

}  // namespace duskway::bench
