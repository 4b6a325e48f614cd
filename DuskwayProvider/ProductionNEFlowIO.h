#pragma once
// The flow I/O of one system flow: a UDP or TCP app-proxy flow behind the
// calls the pump makes. Nothing but type dispatch and errors turned into
// success flags; sizes and counts are the pump's to check. No lock, no queue:
// completions come on the flow's own threads.

#include <memory>
#include <optional>

#include "DuskwayProvider/ProductionFlowIO.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"

namespace duskway {

class ProductionNEFlowIO {
public:
    using RemoteEndpoint = platform::NWEndpoint;

    // Nothing unless the flow is a UDP or a TCP app-proxy flow.
    static std::optional<ProductionNEFlowIO> make(std::shared_ptr<platform::NEAppProxyFlow> flow);

    bool isUDP() const noexcept { return udp_ != nullptr; }
    const std::shared_ptr<platform::NEAppProxyFlow>& flow() const noexcept { return flow_; }

    // A call that does not fit the flow's kind fails at once, on the caller's thread.
    void open(FlowCompletion completion);
    void readUDP(FlowUDPReadCompletion<RemoteEndpoint> completion);
    void readTCP(FlowTCPReadCompletion completion);
    void writeUDP(FlowBytes datagram, RemoteEndpoint endpoint, FlowCompletion completion);
    void writeTCP(FlowBytes bytes, FlowCompletion completion);
    // Both directions, without an error: the client sees an orderly end.
    void close();

private:
    explicit ProductionNEFlowIO(std::shared_ptr<platform::NEAppProxyFlow> flow);

    std::shared_ptr<platform::NEAppProxyFlow> flow_;
    // The flow seen as its kind; exactly one is set.
    std::shared_ptr<platform::NEAppProxyUDPFlow> udp_;
    std::shared_ptr<platform::NEAppProxyTCPFlow> tcp_;
};

static_assert(ProductionFlowIO<ProductionNEFlowIO>);

}  // namespace duskway
