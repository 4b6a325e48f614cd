#include "Platform/XPC/XPCSocketListener.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Foundation/Uptime.h"
#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCPeerContinuity.h"
#include "Platform/XPC/XPCSocketConnection.h"

namespace platform {

// A connection accepted and booked under its peer's person, waiting for or in its check.
struct PendingCheck {
    UniqueFd connection;
    PersonKey person = 0;
    pid_t pid = 0;
    unsigned long long acceptedAt = 0;
};

struct XPCSocketListener::Core {
    Core(UniqueFd listening, UniqueFd waker, std::filesystem::path socketPath, ino_t socketInode,
         PeerRequirement peerRequirement, XPCListenerOptions options)
        : socket(std::move(listening)),
          wake(std::move(waker)),
          path(std::move(socketPath)),
          inode(socketInode),
          requirement(std::move(peerRequirement)),
          idleSeconds(options.idleSeconds),
          uptime(std::move(options.uptime)),
          acceptObserved(std::move(options.acceptObserved)),
          persons(std::move(options.subordinateUsers)) {}

    // What one person holds: connections booked in all, and whether one is in or waiting for its check.
    struct UserBook {
        std::size_t held = 0;
        bool checking = false;
    };

    const UniqueFd socket;
    const UniqueFd wake;
    const std::filesystem::path path;
    const ino_t inode;
    const PeerRequirement requirement;
    const double idleSeconds;
    const std::function<double()> uptime;
    const std::function<void(int)> acceptObserved;
    const Logger log{"io.ombrix.duskway", "XPC"};
    SubordinateUsers persons;  // the accept thread's

    std::mutex lock;
    std::weak_ptr<XPCSocketListener> owner;
    std::weak_ptr<NSXPCListenerDelegate> delegate;
    bool resumed = false;
    bool invalidated = false;
    std::unordered_map<PersonKey, UserBook> users;
    std::deque<PendingCheck> waiting;  // at most one per person, in the order the persons came
    std::size_t runningChecks = 0;
    std::condition_variable checksEnded;  // told when runningChecks falls to 0
    std::map<std::string, std::uint64_t, std::less<>> unloggedRefusals;
    double nextPeerLog = 0.0;

    void acceptLoop(const std::shared_ptr<Core>& self);
    // False when descriptors ran out, and accepting must pause.
    bool acceptAll(const std::shared_ptr<Core>& self);
    void book(const std::shared_ptr<Core>& self, UniqueFd connection, unsigned long long acceptedAt);
    // Books the connection under `person`; the refusal's classification when it may not be checked.
    std::optional<std::string_view> bookLocked(PersonKey person);
    void checkLoop(const std::shared_ptr<Core>& self, PendingCheck first);
    // Ends `finished`'s check (releasing its booking when the connection was not handed on) and takes the next.
    std::optional<PendingCheck> nextCheck(PersonKey finished, bool handedOn);
    // True when the connection went on to a verified connection, which releases its booking when it ends.
    bool verify(const std::shared_ptr<Core>& self, PendingCheck& pending);
    void offer(const std::shared_ptr<XPCSocketConnection>& connection);
    void endCheckLocked(PersonKey person);
    void release(PersonKey person);
    void releaseLocked(PersonKey person);
    void countRefusal(std::string_view classification);
    void logDueRefusals();
    std::string takeDueRefusalLineLocked();
    bool hasUnloggedRefusals() {
        std::lock_guard guard(lock);
        return !unloggedRefusals.empty();
    }
    void removeSocketFile() const;
    bool isInvalidated() {
        std::lock_guard guard(lock);
        return invalidated;
    }
};

namespace {

// How long invalidate() waits for the checks still running: each is bounded by its
// own deadline (3 s for a check through the privileged monitor), so this only bounds
// a check that hangs against its deadline.
constexpr std::chrono::seconds checksEndLimit{5};
// Set on a check thread, whose own invalidate() must not wait for the checks to end.
thread_local bool insideCheck = false;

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
    const std::string& serviceName, PeerRequirement requirement, const std::filesystem::path& directory,
    XPCListenerOptions options) {
    auto bound = bind(serviceName, directory);
    if (!bound) return duskway::unexpected(bound.error());
    return make(std::move(*bound), std::move(requirement), std::move(options));
}

duskway::Expected<std::shared_ptr<XPCSocketListener>, XPCListenerError> XPCSocketListener::make(
    BoundSocket bound, PeerRequirement requirement, XPCListenerOptions options) {
    if (!bound.socket) return failure("no socket");
    // Every connection accepted from it names the sender of each packet, those sent
    // before the accept included, so that a request is served only from the process
    // that was verified.
    const int on = 1;
    if (::setsockopt(bound.socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        ::unlink(bound.path.c_str());
        return systemFailure("SO_PASSCRED");
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        ::unlink(bound.path.c_str());
        return systemFailure("eventfd");
    }
    auto core = std::make_shared<Core>(std::move(bound.socket), std::move(wake), bound.path, bound.inode,
                                       std::move(requirement), std::move(options));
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
    // The name is given up before this returns: left to the accept loop's thread, the
    // removal could come after a successor bound the name again, and a file system that
    // reuses inode numbers (ext4) would then let it take the successor's socket.
    core_->removeSocketFile();
    if (wasResumed) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(core_->wake.get(), &one, sizeof one);
    }
    // A check still running uses the requirement and its code-signing interface, which
    // the caller may free once this returns; the checks end within their own deadline.
    // One of them invalidating its own listener (through the delegate) cannot wait for itself.
    if (insideCheck) return;
    std::unique_lock guard(core_->lock);
    core_->checksEnded.wait_for(guard, checksEndLimit, [this] { return core_->runningChecks == 0; });
}

void XPCSocketListener::Core::removeSocketFile() const {
    // Only our own socket: a later listener may already have bound the name again.
    struct stat current {};
    if (::lstat(path.c_str(), &current) == 0 && current.st_ino == inode) ::unlink(path.c_str());
}

void XPCSocketListener::Core::acceptLoop(const std::shared_ptr<Core>& self) {
    // While refusals wait for their line, the loop wakes to write it when its interval is over.
    constexpr int refusalLogCheckMs = 1000;
    using Clock = std::chrono::steady_clock;
    // No pause is the epoch: a time point GCC can follow at every optimisation level,
    // where an optional made it warn of an uninitialised read under ThreadSanitizer.
    Clock::time_point pausedUntil{};
    while (!isInvalidated()) {
        // While paused the listening socket is left out: the connection that could not
        // be taken keeps it readable, and polling it would spin.
        if (pausedUntil != Clock::time_point{} && Clock::now() >= pausedUntil) pausedUntil = {};
        const bool paused = pausedUntil != Clock::time_point{};
        std::array<pollfd, 2> fds{{{paused ? -1 : socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
        int timeout = hasUnloggedRefusals() ? refusalLogCheckMs : -1;
        if (paused) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(pausedUntil - Clock::now()).count();
            const int pause = static_cast<int>(std::clamp<long long>(left, 0, exhaustedAcceptPauseMs));
            timeout = timeout < 0 ? pause : std::min(timeout, pause);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if ((fds[0].revents & POLLIN) && !acceptAll(self)) {
            pausedUntil = Clock::now() + std::chrono::milliseconds(exhaustedAcceptPauseMs);
        }
        logDueRefusals();
    }
    std::deque<PendingCheck> dropped;
    {
        std::lock_guard guard(lock);
        // A loop that failed on its own still gives up the name; after invalidate() it is gone already.
        if (!invalidated) removeSocketFile();
        invalidated = true;
        dropped.swap(waiting);
        for (const auto& pending : dropped) releaseLocked(pending.person);
    }
}

bool XPCSocketListener::Core::acceptAll(const std::shared_ptr<Core>& self) {
    // Drained a backlog at a time, so one user's burst of connections does not fill
    // it, and a flood that never lets up still lets the loop see invalidate().
    for (int accepted = 0; accepted < listenBacklog; ++accepted) {
        const unsigned long long acceptedAt = bootTicksNow();
        UniqueFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        const int error = connection ? 0 : errno;
        if (acceptObserved) acceptObserved(error);
        if (!connection) {
            if (error == EINTR || error == ECONNABORTED) continue;
            return error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM;
        }
        book(self, std::move(connection), acceptedAt);
    }
    return true;
}

void XPCSocketListener::Core::book(const std::shared_ptr<Core>& self, UniqueFd connection,
                                   unsigned long long acceptedAt) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        countRefusal(peerCheckClassification(PeerCheckFailure::credentials));
        return;
    }
    // Looked up outside the lock: it may read the subordinate ranges again.
    PendingCheck pending{std::move(connection), persons.personOf(credentials.uid), credentials.pid, acceptedAt};
    std::optional<std::string_view> refusal;
    bool startThread = false;
    {
        std::lock_guard guard(lock);
        if (invalidated) return;  // closed unchecked: nothing is served after invalidate()
        refusal = bookLocked(pending.person);
        if (!refusal && runningChecks < maximumPendingChecks) {
            ++runningChecks;
            startThread = true;
        } else if (!refusal) {
            waiting.push_back(std::move(pending));
        }
    }
    if (refusal) {
        countRefusal(*refusal);  // the connection closes here, unread
    } else if (startThread) {
        std::thread([self, first = std::move(pending)]() mutable { self->checkLoop(self, std::move(first)); }).detach();
    }
}

std::optional<std::string_view> XPCSocketListener::Core::bookLocked(PersonKey person) {
    const auto found = users.find(person);
    if (found != users.end() && found->second.checking) return "user-check-pending";
    if (found != users.end() && found->second.held >= maximumConnectionsPerUser) return "user-connection-limit";
    if (runningChecks >= maximumPendingChecks && waiting.size() >= maximumWaitingUsers) return "checks-busy";
    auto& user = users[person];
    ++user.held;
    user.checking = true;
    return std::nullopt;
}

void XPCSocketListener::Core::checkLoop(const std::shared_ptr<Core>& self, PendingCheck first) {
    insideCheck = true;
    std::optional<PendingCheck> next(std::move(first));
    while (next) {
        PendingCheck current = std::move(*next);
        const bool handedOn = verify(self, current);
        // A refused connection closes only after its booking is gone, so that its
        // user's next connection finds the books as they will be.
        next = nextCheck(current.person, handedOn);
    }
}

std::optional<PendingCheck> XPCSocketListener::Core::nextCheck(PersonKey finished, bool handedOn) {
    std::lock_guard guard(lock);
    if (!handedOn) {
        endCheckLocked(finished);
        releaseLocked(finished);
    }
    if (invalidated || waiting.empty()) {
        if (--runningChecks == 0) checksEnded.notify_all();
        return std::nullopt;
    }
    PendingCheck next = std::move(waiting.front());
    waiting.pop_front();
    return next;
}

bool XPCSocketListener::Core::verify(const std::shared_ptr<Core>& self, PendingCheck& pending) {
    // What the peer runs, on both sides of its check: a program it exec'd meanwhile
    // is not the one that was checked.
    const auto before = runningExecutable(pending.pid);
    auto peer = checkPeer(pending.connection.get(), requirement, pending.acceptedAt);
    if (!peer) {
        countRefusal(peerCheckClassification(peer.error()));
        return false;
    }
    const auto after = runningExecutable(peer->pid);
    if (peer->pid != pending.pid || before != after) {
        countRefusal(peerCheckClassification(PeerCheckFailure::processChanged));
        return false;
    }
    const std::weak_ptr<Core> weak(self);
    XPCSocketConnection::Lifetime lifetime{idleSeconds,
                                           [weak, person = pending.person] {
                                               if (auto core = weak.lock()) core->release(person);
                                           },
                                           after,
                                           [weak](std::string_view classification) {
                                               if (auto core = weak.lock()) core->countRefusal(classification);
                                           }};
    auto made =
        XPCSocketConnection::make(std::move(pending.connection), std::move(*peer), requirement, std::move(lifetime));
    if (!made) return false;
    {
        // Before the delegate sees it, which may end it and with it the booking.
        std::lock_guard guard(lock);
        endCheckLocked(pending.person);
    }
    offer(made);
    return true;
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

void XPCSocketListener::Core::endCheckLocked(PersonKey person) {
    if (auto found = users.find(person); found != users.end()) found->second.checking = false;
}

void XPCSocketListener::Core::release(PersonKey person) {
    std::lock_guard guard(lock);
    releaseLocked(person);
}

void XPCSocketListener::Core::releaseLocked(PersonKey person) {
    const auto found = users.find(person);
    if (found == users.end()) return;
    if (found->second.held > 0) --found->second.held;
    if (found->second.held == 0) users.erase(found);
}

void XPCSocketListener::Core::countRefusal(std::string_view classification) {
    std::string line;
    {
        std::lock_guard guard(lock);
        auto found = unloggedRefusals.find(classification);
        if (found == unloggedRefusals.end()) found = unloggedRefusals.emplace(classification, 0).first;
        if (found->second < std::numeric_limits<std::uint64_t>::max()) ++found->second;
        line = takeDueRefusalLineLocked();
    }
    if (!line.empty()) log.log(line);
}

void XPCSocketListener::Core::logDueRefusals() {
    std::string line;
    {
        std::lock_guard guard(lock);
        line = takeDueRefusalLineLocked();
    }
    if (!line.empty()) log.log(line);
}

std::string XPCSocketListener::Core::takeDueRefusalLineLocked() {
    if (unloggedRefusals.empty()) return {};
    const double now = uptime();
    if (nextPeerLog > now) return {};
    nextPeerLog = now + peerLogInterval;
    std::string line = "Refused peers since the last line:";
    const char* separator = " ";
    for (const auto& [classification, count] : unloggedRefusals) {
        line += fmt::format("{}{}={}", separator, classification, count);
        separator = ", ";
    }
    unloggedRefusals.clear();
    return line;
}

}  // namespace platform
