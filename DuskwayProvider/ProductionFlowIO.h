#pragma once
// What the flow pump needs of one system flow: open it, read datagrams or
// stream bytes, write one answer, close it. Each completion reports plain
// success or failure and may come on any thread, more than once, or inside the
// call that started it; the pump copes with all three.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace duskway {

using FlowBytes = std::vector<std::uint8_t>;
using FlowCompletion = std::function<void(bool success)>;
template <typename Endpoint>
using FlowUDPReadCompletion = std::function<void(std::optional<std::vector<FlowBytes>> datagrams,
                                                 std::optional<std::vector<Endpoint>> senders, bool success)>;
using FlowTCPReadCompletion = std::function<void(std::optional<FlowBytes> bytes, bool success)>;

template <typename IO>
concept ProductionFlowIO = std::move_constructible<IO> &&
    requires(IO& io, const IO& constIO, FlowBytes bytes, typename IO::RemoteEndpoint endpoint) {
        // The type of a datagram's sender.
        typename IO::RemoteEndpoint;
        // True for a datagram flow, false for a stream flow.
        { constIO.isUDP() } -> std::same_as<bool>;
        io.open(FlowCompletion{});
        io.readUDP(FlowUDPReadCompletion<typename IO::RemoteEndpoint>{});
        io.readTCP(FlowTCPReadCompletion{});
        io.writeUDP(std::move(bytes), endpoint, FlowCompletion{});
        io.writeTCP(std::move(bytes), FlowCompletion{});
        io.close();
    };

}  // namespace duskway
