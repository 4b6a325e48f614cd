#pragma once
// The property every input must keep: decoding never crashes or over-reads, and a
// message that decodes re-encodes (with and without compression) to bytes that
// decode to the same message, and re-encode to the same bytes again.

#include <cstdint>
#include <span>
#include <string>

#include "Platform/DNS/Message.h"

namespace dnscheck {

// Empty when the property holds, else what broke.
inline std::string checkDecodeRoundTrip(std::span<const std::uint8_t> input) {
    using namespace platform::dns;
    auto first = decode(input);
    if (!first) return {};
    for (auto mode : {Compression::On, Compression::Off}) {
        auto bytes = encode(*first, mode);
        if (!bytes) {
            // Decompressed record data can outgrow the wire limit; nothing else may fail.
            if (bytes.error() == "message longer than 65535 bytes") continue;
            return "encode failed: " + bytes.error();
        }
        auto second = decode(*bytes);
        if (!second) return "re-decode failed: " + second.error();
        if (!(*second == *first)) return "re-decoded message differs";
        auto again = encode(*second, mode);
        if (!again || *again != *bytes) return "re-encoding is not stable";
    }
    return {};
}

}  // namespace dnscheck
