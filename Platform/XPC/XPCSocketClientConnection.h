#pragma once
// The client side of an XPC connection: an outgoing connection to a named service,
// the sequenced-packet socket "<directory>/<service>.sock" of an XPCSocketListener.
//
// A new connection is inactive and holds no socket or thread. resume() starts the
// connection's one layer thread, which checks the service's path, connects without
// blocking, checks the peer (checkServicePeer, against the code-signing requirement
// set before resume()) and only then sends the calls queued meanwhile, then reads
// the replies. Handlers run on that thread, or on a short-lived layer thread when
// the connection's thread has already ended.
//
// How an end shows: a missing or refused socket, an untrusted path or peer, no
// requirement, a protocol violation and a local invalidate() are an invalidation; an
// end of stream or a reset after the peer was checked is an interruption, which the
// invalidation follows once the owner invalidates. When the connection dies, the
// interruption or invalidation handler runs first, then the error handler of each
// outstanding call (in call order); a call made after that fails on a layer thread
// after them. After invalidate() has returned, no reply, error or interruption
// handler starts (one already running has finished); the invalidation handler runs
// exactly once. Dropping the last reference invalidates.
// Handlers must not wait for a thread that may be inside invalidate().
//
// Limits: at most maximumOutstandingCalls calls without a reply; a call beyond that
// fails with callLimitExceeded. This side exports nothing; a call from the service
// is a protocol violation.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "Platform/Foundation/NSError.h"
#include "Platform/XPC/NSXPCConnection.h"
#include "Platform/XPC/XPCPeerCheck.h"

namespace platform {

class XPCSocketClientConnection final : public NSXPCConnection {
public:
    static constexpr std::size_t maximumOutstandingCalls = 4;
    // The user the service runs as, which the packaging creates.
    static constexpr std::string_view defaultServiceUser = "_duskway";

    // The service's folder (XPCSocketListener::defaultDirectory()), which with its
    // socket must be root's, and a service run as root or as defaultServiceUser
    // (root alone when the system has no such user).
    static ServiceTrust defaultTrust();

    static std::shared_ptr<XPCSocketClientConnection> make(const std::string& serviceName, ServiceTrust trust);
    ~XPCSocketClientConnection() override;

    // False only when nothing listens on the service's socket now: it does not
    // exist, or the kernel lists no listening socket bound to it (a socket its
    // process left behind). Anything else, an untrusted path or a kernel that cannot
    // be asked included, counts as listening. Nothing connects to the service, so
    // the question costs it no peer check.
    static bool serviceListening(const std::string& serviceName, const ServiceTrust& trust);

    void setCodeSigningRequirement(PeerRequirement requirement) override;
    // Kept for the interface; the service never calls back.
    void setExportedInterface(NSXPCInterface) override {}
    void setExportedObject(std::shared_ptr<XPCExportedObject>) override {}
    void setInterruptionHandler(std::function<void()> handler) override;
    void setInvalidationHandler(std::function<void()> handler) override;
    void setRemoteObjectInterface(NSXPCInterface interface) override;
    std::shared_ptr<XPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(XPCErrorHandler handler) override;
    void resume() override;
    void invalidate() override;
    // 0 until the service has passed its check.
    pid_t processIdentifier() const override;

    XPCSocketClientConnection(const XPCSocketClientConnection&) = delete;
    XPCSocketClientConnection& operator=(const XPCSocketClientConnection&) = delete;

    struct Core;

private:
    explicit XPCSocketClientConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    const std::shared_ptr<Core> core_;
};

}  // namespace platform
