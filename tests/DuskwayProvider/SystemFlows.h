#pragma once
// Scripted system flows for tests of the flow side on a manual queue: the test
// completes each read and write the real flow pump posts, and a pump is wired to
// the coordinator the way the provider wires one.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DuskwayProvider/ProductionFlowPump.h"
#include "DuskwayProvider/ProviderFlowCoordinator.h"
#include "Platform/Dispatch/ManualDispatchQueue.h"

namespace duskway::test {

// A datagram's sender on the loopback address, told apart by its port.
inline platform::NWEndpoint sender(std::uint16_t port) { return *platform::NWEndpoint::numeric("127.0.0.1", port); }

inline std::vector<platform::NWEndpoint> senders(const std::vector<std::uint16_t>& ports) {
    std::vector<platform::NWEndpoint> out;
    for (const auto port : ports) out.push_back(sender(port));
    return out;
}

// One system flow whose reads and writes the test completes.
struct SystemFlow {
    bool udp = true;
    std::vector<FlowUDPReadCompletion> udpReads;
    std::vector<FlowTCPReadCompletion> tcpReads;
    struct Write {
        FlowBytes bytes;
        std::optional<platform::NWEndpoint> sender;
        FlowCompletion done;
    };
    std::vector<Write> writes;
    int closes = 0;
};

class SystemFlowIO final : public ProductionFlowIO {
public:
    explicit SystemFlowIO(std::shared_ptr<SystemFlow> flow) : flow_(std::move(flow)) {}
    bool isUDP() const override { return flow_->udp; }
    void open(FlowCompletion done) override { done(true); }
    void readUDP(FlowUDPReadCompletion done) override { flow_->udpReads.push_back(std::move(done)); }
    void readTCP(FlowTCPReadCompletion done) override { flow_->tcpReads.push_back(std::move(done)); }
    void writeUDP(FlowBytes bytes, RemoteEndpoint sender, FlowCompletion done) override {
        flow_->writes.push_back({std::move(bytes), std::move(sender), std::move(done)});
    }
    void writeTCP(FlowBytes bytes, FlowCompletion done) override {
        flow_->writes.push_back({std::move(bytes), std::nullopt, std::move(done)});
    }
    void close() override { ++flow_->closes; }

private:
    std::shared_ptr<SystemFlow> flow_;
};

using SystemFlowPump = ProductionFlowPump;
using SystemFlowCoordinator = ProviderFlowCoordinator;

// A new system flow with its pump, opened on the coordinator and started on the queue.
inline std::pair<std::shared_ptr<SystemFlow>, std::shared_ptr<SystemFlowPump>> acceptSystemFlow(
    const std::shared_ptr<platform::ManualDispatchQueue>& queue,
    const std::shared_ptr<SystemFlowCoordinator>& coordinator, bool udp) {
    using Pump = SystemFlowPump;
    using Coordinator = SystemFlowCoordinator;
    auto flow = std::make_shared<SystemFlow>();
    flow->udp = udp;
    auto pump = std::make_shared<Pump>(std::make_unique<SystemFlowIO>(flow), queue);
    queue->sync([&] {
        auto id = coordinator->open(pump, udp ? Coordinator::Kind::udp : Coordinator::Kind::tcp);
        ASSERT_TRUE(id.has_value());
        std::weak_ptr<Coordinator> weak = coordinator;
        const auto flowID = *id;
        pump->start(
            [weak, flowID](std::vector<Pump::Datagram> batch) {
                auto c = weak.lock();
                if (!c) return Pump::Admission::closed;
                std::vector<Coordinator::Datagram> datagrams;
                for (auto& d : batch) datagrams.push_back({std::move(d.wire), d.endpoint});
                return static_cast<Pump::Admission>(c->receiveUDP(flowID, std::move(datagrams)));
            },
            [weak, flowID](FlowBytes bytes) {
                auto c = weak.lock();
                if (!c) return Pump::Admission::closed;
                return static_cast<Pump::Admission>(c->receiveTCP(flowID, bytes));
            },
            [weak, flowID] {
                if (auto c = weak.lock()) c->close(flowID);
            });
    });
    return {flow, pump};
}

}  // namespace duskway::test
