#include "Platform/XPC/XPCSocketListener.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Foundation/Uptime.h"
#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCSocketConnection.h"

namespace platform {

struct XPCSocketListener::Core {
    Core(UniqueFd socket, UniqueFd wake, std::filesystem::path path, ino_t inode, PeerRequirement requirement)
        : socket(std::move(socket)),
          wake(std::move(wake)),
          path(std::move(path)),
          inode(inode),
          requirement(std::move(requirement)) {}

    const UniqueFd socket;
    const UniqueFd wake;
    const std::filesystem::path path;
    const ino_t inode;
    const PeerRequirement requirement;
    const Logger log{"io.ombrix.duskway", "XPC"};

    std::mutex lock;
    std::weak_ptr<XPCSocketListener> owner;
    std::weak_ptr<NSXPCListenerDelegate> delegate;
    bool resumed = false;
    bool invalidated = false;
    std::size_t pendingChecks = 0;
    double nextPeerLog = 0.0;

    void acceptLoop(const std::shared_ptr<Core>& self);
    void acceptOne(const std::shared_ptr<Core>& self);
    void verify(UniqueFd connection, unsigned long long acceptedAt);
    void offer(const std::shared_ptr<XPCSocketConnection>& connection);
    void logRefusal(PeerCheckFailure failure);
    void removeSocketFile() const;
    bool isInvalidated() {
        std::lock_guard guard(lock);
        return invalidated;
    }
};

namespace {

duskway::Unexpected<XPCListenerError> failure(std::string what) {
    return duskway::unexpected(XPCListenerError{std::move(what)});
}

duskway::Unexpected<XPCListenerError> systemFailure(const std::string& what) {
    return failure(what + ": " + std::strerror(errno));
}

// The folder must be a real directory owned by root or by us and writable by nobody else.
bool safeDirectory(const std::filesystem::path& directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

const std::filesystem::path& XPCSocketListener::defaultDirectory() {
    static const std::filesystem::path directory = "/run/duskway";
    return directory;
}

duskway::Expected<XPCSocketListener::BoundSocket, XPCListenerError> XPCSocketListener::bind(
    const std::string& serviceName, const std::filesystem::path& directory) {
    if (serviceName.empty() || serviceName.find('/') != std::string::npos || serviceName.front() == '.') {
        return failure("invalid service name");
    }
    if (!safeDirectory(directory)) return failure("socket folder missing or writable by others");
    const std::filesystem::path path = directory / (serviceName + ".sock");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() > maximumSocketPathBytes) return failure("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.native().size());

    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return systemFailure("socket");
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return failure("socket path holds another file");
        if (::unlink(path.c_str()) != 0) return systemFailure("unlink stale socket");
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return systemFailure("bind");
    }
    // Connecting needs write access to the file; the peer check does the filtering.
    struct stat bound {};
    if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &bound) != 0) {
        ::unlink(path.c_str());
        return systemFailure("socket file mode");
    }
    if (::listen(socket.get(), listenBacklog) != 0) {
        ::unlink(path.c_str());
        return systemFailure("listen");
    }
    return BoundSocket{std::move(socket), path, bound.st_ino};
}

duskway::Expected<std::shared_ptr<XPCSocketListener>, XPCListenerError> XPCSocketListener::make(
    const std::string& serviceName, PeerRequirement requirement, const std::filesystem::path& directory) {
    auto bound = bind(serviceName, directory);
    if (!bound) return duskway::unexpected(bound.error());
    return make(std::move(*bound), std::move(requirement));
}

duskway::Expected<std::shared_ptr<XPCSocketListener>, XPCListenerError> XPCSocketListener::make(
    BoundSocket bound, PeerRequirement requirement) {
    if (!bound.socket) return failure("no socket");
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        ::unlink(bound.path.c_str());
        return systemFailure("eventfd");
    }
    auto core = std::make_shared<Core>(std::move(bound.socket), std::move(wake), bound.path, bound.inode,
                                       std::move(requirement));
    std::shared_ptr<XPCSocketListener> listener(new XPCSocketListener(core));
    core->owner = listener;
    return listener;
}

XPCSocketListener::~XPCSocketListener() { invalidate(); }

const std::filesystem::path& XPCSocketListener::socketPath() const { return core_->path; }

void XPCSocketListener::setDelegate(std::weak_ptr<NSXPCListenerDelegate> delegate) {
    std::lock_guard guard(core_->lock);
    core_->delegate = std::move(delegate);
}

void XPCSocketListener::resume() {
    {
        std::lock_guard guard(core_->lock);
        if (core_->resumed || core_->invalidated) return;
        core_->resumed = true;
    }
    std::thread([core = core_] { core->acceptLoop(core); }).detach();
}

void XPCSocketListener::invalidate() {
    bool wasResumed = false;
    {
        std::lock_guard guard(core_->lock);
        if (core_->invalidated) return;
        core_->invalidated = true;
        wasResumed = core_->resumed;
    }
    if (wasResumed) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(core_->wake.get(), &one, sizeof one);
    } else {
        core_->removeSocketFile();
    }
}

void XPCSocketListener::Core::removeSocketFile() const {
    // Only our own socket: a later listener may already have bound the name again.
    struct stat current {};
    if (::lstat(path.c_str(), &current) == 0 && current.st_ino == inode) ::unlink(path.c_str());
}

void XPCSocketListener::Core::acceptLoop(const std::shared_ptr<Core>& self) {
    while (!isInvalidated()) {
        std::array<pollfd, 2> fds{{{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & POLLIN) acceptOne(self);
    }
    removeSocketFile();
}

void XPCSocketListener::Core::acceptOne(const std::shared_ptr<Core>& self) {
    const unsigned long long acceptedAt = bootTicksNow();
    UniqueFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) return;
    {
        std::lock_guard guard(lock);
        if (pendingChecks >= maximumPendingChecks) return;  // closed at once
        ++pendingChecks;
    }
    std::thread([self, fd = std::move(connection), acceptedAt]() mutable {
        self->verify(std::move(fd), acceptedAt);
        std::lock_guard guard(self->lock);
        --self->pendingChecks;
    }).detach();
}

void XPCSocketListener::Core::verify(UniqueFd connection, unsigned long long acceptedAt) {
    auto peer = checkPeer(connection.get(), requirement, acceptedAt);
    if (!peer) {
        logRefusal(peer.error());
        return;
    }
    auto made = XPCSocketConnection::make(std::move(connection), std::move(*peer), requirement);
    if (made) offer(made);
}

void XPCSocketListener::Core::offer(const std::shared_ptr<XPCSocketConnection>& connection) {
    std::shared_ptr<XPCSocketListener> listener;
    std::shared_ptr<NSXPCListenerDelegate> target;
    {
        std::lock_guard guard(lock);
        if (!invalidated) {
            listener = owner.lock();
            target = delegate.lock();
        }
    }
    if (!listener || !target || !target->shouldAcceptNewConnection(*listener, connection)) connection->invalidate();
}

void XPCSocketListener::Core::logRefusal(PeerCheckFailure failure) {
    {
        std::lock_guard guard(lock);
        const double now = uptimeSeconds();
        if (nextPeerLog > now) return;
        nextPeerLog = now + peerLogInterval;
    }
    log.log("Refused peer: {}", peerCheckClassification(failure));
}

}  // namespace platform
