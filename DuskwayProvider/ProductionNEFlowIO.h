#pragma once
// The flow I/O of one system flow: a UDP or TCP app-proxy flow behind the
// calls the pump makes. Nothing but type dispatch and errors turned into
// success flags; sizes and counts are the pump's to check. No lock, no queue:
// completions come on the flow's own threads, a UDP answer's mostly inside
// writeUDP itself, on the caller's thread.

#include <memory>

#include "DuskwayProvider/ProductionFlowIO.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"

namespace duskway {

class ProductionNEFlowIO final : public ProductionFlowIO {
public:
    // Nothing unless the flow is a UDP or a TCP app-proxy flow.
    static std::unique_ptr<ProductionNEFlowIO> make(std::shared_ptr<platform::NEAppProxyFlow> flow);

    bool isUDP() const override { return udp_ != nullptr; }
    const std::shared_ptr<platform::NEAppProxyFlow>& flow() const noexcept { return flow_; }

    // A call that does not fit the flow's kind fails at once, on the caller's thread.
    void open(FlowCompletion completion) override;
    void readUDP(FlowUDPReadCompletion completion) override;
    void readTCP(FlowTCPReadCompletion completion) override;
    void writeUDP(FlowBytes datagram, RemoteEndpoint endpoint, FlowCompletion completion) override;
    void writeTCP(FlowBytes bytes, FlowCompletion completion) override;
    // Both directions, without an error: the client sees an orderly end.
    void close() override;

private:
    explicit ProductionNEFlowIO(std::shared_ptr<platform::NEAppProxyFlow> flow);

    std::shared_ptr<platform::NEAppProxyFlow> flow_;
    // The flow seen as its kind; exactly one is set.
    std::shared_ptr<platform::NEAppProxyUDPFlow> udp_;
    std::shared_ptr<platform::NEAppProxyTCPFlow> tcp_;
};

}  // namespace duskway
