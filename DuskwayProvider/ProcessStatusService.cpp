#include "DuskwayProvider/ProcessStatusService.h"

#include <cstdlib>

namespace duskway {

namespace {

// The extension's build version as the program was built with it.
std::string bundleVersion() {
#ifdef DUSKWAY_BUILD_VERSION
    return DUSKWAY_BUILD_VERSION;
#else
    return "invalid build";
#endif
}

}  // namespace

ProcessStatusService::ProcessStatusService(std::string build)
    : owner_(ProviderStatusLifecycle::make(std::move(build), statusLifetime)) {}

ProcessStatusService& ProcessStatusService::shared() {
    static ProcessStatusService service(bundleVersion());
    return service;
}

}  // namespace duskway
