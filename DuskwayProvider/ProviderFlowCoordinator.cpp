#include "DuskwayProvider/ProviderFlowCoordinator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Foundation/Uptime.h"
#include "base/precondition.h"

namespace duskway {
namespace {

bool validTimeout(double seconds) {
    return std::isfinite(seconds) && seconds > 0 && seconds <= ProviderFlowCoordinatorBase::longestTimeout;
}

}  // namespace

bool ProviderFlowCoordinatorBase::Limits::isValid() const noexcept {
    return flows >= 1 && perFlowRequests >= 1 && requests >= 1 && pendingBytes >= 12 &&
           responseAndWriteBytes >= reservedBytesPerRequest && tcpBufferedBytes >= 14 && readChunkBytes >= 1 &&
           udpBatchCount >= 1 && validTimeout(queryTimeout) && validTimeout(writeTimeout) &&
           validTimeout(idleTimeout) && validTimeout(lifetime);
}

void ProviderFlowCoordinatorBase::preconditionFailed(const char* what) {
    preconditionFailure("ProviderFlowCoordinator", what);
}

std::shared_ptr<platform::DispatchQueue> ProviderFlowCoordinatorBase::defaultQueue() {
    return std::make_shared<platform::DispatchSerialQueue>("duskway.flow-coordinator");
}

std::function<double()> ProviderFlowCoordinatorBase::defaultClock() {
    return [] { return platform::uptimeSeconds(); };
}

}  // namespace duskway
