#pragma once
// What the flow pump needs of one system flow: open it, read datagrams or
// stream bytes, write one answer, close it. Each completion reports plain
// success or failure and may come on any thread, more than once, or inside the
// call that started it; the pump copes with all three.
//
// ProductionNEFlowIO is the production adapter; pump tests bring their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/NetworkExtension/NWEndpoint.h"

namespace duskway {

using FlowBytes = std::vector<std::uint8_t>;
using FlowCompletion = std::function<void(bool success)>;
using FlowUDPReadCompletion =
    std::function<void(std::optional<std::vector<FlowBytes>> datagrams,
                       std::optional<std::vector<platform::NWEndpoint>> senders, bool success)>;
using FlowTCPReadCompletion = std::function<void(std::optional<FlowBytes> bytes, bool success)>;

class ProductionFlowIO {
public:
    // The type of a datagram's sender.
    using RemoteEndpoint = platform::NWEndpoint;

    virtual ~ProductionFlowIO() = default;

    // True for a datagram flow, false for a stream flow.
    virtual bool isUDP() const = 0;
    virtual void open(FlowCompletion completion) = 0;
    virtual void readUDP(FlowUDPReadCompletion completion) = 0;
    virtual void readTCP(FlowTCPReadCompletion completion) = 0;
    virtual void writeUDP(FlowBytes datagram, RemoteEndpoint endpoint, FlowCompletion completion) = 0;
    virtual void writeTCP(FlowBytes bytes, FlowCompletion completion) = 0;
    virtual void close() = 0;
};

}  // namespace duskway
