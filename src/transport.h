#pragma once
// Deadline arithmetic and the step-bounded framed exchange over one stream, as
// the Tor health probe uses it, plus the bridges between our socket addresses
// and the run time's endpoints.

#include <chrono>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/net.h"
#include "src/dns.h"
#include "src/error.h"
#include "src/tor_streams.h"

namespace duskway::transport {

// Time from now until the deadline; zero once it has passed.
std::chrono::nanoseconds remaining(tor::Deadline deadline);

// Sends the query with its two-byte length and reads one framed answer, each step
// (write, flush, both reads) bounded by the deadline under its own name
// ("tcp-write", "tcp-flush", "tcp-read") with the budget taken at the start.
// Returns the decoded answer when it is a response carrying `id`. Consumes the stream;
// `query` must stay alive until the exchange completes.
asio::awaitable<error::Result<dns::Message>> tcp_exchange(tor::AsyncStreamPtr stream,
                                                          std::span<const std::uint8_t> query, std::uint16_t id,
                                                          tor::Deadline deadline);

asio::ip::tcp::endpoint tcp_endpoint(const net::SocketAddress& address);
asio::ip::udp::endpoint udp_endpoint(const net::SocketAddress& address);
net::SocketAddress socket_address(const asio::ip::address& address, std::uint16_t port);

// Reads exactly `buffer.size()` bytes; a stream that ends early is an i/o failure.
asio::awaitable<error::Result<void>> read_exact(tor::AsyncStream& stream, std::span<std::uint8_t> buffer);

}  // namespace duskway::transport
