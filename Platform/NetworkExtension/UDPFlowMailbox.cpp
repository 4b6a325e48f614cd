/*
 * Passes datagrams from deliver() to read() through a bounded queue, with at most one parked
 * reader. Under the mutex each call decides the outcome and moves out what it needs; the
 * completion is called after the lock is released, so it may call back into the mailbox. Whoever
 * takes the parked completion out of waiting_ is the one that runs it, which keeps it to a single
 * call.
 */
#include "Platform/NetworkExtension/UDPFlowMailbox.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform {

UDPFlowMailbox::UDPFlowMailbox(Limits limits, NWEndpoint sender) : limits_(limits), sender_(std::move(sender)) {}

// Under the lock.
std::vector<NEFlowData> UDPFlowMailbox::takeBatch() {
    // With 5 datagrams waiting and a batch limit of 3, this takes the oldest 3, leaves 2 for the
    // next read and raises handedOut_ by 3.
    const auto count = std::min(queue_.size(), limits_.batchDatagrams);
    std::vector<NEFlowData> datagrams;
    datagrams.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        queuedBytes_ -= queue_.front().size();
        datagrams.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    handedOut_ += count;
    return datagrams;
}

auto UDPFlowMailbox::read(ReadCompletion completion) -> Read {
    std::optional<NEAppProxyFlowError> refusal;
    std::vector<NEFlowData> batch;
    {
        std::lock_guard lock(mutex_);
        // Closed is tested before ended, so a flow that is both refuses the read instead of
        // reporting its end.
        if (closed_) {
            refusal = NEAppProxyFlowError::notConnected;
        } else if (waiting_) {
            // Only the new read fails; the one already parked stays and still gets the next
            // arrival.
            refusal = NEAppProxyFlowError::readAlreadyPending;
        } else if (!ended_ && queue_.empty()) {
            waiting_ = std::move(completion);
            return Read::waiting;
        } else if (!ended_) {
            batch = takeBatch();
        }
    }
    if (refusal) {
        completion(std::nullopt, std::nullopt, refusal);
        return Read::refused;
    }
    // An ended flow hands out its end: two empty arrays, a batch of none.
    const auto count = batch.size();
    completion(std::move(batch), std::vector<NWEndpoint>(count, sender_), std::nullopt);
    return Read::handedOut;
}

auto UDPFlowMailbox::deliver(NEFlowData datagram) -> Arrival {
    ReadCompletion reader;
    std::vector<NEFlowData> batch;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || ended_) return Arrival::refused;
        // A waiting reader means an empty queue, where the first datagram always fits.
        const bool full = queue_.size() >= limits_.queueDatagrams ||
                          (!queue_.empty() && queuedBytes_ + datagram.size() > limits_.queueBytes);
        // With a limit of 1000 bytes and 900 waiting, a datagram of 200 is dropped, while one of
        // 100 just fits.
        if (full) return Arrival::dropped;
        queuedBytes_ += datagram.size();
        queue_.push_back(std::move(datagram));
        if (!waiting_) return Arrival::queued;
        reader = std::move(*waiting_);
        waiting_.reset();
        batch = takeBatch();
    }
    const auto count = batch.size();
    reader(std::move(batch), std::vector<NWEndpoint>(count, sender_), std::nullopt);
    return Arrival::handedOut;
}

void UDPFlowMailbox::answered(std::size_t count) {
    std::lock_guard lock(mutex_);
    answered_ += count;
}

void UDPFlowMailbox::close(NEAppProxyFlowError error) {
    std::optional<ReadCompletion> reader;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        // Emptying waiting_ under the lock stops a concurrent deliver() or end() from running the
        // same completion again.
        reader = std::exchange(waiting_, std::nullopt);
    }
    if (reader) (*reader)(std::nullopt, std::nullopt, error);
}

void UDPFlowMailbox::end() {
    std::optional<ReadCompletion> reader;
    {
        std::lock_guard lock(mutex_);
        // The queue is left as it is, but read() no longer looks at it: datagrams still unread at
        // this point are not handed out.
        ended_ = true;
        reader = std::exchange(waiting_, std::nullopt);
    }
    if (reader) (*reader)(std::vector<NEFlowData>{}, std::vector<NWEndpoint>{}, std::nullopt);
}

bool UDPFlowMailbox::idle() const {
    std::lock_guard lock(mutex_);
    // The comparison is not an equality because a writer may report more answers than there were
    // datagrams. A parked read does not make the flow busy.
    return !ended_ && !closed_ && queue_.empty() && answered_ >= handedOut_;
}

}  // namespace platform
