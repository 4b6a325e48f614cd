/*
 * Waits for a packet on a socket and decodes it, giving the same empty result for every way that
 * can fail.
 */
#include "tests/support/XPCTestFrames.h"

#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace duskway::testing {

std::optional<platform::XPCFrame> receiveFrame(int socket) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return std::nullopt;
    // A single recv fills this buffer, so it must have room for the largest frame.
    std::vector<std::uint8_t> packet(platform::XPCFrame::maximumBytes);
    const ssize_t n = ::recv(socket, packet.data(), packet.size(), 0);
    if (n <= 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    auto frame = platform::decodeXPCFrame(packet);
    return frame ? std::optional<platform::XPCFrame>(*frame) : std::nullopt;
}

}  // namespace duskway::testing
