#pragma once
// An XPC listener on a Unix-domain sequenced-packet socket named after its service,
// "<directory>/<service>.sock", in a folder that only root (or the running user) can
// write, so nobody else can put a socket in its place. Never the abstract namespace,
// which anyone in the network namespace could bind first.
//
// After resume(), one layer thread accepts connections and books each under its
// peer's person, before any work is done for it: the uid the kernel gives
// (SO_PEERCRED), counted as its owner's when it is one of a user's subordinate uids
// (SubordinateUsers). A person has at most one connection waiting for or in its
// check and at most maximumConnectionsPerUser connections in all (checked or
// verified and not yet ended); a connection beyond either is closed at once. Checks
// run on verification threads (at most maximumPendingChecks at once) against the
// listener's requirement; connections waiting for a thread are served in the order
// their persons came, one per person, so one person's flood, over however many uids,
// costs another at most one check's wait. Only a verified peer's connection reaches
// the delegate, unresumed; it serves only requests of the verified process as it was
// verified (XPCPeerContinuity), and is closed when it sends no request for
// idleSeconds. When descriptors run out, accepting pauses for
// exhaustedAcceptPauseMs instead of spinning on the waiting connection. Refusals are counted by
// classification and logged at most once per peerLogInterval, each line with the
// counts since the last one. The listener object may be dropped on any thread: its
// threads keep what they need and end after invalidate(), which removes the socket
// file.

#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

#include "Platform/Foundation/Uptime.h"
#include "Platform/XPC/NSXPCListener.h"
#include "Platform/XPC/SubordinateUsers.h"
#include "Platform/XPC/XPCSocketConnection.h"
#include "base/expected.h"
#include "base/unique_fd.h"

namespace platform {

struct XPCListenerOptions {
    // A verified connection with no request for this long is closed.
    double idleSeconds = XPCSocketConnection::defaultIdleSeconds;
    // The clock of the refusal log's interval.
    std::function<double()> uptime = uptimeSeconds;
    // Whose subordinate uids count as whose.
    SubordinateUsers subordinateUsers;
    // Told of each accept, with its errno (0 when a connection came); on the accept thread.
    std::function<void(int)> acceptObserved;
};

struct XPCListenerError {
    std::string description;
    friend bool operator==(const XPCListenerError&, const XPCListenerError&) = default;
};

class XPCSocketListener final : public NSXPCListener {
public:
    static constexpr std::size_t maximumPendingChecks = 4;
    // Of the status channel's eight: a desktop host holds one, two while it quits,
    // and a command-line query may run beside it.
    static constexpr std::size_t maximumConnectionsPerUser = 3;
    // Users whose one connection waits for a verification thread.
    static constexpr std::size_t maximumWaitingUsers = 32;
    // Room for a burst of one user's reconnections ahead of another user's host,
    // which the accept thread drains quickly.
    static constexpr int listenBacklog = 128;
    static constexpr double peerLogInterval = 30.0;
    // How long accepting rests when the process or the system has no descriptor left.
    static constexpr int exhaustedAcceptPauseMs = 50;
    static constexpr std::size_t maximumSocketPathBytes = 107;  // sun_path holds 108 with its terminator

    static const std::filesystem::path& defaultDirectory();  // /run/duskway

    // A socket bound (replacing a stale one) and listening, that no listener serves
    // yet. A privileged process makes it before it gives up its rights, so that the
    // socket and its folder can be root's alone, and hands it to make() below.
    struct BoundSocket {
        duskway::UniqueFd socket;
        std::filesystem::path path;
        ino_t inode = 0;
    };
    static duskway::Expected<BoundSocket, XPCListenerError> bind(
        const std::string& serviceName, const std::filesystem::path& directory = defaultDirectory());

    // Binds the socket (replacing a stale one) and listens; accepts nothing before resume().
    static duskway::Expected<std::shared_ptr<XPCSocketListener>, XPCListenerError> make(
        const std::string& serviceName, PeerRequirement requirement,
        const std::filesystem::path& directory = defaultDirectory(), XPCListenerOptions options = {});
    // The same on a socket bound earlier.
    static duskway::Expected<std::shared_ptr<XPCSocketListener>, XPCListenerError> make(
        BoundSocket bound, PeerRequirement requirement, XPCListenerOptions options = {});
    ~XPCSocketListener() override;

    void setDelegate(std::weak_ptr<NSXPCListenerDelegate> delegate) override;
    void resume() override;
    void invalidate() override;

    const std::filesystem::path& socketPath() const;

    struct Core;

private:
    explicit XPCSocketListener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace platform
