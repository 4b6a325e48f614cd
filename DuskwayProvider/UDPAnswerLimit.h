#pragma once
// What a UDP client can take of an answer: 512 bytes, or the payload size that
// the EDNS record of its query announces (never less than 512). An answer
// beyond that goes out in the truncated form of the core's server replies (TC
// set, the questions and the EDNS record kept, the other sections dropped), so
// that the client asks again over TCP, where answers go whole. The answer's
// bytes are read only when they are too many; its id and questions stay as
// they came.
//
// Pure functions; the coordinator calls them on its queue.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

namespace duskway::udp_answer {

// The payload size of the query's EDNS record; nothing for a query without
// one, or for bytes that are no DNS message.
std::optional<std::uint16_t> clientPayloadSize(std::span<const std::uint8_t> query);

// The answer as it may go to a client that announced `clientPayload`: the same
// bytes when they fit, otherwise the cut-down reply; a description when an
// answer too large for the client cannot be read or encoded again.
Expected<std::vector<std::uint8_t>, std::string> fit(std::vector<std::uint8_t> answer,
                                                     std::optional<std::uint16_t> clientPayload);

}  // namespace duskway::udp_answer
