/*
 * Takes a client's limit from its query, then holds the answer to it, decoding and encoding again
 * only an answer that exceeds it.
 */
#include "DuskwayProvider/UDPAnswerLimit.h"

#include <algorithm>

#include "Platform/DNS/Message.h"
#include "src/server.h"

namespace duskway::udp_answer {

std::optional<std::uint16_t> clientPayloadSize(std::span<const std::uint8_t> query) {
    const auto view = platform::dns::view(query);
    if (!view) return std::nullopt;
    return view->ednsPayloadSize();
}

Expected<std::vector<std::uint8_t>, std::string> fit(std::vector<std::uint8_t> answer,
                                                     std::optional<std::uint16_t> clientPayload) {
    // An announced 400 is raised to 512, 1232 stays 1232, and no announced size means 512.
    const std::size_t limit =
        clientPayload ? std::max<std::size_t>(*clientPayload, server::kUdpMinimum) : server::kUdpMinimum;
    // An answer of exactly the limit still passes; one that fits is returned undecoded, so
    // malformed bytes cause no error here.
    if (answer.size() <= limit) return answer;
    auto reply = platform::dns::decode(answer);
    if (!reply) return unexpected("an answer too large for its UDP client does not decode: " + reply.error());
    auto encoded = server::encode(*reply, false, clientPayload);
    if (!encoded) return unexpected(std::string("an answer too large for its UDP client cannot be truncated"));
    return std::move(*encoded);
}

}  // namespace duskway::udp_answer
