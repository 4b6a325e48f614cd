#pragma once
// The sizes and budgets that more than one layer enforces, each stated once.
// Every layer that checks one of them takes it from here, so that a limit
// raised in one place cannot leave a stricter copy behind: when the flow side
// admits a query that the resolver core then refuses as busy, the client's
// flow is closed instead of its query waiting for room.

#include <cstddef>

namespace duskway::limits {

// A DNS message: at least its fixed header, at most what a 16-bit length counts.
inline constexpr std::size_t dnsHeaderBytes = 12;
inline constexpr std::size_t dnsMessageBytes = 65'535;
// One message behind its two-byte length prefix, as DNS over TCP carries it.
inline constexpr std::size_t framedMessageBytes = dnsMessageBytes + 2;

// The extension's budgets for one runtime of the resolver core.
// Queries and query bytes the core (and the runtime owner in front of it) holds at once.
inline constexpr int runtimeRequests = 16;
inline constexpr int runtimeBytes = 262'144;
// Answer bytes copied on the core's thread and not yet handed over.
inline constexpr int runtimeResponseBytes = 1'048'576;
// Flows the extension holds at once, and the queries one of them holds.
inline constexpr int flowsHeld = 32;
inline constexpr int flowRequests = 4;
// Datagrams one read of a UDP flow hands over, and one admission takes.
inline constexpr int udpBatchDatagrams = 4;
// Every query held reserves room for the largest answer and its prefix.
inline constexpr int heldAnswerBytes = runtimeRequests * static_cast<int>(framedMessageBytes);

static_assert(flowRequests <= runtimeRequests, "one flow cannot hold more queries than the runtime");
static_assert(udpBatchDatagrams <= flowRequests, "a whole batch must fit one flow's share");
static_assert(runtimeBytes >= static_cast<int>(dnsMessageBytes), "the largest query must fit the byte budget");
static_assert(static_cast<long long>(runtimeRequests) * static_cast<long long>(dnsMessageBytes) <= runtimeResponseBytes,
              "the answers to every query held must fit the response budget");

}  // namespace duskway::limits
