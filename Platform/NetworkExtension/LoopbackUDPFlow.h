#pragma once
// One UDP client (source address and port) of a loopback DNS socket, as a flow.
// The listener reads the shared socket and hands this flow its client's
// datagrams; replies go out of the same socket, so they leave from the address
// the client asked. The flow ends itself once it has nothing left to do, so
// that clients using a fresh source port per query do not pile up flows, and
// the listener may end it early (endIdle) when other flows wait for its place.
// Reads go to the flow's mailbox from the reader's thread, and an answer is
// sent from the writer's thread as one non-blocking send, its completion
// called inside the write; a send that would block, and anything unusual,
// goes to the I/O thread as before. Everything else of the flow runs on the
// I/O thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/NetworkExtension/FlowListenerContext.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"
#include "Platform/NetworkExtension/UDPFlowMailbox.h"

namespace platform {

class LoopbackUDPFlow final : public NEAppProxyUDPFlow, public ListenerFlow {
public:
    struct Limits {
        std::size_t queueDatagrams = 16;
        std::size_t queueBytes = 131072;
        std::chrono::steady_clock::duration linger = std::chrono::seconds(1);
        bool failOpen = false;
    };

    LoopbackUDPFlow(std::shared_ptr<FlowListenerContext> context, std::shared_ptr<asio::ip::udp::socket> socket,
                    NWEndpoint client, Limits limits, ListenerFlowHooks hooks);

    // Listener side, on the I/O thread.
    void deliver(NEFlowData datagram);
    void refuse() override;
    void shutdown() override;
    bool idle() const override;
    std::chrono::steady_clock::time_point idleSince() const override { return lastActivity_.load(); }
    void endIdle() override;
    void assignMetaData(NEFlowMetaData metaData) { setMetaData(std::move(metaData)); }
    // Set once, before the flow is offered.
    void setHooks(ListenerFlowHooks hooks) { hooks_ = std::move(hooks); }
    const NWEndpoint& client() const noexcept { return client_; }

    void openWithLocalEndpoint(std::optional<NWEndpoint> localEndpoint, NEFlowCompletion completion) override;
    void readDatagrams(ReadCompletion completion) override;
    void writeDatagrams(std::vector<NEFlowData> datagrams, std::vector<NWEndpoint> endpoints,
                        NEFlowCompletion completion) override;
    void closeReadWithError(NEFlowError error) override;
    void closeWriteWithError(NEFlowError error) override;

private:
    std::shared_ptr<LoopbackUDPFlow> self();
    bool sendsDirectly(const std::vector<NEFlowData>& datagrams, const std::vector<NWEndpoint>& endpoints) const;
    std::size_t sendDirectly(const std::vector<NEFlowData>& datagrams) const;
    void answeredDirectly(std::size_t count);
    void write(const std::vector<NEFlowData>& datagrams, const std::vector<NWEndpoint>& endpoints,
               NEFlowCompletion completion);
    void closeRead(NEAppProxyFlowError waitingError);
    void closeWrite();
    void checkLinger();
    void armLinger(std::chrono::steady_clock::time_point deadline);
    void end();
    void finish();
    void release();

    std::shared_ptr<FlowListenerContext> context_;
    std::shared_ptr<asio::ip::udp::socket> socket_;
    const NWEndpoint client_;
    const Limits limits_;
    ListenerFlowHooks hooks_;

    UDPFlowMailbox mailbox_;
    std::chrono::steady_clock::time_point lastArrival_;
    // The latest arrival or answer: how long the flow has had nothing to do.
    // Written by the writer's thread too.
    std::atomic<std::chrono::steady_clock::time_point> lastActivity_;
    // Armed from the first arrival on while the flow lives; it looks at the
    // latest arrival only when it fires, so arrivals never touch it.
    asio::steady_timer linger_;
    bool lingerArmed_ = false;
    // The linger ran out while an answer was owed: the write that settles the
    // last one has the I/O thread look again.
    std::atomic<bool> lingerDue_{false};
    // Writes handed to the I/O thread and not yet done: until they are, a
    // later write goes there too, behind them.
    std::atomic<std::size_t> queuedWrites_{0};
    // Set by the call that closes the output, on its own thread: a later
    // write is not sent directly. writeClosed_ is the I/O thread's own, in
    // the order of its queue.
    std::atomic<bool> writeClosing_{false};
    // Written by the I/O thread only; an open reads it on its own thread.
    std::atomic<bool> readClosed_{false};
    bool writeClosed_ = false;
    bool removed_ = false;
};

}  // namespace platform
