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
    postOrRefuse(
        *context_, std::move(completion), [self = self()](ReadCompletion done) { self->read(std::move(done)); },
        [](ReadCompletion done) { done(std::nullopt, std::nullopt, NEAppProxyFlowError::notConnected); });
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
    if (readClosed_ || ended_) return;
    lastArrival_ = Clock::now();
    lastActivity_ = lastArrival_;
    // A full queue drops what comes in, as a full socket buffer would; the
    // first datagram always fits so that no size can wedge the flow.
    const bool full = queue_.size() >= limits_.queueDatagrams ||
                      (!queue_.empty() && queuedBytes_ + datagram.size() > limits_.queueBytes);
    if (!full) {
        queuedBytes_ += datagram.size();
        queue_.push_back(std::move(datagram));
    }
    if (parked_) {
        auto done = std::move(*parked_);
        parked_.reset();
        handOut(std::move(done));
    }
}

void LoopbackUDPFlow::read(ReadCompletion completion) {
    if (readClosed_) return completion(std::nullopt, std::nullopt, NEAppProxyFlowError::notConnected);
    if (parked_) return completion(std::nullopt, std::nullopt, NEAppProxyFlowError::readAlreadyPending);
    if (ended_) return completion(std::vector<NEFlowData>{}, std::vector<NWEndpoint>{}, std::nullopt);
    if (!queue_.empty()) return handOut(std::move(completion));
    parked_ = std::move(completion);
    checkLinger();
}

void LoopbackUDPFlow::handOut(ReadCompletion completion) {
    // A read hands out no more than one admission takes.
    const auto count = std::min(queue_.size(), static_cast<std::size_t>(duskway::limits::udpBatchDatagrams));
    std::vector<NEFlowData> datagrams;
    datagrams.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        queuedBytes_ -= queue_.front().size();
        datagrams.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    delivered_ += count;
    completion(std::move(datagrams), std::vector<NWEndpoint>(count, client_), std::nullopt);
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
    for (const auto& datagram : datagrams) {
        ++answered_;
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

void LoopbackUDPFlow::closeRead(NEAppProxyFlowError parkedError) {
    if (!readClosed_) {
        readClosed_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        linger_.cancel();
    }
    if (parked_) {
        auto done = std::move(*parked_);
        parked_.reset();
        done(std::nullopt, std::nullopt, parkedError);
    }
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
    if (ended_ || readClosed_ || !queue_.empty() || answered_ < delivered_) return;
    const auto deadline = lastArrival_ + limits_.linger;
    if (Clock::now() >= deadline) return end();
    linger_.expires_at(deadline);
    linger_.async_wait([weak = std::weak_ptr<LoopbackUDPFlow>(self())](const std::error_code& error) {
        if (error) return;
        if (auto flow = weak.lock()) flow->checkLinger();
    });
}

void LoopbackUDPFlow::end() {
    ended_ = true;
    // From now on a datagram from this client starts a new flow.
    finish();
    if (parked_) {
        auto done = std::move(*parked_);
        parked_.reset();
        done(std::vector<NEFlowData>{}, std::vector<NWEndpoint>{}, std::nullopt);
    }
}

bool LoopbackUDPFlow::idle() const { return !ended_ && !readClosed_ && queue_.empty() && answered_ >= delivered_; }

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
