#pragma once
// The datagrams of one UDP flow between the listener's I/O thread, which puts
// each arrival in, and the flow's reader, which takes them out on its own
// thread. A read that finds datagrams waiting takes them at once, without a
// trip to the I/O thread; one that finds none waits here, and the next arrival
// is handed to it directly on the I/O thread, so a datagram reaches its reader
// with one hand-off. Every completion runs outside the lock, on the thread of
// the call that made it due. The flow (LoopbackUDPFlow) owns the mailbox.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "Platform/NetworkExtension/NEAppProxyFlow.h"
#include "Platform/NetworkExtension/NWEndpoint.h"

namespace platform {

class UDPFlowMailbox {
public:
    using ReadCompletion = NEAppProxyUDPFlow::ReadCompletion;

    struct Limits {
        // What waits unread; the first datagram always fits so that no size can wedge the flow.
        std::size_t queueDatagrams = 0;
        std::size_t queueBytes = 0;
        // The most datagrams one read hands out.
        std::size_t batchDatagrams = 0;
    };

    enum class Read : std::uint8_t { handedOut, waiting, refused };
    enum class Arrival : std::uint8_t { handedOut, queued, dropped, refused };

    // Every datagram handed out names `sender`, the flow's client.
    UDPFlowMailbox(Limits limits, NWEndpoint sender);

    // Any thread. Hands out what waits, or waits for the next arrival; refused
    // (with its error) once the input is closed or a read already waits, and
    // the flow's end (no datagrams, no error) once it has ended.
    Read read(ReadCompletion completion);

    // The I/O thread. Refused once the input is closed or the flow has ended;
    // dropped when the queue is full, as a full socket buffer would.
    Arrival deliver(NEFlowData datagram);
    // Any thread: the writer's, for an answer it sent itself.
    void answered(std::size_t count);
    // Closes the input: what waits is dropped and a waiting read fails with `error`.
    void close(NEAppProxyFlowError error);
    // The flow has ended: a waiting read, and every later one, gets the end.
    void end();
    // Nothing waits, every datagram handed out has been answered, and the input is open.
    bool idle() const;

private:
    std::vector<NEFlowData> takeBatch();

    const Limits limits_;
    const NWEndpoint sender_;
    mutable std::mutex mutex_;
    std::deque<NEFlowData> queue_;
    std::size_t queuedBytes_ = 0;
    std::optional<ReadCompletion> waiting_;
    std::uint64_t handedOut_ = 0;
    std::uint64_t answered_ = 0;
    bool closed_ = false;
    bool ended_ = false;
};

}  // namespace platform
