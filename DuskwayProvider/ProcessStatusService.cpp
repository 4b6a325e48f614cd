/*
 * Builds the process's status owner and, on start(), brings up the listener that serves its
 * report. start() turns back if a listener is set or no owner exists, then starts the rest timer,
 * then makes and starts the listener. listener_ is set after both of those succeed, so
 * hasListener() never shows a listener that failed to start. The timer comes first, so stopped
 * reports are renewed even when no listener can be opened. lock_ guards listener_ and problem_,
 * while owner_ is set at construction and read without it.
 */
#include "DuskwayProvider/ProcessStatusService.h"

#include <variant>

#include <fmt/format.h>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Security/CodeSigningStatus.h"
#include "Shared/ProviderStatusActivation.h"

namespace duskway {
namespace {

// What keeps hosts from the status, for an administrator: a bundle without a
// signature is what an unsigned build has, and says so; any other failure names
// its classification, as the review's own line does.
std::string plainWords(const ProviderStatusTransport::Error& error) {
    const auto* channel = std::get_if<ProviderStatusChannel::Failure>(&error);
    // The status counts only together with the security kind: the same number under another kind
    // falls through to the classification below.
    if (channel != nullptr && channel->kind == ProviderStatusChannel::Failure::Kind::security &&
        channel->status == platform::statusCode(platform::CodeSigningStatus::notSigned)) {
        return "this build is not signed";
    }
    const auto classification = ProviderStatusTransport::diagnosticClassification(error);
    if (classification == "transport-or-setup-error") {
        return "the status socket could not be opened (transport-or-setup-error)";
    }
    return fmt::format("the identity review failed ({})", classification);
}

}  // namespace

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
    // The language runs this initialisation once, even when several threads make the first call
    // together.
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

std::optional<std::string> ProcessStatusService::statusChannelProblem() const {
    std::lock_guard guard(lock_);
    // problem_ keeps its last text after a successful start, so the listener has to be tested
    // first.
    if (listener_) return std::nullopt;
    return problem_;
}

void ProcessStatusService::lackStatusChannel(std::string problem) {
    log_.error("No host can read the status: {}; DNS is served as the preference says", problem);
    problem_ = std::move(problem);
}

void ProcessStatusService::start(Startup startup) {
    std::lock_guard guard(lock_);
    if (listener_) {
        log_.info("Status listener start ignored: already started");
        return;
    }
    // Without an owner the rest timer must not start either, since it calls rest() on owner_.
    if (!owner_) {
        log_.error("Status listener unavailable: invalid build identity");
        lackStatusChannel("this build has no valid version (invalid-build)");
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
        lackStatusChannel(plainWords(made.error()));
        return;
    }
    if (auto started = (*made)->start(); !started) {
        log_.error("Status listener startup failed: {}",
                   ProviderStatusTransport::diagnosticClassification(started.error()));
        lackStatusChannel(plainWords(started.error()));
        return;
    }
    listener_ = std::move(*made);
    log_.log("Status listener ready; DNS interception state unchanged");
}

// Runs under lock_, once: a second start() returns before it.
void ProcessStatusService::keepRestFresh(std::shared_ptr<platform::DispatchQueue> queue) {
    // A start() that follows a failed one gets here again, because listener_ is still null; the
    // running timer is kept and the queue passed in is dropped.
    if (restTimer_) return;
    owner_->rest();
    restQueue_ =
        queue ? std::move(queue) : std::make_shared<platform::DispatchSerialQueue>("io.ombrix.duskway.status.rest");
    // The action holds the owner as a raw pointer. restTimer_ is declared after owner_ and
    // restQueue_, so it is destroyed before both; keep that order.
    restTimer_ =
        std::make_unique<platform::DispatchSourceTimer>(*restQueue_, [owner = owner_.get()] { owner->rest(); });
    restTimer_->scheduleRepeating(restRenewalSeconds, restRenewalSeconds);
}

}  // namespace duskway
