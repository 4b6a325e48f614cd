#pragma once
// Reading the XPC layer's frames off a socket in tests, as a peer of the layer does.
// Used from the test's own thread.

#include <optional>

#include "Platform/XPC/XPCFrame.h"

namespace duskway::testing {

// The next frame on `socket`, waiting up to ten seconds; nothing when the socket
// closed, the wait ran out or the packet is not a frame.
std::optional<platform::XPCFrame> receiveFrame(int socket);

}  // namespace duskway::testing
