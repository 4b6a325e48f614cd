#pragma once
// The process-wide holder of the extension's status report: the one status owner that
// the provider writes into, and the status listener through which the host reads it.
// Without a valid build identity there is no owner, and then no report is ever
// written and no listener opens. The listener is opened once, at process start, on
// the main thread; a listener that fails is logged and never retried, and DNS goes on
// without a status channel: a second error line then says in plain words why no host
// can read the status ("this build is not signed"), as statusChannelProblem() does.
// owner() may be read from any thread.
//
// From the first start() on, a timer renews the owner's stopped report every
// restRenewalSeconds while no provider runs, so a host can tell an idle extension
// from a silent one for as long as it stays idle.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchSourceTimer.h"
#include "Platform/Log/Log.h"
#include "Shared/ProviderStatusLifecycle.h"
#include "Shared/ProviderStatusListener.h"

namespace duskway {

class ProcessStatusService {
public:
    static constexpr double statusLifetime = 5.0;
    // Well within the lifetime: a renewal late by a few seconds still leaves it fresh.
    static constexpr double restRenewalSeconds = 1.0;

    explicit ProcessStatusService(std::string build);

    // The process's instance, created on first use from the extension's build version
    // (the text "invalid build" when it has none).
    static ProcessStatusService& shared();

    // The version the extension was built as (the project's version), or the
    // text "invalid build" from a build that sets none.
    static std::string buildVersion();

    ProviderStatusLifecycle* owner() const noexcept { return owner_.get(); }

    // Where the listener comes from: the running extension's bundle and version, and
    // what the listener is built on.
    struct Startup {
        std::filesystem::path providerLocation;
        std::optional<std::string> bundleVersion;
        ProviderStatusTransport::Listener::Environment listener;
        // Where the stopped report is renewed; null: a serial queue of the service's own.
        std::shared_ptr<platform::DispatchQueue> restQueue;
    };
    // The running program's bundle and the process's own listener environment.
    static Startup processStartup();

    // Opens the status listener once; a second call changes nothing. `peerCheck`
    // reads hosts' running code on behalf of a process that may not (the
    // privileged monitor); without it only hosts of this process's user pass.
    void start(std::shared_ptr<const platform::PeerCodeCheck> peerCheck = nullptr) {
        auto startup = processStartup();
        startup.listener.peerCheck = std::move(peerCheck);
        start(std::move(startup));
    }
    void start(Startup startup);

    // Whether the listener has started (for diagnostics and tests).
    bool hasListener() const;

    // Why no host can read the status, in plain words; nothing once the listener is open.
    std::optional<std::string> statusChannelProblem() const;

    ProcessStatusService(const ProcessStatusService&) = delete;
    ProcessStatusService& operator=(const ProcessStatusService&) = delete;

private:
    void keepRestFresh(std::shared_ptr<platform::DispatchQueue> queue);
    // Under lock_: keeps and logs why the status channel is missing.
    void lackStatusChannel(std::string problem);

    std::unique_ptr<ProviderStatusLifecycle> owner_;
    std::shared_ptr<platform::DispatchQueue> restQueue_;
    std::unique_ptr<platform::DispatchSourceTimer> restTimer_;
    mutable std::mutex lock_;
    std::shared_ptr<ProviderStatusTransport::Listener> listener_;
    std::string problem_ = "the status listener has not been started";
    const platform::Logger log_{"io.ombrix.duskway", "ProcessStatusService"};
};

}  // namespace duskway
