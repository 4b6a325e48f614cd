/*
 * Connects to a local service socket, sends it calls as single packets and hands each reply to the
 * handler waiting for it. The public object is a thin handle on a shared Core, which the
 * connection's thread also holds, so the thread can outlive the handle. Callers queue calls under
 * one lock and wake the thread through an eventfd; the thread alone touches the socket. A second
 * lock is held around handlers, and it is taken before the state lock wherever both are held.
 * resume() starts the thread once, and finish() is its last step.
 */
#include "Platform/XPC/XPCSocketClientConnection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Platform/XPC/UnixSocketListing.h"
#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCSocketListener.h"

namespace platform {
namespace {

// Why the connection's thread stopped: interrupted when the peer went away after its check;
// invalid for a failed setup, a refused service, a failed poll or a bad packet; local when the
// owner had invalidated. finish() turns this into the final phase and the error code.
enum class Ending { interrupted, invalid, local };

struct Call {
    std::uint64_t id = 0;
    Uuid argument;
    XPCRemoteReply reply;
    // Shared by the calls made through one proxy. The pointer may be set while the function inside
    // is empty, so both are tested before it runs.
    std::shared_ptr<const XPCErrorHandler> error;
    // Set once the kernel has taken the packet. Replies are matched against sent calls only.
    bool sent = false;
};

const Logger& layerLog() {
    static const Logger logger("io.ombrix.duskway", "XPC");
    return logger;
}

}  // namespace

struct XPCSocketClientConnection::Core : std::enable_shared_from_this<Core> {
    Core(const std::string& serviceName, ServiceTrust serviceTrust)
        : service(serviceName), trust(std::move(serviceTrust)), socketPath(trust.directory / (serviceName + ".sock")) {}

    // resume() moves inactive to connecting, and the thread makes the later changes. invalidate()
    // leaves the phase alone, so a connection invalidated before resume() stays inactive and code
    // has to test invalidated as well.
    enum class Phase { inactive, connecting, ready, interrupted, invalid };

    const std::string service;
    const ServiceTrust trust;
    const std::filesystem::path socketPath;

    mutable std::mutex lock;
    Phase phase = Phase::inactive;
    bool invalidated = false;        // by the owner
    bool invalidationTaken = false;  // the invalidation handler has been taken to run
    // While true, the thread still owes the cleanup in finish(); once false, invalidate() must do
    // it. It changes under lock together with phase, so one side or the other takes the
    // invalidation handler, not both.
    bool threadRunning = false;
    UniqueFd wake;  // an eventfd that interrupts the thread's poll
    std::optional<PeerRequirement> requirement;
    std::optional<NSXPCInterface> remoteInterface;
    std::function<void()> interruptionHandler;
    std::function<void()> invalidationHandler;
    std::deque<Call> calls;  // without a reply, in call order
    // Rises by one for each queued call, starting at 1; a call refused at once uses no id.
    std::uint64_t nextId = 1;
    pid_t peerPid = 0;

    // Held while a reply, error or interruption handler runs, so that invalidate()
    // can wait for one in progress.
    std::mutex handlerLock;

    void run();
    Ending connectAndServe();
    Ending serve(const UniqueFd& socket);
    // Sends the calls not sent yet, as far as the socket takes them; false when the peer is gone.
    bool flush(const UniqueFd& socket);
    // Reads one packet; an ending when the connection is over.
    std::optional<Ending> receive(const UniqueFd& socket);
    void finish(Ending ending);

    void call(std::string_view selector, const Uuid& argument, XPCRemoteReply reply,
              std::shared_ptr<const XPCErrorHandler> error);
    void reportLater(std::shared_ptr<const XPCErrorHandler> error, XPCErrorCode code);
    void invalidate();
    void wakeThread() const;
    bool ownerInvalidated() const {
        std::lock_guard guard(lock);
        return invalidated;
    }
};

namespace {

// The connection whose reply, error or interruption handler the calling thread runs.
thread_local const XPCSocketClientConnection::Core* runningHandlersOf = nullptr;

class HandlerScope {
public:
    // The lock is taken before the thread is marked, and the destructor restores the mark before
    // guard_ releases the lock. The mark lets invalidate() recognise that its caller already holds
    // handlerLock, where waiting for it would deadlock.
    explicit HandlerScope(XPCSocketClientConnection::Core& core)
        : guard_(core.handlerLock), previous_(std::exchange(runningHandlersOf, &core)) {}
    ~HandlerScope() { runningHandlersOf = previous_; }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    std::lock_guard<std::mutex> guard_;
    const XPCSocketClientConnection::Core* previous_;
};

class RemoteProxy final : public XPCRemoteObjectProxy {
public:
    RemoteProxy(std::weak_ptr<XPCSocketClientConnection::Core> core, XPCErrorHandler handler)
        : core_(std::move(core)), error_(std::make_shared<const XPCErrorHandler>(std::move(handler))) {}

    void invoke(std::string_view selector, const Uuid& argument, XPCRemoteReply reply) override {
        // A connection that is gone was invalidated: nothing runs for the call.
        if (auto core = core_.lock()) core->call(selector, argument, std::move(reply), error_);
    }

private:
    // Weak, so a proxy kept by a caller does not keep the connection's state alive.
    const std::weak_ptr<XPCSocketClientConnection::Core> core_;
    const std::shared_ptr<const XPCErrorHandler> error_;
};

}  // namespace

ServiceTrust XPCSocketClientConnection::defaultTrust() {
    ServiceTrust trust{XPCSocketListener::defaultDirectory(), 0, 0};
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // A string_view promises no terminating zero, which getpwnam_r needs.
    const std::string user(defaultServiceUser);
    // A missing user also returns 0 but leaves found null, so both are tested. Otherwise
    // serviceUid stays 0, which is root.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        trust.serviceUid = found->pw_uid;
    }
    return trust;
}

std::shared_ptr<XPCSocketClientConnection> XPCSocketClientConnection::make(const std::string& serviceName,
                                                                           ServiceTrust trust) {
    return std::shared_ptr<XPCSocketClientConnection>(
        new XPCSocketClientConnection(std::make_shared<Core>(serviceName, std::move(trust))));
}

// The thread may still hold Core after this. Invalidating tells it to stop and waits for a handler
// in progress, unless the last reference was dropped inside that handler.
XPCSocketClientConnection::~XPCSocketClientConnection() { core_->invalidate(); }

void XPCSocketClientConnection::setCodeSigningRequirement(PeerRequirement requirement) {
    std::lock_guard guard(core_->lock);
    // The thread copies this once, before it connects; a later change has no effect on the check.
    core_->requirement = std::move(requirement);
}

void XPCSocketClientConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard guard(core_->lock);
    if (!core_->invalidated) core_->interruptionHandler = std::move(handler);
}

void XPCSocketClientConnection::setInvalidationHandler(std::function<void()> handler) {
    std::unique_lock guard(core_->lock);
    // Tested under the lock that also covers taking the handler: a handler stored here is still to
    // be taken, and one that comes too late is started below.
    if (!core_->invalidationTaken) {
        core_->invalidationHandler = std::move(handler);
        return;
    }
    guard.unlock();
    // The connection has already ended: the handler still runs once, on a layer thread.
    if (handler) std::thread(std::move(handler)).detach();
}

void XPCSocketClientConnection::setRemoteObjectInterface(NSXPCInterface interface) {
    std::lock_guard guard(core_->lock);
    core_->remoteInterface = std::move(interface);
}

std::shared_ptr<XPCRemoteObjectProxy> XPCSocketClientConnection::remoteObjectProxyWithErrorHandler(
    XPCErrorHandler handler) {
    return std::make_shared<RemoteProxy>(core_, std::move(handler));
}

void XPCSocketClientConnection::resume() {
    {
        std::lock_guard guard(core_->lock);
        // A second resume(), or one after invalidate(), does nothing, so there is at most one
        // connection thread and one eventfd.
        if (core_->invalidated || core_->phase != Core::Phase::inactive) return;
        // Created before the thread starts, so invalidate() can wake it from the beginning. If
        // this fails, wake stays empty and connectAndServe() ends the connection as invalid.
        core_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        core_->phase = Core::Phase::connecting;
        core_->threadRunning = true;
    }
    std::thread([core = core_] { core->run(); }).detach();
}

void XPCSocketClientConnection::invalidate() { core_->invalidate(); }

pid_t XPCSocketClientConnection::processIdentifier() const {
    std::lock_guard guard(core_->lock);
    return core_->peerPid;
}

// Sets the flag, then leaves the cleanup to the running thread or does it here when there is none,
// that is before resume() or after an interruption. A repeated call changes nothing but still
// waits for a handler in progress.
void XPCSocketClientConnection::Core::invalidate() {
    std::function<void()> handler;
    std::function<void()> interruption;
    std::deque<Call> dropped;
    {
        std::lock_guard guard(lock);
        if (!invalidated) {
            invalidated = true;
            // Moved out so that whatever the handler captured is destroyed after the lock is
            // released; the dropped calls are treated the same way.
            interruption = std::move(interruptionHandler);
            interruptionHandler = nullptr;
            if (threadRunning) {
                wakeThread();
            } else {
                dropped = std::move(calls);
                calls.clear();
                if (!invalidationTaken) {
                    invalidationTaken = true;
                    handler = std::move(invalidationHandler);
                    invalidationHandler = nullptr;
                }
            }
        }
    }
    if (handler) {
        // After an interruption whose handler may still be running.
        std::thread([self = shared_from_this(), handler = std::move(handler)] {
            { std::lock_guard barrier(self->handlerLock); }
            handler();
        }).detach();
    }
    // Waits for a handler in progress, unless this is one of them.
    if (runningHandlersOf != this) std::lock_guard barrier(handlerLock);
}

void XPCSocketClientConnection::Core::wakeThread() const {
    if (!wake) return;
    const std::uint64_t one = 1;
    // The result may be ignored: the descriptor does not block, and a write refused because the
    // counter is full means it is readable already.
    [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
}

// Queues the call or picks one failure for it. Calls are accepted before resume() too and wait
// until the service has been checked. After invalidate() the call vanishes without running its
// error handler.
void XPCSocketClientConnection::Core::call(std::string_view selector, const Uuid& argument, XPCRemoteReply reply,
                                           std::shared_ptr<const XPCErrorHandler> error) {
    XPCErrorCode failure = XPCErrorCode::connectionInvalid;
    {
        std::lock_guard guard(lock);
        if (invalidated) return;
        if (phase == Phase::interrupted) {
            failure = XPCErrorCode::connectionInterrupted;
        } else if (phase == Phase::invalid || !remoteInterface) {
            failure = XPCErrorCode::connectionInvalid;
        } else if (const auto selectors = remoteInterface->selectors();
                   std::find(selectors.begin(), selectors.end(), selector) == selectors.end()) {
            failure = XPCErrorCode::connectionInvalid;
        } else if (calls.size() >= maximumOutstandingCalls) {
            // Sent and unsent calls both count: with the limit of 4, a fifth call fails until one
            // of the four is answered.
            failure = XPCErrorCode::callLimitExceeded;
        } else {
            Call queued;
            queued.id = nextId++;
            queued.argument = argument;
            queued.reply = std::move(reply);
            queued.error = std::move(error);
            calls.push_back(std::move(queued));
            // In earlier phases no wake is needed, because serve() looks at the queue before its
            // first poll.
            if (phase == Phase::ready) wakeThread();
            return;
        }
    }
    // The error handler is still here to be moved, since only the queued branch, which returns,
    // moves it away.
    reportLater(std::move(error), failure);
}

void XPCSocketClientConnection::Core::reportLater(std::shared_ptr<const XPCErrorHandler> error, XPCErrorCode code) {
    if (!error || !*error) return;
    // A separate thread, so the caller's error handler does not run inside its own call. The
    // captured self keeps Core and its handlerLock alive until the thread is done.
    std::thread([self = shared_from_this(), error = std::move(error), code] {
        HandlerScope scope(*self);
        if (!self->ownerInvalidated()) (*error)(xpcError(code));
    }).detach();
}

void XPCSocketClientConnection::Core::run() { finish(connectAndServe()); }

bool XPCSocketClientConnection::serviceListening(const std::string& serviceName, const ServiceTrust& trust) {
    // Looked up, not connected to: a connection would cost the service a peer check.
    return socketListensOnFile(trust.directory / (serviceName + ".sock")).value_or(true);
}

// Runs the steps in a fixed order: requirement, path, connect, peer check, serve. Nothing is sent
// before the peer check has passed, because queued calls leave only through serve().
Ending XPCSocketClientConnection::Core::connectAndServe() {
    std::optional<PeerRequirement> required;
    {
        std::lock_guard guard(lock);
        if (invalidated) return Ending::local;
        if (!wake) return Ending::invalid;
        required = requirement;
    }
    // There is no form of the check that admits any service.
    if (!required) return Ending::invalid;
    if (auto trusted = checkServicePath(trust, socketPath); !trusted) {
        layerLog().log("Refused service: {}", peerCheckClassification(trusted.error()));
        return Ending::invalid;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, which keeps room for the terminating zero from the zeroed struct.
    // With the 108 bytes Linux gives sun_path, a path of 107 bytes fits and one of 108 does not.
    if (socketPath.native().size() >= sizeof address.sun_path) return Ending::invalid;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size());

    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return Ending::invalid;
    // Read before connect(), so the value is no later than the moment of connection when
    // checkServicePeer gets it.
    const unsigned long long connectedAt = bootTicksNow();
    int connected = -1;
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    // A Unix socket connects at once or not at all (ENOENT, ECONNREFUSED, or EAGAIN
    // with a full backlog).
    if (connected != 0) return Ending::invalid;

    auto peer = checkServicePeer(socket.get(), *required, trust, connectedAt);
    if (!peer) {
        layerLog().log("Refused service: {}", peerCheckClassification(peer.error()));
        return Ending::invalid;
    }
    {
        std::lock_guard guard(lock);
        // The owner may have invalidated during the connect and the checks, which run without the
        // lock.
        if (invalidated) return Ending::local;
        phase = Phase::ready;
        peerPid = peer->pid;
    }
    return serve(socket);
}

Ending XPCSocketClientConnection::Core::serve(const UniqueFd& socket) {
    for (;;) {
        bool writing = false;
        {
            std::lock_guard guard(lock);
            if (invalidated) return Ending::local;
            // POLLOUT is requested only while something is unsent. A socket with room is writable
            // all the time, so asking for it always would make the loop spin.
            writing = std::any_of(calls.begin(), calls.end(), [](const Call& c) { return !c.sent; });
        }
        std::array<pollfd, 2> fds{
            {{socket.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}, {wake.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return Ending::invalid;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            // One read resets the counter however many wakes were written: three wakes read as 3
            // and leave 0. Without it poll would return at once on every lap.
            [[maybe_unused]] const auto drained = ::read(wake.get(), &count, sizeof count);
        }
        if (fds[0].revents & POLLNVAL) return Ending::invalid;
        if ((fds[0].revents & POLLOUT) && !flush(socket)) return Ending::interrupted;
        // A hangup goes through receive() as well, so replies that arrived before the peer closed
        // are read, one per lap, before the end of stream is seen.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (auto ending = receive(socket)) return *ending;
        }
    }
}

// Walks the queue in call order and stops at the first packet the socket will not take. Holding
// the lock across send is tolerable because the send does not block.
bool XPCSocketClientConnection::Core::flush(const UniqueFd& socket) {
    std::lock_guard guard(lock);
    for (auto& queued : calls) {
        if (queued.sent) continue;
        const auto bytes = XPCFrame::call(queued.id, queued.argument).encoded();
        ssize_t sent = -1;
        do {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // could end the process.
            sent = ::send(socket.get(), bytes->data(), bytes->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        // A full socket leaves this call unsent for the next POLLOUT. A sequenced packet goes out
        // whole or not at all, so nothing has to be resumed midway.
        if (sent < 0) return errno == EAGAIN;
        queued.sent = true;
    }
    return true;
}

std::optional<Ending> XPCSocketClientConnection::Core::receive(const UniqueFd& socket) {
    // One byte more than a frame may hold, so an oversized packet shows as truncated.
    std::array<std::uint8_t, XPCFrame::maximumBytes + 1> packet{};
    // With MSG_TRUNC the result is the packet's real length, even when that is more than the
    // buffer holds.
    const ssize_t received = ::recv(socket.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) {
        if (errno == EAGAIN || errno == EINTR) return std::nullopt;
        return Ending::interrupted;  // a reset
    }
    // A packet of length zero looks the same and ends the connection too.
    if (received == 0) return Ending::interrupted;  // the service closed its end
    const auto size = static_cast<std::size_t>(received);
    if (size > XPCFrame::maximumBytes) return Ending::invalid;
    auto frame = decodeXPCFrame(std::span<const std::uint8_t>(packet.data(), size));
    if (!frame || frame->kind != XPCFrameKind::reply) return Ending::invalid;

    Call answered;
    {
        std::lock_guard guard(lock);
        const auto found =
            std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.sent && c.id == frame->requestId; });
        if (found == calls.end()) return Ending::invalid;  // a reply to nothing we sent
        answered = std::move(*found);
        // Removed before the handler runs, so with four calls outstanding the handler can make a
        // new one: the queue is down to three.
        calls.erase(found);
    }
    bool decoded = true;
    {
        HandlerScope scope(*this);
        // Tested after handlerLock is held. Either invalidate() set its flag first and no handler
        // starts, or it finds the lock taken and waits.
        if (ownerInvalidated()) return Ending::local;
        if (answered.reply) decoded = answered.reply(frame->payload);
        if (!decoded && answered.error && *answered.error) (*answered.error)(xpcError(XPCErrorCode::replyInvalid));
    }
    // An unreadable reply ends the whole connection: its own call gets replyInvalid above, the
    // remaining ones get connectionInvalid from finish().
    if (!decoded) return Ending::invalid;
    return std::nullopt;
}

void XPCSocketClientConnection::Core::finish(Ending ending) {
    std::deque<Call> orphaned;
    std::function<void()> ended;  // the interruption or invalidation handler
    bool local = false;
    {
        // Held from the change of phase on, so that an error reported for a later
        // call comes after the handlers of this end.
        HandlerScope scope(*this);
        {
            std::lock_guard guard(lock);
            // The owner's invalidation outranks the ending passed in, so a reset that coincides
            // with invalidate() is treated as local.
            local = invalidated;
            orphaned = std::move(calls);
            calls.clear();
            if (local || ending != Ending::interrupted) {
                phase = Phase::invalid;
                if (!invalidationTaken) {
                    invalidationTaken = true;
                    ended = std::move(invalidationHandler);
                    invalidationHandler = nullptr;
                }
            } else {
                // The invalidation handler stays in place here and is taken by a later
                // invalidate().
                phase = Phase::interrupted;
                ended = std::move(interruptionHandler);
            }
            interruptionHandler = nullptr;
            // Cleared in the same locked section that reads invalidated. An invalidate() before it
            // is seen here as local; one after it finds no thread and cleans up itself.
            threadRunning = false;
        }
        if (!local) {
            // The exchange empties ended, so the call at the bottom does not run the handler a
            // second time.
            if (ended) std::exchange(ended, nullptr)();
            const auto code =
                ending == Ending::interrupted ? XPCErrorCode::connectionInterrupted : XPCErrorCode::connectionInvalid;
            for (const auto& orphan : orphaned) {
                // Tested each time, because the handler just run may have invalidated the
                // connection; the remaining calls are then dropped silently.
                if (ownerInvalidated()) break;
                if (orphan.error && *orphan.error) (*orphan.error)(xpcError(code));
            }
        }
    }
    // Releases the dropped calls' closures before the owner's handler runs, and outside both
    // locks.
    orphaned.clear();
    // The owner's own invalidation: only its handler runs.
    if (ended) ended();
}

}  // namespace platform
