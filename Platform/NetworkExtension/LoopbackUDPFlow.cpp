#include "Platform/NetworkExtension/LoopbackUDPFlow.h"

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

void LoopbackUDPFlow::openWithLocalEndpoint(std::optional<NWEndpoint>, NEFlowCompletion completion) {
    postOrRefuse(
        *context_, std::move(completion),
        [self = self()](NEFlowCompletion done) {
            if (self->limits_.failOpen || self->readClosed_) {
                done(NEAppProxyFlowError::notConnected);
            } else {
                done(std::nullopt);
            }
        },
        [](NEFlowCompletion done) { done(NEAppProxyFlowError::notConnected); });
}

void LoopbackUDPFlow::readDatagrams(ReadCompletion completion) {
    if (context_->closed()) return completion(std::nullopt, std::nullopt, NEAppProxyFlowError::notConnected);
    if (mailbox_.read(std::move(completion)) != UDPFlowMailbox::Read::waiting || !mailbox_.idle()) return;
    // A reader that waits on a flow with nothing outstanding starts its linger.
    std::function<void()> job = [self = self()] { self->checkLinger(); };
    (void)context_->post(job);
}

void LoopbackUDPFlow::writeDatagrams(std::vector<NEFlowData> datagrams, std::vector<NWEndpoint> endpoints,
                                     NEFlowCompletion completion) {
    postOrRefuse(
        *context_, std::move(completion),
        [self = self(), datagrams = std::move(datagrams), endpoints = std::move(endpoints)](NEFlowCompletion done) {
            self->write(datagrams, endpoints, std::move(done));
        },
        [](NEFlowCompletion done) { done(NEAppProxyFlowError::notConnected); });
}

void LoopbackUDPFlow::closeReadWithError(NEFlowError) {
    std::function<void()> job = [self = self()] {
        self->closeRead(NEAppProxyFlowError::aborted);
        self->release();
    };
    (void)context_->post(job);
}

void LoopbackUDPFlow::closeWriteWithError(NEFlowError) {
    std::function<void()> job = [self = self()] {
        self->writeClosed_ = true;
        self->release();
    };
    (void)context_->post(job);
}

// --- I/O thread ---

void LoopbackUDPFlow::deliver(NEFlowData datagram) {
    // The time is taken first: a waiting reader may answer before the call returns.
    const auto now = Clock::now();
    if (mailbox_.deliver(std::move(datagram)) == UDPFlowMailbox::Arrival::refused) return;
    lastArrival_ = now;
    lastActivity_ = now;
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
    lastActivity_ = Clock::now();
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
    if (!readClosed_) {
        readClosed_ = true;
        linger_.cancel();
    }
    mailbox_.close(waitingError);
    finish();
}

void LoopbackUDPFlow::refuse() {
    writeClosed_ = true;
    closeRead(NEAppProxyFlowError::refused);
}

void LoopbackUDPFlow::shutdown() {
    writeClosed_ = true;
    closeRead(NEAppProxyFlowError::aborted);
}

// The flow may end only when every datagram it handed out has been answered,
// nothing waits in its queue and the client has been quiet for the linger.
void LoopbackUDPFlow::checkLinger() {
    if (!mailbox_.idle()) return;
    const auto deadline = lastArrival_ + limits_.linger;
    if (Clock::now() >= deadline) return end();
    linger_.expires_at(deadline);
    linger_.async_wait([weak = std::weak_ptr<LoopbackUDPFlow>(self())](const std::error_code& error) {
        if (error) return;
        if (auto flow = weak.lock()) flow->checkLinger();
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
    end();
}

void LoopbackUDPFlow::finish() {
    if (removed_) return;
    removed_ = true;
    if (auto finished = std::move(hooks_.finished)) finished();
}

void LoopbackUDPFlow::release() { hooks_.release(); }

}  // namespace platform
