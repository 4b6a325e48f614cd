#pragma once
// How the provider turns a session snapshot into the four readiness values of the status
// report. The report claims a mode only while the session is ready and no stop has
// begun; runtime and Tor are claimed stopped only once the last run has drained.

#include <optional>

#include "DuskwayProvider/ProductionProviderSession.h"
#include "Shared/ProviderDNSStatistics.h"
#include "Shared/ProviderStatusSnapshot.h"

namespace duskway {

struct ProviderStatusReport {
    using Readiness = ProviderStatusSnapshot::Readiness;
    using ComponentReadiness = ProviderStatusSnapshot::ComponentReadiness;
    using Mode = ProviderStatusSnapshot::Mode;

    ComponentReadiness readiness;
    Mode mode = Mode::unknown;

    bool operator==(const ProviderStatusReport&) const = default;
};

// `providerStopping`: the provider has asked the session to stop. `startMode`: the mode
// of the start the session belongs to (enabled or strict).
ProviderStatusReport providerStatusReport(const ProductionProviderSession::Snapshot& snapshot, bool providerStopping,
                                          ProviderStatusSnapshot::Mode startMode);

// The session's counters in the form the report carries; nothing when the session has
// none or when they are out of the report's bounds.
std::optional<ProviderDNSStatistics> providerDNSStatistics(const std::optional<ProviderQueryStatistics>& statistics);

}  // namespace duskway
