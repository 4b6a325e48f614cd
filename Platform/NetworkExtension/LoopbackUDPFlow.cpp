#include "Platform/NetworkExtension/LoopbackUDPFlow.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/limits.h"

namespace platform {

using Clock = std::chrono::steady_clock;

LoopbackUDPFlow::LoopbackUDPFlow(std::shared_ptr<FlowListenerContext> context,
                                 std::shared_ptr<asio::ip::udp::socket> socket, NWEndpoint client, Limits limits,
                                 ListenerFlowHooks hooks)
    : context_(std::move(context)),
      socket_(std::move(socket)),
      client_(std::move(client)),
      limits_(limits),
      hooks_(std::move(hooks)),
      mailbox_({limits.queueDatagrams, limits.queueBytes, static_cast<std::size_t>(duskway::limits::udpBatchDatagrams)},
               client_),
      lastArrival_(Clock::now()),
      lastActivity_(lastArrival_),
      linger_(context_->io()) {}

std::shared_ptr<LoopbackUDPFlow> LoopbackUDPFlow::self() {
    return std::static_pointer_cast<LoopbackUDPFlow>(shared_from_this());
}

// --- calls from the provider, any thread ---

// Answered on the caller's thread: the open checks only what any thread may
// read, and a trip to the I/O thread and back would cost two wakes per new
// flow. An open racing the flow's close reports either, as it would in the
// I/O thread's order; once the close has happened, every open fails.
void LoopbackUDPFlow::openWithLocalEndpoint(std::optional<NWEndpoint>, NEFlowCompletion completion) {
    if (context_->closed() || limits_.failOpen || readClosed_.load(std::memory_order_acquire)) {
        return completion(NEAppProxyFlowError::notConnected);
    }
    completion(std::nullopt);
}

void LoopbackUDPFlow::readDatagrams(ReadCompletion completion) {
    if (context_->closed()) return completion(std::nullopt, std::nullopt, NEAppProxyFlowError::notConnected);
    if (mailbox_.read(std::move(completion)) != UDPFlowMailbox::Read::waiting || !mailbox_.idle()) return;
    // A reader that waits on a flow whose linger ran out has it looked at again.
    if (!lingerDue_.exchange(false)) return;
    std::function<void()> job = [self = self()] { self->checkLinger(); };
    (void)context_->post(job);
}

// The answer leaves from the writer's thread: a trip to the I/O thread and
// back would cost two wakes for a send that does not wait. The hold keeps the
// listener from closing the socket during the send, so the descriptor is
// never one closed or reused meanwhile.
void LoopbackUDPFlow::writeDatagrams(std::vector<NEFlowData> datagrams, std::vector<NWEndpoint> endpoints,
                                     NEFlowCompletion completion) {
    auto hold = context_->holdOpen();
    if (!hold.owns_lock()) return completion(NEAppProxyFlowError::notConnected);
    const std::size_t sent = sendsDirectly(datagrams, endpoints) ? sendDirectly(datagrams) : 0;
    if (sent == datagrams.size()) {
        hold.unlock();
        answeredDirectly(sent);
        return completion(std::nullopt);
    }
    // What is left goes the I/O thread's way, which reports as it always has:
    // a send that would block or failed is tried there once more.
    const auto first = static_cast<std::ptrdiff_t>(sent);
    datagrams.erase(datagrams.begin(), datagrams.begin() + first);
    // Some went out only when the write was well formed, endpoints and all.
    endpoints.erase(endpoints.begin(), endpoints.begin() + first);
    queuedWrites_.fetch_add(1);
    // The count drops as the write reports, after its sends: a write its
    // completion starts may go out directly again.
    NEFlowCompletion reported = [self = self(), completion = std::move(completion)](NEFlowError error) {
        self->queuedWrites_.fetch_sub(1);
        completion(error);
    };
    postOrRefuse(
        *context_, std::move(reported),
        [self = self(), datagrams = std::move(datagrams), endpoints = std::move(endpoints)](NEFlowCompletion done) {
            self->write(datagrams, endpoints, std::move(done));
        },
        [](NEFlowCompletion done) { done(NEAppProxyFlowError::notConnected); });
    hold.unlock();
    if (sent > 0) answeredDirectly(sent);
}

void LoopbackUDPFlow::closeReadWithError(NEFlowError) {
    std::function<void()> job = [self = self()] {
        self->closeRead(NEAppProxyFlowError::aborted);
        self->release();
    };
    (void)context_->post(job);
}

void LoopbackUDPFlow::closeWriteWithError(NEFlowError) {
    writeClosing_.store(true);
    std::function<void()> job = [self = self()] {
        self->closeWrite();
        self->release();
    };
    (void)context_->post(job);
}

// --- the writer's thread, with the gate held ---

// Only a well-formed write to the client of an open flow with nothing ahead
// of it on the I/O thread; every other case keeps the I/O thread's answer.
bool LoopbackUDPFlow::sendsDirectly(const std::vector<NEFlowData>& datagrams,
                                    const std::vector<NWEndpoint>& endpoints) const {
    if (writeClosing_.load() || queuedWrites_.load() != 0) return false;
    if (datagrams.empty() || datagrams.size() != endpoints.size()) return false;
    return std::all_of(endpoints.begin(), endpoints.end(), [&](const NWEndpoint& to) { return to == client_; });
}

// How many datagrams went out before the first that did not; the socket is
// not touched otherwise, so its Asio state stays the I/O thread's.
std::size_t LoopbackUDPFlow::sendDirectly(const std::vector<NEFlowData>& datagrams) const {
    const int fd = socket_->native_handle();
    std::size_t sent = 0;
    for (const auto& datagram : datagrams) {
        const auto result = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                     client_.sockaddrData(), client_.sockaddrLength());
        if (result < 0 || static_cast<std::size_t>(result) != datagram.size()) break;
        ++sent;
    }
    return sent;
}

void LoopbackUDPFlow::answeredDirectly(std::size_t count) {
    lastActivity_.store(Clock::now());
    mailbox_.answered(count);
    // Pairs with the listener's fence after it marks flows waiting, and with
    // the linger's after it marks itself due.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!mailbox_.idle()) return;
    const bool due = lingerDue_.exchange(false);
    // The listener hears of an idle flow only when waiting flows may need its place.
    const bool wanted = context_->flowsWaiting();
    if (!due && !wanted) return;
    std::function<void()> job = [self = self(), due] {
        if (due) self->checkLinger();
        if (self->idle() && self->hooks_.idle) self->hooks_.idle();
    };
    (void)context_->post(job);
}

// --- I/O thread ---

void LoopbackUDPFlow::deliver(NEFlowData datagram) {
    // The time is taken first: a waiting reader may answer before the call returns.
    const auto now = Clock::now();
    if (mailbox_.deliver(std::move(datagram)) == UDPFlowMailbox::Arrival::refused) return;
    lastArrival_ = now;
    lastActivity_.store(now);
    if (!lingerArmed_ && !readClosed_.load(std::memory_order_relaxed)) armLinger(now + limits_.linger);
}

void LoopbackUDPFlow::write(const std::vector<NEFlowData>& datagrams, const std::vector<NWEndpoint>& endpoints,
                            NEFlowCompletion completion) {
    if (writeClosed_) return completion(NEAppProxyFlowError::notConnected);
    if (datagrams.empty() || datagrams.size() != endpoints.size()) {
        return completion(NEAppProxyFlowError::invalidArgument);
    }
    // A flow speaks only to its own client: replies never go anywhere else.
    for (const auto& endpoint : endpoints) {
        if (!(endpoint == client_)) return completion(NEAppProxyFlowError::invalidArgument);
    }
    NEFlowError failure;
    lastActivity_.store(Clock::now());
    mailbox_.answered(datagrams.size());
    for (const auto& datagram : datagrams) {
        std::error_code error;
        // The socket is non-blocking: a full send buffer fails this reply now
        // rather than holding the I/O thread.
        socket_->send_to(asio::buffer(datagram), client_.udp(), 0, error);
        if (error && !failure) failure = flowError(error);
    }
    completion(failure);
    checkLinger();
    if (idle() && hooks_.idle) hooks_.idle();
}

void LoopbackUDPFlow::closeRead(NEAppProxyFlowError waitingError) {
    if (!readClosed_.load(std::memory_order_relaxed)) {
        readClosed_.store(true, std::memory_order_release);
        linger_.cancel();
        lingerArmed_ = false;
    }
    mailbox_.close(waitingError);
    finish();
}

void LoopbackUDPFlow::closeWrite() {
    writeClosing_.store(true);
    writeClosed_ = true;
}

void LoopbackUDPFlow::refuse() {
    closeWrite();
    closeRead(NEAppProxyFlowError::refused);
}

void LoopbackUDPFlow::shutdown() {
    closeWrite();
    closeRead(NEAppProxyFlowError::aborted);
}

// The flow may end only when every datagram it handed out has been answered,
// nothing waits in its queue and the client has been quiet for the linger.
// An armed timer looks by itself when it fires.
void LoopbackUDPFlow::checkLinger() {
    if (lingerArmed_) return;
    if (!mailbox_.idle()) {
        // An answer is owed: the write that settles the last one asks again.
        // The fence pairs with the writer's, between its answer and its look.
        lingerDue_.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!mailbox_.idle() || !lingerDue_.exchange(false)) return;
    } else {
        lingerDue_.store(false);
    }
    const auto deadline = lastArrival_ + limits_.linger;
    if (Clock::now() >= deadline) return end();
    armLinger(deadline);
}

void LoopbackUDPFlow::armLinger(Clock::time_point deadline) {
    // The timer looks when it fires; an answer need not ask meanwhile.
    lingerDue_.store(false);
    lingerArmed_ = true;
    linger_.expires_at(deadline);
    linger_.async_wait([weak = std::weak_ptr<LoopbackUDPFlow>(self())](const std::error_code& error) {
        if (error) return;
        if (auto flow = weak.lock()) {
            flow->lingerArmed_ = false;
            flow->checkLinger();
        }
    });
}

void LoopbackUDPFlow::end() {
    // From now on a datagram from this client starts a new flow.
    finish();
    mailbox_.end();
}

bool LoopbackUDPFlow::idle() const { return mailbox_.idle(); }

void LoopbackUDPFlow::endIdle() {
    if (!idle()) return;
    linger_.cancel();
    lingerArmed_ = false;
    end();
}

void LoopbackUDPFlow::finish() {
    if (removed_) return;
    removed_ = true;
    if (auto finished = std::move(hooks_.finished)) finished();
}

void LoopbackUDPFlow::release() { hooks_.release(); }

}  // namespace platform
