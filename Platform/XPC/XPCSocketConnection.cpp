/*
 * Serves one connected, already verified peer on a thread of its own. The thread waits for the
 * owner's resume(), then polls the socket, checks who sent each packet, passes the call to the
 * exported object and sends the replies. The object may answer from another thread, so replies go
 * into a queue under lock_ and an eventfd wakes the poll. The number of unanswered calls decides
 * whether more are read, and a deadline ends a connection on which no call arrives. However the
 * loop stops, finish() runs last on the same thread.
 */
#include "Platform/XPC/XPCSocketConnection.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Foundation/NSError.h"
#include "Platform/XPC/XPCFrame.h"

namespace platform {
namespace {

// Ends the call's slot once, whether the reply is sent or dropped uncalled.
struct CallSlot {
    // Weak, so an exported object that holds on to a reply does not keep the connection alive.
    std::weak_ptr<XPCSocketConnection> connection;
    std::function<void()> finish;
    std::mutex lock;
    bool done = false;

    // True for the first caller and false afterwards, so a second use of the same reply is
    // ignored.
    bool take() {
        std::lock_guard guard(lock);
        return !std::exchange(done, true);
    }
    ~CallSlot() {
        // Runs when the last copy of the reply goes away unused. No lock is needed, since nobody
        // else can hold the slot by then.
        if (!done && finish) finish();
    }
};

// A host exports no object, so every call through it fails, on a layer thread.
class NoRemoteObject final : public XPCRemoteObjectProxy {
public:
    explicit NoRemoteObject(XPCErrorHandler handler) : handler_(std::move(handler)) {}
    void invoke(std::string_view, const Uuid&, XPCRemoteReply) override {
        if (!handler_) return;
        // The handler is copied into the thread, so the proxy may be destroyed before it runs.
        std::thread([handler = handler_] { handler(xpcError(XPCErrorCode::connectionInvalid)); }).detach();
    }

private:
    const XPCErrorHandler handler_;
};

}  // namespace

// Returns null, with no thread started, when the eventfd or the socket option cannot be had.
std::shared_ptr<XPCSocketConnection> XPCSocketConnection::make(UniqueFd socket, VerifiedPeer peer,
                                                               PeerRequirement verified, Lifetime lifetime) {
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return nullptr;
    // A listener's socket has it from the listening one; a socket made otherwise
    // names the senders of what arrives from now on.
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return nullptr;
    std::shared_ptr<XPCSocketConnection> connection(new XPCSocketConnection(
        std::move(socket), std::move(wake), std::move(peer), std::move(verified), std::move(lifetime)));
    // The thread holds a strong reference, so the connection lives until run() returns even if the
    // owner drops it; the destructor therefore has no thread to stop.
    std::thread([self = connection] { self->run(); }).detach();
    return connection;
}

// verified_ and requirement_ start out equal, so waitForResume() can tell whether the owner
// changed the requirement. The idle time starts here, so waiting for resume() counts against it.
// idleDeadline_ is computed from idleLimit_, which must be declared before it.
XPCSocketConnection::XPCSocketConnection(UniqueFd socket, UniqueFd wake, VerifiedPeer peer, PeerRequirement verified,
                                         Lifetime lifetime)
    : socket_(std::move(socket)),
      wake_(std::move(wake)),
      peer_(std::move(peer)),
      executable_(lifetime.executable),
      idleLimit_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lifetime.idleSeconds))),
      idleDeadline_(Clock::now() + idleLimit_),
      ended_(std::move(lifetime.ended)),
      refused_(std::move(lifetime.refused)),
      verified_(verified),
      requirement_(std::move(verified)) {}

XPCSocketConnection::~XPCSocketConnection() = default;

void XPCSocketConnection::setCodeSigningRequirement(PeerRequirement requirement) {
    std::lock_guard guard(lock_);
    // Read once, in waitForResume(); a change after resume() has taken effect is not looked at.
    requirement_ = std::move(requirement);
}

void XPCSocketConnection::setExportedInterface(NSXPCInterface interface) {
    std::lock_guard guard(lock_);
    interface_ = std::move(interface);
}

void XPCSocketConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object) {
    std::lock_guard guard(lock_);
    // finish() gives the object up once, so one stored after that would stay as long as the
    // connection does.
    if (!invalidated_) object_ = std::move(object);
}

void XPCSocketConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    if (!invalidated_) interruptionHandler_ = std::move(handler);
}

void XPCSocketConnection::setInvalidationHandler(std::function<void()> handler) {
    std::unique_lock guard(lock_);
    // Tests finished_ and not invalidated_: between invalidate() and finish() a handler can still
    // be stored, and finish() will run it.
    if (!finished_) {
        invalidationHandler_ = std::move(handler);
        return;
    }
    guard.unlock();
    // The connection has already ended: the handler still runs once, on a layer thread.
    if (handler) std::thread(std::move(handler)).detach();
}

std::shared_ptr<XPCRemoteObjectProxy> XPCSocketConnection::remoteObjectProxyWithErrorHandler(XPCErrorHandler handler) {
    return std::make_shared<NoRemoteObject>(std::move(handler));
}

void XPCSocketConnection::resume() {
    {
        std::lock_guard guard(lock_);
        // A flag and not just a notification, so a resume() that comes before the thread starts
        // waiting is not lost.
        resumeRequested_ = true;
    }
    resumed_.notify_all();
}

// Sets the flag and wakes both places where the thread can wait, the condition variable and the
// poll. It does not wait for the thread, so the exported object may call it from inside invoke().
void XPCSocketConnection::invalidate() {
    {
        std::lock_guard guard(lock_);
        invalidated_ = true;
    }
    resumed_.notify_all();
    wake();
}

void XPCSocketConnection::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void XPCSocketConnection::run() {
    if (waitForResume()) serve();
    finish();
}

// True when serving may begin. An unchanged requirement needs no second check; a changed one is
// tested against the peer recorded at the start.
bool XPCSocketConnection::waitForResume() {
    PeerRequirement changed = verified_;
    {
        std::unique_lock guard(lock_);
        // An owner that never resumes holds the peer no longer than a silent peer could.
        const bool woken =
            resumed_.wait_until(guard, idleDeadline_, [this] { return resumeRequested_ || invalidated_; });
        if (!woken || invalidated_) return false;
        if (requirement_.text == verified_.text) return true;
        changed = requirement_;
    }
    // Done without lock_, which invalidate() takes itself.
    if (checkPinnedPeer(peer_, changed)) return true;
    invalidate();
    return false;
}

void XPCSocketConnection::serve() {
    for (;;) {
        bool reading = false;
        bool writing = false;
        {
            std::lock_guard guard(lock_);
            if (invalidated_) return;
            // At the limit the socket is no longer polled for input, so further calls wait in the
            // kernel until a slot is freed.
            reading = outstanding_ < maximumOutstandingCalls;
            writing = !output_.empty();
        }
        std::array<pollfd, 2> fds{
            {{socket_.get(), static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0},
             {wake_.get(), POLLIN, 0}}};
        // Only a connection that is reading can be idle: at the call cap it waits for
        // the exported object, not for the peer.
        const int ready = ::poll(fds.data(), fds.size(), reading ? idleTimeout() : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) {
            // A timeout may come before the deadline because idleTimeout() caps its value, so the
            // clock decides.
            if (Clock::now() >= idleDeadline_) return;
            continue;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto drained = ::read(wake_.get(), &count, sizeof count);
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
        if ((fds[0].revents & POLLOUT) && !flush()) return;
        if ((fds[0].revents & (POLLIN | POLLHUP)) && !receive()) return;
    }
}

int XPCSocketConnection::idleTimeout() const {
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
    // deadline. The cap in milliseconds is about 24.8 days for a 32-bit int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(idleDeadline_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

// Takes one packet and starts its call; false ends the connection. The sender is checked before
// the contents are decoded.
bool XPCSocketConnection::receive() {
    // One byte more than a frame may hold, so an oversized packet shows as truncated.
    std::array<std::uint8_t, XPCFrame::maximumBytes + 1> packet{};
    iovec vector{packet.data(), packet.size()};
    // Room for the sender's credentials alone: descriptors sent along do not fit,
    // and the kernel closes them.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t received = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    // Nothing to read, or a signal, is no error: the loop simply polls again.
    if (received < 0) return errno == EAGAIN || errno == EINTR;
    if (received == 0) return false;  // the peer closed its end
    if (!fromVerifiedPeer(message)) return false;
    const auto size = static_cast<std::size_t>(received);
    if (size > XPCFrame::maximumBytes) return false;
    auto frame = decodeXPCFrame(std::span<const std::uint8_t>(packet.data(), size));
    if (!frame || frame->kind != XPCFrameKind::call) return false;
    // Only a well-formed call moves the deadline; sending a reply does not.
    idleDeadline_ = Clock::now() + idleLimit_;

    std::shared_ptr<XPCExportedObject> object;
    std::string selector;
    {
        std::lock_guard guard(lock_);
        // The selector comes from the interface and not from the packet, so there must be exactly
        // one to choose.
        if (!interface_ || interface_->selectors().size() != 1 || !object_) return false;
        selector = interface_->selectors().front();
        object = object_;
        // Counted before invoke(), because the object may reply before invoke() returns. Counting
        // afterwards would let that reply find a count of 0 and leave 1 behind for good.
        ++outstanding_;
    }
    auto slot = std::make_shared<CallSlot>();
    slot->connection = weak_from_this();
    slot->finish = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->finishCall();
    };
    const std::uint64_t requestId = frame->requestId;
    // The slot is freed on one of two paths: queueReply() when the reply is used, or finishCall()
    // when it is dropped.
    object->invoke(selector, callArgument(*frame), [slot, requestId](std::optional<std::vector<std::uint8_t>> archive) {
        if (!slot->take()) return;
        if (auto self = slot->connection.lock()) self->queueReply(requestId, std::move(archive));
    });
    return true;
}

// Reads the sender's process id from the control data. Truncated control data or a control message
// of another kind leaves sender empty, and refuseRequest() gets it that way.
bool XPCSocketConnection::fromVerifiedPeer(msghdr& message) {
    std::optional<pid_t> sender;
    if ((message.msg_flags & MSG_CTRUNC) == 0) {
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS ||
                header->cmsg_len != CMSG_LEN(sizeof(ucred))) {
                sender.reset();
                break;
            }
            ucred credentials{};
            // Copied because CMSG_DATA does not promise the alignment a ucred needs.
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            sender = credentials.pid;
        }
    }
    const auto refusal = refuseRequest(peer_, executable_, sender);
    if (!refusal) return true;
    if (refused_) refused_(peerRequestClassification(*refusal));
    return false;
}

void XPCSocketConnection::finishCall() {
    {
        std::lock_guard guard(lock_);
        if (outstanding_ > 0) --outstanding_;
    }
    // At the call limit the poll is not watching for input, so it has to be woken to look at the
    // count again.
    wake();
}

// Frees the slot in every case, even after invalidation. An empty archive sends nothing to the
// peer. The encoding is done before the lock is taken.
void XPCSocketConnection::queueReply(std::uint64_t requestId, std::optional<std::vector<std::uint8_t>> archive) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (archive) bytes = XPCFrame::reply(requestId, std::move(*archive)).encoded();
    bool overflow = false;
    {
        std::lock_guard guard(lock_);
        if (outstanding_ > 0) --outstanding_;
        if (bytes && !invalidated_) {
            if (output_.size() >= maximumQueuedReplies) {
                overflow = true;
            } else {
                output_.push_back(std::move(*bytes));
            }
        }
    }
    // A peer that lets replies pile up has stopped reading.
    if (overflow) {
        // Called after the lock is released, since invalidate() locks it again.
        invalidate();
    } else {
        wake();
    }
}

bool XPCSocketConnection::flush() {
    for (;;) {
        std::vector<std::uint8_t> next;
        {
            std::lock_guard guard(lock_);
            if (output_.empty()) return true;
            // Copied so that the send runs without the lock. Replies are added at the back and
            // removed by this thread alone, so the front is still the same packet when it is
            // popped.
            next = output_.front();
        }
        const ssize_t sent = ::send(socket_.get(), next.data(), next.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full socket keeps the packet at the front, and serve() asks for POLLOUT again.
        if (sent < 0) return errno == EAGAIN || errno == EINTR;
        std::lock_guard guard(lock_);
        output_.pop_front();
    }
}

void XPCSocketConnection::finish() {
    std::function<void()> handler;
    std::shared_ptr<XPCExportedObject> object;
    std::function<void()> interruption;
    {
        std::lock_guard guard(lock_);
        // From here on late replies are discarded and a new invalidation handler runs at once,
        // since no other pass through finish() would pick it up.
        invalidated_ = true;
        finished_ = true;
        handler = std::move(invalidationHandler_);
        // The object and the unused interruption handler are moved out so that their destructors
        // run without lock_, after both callbacks below.
        object = std::move(object_);
        interruption = std::move(interruptionHandler_);
        invalidationHandler_ = nullptr;
        output_.clear();
    }
    ::shutdown(socket_.get(), SHUT_RDWR);
    // Runs before the invalidation handler, on the connection's own thread, when the socket is
    // already shut down.
    if (auto ended = std::exchange(ended_, nullptr)) ended();
    if (handler) handler();
}

}  // namespace platform
