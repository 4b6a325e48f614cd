#include "DuskwayProvider/ProductionFlowPump.h"

#include <cstdio>
#include <cstdlib>

#include "DuskwayProvider/ProductionNEFlowIO.h"
#include "base/precondition.h"

namespace duskway {

namespace flow_pump {

bool Once::claim() {
    std::lock_guard guard(lock_);
    if (!live_) return false;
    live_ = false;
    return true;
}

bool acceptableUDPRead(bool success, const std::vector<FlowBytes>* datagrams, std::size_t senders) {
    if (!success || datagrams == nullptr) return false;
    if (datagrams->empty() || datagrams->size() > datagramsPerRead || datagrams->size() != senders) return false;
    return std::all_of(datagrams->begin(), datagrams->end(), [](const FlowBytes& datagram) {
        return datagram.size() >= minimumDatagramBytes && datagram.size() <= maximumDatagramBytes;
    });
}

bool acceptableTCPRead(bool success, const FlowBytes* bytes, std::size_t maximumBytes) {
    return success && bytes != nullptr && !bytes->empty() && bytes->size() <= maximumBytes;
}

void preconditionFailed(const char* what) { preconditionFailure("flow pump", what); }

}  // namespace flow_pump

// The production pump, compiled once here.
template class ProductionFlowPump<ProductionNEFlowIO>;
static_assert(ProviderFlowTransport<ProductionFlowPump<ProductionNEFlowIO>>);

}  // namespace duskway
