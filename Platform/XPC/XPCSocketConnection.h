#pragma once
// The listener side of one XPC connection on a connected sequenced-packet socket
// whose peer has already passed its requirement (see XPCPeerCheck).
//
// Each connection owns one thread of the layer. It waits, reading nothing, until
// resume() or invalidate(); once resumed it reads calls, hands each to the exported
// object on that thread and sends the replies. The thread holds the connection alive
// until it has closed the socket and called the invalidation handler, exactly once;
// it then drops the handlers and the exported object. A connection of a listener ends
// only by invalidation: a peer that goes away, a malformed frame, a request that
// does not come from the verified process as it was verified (XPCPeerContinuity),
// a peer that exceeds the reply queue, a peer that sends no call for the idle limit
// (counted from the connection's making and from each call), or invalidate(). The
// interruption handler, kept for the interface, is never called on this side, and
// the peer exports nothing: a call through a remote proxy fails with
// connectionInvalid.
//
// Limits: at most maximumOutstandingCalls calls unanswered (reading pauses at the
// cap) and at most maximumQueuedReplies replies waiting for the peer to read them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include <sys/socket.h>

#include "Platform/XPC/NSXPCConnection.h"
#include "Platform/XPC/XPCPeerCheck.h"
#include "Platform/XPC/XPCPeerContinuity.h"

namespace platform {

class XPCSocketConnection final : public NSXPCConnection, public std::enable_shared_from_this<XPCSocketConnection> {
public:
    static constexpr std::size_t maximumOutstandingCalls = 4;
    static constexpr std::size_t maximumQueuedReplies = 8;

    static constexpr double defaultIdleSeconds = 10.0;

    // How long a connection may go without a call, what the peer ran when it was
    // verified (nothing when it could not be seen), what its owner runs when a
    // request is refused as not the verified process's (with the classification),
    // and what it runs once its socket is shut down; both on the connection's
    // thread, before the invalidation handler.
    struct Lifetime {
        double idleSeconds = defaultIdleSeconds;
        std::function<void()> ended;
        std::optional<ExecutableIdentity> executable;
        std::function<void(std::string_view)> refused;
    };

    // Starts the connection's thread; nothing is read until resume().
    static std::shared_ptr<XPCSocketConnection> make(UniqueFd socket, VerifiedPeer peer, PeerRequirement verified,
                                                     Lifetime lifetime);
    static std::shared_ptr<XPCSocketConnection> make(UniqueFd socket, VerifiedPeer peer, PeerRequirement verified) {
        return make(std::move(socket), std::move(peer), std::move(verified), Lifetime{});
    }
    ~XPCSocketConnection() override;

    void setCodeSigningRequirement(PeerRequirement requirement) override;
    void setExportedInterface(NSXPCInterface interface) override;
    void setExportedObject(std::shared_ptr<XPCExportedObject> object) override;
    void setInterruptionHandler(std::function<void()> handler) override;
    void setInvalidationHandler(std::function<void()> handler) override;
    void setRemoteObjectInterface(NSXPCInterface) override {}
    std::shared_ptr<XPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(XPCErrorHandler handler) override;
    void resume() override;
    void invalidate() override;
    pid_t processIdentifier() const override { return peer_.pid; }

    XPCSocketConnection(const XPCSocketConnection&) = delete;
    XPCSocketConnection& operator=(const XPCSocketConnection&) = delete;

private:
    using Clock = std::chrono::steady_clock;

    XPCSocketConnection(UniqueFd socket, UniqueFd wake, VerifiedPeer peer, PeerRequirement verified, Lifetime lifetime);

    void run();
    bool waitForResume();
    void serve();
    // Reads one packet; false ends the connection.
    bool receive();
    // Whether the packet's sender, as the kernel named it, may be served.
    bool fromVerifiedPeer(msghdr& message);
    // The poll's timeout until the idle deadline, in milliseconds.
    int idleTimeout() const;
    // Sends what the peer will take now; false ends the connection.
    bool flush();
    void queueReply(std::uint64_t requestId, std::optional<std::vector<std::uint8_t>> archive);
    void finishCall();
    void wake();
    void finish();

    const UniqueFd socket_;
    const UniqueFd wake_;  // an eventfd that interrupts the thread's poll
    const VerifiedPeer peer_;
    const std::optional<ExecutableIdentity> executable_;
    const Clock::duration idleLimit_;
    // On the connection's thread only.
    Clock::time_point idleDeadline_;
    std::function<void()> ended_;
    std::function<void(std::string_view)> refused_;

    mutable std::mutex lock_;
    std::condition_variable resumed_;
    bool resumeRequested_ = false;
    bool invalidated_ = false;
    bool finished_ = false;  // the invalidation handler has been taken to run
    PeerRequirement verified_;
    PeerRequirement requirement_;
    std::optional<NSXPCInterface> interface_;
    std::shared_ptr<XPCExportedObject> object_;
    std::function<void()> interruptionHandler_;
    std::function<void()> invalidationHandler_;
    std::size_t outstanding_ = 0;
    std::deque<std::vector<std::uint8_t>> output_;
};

}  // namespace platform
