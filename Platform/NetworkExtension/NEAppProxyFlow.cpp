/*
 * Maps each flow error to a short fixed phrase through one switch; the views point at string
 * literals, so a caller may keep them without copying.
 */
#include "Platform/NetworkExtension/NEAppProxyFlow.h"

namespace platform {

std::string_view description(NEAppProxyFlowError error) noexcept {
    switch (error) {
        case NEAppProxyFlowError::notConnected: return "not connected";
        case NEAppProxyFlowError::peerReset: return "peer reset";
        case NEAppProxyFlowError::hostUnreachable: return "host unreachable";
        case NEAppProxyFlowError::invalidArgument: return "invalid argument";
        case NEAppProxyFlowError::aborted: return "aborted";
        case NEAppProxyFlowError::refused: return "refused";
        case NEAppProxyFlowError::timedOut: return "timed out";
        case NEAppProxyFlowError::internal: return "internal error";
        case NEAppProxyFlowError::datagramTooLarge: return "datagram too large";
        case NEAppProxyFlowError::readAlreadyPending: return "read already pending";
    }
    // Reached only by a value outside the enumeration, such as one cast from 0 or 11.
    return "unknown error";
}

}  // namespace platform
