#pragma once
// The process-wide holder of the extension's status report: the one status owner that
// the provider writes into. Without a valid build identity there is no owner, and then
// no report is ever written.

#include <memory>
#include <string>

#include "Shared/ProviderStatusLifecycle.h"

namespace duskway {

class ProcessStatusService {
public:
    static constexpr double statusLifetime = 5.0;

    explicit ProcessStatusService(std::string build);

    // The process's instance, created on first use from the extension's build version
    // (the text "invalid build" when it has none).
    static ProcessStatusService& shared();

    // The version the extension was built as (the project's version), or the
    // text "invalid build" from a build that sets none.
    static std::string buildVersion();

    ProviderStatusLifecycle* owner() const noexcept { return owner_.get(); }

    ProcessStatusService(const ProcessStatusService&) = delete;
    ProcessStatusService& operator=(const ProcessStatusService&) = delete;

private:
    std::unique_ptr<ProviderStatusLifecycle> owner_;
};

}  // namespace duskway
