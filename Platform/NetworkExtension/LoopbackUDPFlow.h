#pragma once
// One UDP client (source address and port) of a loopback DNS socket, as a flow.
// The listener reads the shared socket and hands this flow its client's
// datagrams; replies go out of the same socket, so they leave from the address
// the client asked. The flow ends itself once it has nothing left to do, so
// that clients using a fresh source port per query do not pile up flows, and
// the listener may end it early (endIdle) when other flows wait for its place.
// Reads go to the flow's mailbox from the reader's thread; everything else of
// the flow runs on the I/O thread.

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
    std::chrono::steady_clock::time_point idleSince() const override { return lastActivity_; }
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
    void write(const std::vector<NEFlowData>& datagrams, const std::vector<NWEndpoint>& endpoints,
               NEFlowCompletion completion);
    void closeRead(NEAppProxyFlowError waitingError);
    void checkLinger();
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
    std::chrono::steady_clock::time_point lastActivity_;
    asio::steady_timer linger_;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool removed_ = false;
};

}  // namespace platform
