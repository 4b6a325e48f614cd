/*
 * Moves one flow's input to a receiver and the receiver's answers back, as a state machine on one
 * serial queue. start() opens the flow; resume() then offers what is buffered and reads again once
 * nothing is left, and a completed read fills the buffer and calls resume(). A busy answer or a
 * full endpoint map breaks that loop, and the owner must call resume() to go on. stopped_ is
 * tested again after a receiver has run and when a queued open or read result arrives, since
 * close() may have come in between.
 */
#include "DuskwayProvider/ProductionFlowPump.h"

#include <algorithm>
#include <utility>

#include "base/once.h"
#include "base/precondition.h"

namespace duskway {

namespace {

// A read of 1 to 4 datagrams with as many senders, each 12 to 65,535 bytes.
bool acceptableUDPRead(bool success, const std::vector<FlowBytes>* datagrams, std::size_t senders) {
    if (!success || datagrams == nullptr) return false;
    if (datagrams->empty() || datagrams->size() > flow_pump::datagramsPerRead || datagrams->size() != senders) {
        return false;
    }
    return std::all_of(datagrams->begin(), datagrams->end(), [](const FlowBytes& datagram) {
        return datagram.size() >= flow_pump::minimumDatagramBytes && datagram.size() <= flow_pump::maximumDatagramBytes;
    });
}

// A read of 1 to `maximumBytes` bytes; an empty read is the end of the stream.
bool acceptableTCPRead(bool success, const FlowBytes* bytes, std::size_t maximumBytes) {
    return success && bytes != nullptr && !bytes->empty() && bytes->size() <= maximumBytes;
}

[[noreturn]] void preconditionFailed(const char* what) { preconditionFailure("flow pump", what); }

}  // namespace

ProductionFlowPump::ProductionFlowPump(std::unique_ptr<ProductionFlowIO> io,
                                       std::shared_ptr<platform::DispatchQueue> queue, int endpointCapacity,
                                       int maximumTCPReadBytes)
    : io_(std::move(io)),
      queue_(std::move(queue)),
      endpointCapacity_(static_cast<std::size_t>(endpointCapacity)),
      maximumTCPReadBytes_(static_cast<std::size_t>(maximumTCPReadBytes)) {
    if (!io_) preconditionFailed("a flow pump needs its flow's I/O");
    if (!queue_) preconditionFailed("a flow pump needs a queue");
    // These tests read the int parameters, not the size_t members: -1 is plainly below 4 here, but
    // as size_t it is a huge number.
    if (endpointCapacity < flow_pump::minimumEndpointCapacity ||
        endpointCapacity > flow_pump::maximumEndpointCapacity) {
        preconditionFailed("endpoint capacity outside 4 to 1,024");
    }
    if (maximumTCPReadBytes < flow_pump::minimumTCPReadBytes ||
        maximumTCPReadBytes > flow_pump::defaultMaximumTCPReadBytes) {
        preconditionFailed("largest TCP read outside 16,384 to 65,537 bytes");
    }
}

void ProductionFlowPump::start(ReceiveUDP receiveUDP, ReceiveTCP receiveTCP, Ended ended, EndTCP endTCP) {
    queue_->preconditionOnQueue();
    // A repeated start, or one after close(), drops its callbacks without calling `ended`.
    if (started_ || stopped_) return;
    started_ = true;
    receiveUDP_ = std::move(receiveUDP);
    receiveTCP_ = std::move(receiveTCP);
    ended_ = std::move(ended);
    endTCP_ = std::move(endTCP);
    // std::function may copy the completion, so the guard is shared: whichever copy runs first
    // claims it for the rest.
    auto once = std::make_shared<Once>();
    io_->open([once, weak = this->weak_from_this(), queue = queue_](bool success) {
        if (!once->claim()) return;
        queue->async([weak, success] {
            if (auto pump = weak.lock()) pump->opened(success);
        });
    });
}

void ProductionFlowPump::opened(bool success) {
    if (stopped_) return;
    if (!success) return fail();
    opened_ = true;
    resume();
}

// close() clears ended_, so the callback is taken out first. It runs last, when stopped_ is set
// and the buffers are gone, so a call it makes back into the pump finds it closed.
void ProductionFlowPump::fail() {
    auto ended = std::move(ended_);
    ended_ = nullptr;
    close();
    if (ended) ended();
}

void ProductionFlowPump::resume() {
    queue_->preconditionOnQueue();
    if (!opened_ || stopped_) return;
    // The buffer of the other kind is always empty and its offer returns true, so one line serves
    // both kinds of flow.
    if (!offerUDP() || !offerTCP()) return;
    tcp_.reset();
    tcpOffset_ = 0;
    read();
}

// False when input stays buffered (busy, no receiver) or the pump has failed.
bool ProductionFlowPump::offerUDP() {
    if (udp_.empty()) return true;
    // A local copy: the receiver may close the pump, which releases the member.
    auto receive = receiveUDP_;
    if (!receive) return false;
    // The receiver gets a copy of the whole batch, so a busy answer leaves udp_ complete for the
    // next resume(); a batch is never taken in part.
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

// Offers the buffer in slices: 40,000 bytes go as 16,384, 16,384 and 7,232. A busy answer halves
// the slice and tries again, as the receiver may have room for less: if 16,384 is refused and
// 8,192 taken, the offset is 8,192 and the next slice is 16,384 again. The offset outlasts the
// call, so a later resume() goes on from the first byte not taken.
bool ProductionFlowPump::offerTCP() {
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
                // One byte is the smallest slice; halving it would give 0 and a loop that never
                // advances. From 16,384 this is reached after 14 halvings.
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

// Starts at most one read at a time. With the default capacity of 8, 4 remembered senders allow
// another UDP read (4 + 4 = 8) and 5 do not. write() makes room but does not read, so the owner
// calls resume() afterwards.
void ProductionFlowPump::read() {
    if (reading_ || stopped_ || inputEnded_) return;
    // A read adds up to four senders, so the map never exceeds its capacity.
    if (io_->isUDP() && endpoints_.size() + flow_pump::datagramsPerRead > endpointCapacity_) return;
    reading_ = true;
    auto once = std::make_shared<Once>();
    auto weak = this->weak_from_this();
    if (io_->isUDP()) {
        io_->readUDP([once, weak, queue = queue_](std::optional<std::vector<FlowBytes>> datagrams,
                                                  std::optional<std::vector<RemoteEndpoint>> senders, bool success) {
            if (!once->claim()) return;
            // True only if both lists are present and match, so the queued block dereferences them
            // just in that case: 3 datagrams with 2 senders give false, and the pump fails.
            const bool acceptable = acceptableUDPRead(success && senders.has_value(), datagrams ? &*datagrams : nullptr,
                                                      senders ? senders->size() : 0);
            queue->async([weak, acceptable, datagrams = std::move(datagrams), senders = std::move(senders)]() mutable {
                auto pump = weak.lock();
                if (!pump) return;
                pump->udpReadCompleted(acceptable, acceptable ? std::move(*datagrams) : std::vector<FlowBytes>{},
                                       acceptable ? std::move(*senders) : std::vector<RemoteEndpoint>{});
            });
        });
    } else {
        io_->readTCP(
            [once, weak, queue = queue_, maximum = maximumTCPReadBytes_](std::optional<FlowBytes> bytes, bool success) {
                if (!once->claim()) return;
                const bool acceptable = acceptableTCPRead(success, bytes ? &*bytes : nullptr, maximum);
                const bool endOfStream = success && bytes && bytes->empty();
                queue->async([weak, acceptable, endOfStream, bytes = std::move(bytes)]() mutable {
                    auto pump = weak.lock();
                    if (!pump) return;
                    pump->tcpReadCompleted(acceptable, endOfStream, acceptable ? std::move(*bytes) : FlowBytes{});
                });
            });
    }
}

platform::Uuid ProductionFlowPump::freshKey() const {
    // A key is never reused while its sender is remembered.
    auto key = platform::Uuid::random();
    while (endpoints_.count(key) > 0) key = platform::Uuid::random();
    return key;
}

void ProductionFlowPump::udpReadCompleted(bool acceptable, std::vector<FlowBytes> datagrams,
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

void ProductionFlowPump::tcpReadCompleted(bool acceptable, bool endOfStream, FlowBytes bytes) {
    if (stopped_) return;
    reading_ = false;
    // An empty read is not acceptable either, so the end has to be tested before that flag.
    // Without endTCP_ it falls through to fail().
    if (endOfStream && endTCP_) {
        // Everything read before has been taken (a read starts only then).
        inputEnded_ = true;
        auto endTCP = endTCP_;
        const auto answer = endTCP();
        // The end is announced once, so busy is not a request to try again: it fails the pump like
        // invalid and closed.
        if (!stopped_ && answer != Admission::accepted) fail();
        return;
    }
    if (!acceptable) return fail();
    tcp_ = std::move(bytes);
    tcpOffset_ = 0;
    resume();
}

// A refusal calls the completion with false inside this call and leaves the sender in the map, so
// the owner can try again later. Once the I/O has begun the sender is used up, even if the write
// then fails.
void ProductionFlowPump::write(FlowBytes bytes, std::optional<Endpoint> endpoint,
                               std::function<void(bool)> completion) {
    queue_->preconditionOnQueue();
    if (stopped_ || !opened_ || writing_ || bytes.size() > flow_pump::maximumWriteBytes) return completion(false);
    std::optional<RemoteEndpoint> sender;
    if (io_->isUDP()) {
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
    auto once = std::make_shared<Once>();
    auto done = [once, weak = this->weak_from_this(), queue = queue_,
                 completion = std::move(completion)](bool success) {
        if (!once->claim()) return;
        queue->async([weak, completion, success] {
            // The flag is cleared before the completion runs, so the completion can start the next
            // write itself.
            if (auto pump = weak.lock()) pump->writing_ = false;
            completion(success);
        });
    };
    if (sender) {
        io_->writeUDP(std::move(bytes), std::move(*sender), std::move(done));
    } else {
        io_->writeTCP(std::move(bytes), std::move(done));
    }
}

void ProductionFlowPump::close() {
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
    io_->close();
}

std::size_t ProductionFlowPump::retainedEndpointCount() const {
    queue_->preconditionOnQueue();
    return endpoints_.size();
}

// Counts message and stream bytes not yet taken: 40,000 read and 16,384 accepted leave 23,616.
std::size_t ProductionFlowPump::retainedReadBytes() const {
    queue_->preconditionOnQueue();
    std::size_t bytes = 0;
    for (const auto& datagram : udp_) bytes += datagram.wire.size();
    if (tcp_ && tcpOffset_ < tcp_->size()) bytes += tcp_->size() - tcpOffset_;
    return bytes;
}

}  // namespace duskway
