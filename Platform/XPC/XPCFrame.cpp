/*
 * Turns frames into packet bytes and back. Building a frame checks nothing: encoded() applies the
 * size limit on the way out, and decodeXPCFrame() checks size, kind and a call's payload length
 * before it returns a frame.
 */
#include "Platform/XPC/XPCFrame.h"

#include <algorithm>

namespace platform {

XPCFrame XPCFrame::call(std::uint64_t requestId, const Uuid& argument) {
    return {XPCFrameKind::call, requestId, {argument.bytes().begin(), argument.bytes().end()}};
}

XPCFrame XPCFrame::reply(std::uint64_t requestId, std::vector<std::uint8_t> archive) {
    return {XPCFrameKind::reply, requestId, std::move(archive)};
}

std::optional<std::vector<std::uint8_t>> XPCFrame::encoded() const {
    if (payload.size() > maximumPayloadBytes) return std::nullopt;
    std::vector<std::uint8_t> bytes(headerBytes + payload.size());
    bytes[0] = static_cast<std::uint8_t>(kind);
    // Most significant byte first: the shift runs from 56 down to 0, so id 0x0102 puts 01 in
    // bytes[7] and 02 in bytes[8].
    for (std::size_t i = 0; i < 8; ++i) bytes[1 + i] = static_cast<std::uint8_t>(requestId >> (56 - 8 * i));
    std::copy(payload.begin(), payload.end(), bytes.begin() + headerBytes);
    return bytes;
}

duskway::Expected<XPCFrame, XPCFrameError> decodeXPCFrame(std::span<const std::uint8_t> packet) {
    if (packet.size() < XPCFrame::headerBytes || packet.size() > XPCFrame::maximumBytes) {
        return duskway::unexpected(XPCFrameError::badSize);
    }
    XPCFrame frame;
    if (packet[0] == static_cast<std::uint8_t>(XPCFrameKind::call)) {
        frame.kind = XPCFrameKind::call;
    } else if (packet[0] == static_cast<std::uint8_t>(XPCFrameKind::reply)) {
        frame.kind = XPCFrameKind::reply;
    } else {
        return duskway::unexpected(XPCFrameError::unknownKind);
    }
    for (std::size_t i = 0; i < 8; ++i) frame.requestId = (frame.requestId << 8) | packet[1 + i];
    frame.payload.assign(packet.begin() + XPCFrame::headerBytes, packet.end());
    // A reply may carry any payload that fits, even an empty one; a call's packet must be exactly
    // 9 + 16 = 25 bytes.
    if (frame.kind == XPCFrameKind::call && frame.payload.size() != Uuid::Bytes{}.size()) {
        return duskway::unexpected(XPCFrameError::badArgument);
    }
    return frame;
}

Uuid callArgument(const XPCFrame& call) {
    Uuid::Bytes bytes{};
    // For a frame built by hand, a short payload leaves the remaining bytes zero and a longer one
    // is cut off.
    std::copy_n(call.payload.begin(), std::min(call.payload.size(), bytes.size()), bytes.begin());
    return Uuid(bytes);
}

}  // namespace platform
