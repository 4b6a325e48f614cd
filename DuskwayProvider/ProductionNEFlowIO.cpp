/*
 * Passes the pump's calls to one system flow, whose kind is settled once by casts in the
 * constructor. Completions turn an absent error into success and hand data on as it came. Since
 * the constructor is private and make() returns nothing for a flow of neither kind, an object in
 * use has udp_ or tcp_ set, and open() relies on that.
 */
#include "DuskwayProvider/ProductionNEFlowIO.h"

namespace duskway {

using platform::NEFlowError;

std::unique_ptr<ProductionNEFlowIO> ProductionNEFlowIO::make(std::shared_ptr<platform::NEAppProxyFlow> flow) {
    std::unique_ptr<ProductionNEFlowIO> io(new ProductionNEFlowIO(std::move(flow)));
    // Tested after construction because the casts happen there; a null flow leaves both empty and
    // also ends here.
    if (!io->udp_ && !io->tcp_) return nullptr;
    return io;
}

ProductionNEFlowIO::ProductionNEFlowIO(std::shared_ptr<platform::NEAppProxyFlow> flow)
    : flow_(std::move(flow)),
      udp_(std::dynamic_pointer_cast<platform::NEAppProxyUDPFlow>(flow_)),
      tcp_(udp_ ? nullptr : std::dynamic_pointer_cast<platform::NEAppProxyTCPFlow>(flow_)) {}

// Every completion holds the flow, so the flow outlives its pending I/O even
// when the pump that asked is gone.

void ProductionNEFlowIO::open(FlowCompletion completion) {
    // `!error` is true when the system reports no error. Just one branch below runs, so both can
    // move from `done`.
    auto done = [flow = flow_, completion = std::move(completion)](NEFlowError error) { completion(!error); };
    if (udp_) {
        udp_->openWithLocalEndpoint(std::nullopt, std::move(done));
    } else {
        tcp_->openWithLocalEndpoint(std::nullopt, std::move(done));
    }
}

void ProductionNEFlowIO::readUDP(FlowUDPReadCompletion completion) {
    if (!udp_) return completion(std::nullopt, std::nullopt, false);
    udp_->readDatagrams(
        [flow = flow_, completion = std::move(completion)](auto datagrams, auto senders, NEFlowError error) {
            completion(std::move(datagrams), std::move(senders), !error);
        });
}

void ProductionNEFlowIO::readTCP(FlowTCPReadCompletion completion) {
    if (!tcp_) return completion(std::nullopt, false);
    tcp_->readData([flow = flow_, completion = std::move(completion)](auto bytes, NEFlowError error) {
        completion(std::move(bytes), !error);
    });
}

void ProductionNEFlowIO::writeUDP(FlowBytes datagram, RemoteEndpoint endpoint, FlowCompletion completion) {
    if (!udp_) return completion(false);
    // The system call takes lists, and the datagram and its sender share index 0.
    udp_->writeDatagrams({std::move(datagram)}, {std::move(endpoint)},
                         [flow = flow_, completion = std::move(completion)](NEFlowError error) { completion(!error); });
}

void ProductionNEFlowIO::writeTCP(FlowBytes bytes, FlowCompletion completion) {
    if (!tcp_) return completion(false);
    tcp_->writeData(std::move(bytes),
                    [flow = flow_, completion = std::move(completion)](NEFlowError error) { completion(!error); });
}

void ProductionNEFlowIO::close() {
    flow_->closeReadWithError(std::nullopt);
    flow_->closeWriteWithError(std::nullopt);
}

}  // namespace duskway
