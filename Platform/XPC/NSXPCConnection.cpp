/*
 * Turns a connection error code into an NSError of the platform's domain, with a sentence for
 * people.
 */
#include "Platform/XPC/NSXPCConnection.h"

#include "Platform/Foundation/NSError.h"

namespace platform {

NSError xpcError(XPCErrorCode code) {
    // Stays empty for a value outside the enumeration; the error then still carries its domain and
    // number.
    std::string description;
    switch (code) {
        case XPCErrorCode::connectionInterrupted: description = "The connection was interrupted."; break;
        case XPCErrorCode::connectionInvalid: description = "The connection is invalid."; break;
        case XPCErrorCode::replyInvalid: description = "The reply could not be decoded."; break;
        case XPCErrorCode::callLimitExceeded: description = "Too many calls are waiting for a reply."; break;
    }
    return NSError{std::string(XPCErrorDomain), static_cast<std::int64_t>(code), std::move(description)};
}

}  // namespace platform
