/*
 * Sends one DNS query over a stream with a two-byte length in front, reads the answer framed the
 * same way, and converts between the project's socket addresses and Asio's. tcp_exchange goes
 * through write, flush, prefix read and body read in that order and passes each step through
 * bounded, so a step that outlasts the shared deadline becomes a timeout carrying that step's
 * name. read_exact does both reads, and remaining measures the budget once at the start for those
 * timeouts to report.
 */
#include "src/transport.h"

#include "Platform/DNS/Message.h"
#include "Platform/Runtime/Race.h"
#include <fmt/format.h>

#include "Platform/Runtime/Race.h"

namespace duskway::transport {
namespace rt = platform::rt;

std::chrono::nanoseconds remaining(tor::Deadline deadline) {
    const auto now = std::chrono::steady_clock::now();
    // Without this return a passed deadline would give a negative duration; callers compare the
    // count with zero to see whether time is left.
    if (deadline <= now) return std::chrono::nanoseconds{0};
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

asio::ip::tcp::endpoint tcp_endpoint(const net::SocketAddress& address) {
    return {udp_endpoint(address).address(), address.port};
}

asio::ip::udp::endpoint udp_endpoint(const net::SocketAddress& address) {
    if (address.address.isV4()) {
        asio::ip::address_v4::bytes_type bytes{};
        std::copy_n(address.address.bytes.begin(), 4, bytes.begin());
        return {asio::ip::address_v4(bytes), address.port};
    }
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(address.address.bytes.begin(), address.address.bytes.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), address.port};
}

net::SocketAddress socket_address(const asio::ip::address& address, std::uint16_t port) {
    if (address.is_v4()) {
        return {net::IpAddress::v4(address.to_v4().to_bytes()), port};
    }
    return {net::IpAddress::v6(address.to_v6().to_bytes()), port};
}

// readSome may give fewer bytes than asked for, so each round asks for the unfilled tail only. A
// read of zero bytes means the stream has ended; without that check the loop would never finish.
// An empty buffer succeeds without a read.
asio::awaitable<error::Result<void>> read_exact(tor::AsyncStream& stream, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = co_await stream.readSome(buffer.subspan(filled));
        if (!n) co_return unexpected(error::Error::io(n.error()));
        if (*n == 0) co_return unexpected(error::Error::io(std::string("stream ended before the answer was complete")));
        filled += *n;
    }
    co_return error::Result<void>{};
}

namespace {

// One step under the deadline: its own result, or the named timeout with the exchange's budget.
template <typename T>
asio::awaitable<error::Result<T>> bounded(asio::awaitable<error::Result<T>> step, tor::Deadline deadline,
                                          std::string_view name, std::chrono::nanoseconds budget) {
    // The outer result is empty when the deadline came first; the inner one is the step's own, so
    // an I/O failure is not mistaken for a timeout.
    auto outcome = co_await rt::withDeadline(std::move(step), deadline);
    if (!outcome) co_return unexpected(error::Error::timeout(name, budget));
    co_return std::move(*outcome);
}

asio::awaitable<error::Result<void>> writeStep(tor::AsyncStream& stream, std::span<const std::uint8_t> bytes) {
    auto written = co_await stream.writeAll(bytes);
    if (!written) co_return unexpected(error::Error::io(written.error()));
    co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> flushStep(tor::AsyncStream& stream) {
    auto flushed = co_await stream.flush();
    if (!flushed) co_return unexpected(error::Error::io(flushed.error()));
    co_return error::Result<void>{};
}

}  // namespace

asio::awaitable<error::Result<dns::Message>> tcp_exchange(tor::AsyncStreamPtr stream,
                                                          std::span<const std::uint8_t> query, std::uint16_t id,
                                                          tor::Deadline deadline) {
    const auto budget = remaining(deadline);
    // A longer query would lose its high bits in the two-byte prefix and announce the wrong size.
    if (query.size() > platform::dns::kMaxMessageLength)
        co_return unexpected(error::Error::invalidMessage("query longer than 65535 bytes"));

    std::vector<std::uint8_t> framed;
    framed.reserve(query.size() + 2);
    // High byte first: a 300-byte query is preceded by 1 and 44, as 1 * 256 + 44 = 300.
    framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(query.size()));
    framed.insert(framed.end(), query.begin(), query.end());

    if (auto w = co_await bounded(writeStep(*stream, framed), deadline, "tcp-write", budget); !w)
        co_return unexpected(w.error());
    if (auto f = co_await bounded(flushStep(*stream), deadline, "tcp-flush", budget); !f)
        co_return unexpected(f.error());

    std::uint8_t prefix[2] = {};
    if (auto r = co_await bounded(read_exact(*stream, prefix), deadline, "tcp-read", budget); !r)
        co_return unexpected(r.error());
    const std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];
    // Refused before the body is read, which also covers an announced length of zero.
    if (length < 12) {
        co_return unexpected(error::Error::invalidMessage(
            fmt::format("server framed a {} byte answer, shorter than a DNS header", length)));
    }
    std::vector<std::uint8_t> answer(length);
    if (auto r = co_await bounded(read_exact(*stream, answer), deadline, "tcp-read", budget); !r)
        co_return unexpected(r.error());
    // Closed before the answer is judged, so a decoding failure or a wrong id leaves the stream
    // closed too.
    stream->close();

    auto decoded = dns::decode(answer);
    if (!decoded) co_return unexpected(decoded.error());
    if (!decoded->response || decoded->id != id) {
        co_return unexpected(error::Error::invalidMessage(
            fmt::format("answer id {:#06x} does not match query id {:#06x}", decoded->id, id)));
    }
    co_return std::move(*decoded);
}

}  // namespace duskway::transport
