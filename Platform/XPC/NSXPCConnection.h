#pragma once
// One XPC connection as the listener's owner sees it, and what the layer needs from
// the code it exports. The socket layer (XPCSocketConnection) and tests' fakes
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
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/NSXPCInterface.h"
#include "Platform/Foundation/Uuid.h"

namespace platform {

class CodeSigningApi;
class PeerCodeCheck;

// The requirement text a peer's running code must satisfy, and the code-signing
// layer that checks it. There is no form that admits every peer. A process that
// may not read other users' running code names `check`, which then does the
// reading for it (see XPCPeerCheck).
struct PeerRequirement {
    PeerRequirement(std::string requirementText, const CodeSigningApi& codeSigning,
                    std::shared_ptr<const PeerCodeCheck> codeCheck = nullptr)
        : text(std::move(requirementText)), api(&codeSigning), check(std::move(codeCheck)) {}
    std::string text;
    const CodeSigningApi* api;
    std::shared_ptr<const PeerCodeCheck> check;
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
    virtual void resume() = 0;
    virtual void invalidate() = 0;

    // The peer's process id as it was verified (0 when unknown).
    virtual pid_t processIdentifier() const = 0;
};

}  // namespace platform
