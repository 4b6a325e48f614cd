#pragma once
// The host's workflow for turning DNS proxying on and off and for judging, from
// the extension's status reports, whether the extension has become ready.
//
// A value: every operation changes the workflow in place and returns the
// preference operations to carry out now, in order. Time comes from the
// injected clock; the owner calls tick() regularly, so there are no timers here.

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Foundation/Uuid.h"
#include "base/expected.h"

namespace duskway {

class ProviderReadiness {
public:
    enum class Mode { production, diagnostic };
    enum class Phase {
        disabled,
        configurationAbsent,
        configurationRejected,
        savingEnabledPreferences,
        awaitingProvider,
        observingProvider,
        disabling,
    };
    enum class RuntimeHealth { unknown, starting, ready, failed, stopped };
    enum class TorHealth { unknown, bootstrapping, ready, failed, stopped };
    enum class Connection { connected, unavailable, disconnected };
    enum class Status {
        disabled,
        configurationAbsent,
        configurationRejected,
        savingPreferences,
        awaitingProvider,
        unavailable,
        stale,
        disconnected,
        starting,
        failed,
        stopped,
        runtimeReadyWaitingForTor,
        productionReadyReported,
        diagnosticReadyReported,
        disabling,
    };
    enum class DisableReason { user, startupDeadline, preferenceSaveFailed, invalidClock };
    enum class Failure { invalidTiming, enableNotAllowed };

    // One run of the workflow: the session lasts the run, the generation is
    // renewed at each start, renewal of the observation and disable request.
    struct Token {
        platform::Uuid session;
        platform::Uuid generation;
        bool operator==(const Token&) const = default;
    };
    struct Report {
        Connection connection;
        RuntimeHealth runtime;
        TorHealth tor;
        bool operator==(const Report&) const = default;
    };
    struct SaveEnabledPreferences {
        Token token;
        Mode mode;
        bool operator==(const SaveEnabledPreferences&) const = default;
    };
    struct DisablePreferences {
        Token token;
        DisableReason reason;
        bool operator==(const DisablePreferences&) const = default;
    };
    using Effect = std::variant<SaveEnabledPreferences, DisablePreferences>;
    using Effects = std::vector<Effect>;
    using Clock = std::function<double()>;

    static constexpr double defaultStartupTimeout = 30.0;
    static constexpr double defaultReportLifetime = 5.0;

    // An empty clock means the process's system uptime.
    static Expected<ProviderReadiness, Failure> create(double startupTimeout = defaultStartupTimeout,
                                                       double reportLifetime = defaultReportLifetime, Clock clock = {});

    // `validate` takes the configuration and returns an error (std::optional<E>,
    // empty when the configuration is good); that error reaches the caller unchanged.
    template <typename Configuration, typename Validate>
    auto enable(const Configuration& configuration, Mode mode, Validate&& validate)
        -> Expected<Effects,
                    std::variant<Failure, typename std::invoke_result_t<Validate&, const Configuration&>::value_type>>;

    Effects enabledPreferencesSaved(const Token& token, bool succeeded);
    Effects receive(const Report& report, const Token& token, std::uint64_t sequence);
    Effects tick();
    Effects renewObservation();
    Effects userDisable();
    void disabledPreferencesSaved(const Token& token, bool succeeded);
    void configurationAbsent(const Token& token);

    // Reads the clock and changes nothing.
    Status status() const;

    double startupTimeout() const { return startupTimeout_; }
    double reportLifetime() const { return reportLifetime_; }
    double lastTime() const { return lastTime_; }
    Phase phase() const { return phase_; }
    const std::optional<Mode>& mode() const { return mode_; }
    const std::optional<Token>& token() const { return token_; }
    const std::optional<Report>& report() const { return report_; }
    const std::optional<double>& startupDeadline() const { return startupDeadline_; }
    const std::optional<DisableReason>& disableReason() const { return disableReason_; }

private:
    ProviderReadiness(double startupTimeout, double reportLifetime, Clock clock, double reading);

    bool usable(double reading) const;
    bool enableAllowed() const;
    void reject(Mode mode);
    Expected<Effects, Failure> start(Mode mode);
    Effects requestDisable(DisableReason reason);
    Status reportedStatus(const Report& report) const;
    void forgetReport();

    double startupTimeout_;
    double reportLifetime_;
    Clock clock_;
    double lastTime_;
    Phase phase_ = Phase::disabled;
    std::optional<Mode> mode_;
    std::optional<Token> token_;
    std::optional<Report> report_;
    std::optional<double> startupDeadline_;
    std::optional<DisableReason> disableReason_;
    std::optional<double> receivedAt_;
    std::optional<std::uint64_t> lastSequence_;
};

template <typename Configuration, typename Validate>
auto ProviderReadiness::enable(const Configuration& configuration, Mode mode, Validate&& validate)
    -> Expected<Effects,
                std::variant<Failure, typename std::invoke_result_t<Validate&, const Configuration&>::value_type>> {
    using ValidationError = typename std::invoke_result_t<Validate&, const Configuration&>::value_type;
    using Error = std::variant<Failure, ValidationError>;
    if (!enableAllowed()) return unexpected(Error(std::in_place_index<0>, Failure::enableNotAllowed));
    if (auto error = validate(configuration)) {
        reject(mode);
        return unexpected(Error(std::in_place_index<1>, std::move(*error)));
    }
    auto started = start(mode);
    if (!started) return unexpected(Error(std::in_place_index<0>, started.error()));
    return std::move(started).value();
}

}  // namespace duskway

// Hashing takes the session, then the generation.
template <>
struct std::hash<duskway::ProviderReadiness::Token> {
    std::size_t operator()(const duskway::ProviderReadiness::Token& token) const noexcept {
        const std::size_t session = std::hash<platform::Uuid>{}(token.session);
        return session ^ (std::hash<platform::Uuid>{}(token.generation) + 0x9e3779b97f4a7c15ULL + (session << 6) +
                          (session >> 2));
    }
};
