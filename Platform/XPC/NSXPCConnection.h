#pragma once
// One XPC connection as its owner sees it: the listener's side, which exports an
// object, and the client's side, which calls the service's object through a proxy.
// The socket layer (XPCSocketConnection, XPCSocketClientConnection) and tests' fakes
// implement it.
//
// Handlers run on a layer thread, never inline in a call of this interface;
// invalidate() is asynchronous and idempotent and always leads to exactly one call
// of the invalidation handler. Nothing is read from the peer before resume().
// Every call may come from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/NSXPCInterface.h"
#include "Platform/Foundation/Uuid.h"

namespace platform {

class CodeSigningApi;

// The requirement text a peer's running code must satisfy, and the code-signing
// layer that checks it. There is no form that admits every peer.
struct PeerRequirement {
    PeerRequirement(std::string requirementText, const CodeSigningApi& codeSigning)
        : text(std::move(requirementText)), api(&codeSigning) {}
    std::string text;
    const CodeSigningApi* api;
};

// Takes the archived result of one call at most once, from any thread; an empty
// result means the object had none, and the peer gets no reply for that call.
using XPCReply = std::function<void(std::optional<std::vector<std::uint8_t>> archive)>;

// The object a connection exports: each call of the peer arrives on a layer thread
// with its selector and UUID argument. Calls of several connections may overlap.
class XPCExportedObject {
public:
    virtual ~XPCExportedObject() = default;
    virtual void invoke(std::string_view selector, const Uuid& argument, XPCReply reply) = 0;
};

// The errors a remote call's error handler receives, in the platform's domain; the
// last code is this layer's own. The error is Platform/Foundation/NSError.h's, which
// whoever handles or makes one includes; it is only named here, so that this header
// stays usable beside code with an error type of the same name.
struct NSError;
inline constexpr std::string_view XPCErrorDomain = "NSCocoaErrorDomain";
enum class XPCErrorCode : std::int64_t {
    connectionInterrupted = 4097,  // the service went away after the connection was checked
    connectionInvalid = 4099,      // never connected, peer refused, protocol violation
    replyInvalid = 4101,           // the reply could not be decoded
    callLimitExceeded = 4102,      // too many calls without a reply
};
NSError xpcError(XPCErrorCode code);

// Takes the archive of one reply, from a layer thread; false when it cannot be
// decoded under the remote interface, which the layer then treats as a protocol
// violation.
using XPCRemoteReply = std::function<bool(std::span<const std::uint8_t> archive)>;
using XPCErrorHandler = std::function<void(const NSError& error)>;

// The service's object as a client calls it. For each call either the reply or the
// proxy's error handler runs, at most once, on a layer thread; neither runs when
// the owner invalidated the connection first.
class XPCRemoteObjectProxy {
public:
    virtual ~XPCRemoteObjectProxy() = default;
    virtual void invoke(std::string_view selector, const Uuid& argument, XPCRemoteReply reply) = 0;
};

class NSXPCConnection {
public:
    virtual ~NSXPCConnection() = default;

    // Checked again before the first message is read when its text differs from the
    // requirement the peer passed when it connected.
    virtual void setCodeSigningRequirement(PeerRequirement requirement) = 0;
    virtual void setExportedInterface(NSXPCInterface interface) = 0;
    virtual void setExportedObject(std::shared_ptr<XPCExportedObject> object) = 0;
    virtual void setInterruptionHandler(std::function<void()> handler) = 0;
    virtual void setInvalidationHandler(std::function<void()> handler) = 0;
    // The interface of the service's object; a call of another selector fails.
    virtual void setRemoteObjectInterface(NSXPCInterface interface) = 0;
    virtual std::shared_ptr<XPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(XPCErrorHandler handler) = 0;
    virtual void resume() = 0;
    virtual void invalidate() = 0;

    // The peer's process id as it was verified (0 when unknown).
    virtual pid_t processIdentifier() const = 0;
};

}  // namespace platform
