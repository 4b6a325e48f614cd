#pragma once
// An XPC listener on a Unix-domain sequenced-packet socket named after its service,
// "<directory>/<service>.sock", in a folder that only root (or the running user) can
// write, so nobody else can put a socket in its place. Never the abstract namespace,
// which anyone in the network namespace could bind first.
//
// After resume(), one layer thread accepts connections; each is checked on a
// verification thread of its own (at most maximumPendingChecks at once, the excess
// closed at once) against the listener's requirement, and only a verified peer's
// connection reaches the delegate, unresumed. A refused peer is logged with its
// classification only, at most once per peerLogInterval. The listener object may be
// dropped on any thread: its threads keep what they need and end after
// invalidate(), which removes the socket file.

#include <filesystem>
#include <string>

#include <sys/types.h>

#include "Platform/XPC/NSXPCListener.h"
#include "base/expected.h"
#include "base/unique_fd.h"

namespace platform {

struct XPCListenerError {
    std::string description;
    friend bool operator==(const XPCListenerError&, const XPCListenerError&) = default;
};

class XPCSocketListener final : public NSXPCListener {
public:
    static constexpr std::size_t maximumPendingChecks = 4;
    static constexpr int listenBacklog = 16;
    static constexpr double peerLogInterval = 30.0;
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
        const std::filesystem::path& directory = defaultDirectory());
    // The same on a socket bound earlier.
    static duskway::Expected<std::shared_ptr<XPCSocketListener>, XPCListenerError> make(BoundSocket bound,
                                                                                        PeerRequirement requirement);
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
