#pragma once
// The host's judge of how far the extension's latest status report can be
// believed. Only a fresh report of the expected build, newer than the one held,
// yields health values and statistics; everything else degrades to a freshness
// value, so an old or foreign report is never shown as current.
// Used on the host's main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Uuid.h"
#include "Shared/ProviderPresentation.h"
#include "Shared/ProviderStatusSnapshot.h"

namespace duskway {

class HostStatusLifecycle {
public:
    using Clock = std::function<double()>;
    using Report = std::shared_ptr<const ProviderStatusSnapshot>;
    using Freshness = ProviderPresentation::Freshness;

    // One observation epoch.
    struct Token {
        platform::Uuid epoch;
        bool operator==(const Token&) const = default;
    };

    static constexpr double defaultLifetime = 5.0;
    static constexpr double maximumLifetime = 300.0;

    // Nothing when the build, the lifetime or the clock reading cannot be used.
    // An empty clock means the process's system uptime.
    static std::shared_ptr<HostStatusLifecycle> create(std::string expectedBuild, double lifetime = defaultLifetime,
                                                       Clock clock = {});

    // Opens a new epoch with nothing held.
    Token begin();
    // One delivery of the status client: its connection epoch, the report it
    // accepted last (each report once) and when it accepted it.
    void consume(const std::optional<platform::Uuid>& epoch, const Report& report, std::optional<double> receivedAt);
    // Token-based intake; absent times mean now.
    bool receive(const Report& report, const Token& token, std::optional<double> receivedAt = std::nullopt,
                 std::optional<double> now = std::nullopt);
    // May turn a fresh observation stale.
    ProviderPresentation::Live observation(std::optional<double> now = std::nullopt);
    // The held report's statistics, only while the observation is fresh.
    std::optional<ProviderDNSStatistics> statistics(std::optional<double> now = std::nullopt);
    // Forgets the connection epoch; a later delivery with one starts over.
    void stop();

    Freshness freshness() const { return freshness_; }
    const Report& snapshot() const { return snapshot_; }
    const std::optional<double>& deadline() const { return deadline_; }
    const std::optional<Token>& token() const { return token_; }
    double lastTime() const { return lastTime_; }

    HostStatusLifecycle(std::string expectedBuild, double lifetime, Clock clock, double reading);

private:
    bool take(double reading);
    bool accept(const Report& report, double receivedAt, double now);
    void retire(Freshness freshness);

    std::string expectedBuild_;
    double lifetime_;
    Clock clock_;
    double lastTime_;
    Report snapshot_;
    std::optional<double> deadline_;
    Freshness freshness_ = Freshness::unavailable;
    std::optional<Token> token_;
    std::optional<platform::Uuid> transportEpoch_;
    bool transportObservation_ = false;
};

}  // namespace duskway
