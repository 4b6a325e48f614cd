#include "DuskwayProvider/ProcessStatusService.h"

#include "DuskwayProvider/ServiceReadiness.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Foundation/Bundle.h"
#include "Shared/ProviderStatusActivation.h"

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

ProcessStatusService::Startup ProcessStatusService::processStartup() {
    const auto bundle = platform::Bundle::main();
    return {bundle.bundlePath(), bundle.version(), {}, nullptr};
}

bool ProcessStatusService::hasListener() const {
    std::lock_guard guard(lock_);
    return listener_ != nullptr;
}

void ProcessStatusService::start(Startup startup) {
    std::lock_guard guard(lock_);
    if (listener_) {
        log_.info("Status listener start ignored: already started");
        return;
    }
    if (!owner_) {
        log_.error("Status listener unavailable: invalid build identity");
        return;
    }
    keepRestFresh(std::move(startup.restQueue));
    const std::filesystem::path provider = startup.providerLocation;
    const std::filesystem::path host = ProviderStatusActivation::host(provider);
    log_.log("Status listener startup: build={}, host={}, provider={}", startup.bundleVersion.value_or("unknown"),
             host.string(), provider.string());
    auto made = ProviderStatusActivation::construct([&] {
        return ProviderStatusTransport::Listener::make(host, provider, owner_->source(), std::move(startup.listener));
    });
    if (!made) {
        log_.error("Status listener startup failed: {}",
                   ProviderStatusTransport::diagnosticClassification(made.error()));
        return;
    }
    if (auto started = (*made)->start(); !started) {
        log_.error("Status listener startup failed: {}",
                   ProviderStatusTransport::diagnosticClassification(started.error()));
        return;
    }
    listener_ = std::move(*made);
    log_.log("Status listener ready; DNS interception state unchanged");
    ServiceReadiness::notifyServing();
}

// Runs under lock_, once: a second start() returns before it.
void ProcessStatusService::keepRestFresh(std::shared_ptr<platform::DispatchQueue> queue) {
    if (restTimer_) return;
    owner_->rest();
    restQueue_ =
        queue ? std::move(queue) : std::make_shared<platform::DispatchSerialQueue>("io.ombrix.duskway.status.rest");
    restTimer_ =
        std::make_unique<platform::DispatchSourceTimer>(*restQueue_, [owner = owner_.get()] { owner->rest(); });
    restTimer_->scheduleRepeating(restRenewalSeconds, restRenewalSeconds);
}

}  // namespace duskway
