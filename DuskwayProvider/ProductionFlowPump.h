#pragma once
// Drives one DNS flow the system has handed to the extension: opens it, reads
// it with back-pressure, holds what it read until the receiver accepts it, and
// writes answers back one at a time. For a UDP flow it remembers each
// datagram's sender, under a fresh UUID, until the answer to it has begun.
// It checks sizes and counts but never parses DNS, and never logs. At the end
// of a TCP stream it stops reading and, when the receiver takes the end, stays
// open for the answers still owed; the receiver closes it after them.
//
// Confined to one serial queue (the provider's): every entry point must run
// there. Adapter completions pass a one-shot guard, then hop to the queue
// holding the pump weakly, so the pump must be owned by a shared_ptr. A pump
// released meanwhile drops its open and read results; a write's completion
// still reaches its caller.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DuskwayProvider/ProductionFlowIO.h"
#include "DuskwayProvider/ProviderFlowTransport.h"
#include "Platform/DNS/Message.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Foundation/Uuid.h"

namespace duskway {

namespace flow_pump {

inline constexpr int defaultEndpointCapacity = 8;
inline constexpr int minimumEndpointCapacity = 4;
inline constexpr int maximumEndpointCapacity = 1024;
inline constexpr int defaultMaximumTCPReadBytes = 65537;
inline constexpr int minimumTCPReadBytes = 16384;
inline constexpr std::size_t tcpSliceBytes = 16384;
inline constexpr std::size_t datagramsPerRead = 4;
inline constexpr std::size_t minimumDatagramBytes = platform::dns::kHeaderLength;
inline constexpr std::size_t maximumDatagramBytes = platform::dns::kMaxMessageLength;
inline constexpr std::size_t maximumWriteBytes = 65537;

// First caller wins; every later call of the same completion is ignored.
class Once {
public:
    bool claim();

private:
    std::mutex lock_;
    bool live_ = true;
};

// A read of 1 to 4 datagrams with as many senders, each 12 to 65,535 bytes.
bool acceptableUDPRead(bool success, const std::vector<FlowBytes>* datagrams, std::size_t senders);
// A read of 1 to `maximumBytes` bytes; an empty read is the end of the stream.
bool acceptableTCPRead(bool success, const FlowBytes* bytes, std::size_t maximumBytes);

[[noreturn]] void preconditionFailed(const char* what);

}  // namespace flow_pump

template <ProductionFlowIO IO>
class ProductionFlowPump : public std::enable_shared_from_this<ProductionFlowPump<IO>> {
public:
    using Endpoint = platform::Uuid;
    using RemoteEndpoint = typename IO::RemoteEndpoint;

    // Same cases, same order as the coordinator's answers.
    enum class Admission { accepted, busy, invalid, closed };

    struct Datagram {
        FlowBytes wire;       // one DNS message
        platform::Uuid endpoint;  // the key of its sender
    };

    using ReceiveUDP = std::function<Admission(std::vector<Datagram>)>;
    using ReceiveTCP = std::function<Admission(FlowBytes)>;
    // The TCP stream has ended; `accepted` keeps the pump open for the answers.
    using EndTCP = std::function<Admission()>;
    using Ended = std::function<void()>;

    // Stops the process unless 4 <= endpointCapacity <= 1,024 and
    // 16,384 <= maximumTCPReadBytes <= 65,537.
    ProductionFlowPump(IO io, std::shared_ptr<platform::DispatchQueue> queue,
                       int endpointCapacity = flow_pump::defaultEndpointCapacity,
                       int maximumTCPReadBytes = flow_pump::defaultMaximumTCPReadBytes);

    // Stores the receivers and opens the flow; once only, and never after a stop.
    // Without `endTCP`, the end of a TCP stream fails the pump.
    void start(ReceiveUDP receiveUDP, ReceiveTCP receiveTCP, Ended ended, EndTCP endTCP = nullptr);
    // Offers buffered input again and reads more when that is allowed.
    void resume();
    // One answer: `endpoint` is the datagram's key for UDP and nothing for TCP.
    // The completion runs exactly once, on the queue, even if the pump is gone.
    void write(FlowBytes bytes, std::optional<Endpoint> endpoint, std::function<void(bool)> completion);
    // Stops the pump without telling `ended`.
    void close();

    std::size_t retainedEndpointCount() const;
    std::size_t retainedReadBytes() const;

private:
    void opened(bool success);
    void fail();
    bool offerUDP();
    bool offerTCP();
    void read();
    void udpReadCompleted(bool acceptable, std::vector<FlowBytes> datagrams, std::vector<RemoteEndpoint> senders);
    void tcpReadCompleted(bool acceptable, bool endOfStream, FlowBytes bytes);
    platform::Uuid freshKey() const;

    IO io_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    const std::size_t endpointCapacity_;
    const std::size_t maximumTCPReadBytes_;
    std::unordered_map<platform::Uuid, RemoteEndpoint> endpoints_;
    std::vector<Datagram> udp_;
    std::optional<FlowBytes> tcp_;
    std::size_t tcpOffset_ = 0;
    bool reading_ = false;
    bool started_ = false;
    bool opened_ = false;
    bool stopped_ = false;
    bool writing_ = false;
    bool inputEnded_ = false;
    ReceiveUDP receiveUDP_;
    ReceiveTCP receiveTCP_;
    Ended ended_;
    EndTCP endTCP_;
};

// --- implementation ---

template <ProductionFlowIO IO>
ProductionFlowPump<IO>::ProductionFlowPump(IO io, std::shared_ptr<platform::DispatchQueue> queue,
                                           int endpointCapacity, int maximumTCPReadBytes)
    : io_(std::move(io)),
      queue_(std::move(queue)),
      endpointCapacity_(static_cast<std::size_t>(endpointCapacity)),
      maximumTCPReadBytes_(static_cast<std::size_t>(maximumTCPReadBytes)) {
    if (!queue_) flow_pump::preconditionFailed("a flow pump needs a queue");
    if (endpointCapacity < flow_pump::minimumEndpointCapacity ||
        endpointCapacity > flow_pump::maximumEndpointCapacity) {
        flow_pump::preconditionFailed("endpoint capacity outside 4 to 1,024");
    }
    if (maximumTCPReadBytes < flow_pump::minimumTCPReadBytes ||
        maximumTCPReadBytes > flow_pump::defaultMaximumTCPReadBytes) {
        flow_pump::preconditionFailed("largest TCP read outside 16,384 to 65,537 bytes");
    }
}

template <ProductionFlowIO IO>
void ProductionFlowPump<IO>::start(ReceiveUDP receiveUDP, ReceiveTCP receiveTCP, Ended ended, EndTCP endTCP) {
    queue_->preconditionOnQueue();
    if (started_ || stopped_) return;
    started_ = true;
    receiveUDP_ = std::move(receiveUDP);
    receiveTCP_ = std::move(receiveTCP);
    ended_ = std::move(ended);
    endTCP_ = std::move(endTCP);
    auto once = std::make_shared<flow_pump::Once>();
    io_.open([once, weak = this->weak_from_this(), queue = queue_](bool success) {
        if (!once->claim()) return;
        queue->async([weak, success] {
            if (auto pump = weak.lock()) pump->opened(success);
        });
    });
}

template <ProductionFlowIO IO>
void ProductionFlowPump<IO>::opened(bool success) {
    if (stopped_) return;
    if (!success) return fail();
    opened_ = true;
    resume();
}

template <ProductionFlowIO IO>
void ProductionFlowPump<IO>::fail() {
    auto ended = std::move(ended_);
    ended_ = nullptr;
    close();
    if (ended) ended();
}

template <ProductionFlowIO IO>
void ProductionFlowPump<IO>::resume() {
    queue_->preconditionOnQueue();
    if (!opened_ || stopped_) return;
    if (!offerUDP() || !offerTCP()) return;
    tcp_.reset();
    tcpOffset_ = 0;
    read();
}

// False when input stays buffered (busy, no receiver) or the pump has failed.
template <ProductionFlowIO IO>
bool ProductionFlowPump<IO>::offerUDP() {
    if (udp_.empty()) return true;
    // A local copy: the receiver may close the pump, which releases the member.
    auto receive = receiveUDP_;
    if (!receive) return false;
    const auto answer = receive(udp_);
    if (stopped_) return false;
    switch (answer) {
        case Admission::accepted: udp_.clear(); return true;
        case Admission::busy: return false;
        case Admission::invalid:
        case Admission::closed: break;
    }
    fail();
    return false;
}

template <ProductionFlowIO IO>
bool ProductionFlowPump<IO>::offerTCP() {
    if (!tcp_ || tcpOffset_ >= tcp_->size()) return true;
    auto receive = receiveTCP_;
    if (!receive) return false;
    std::size_t length = std::min(tcp_->size() - tcpOffset_, flow_pump::tcpSliceBytes);
    while (tcpOffset_ < tcp_->size()) {
        const auto begin = tcp_->begin() + static_cast<std::ptrdiff_t>(tcpOffset_);
        const auto answer = receive(FlowBytes(begin, begin + static_cast<std::ptrdiff_t>(length)));
        if (stopped_) return false;
        switch (answer) {
            case Admission::accepted:
                tcpOffset_ += length;
                // After a shorter slice was taken, the next one is full size again.
                length = std::min(tcp_->size() - tcpOffset_, flow_pump::tcpSliceBytes);
                continue;
            case Admission::busy:
                if (length == 1) return false;
                length /= 2;
                continue;
            case Admission::invalid:
            case Admission::closed: break;
        }
        fail();
        return false;
    }
    return true;
}

template <ProductionFlowIO IO>
void ProductionFlowPump<IO>::read() {
    if (reading_ || stopped_ || inputEnded_) return;
    // A read adds up to four senders, so the map never exceeds its capacity.
    if (io_.isUDP() && endpoints_.size() + flow_pump::datagramsPerRead > endpointCapacity_) return;
    reading_ = true;
    auto once = std::make_shared<flow_pump::Once>();
    auto weak = this->weak_from_this();
    if (io_.isUDP()) {
        io_.readUDP([once, weak, queue = queue_](std::optional<std::vector<FlowBytes>> datagrams,
                                                 std::optional<std::vector<RemoteEndpoint>> senders, bool success) {
            if (!once->claim()) return;
            const bool acceptable = flow_pump::acceptableUDPRead(
                success && senders.has_value(), datagrams ? &*datagrams : nullptr, senders ? senders->size() : 0);
            queue->async([weak, acceptable, datagrams = std::move(datagrams), senders = std::move(senders)]() mutable {
                auto pump = weak.lock();
                if (!pump) return;
                pump->udpReadCompleted(acceptable, acceptable ? std::move(*datagrams) : std::vector<FlowBytes>{},
                                       acceptable ? std::move(*senders) : std::vector<RemoteEndpoint>{});
            });
        });
    } else {
        io_.readTCP([once, weak, queue = queue_, maximum = maximumTCPReadBytes_](std::optional<FlowBytes> bytes,
                                                                                bool success) {
            if (!once->claim()) return;
            const bool acceptable = flow_pump::acceptableTCPRead(success, bytes ? &*bytes : nullptr, maximum);
            const bool endOfStream = success && bytes && bytes->empty();
            queue->async([weak, acceptable, endOfStream, bytes = std::move(bytes)]() mutable {
                auto pump = weak.lock();
                if (!pump) return;
                pump->tcpReadCompleted(acceptable, endOfStream, acceptable ? std::move(*bytes) : FlowBytes{});
            });
        });
    }
}

template <ProductionFlowIO IO>
platform::Uuid ProductionFlowPump<IO>::freshKey() const {
    // A key is never reused while its sender is remembered.
    auto key = platform::Uuid::random();
    while (endpoints_.count(key) > 0) key = platform::Uuid::random();
    return key;
}

template <ProductionFlowIO IO>
void ProductionFlowPump<IO>::udpReadCompleted(bool acceptable, std::vector<FlowBytes> datagrams,
                                              std::vector<RemoteEndpoint> senders) {
    if (stopped_) return;
    reading_ = false;
    if (!acceptable) return fail();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const auto key = freshKey();
        endpoints_.emplace(key, std::move(senders[i]));
        udp_.push_back(Datagram{std::move(datagrams[i]), key});
    }
    resume();
}

template <ProductionFlowIO IO>
void ProductionFlowPump<IO>::tcpReadCompleted(bool acceptable, bool endOfStream, FlowBytes bytes) {
    if (stopped_) return;
    reading_ = false;
    if (endOfStream && endTCP_) {
        // Everything read before has been taken (a read starts only then).
        inputEnded_ = true;
        auto endTCP = endTCP_;
        const auto answer = endTCP();
        if (!stopped_ && answer != Admission::accepted) fail();
        return;
    }
    if (!acceptable) return fail();
    tcp_ = std::move(bytes);
    tcpOffset_ = 0;
    resume();
}

template <ProductionFlowIO IO>
void ProductionFlowPump<IO>::write(FlowBytes bytes, std::optional<Endpoint> endpoint,
                                   std::function<void(bool)> completion) {
    queue_->preconditionOnQueue();
    if (stopped_ || !opened_ || writing_ || bytes.size() > flow_pump::maximumWriteBytes) return completion(false);
    std::optional<RemoteEndpoint> sender;
    if (io_.isUDP()) {
        if (bytes.size() > flow_pump::maximumDatagramBytes || !endpoint) return completion(false);
        const auto found = endpoints_.find(*endpoint);
        if (found == endpoints_.end()) return completion(false);
        // The sender leaves the map as its answer begins: one reply per datagram.
        sender = std::move(found->second);
        endpoints_.erase(found);
    } else if (endpoint) {
        return completion(false);
    }
    writing_ = true;
    auto once = std::make_shared<flow_pump::Once>();
    auto done = [once, weak = this->weak_from_this(), queue = queue_,
                 completion = std::move(completion)](bool success) {
        if (!once->claim()) return;
        queue->async([weak, completion, success] {
            if (auto pump = weak.lock()) pump->writing_ = false;
            completion(success);
        });
    };
    if (sender) {
        io_.writeUDP(std::move(bytes), std::move(*sender), std::move(done));
    } else {
        io_.writeTCP(std::move(bytes), std::move(done));
    }
}

template <ProductionFlowIO IO>
void ProductionFlowPump<IO>::close() {
    queue_->preconditionOnQueue();
    if (stopped_) return;
    stopped_ = true;
    udp_.clear();
    tcp_.reset();
    tcpOffset_ = 0;
    endpoints_.clear();
    receiveUDP_ = nullptr;
    receiveTCP_ = nullptr;
    ended_ = nullptr;
    endTCP_ = nullptr;
    io_.close();
}

template <ProductionFlowIO IO>
std::size_t ProductionFlowPump<IO>::retainedEndpointCount() const {
    queue_->preconditionOnQueue();
    return endpoints_.size();
}

template <ProductionFlowIO IO>
std::size_t ProductionFlowPump<IO>::retainedReadBytes() const {
    queue_->preconditionOnQueue();
    std::size_t bytes = 0;
    for (const auto& datagram : udp_) bytes += datagram.wire.size();
    if (tcp_ && tcpOffset_ < tcp_->size()) bytes += tcp_->size() - tcpOffset_;
    return bytes;
}

}  // namespace duskway
