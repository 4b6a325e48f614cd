#pragma once
// The extension's end of the status channel: answers every status request with a fresh
// snapshot, and reports the published readiness only while it is younger than the
// lifetime. Each reply carries the lifecycle's generation and its own sequence, and
// (generation, sequence) grows strictly over the replies of one source. Callable from
// any thread: one lock guards every field, and a reply is called after it is released.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Foundation/Uptime.h"
#include "Platform/Foundation/Uuid.h"
#include "Platform/Log/Log.h"
#include "Shared/ProviderDNSStatistics.h"
#include "Shared/ProviderStatusReading.h"
#include "Shared/ProviderStatusSnapshot.h"

namespace duskway {

class ProviderStatusSource final : public ProviderStatusReading {
public:
    using Clock = std::function<double()>;
    using Readiness = ProviderStatusSnapshot::Readiness;
    using ComponentReadiness = ProviderStatusSnapshot::ComponentReadiness;
    using Mode = ProviderStatusSnapshot::Mode;

    // The token of one status lifecycle; every lifecycle gets a new random id.
    struct Lifecycle {
        platform::Uuid id;
        friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
    };

    // Where the counters start: generation 1 and sequence 0 in production. Tests start
    // them near their limit to reach exhaustion.
    struct Counters {
        std::int64_t generation = 1;
        std::int64_t sequence = 0;
    };

    // Reads the clock once; nothing unless the build is valid, the lifetime is finite,
    // above 0 and at most 300 s, and the reading is finite and not negative.
    static std::shared_ptr<ProviderStatusSource> make(std::string build, double lifetime,
                                                      Clock clock = platform::uptimeSeconds);
    static std::shared_ptr<ProviderStatusSource> make(std::string build, double lifetime, Clock clock, Counters start);

    Lifecycle currentLifecycle() const;

    // A new lifecycle with all values unknown; nothing once a counter is exhausted.
    std::optional<Lifecycle> beginLifecycle();

    // Stores the values for the current lifecycle only; any other token changes nothing.
    void update(const Lifecycle& lifecycle, ComponentReadiness readiness, Mode mode,
                std::optional<ProviderDNSStatistics> statistics);

    void readStatus(const platform::Uuid& challenge, Reply reply) override;

    ProviderStatusSource(const ProviderStatusSource&) = delete;
    ProviderStatusSource& operator=(const ProviderStatusSource&) = delete;

private:
    ProviderStatusSource(std::string build, double lifetime, Clock clock, double firstReading, Counters start);

    // Under the lock: the snapshot for one reply, or nothing when the source is finished.
    ProviderStatusSnapshotPtr answer(const platform::Uuid& challenge);
    void logIfChanged(std::optional<std::string>& last, std::string_view prefix, std::string line);

    mutable std::mutex lock_;
    bool loggedLifecycleStart_ = false;
    std::optional<std::string> lastUpdateDiagnostic_;
    std::optional<std::string> lastReportDiagnostic_;
    const std::string build_;
    const platform::Uuid session_ = platform::Uuid::random();
    const Clock clock_;
    const double lifetime_;
    Lifecycle lifecycle_{platform::Uuid::random()};
    std::int64_t generation_;
    std::int64_t sequence_;
    ComponentReadiness readiness_;
    Mode mode_ = Mode::unknown;
    std::optional<ProviderDNSStatistics> statistics_;
    std::optional<double> updatedAt_;
    double lastTime_;
    bool exhausted_ = false;
    const platform::Logger logger_{"io.ombrix.duskway", "StatusSource"};
};

}  // namespace duskway
