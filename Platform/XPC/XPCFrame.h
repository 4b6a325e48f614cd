#pragma once
// The messages of an XPC connection on a sequenced-packet socket: one frame per
// packet, [kind 1 byte][request id 8 bytes, big-endian][payload]. A call carries its
// 16-byte UUID argument, a reply the keyed archive of the result. Pure functions;
// callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Foundation/Uuid.h"
#include "base/expected.h"

namespace platform {

enum class XPCFrameKind : std::uint8_t { call = 1, reply = 2 };

struct XPCFrame {
    static constexpr std::size_t maximumBytes = 4096;
    static constexpr std::size_t headerBytes = 9;
    static constexpr std::size_t maximumPayloadBytes = maximumBytes - headerBytes;

    XPCFrameKind kind = XPCFrameKind::call;
    std::uint64_t requestId = 0;
    std::vector<std::uint8_t> payload;

    static XPCFrame call(std::uint64_t requestId, const Uuid& argument);
    static XPCFrame reply(std::uint64_t requestId, std::vector<std::uint8_t> archive);

    // The frame's bytes; nothing when the payload is too large for one frame.
    std::optional<std::vector<std::uint8_t>> encoded() const;

    friend bool operator==(const XPCFrame&, const XPCFrame&) = default;
};

enum class XPCFrameError { badSize, unknownKind, badArgument };

// One received packet as a frame: a known kind, a size within bounds and, for a
// call, exactly one UUID.
duskway::Expected<XPCFrame, XPCFrameError> decodeXPCFrame(std::span<const std::uint8_t> packet);

// The UUID argument of a decoded call.
Uuid callArgument(const XPCFrame& call);

}  // namespace platform
