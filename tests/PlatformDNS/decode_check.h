#pragma once
// The property every input must keep: decoding never crashes or over-reads, and a
// message that decodes re-encodes (with and without compression) to bytes that
// decode to the same message, and re-encode to the same bytes again. The in-place
// view accepts exactly what decoding accepts, with the same fault, and reads the same
// header and questions, which compare equal in place with the re-encoded ones.

#include <cstdint>
#include <span>
#include <string>

#include "Platform/DNS/Message.h"

namespace dnscheck {

// Empty when the property holds, else what broke.
inline std::string checkDecodeRoundTrip(std::span<const std::uint8_t> input) {
    using namespace platform::dns;
    auto first = decode(input);
    auto inPlace = view(input);
    if (first.has_value() != inPlace.has_value())
        return "the view and decoding disagree on whether the message is valid";
    if (!first)
        return inPlace.error() == first.error() ? std::string() : "the view gives another fault: " + inPlace.error();
    if (inPlace->id() != first->id || inPlace->response() != first->response || inPlace->opcode() != first->opcode ||
        inPlace->questionCount() != first->questions.size() || !inPlace->sameQuestions(first->questions)) {
        return "the view reads another header or other questions";
    }
    for (auto mode : {Compression::On, Compression::Off}) {
        auto bytes = encode(*first, mode);
        if (!bytes) {
            // Decompressed record data can outgrow the wire limit; nothing else may fail.
            if (bytes.error() == "message longer than 65535 bytes") continue;
            return "encode failed: " + bytes.error();
        }
        // The questions compare equal in place with the same questions written again.
        auto rewritten = view(*bytes);
        if (!rewritten || !rewritten->sameQuestions(*inPlace) || !inPlace->sameQuestions(*rewritten))
            return "the re-encoded questions do not compare equal in place";
        auto second = decode(*bytes);
        if (!second) return "re-decode failed: " + second.error();
        if (!(*second == *first)) return "re-decoded message differs";
        auto again = encode(*second, mode);
        if (!again || *again != *bytes) return "re-encoding is not stable";
    }
    return {};
}

}  // namespace dnscheck
