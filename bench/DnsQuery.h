#pragma once
// The benchmark's DNS messages: the queries every path sends, the check that an
// answer belongs to its query, and the answers the scripted server gives.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace duskway::bench {

using Bytes = std::vector<std::uint8_t>;

struct DnsQuery {
    std::string name;
    std::uint16_t type = 1;
    Bytes wire;
};

// A recursive query for one name and type with a random id.
DnsQuery makeQuery(std::string name, std::uint16_t type);

// The queries of one batch: unique names (no cache on any path can answer them),
// A and AAAA in turn.
std::vector<DnsQuery> querySet(const std::string& label, std::size_t count);

// True when `answer` is a NOERROR response to `query` with the same id and
// question and at least one answer record.
bool answers(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query);

// The scripted server's reply to any query: one A (192.0.2.x) or AAAA
// (2001:db8::x) record of the question's name; NXDOMAIN for other types.
Bytes syntheticAnswer(std::span<const std::uint8_t> query, std::uint16_t type);

// The message with its two-byte length in front.
Bytes framed(std::span<const std::uint8_t> message);

}  // namespace duskway::bench
