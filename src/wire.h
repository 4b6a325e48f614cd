#pragma once
// Checking a caller's query, matching an answer to its query, and the two
// exchange forms with one upstream: length-prefixed over a stream (Tor or TCP)
// and one datagram on a connected UDP socket. Nothing here retries or chooses.

#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "Platform/DNS/Message.h"
#include "Platform/Runtime/Deadlines.h"

#include "base/net.h"
#include "src/dns.h"
#include "src/error.h"
#include "src/tor_streams.h"

namespace duskway::wire {

// A caller's query as validate_query accepted it, read in place: its id, operation
// code and questions, from the bytes it borrows, which must outlive it.
using Query = platform::dns::MessageView;

// A caller's query of 12 to 65535 bytes that decodes as a query with a question;
// every fault is the one decoding it would give. It borrows `bytes`.
error::Result<Query> validate_query(std::span<const std::uint8_t> bytes);

// True when the answer decodes as a response with the query's id, operation code
// and questions (same order, names compared without regard to ASCII case).
bool matches(std::span<const std::uint8_t> answer, const Query& query);

// One framed exchange over a connected stream, which it consumes; the whole
// exchange is bounded by the deadline ("provider-tcp"). Returns the answer's bytes
// as read. `bytes` and `query` must stay alive until it completes.
asio::awaitable<error::Result<std::vector<std::uint8_t>>> tcp(tor::AsyncStreamPtr stream,
                                                              std::span<const std::uint8_t> bytes, const Query& query,
                                                              tor::Deadline deadline);

// One exchange over a fresh UDP socket connected to the upstream, bounded by the
// deadline ("provider-udp"); datagrams that do not match are dropped. Returns the
// first matching datagram's bytes, TC bit and all. With `deadlines` (the calling
// task's) the bound runs through them instead of a task of its own.
asio::awaitable<error::Result<std::vector<std::uint8_t>>> udp(net::SocketAddress upstream,
                                                              std::span<const std::uint8_t> bytes, const Query& query,
                                                              tor::Deadline deadline,
                                                              platform::rt::Deadlines* deadlines = nullptr);

}  // namespace duskway::wire
