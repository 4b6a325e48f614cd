#include "DuskwayProvider/ProcessStatusService.h"

namespace duskway {

std::string ProcessStatusService::buildVersion() {
#ifdef DUSKWAY_BUILD_VERSION
    return DUSKWAY_BUILD_VERSION;
#else
    return "invalid build";
#endif
}

ProcessStatusService::ProcessStatusService(std::string build)
    : owner_(ProviderStatusLifecycle::make(std::move(build), statusLifetime)) {}

ProcessStatusService& ProcessStatusService::shared() {
    static ProcessStatusService service(buildVersion());
    return service;
}

}  // namespace duskway
