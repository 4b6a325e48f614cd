/*
 * Moves a provider through saving, waiting, observing and disabling, and hands each preference
 * change back as an effect for the caller to carry out. The stored token ties the steps together:
 * an answer or report that carries a different one changes no phase. Saves of the enabled
 * preferences, reports and renewals run tick() first, so a passed deadline or a bad clock reading
 * takes effect before the event itself. Once disabling begins, only a confirmed save or an absent
 * configuration ends it.
 */
#include "Shared/ProviderReadiness.h"

#include <cmath>

#include "Platform/Foundation/Uptime.h"

namespace duskway {

namespace {

// Catches a span too small to register as well as overflow. With start 1e17 and span 1.0,
// neighbouring doubles lie 16 apart, so the sum equals the start and a deadline set there would be
// due at once.
bool representableAfter(double start, double span) {
    const double end = start + span;
    return std::isfinite(end) && end > start;
}

}  // namespace

Expected<ProviderReadiness, ProviderReadiness::Failure> ProviderReadiness::create(double startupTimeout,
                                                                                  double reportLifetime, Clock clock) {
    // Calling an empty std::function throws, so the fallback must be in place before the first
    // reading.
    if (!clock) clock = [] { return platform::uptimeSeconds(); };
    const double reading = clock();
    const bool timeoutOk = std::isfinite(startupTimeout) && startupTimeout > 0.0;
    const bool lifetimeOk = std::isfinite(reportLifetime) && reportLifetime > 0.0;
    // The lifetime is compared with an elapsed time and never added to a reading, so only the
    // timeout needs the representable check.
    if (!timeoutOk || !lifetimeOk || !std::isfinite(reading) || !representableAfter(reading, startupTimeout)) {
        return unexpected(Failure::invalidTiming);
    }
    return ProviderReadiness(startupTimeout, reportLifetime, std::move(clock), reading);
}

ProviderReadiness::ProviderReadiness(double startupTimeout, double reportLifetime, Clock clock, double reading)
    : startupTimeout_(startupTimeout), reportLifetime_(reportLifetime), clock_(std::move(clock)), lastTime_(reading) {}

// The last accepted reading is the floor. An equal reading passes, so two calls in the same
// instant work; NaN, infinity or a step backwards fails.
bool ProviderReadiness::usable(double reading) const { return std::isfinite(reading) && reading >= lastTime_; }

bool ProviderReadiness::enableAllowed() const {
    return phase_ == Phase::disabled || phase_ == Phase::configurationAbsent || phase_ == Phase::configurationRejected;
}

// Runs after enableAllowed() has passed, so no deadline or report is left to clear. The refused
// mode stays readable through mode().
void ProviderReadiness::reject(Mode mode) {
    phase_ = Phase::configurationRejected;
    mode_ = mode;
    token_.reset();
}

// The sequence goes with the report so that numbering may restart under a new token; a kept 40
// would make receive() drop 1 to 40.
void ProviderReadiness::forgetReport() {
    report_.reset();
    receivedAt_.reset();
    lastSequence_.reset();
}

Expected<ProviderReadiness::Effects, ProviderReadiness::Failure> ProviderReadiness::start(Mode mode) {
    const double reading = clock_();
    // Checked before any member changes, so a failed start leaves the phase, mode and last time as
    // they were.
    if (!usable(reading) || !representableAfter(reading, startupTimeout_)) return unexpected(Failure::invalidTiming);
    lastTime_ = reading;
    mode_ = mode;
    token_ = Token{platform::Uuid::random(), platform::Uuid::random()};
    forgetReport();
    disableReason_.reset();
    startupDeadline_ = reading + startupTimeout_;
    phase_ = Phase::savingEnabledPreferences;
    return Effects{SaveEnabledPreferences{*token_, mode}};
}

ProviderReadiness::Effects ProviderReadiness::requestDisable(DisableReason reason) {
    // A repeated request returns the same token and the first reason, so the answer to the pending
    // disable still matches. Both values are set on entering this phase and cleared only on
    // leaving it.
    if (phase_ == Phase::disabling) return Effects{DisablePreferences{*token_, *disableReason_}};
    // The new generation makes late answers and reports for the enabled run fail the token
    // comparison.
    token_ = Token{token_ ? token_->session : platform::Uuid::random(), platform::Uuid::random()};
    phase_ = Phase::disabling;
    disableReason_ = reason;
    // If it stayed set, each tick() after the deadline would return the disable effect again.
    startupDeadline_.reset();
    forgetReport();
    return Effects{DisablePreferences{*token_, reason}};
}

ProviderReadiness::Effects ProviderReadiness::userDisable() { return requestDisable(DisableReason::user); }

ProviderReadiness::Effects ProviderReadiness::tick() {
    const double reading = clock_();
    if (!usable(reading)) {
        // Only these phases depend on time. In the others a bad reading is dropped and lastTime_
        // stays put.
        const bool running = phase_ == Phase::savingEnabledPreferences || phase_ == Phase::awaitingProvider ||
                             phase_ == Phase::observingProvider;
        return running ? requestDisable(DisableReason::invalidClock) : Effects{};
    }
    lastTime_ = reading;
    // The deadline also covers the preference save: started at 100 with a timeout of 30, a run not
    // yet ready is disabled by a tick at 130.
    if (startupDeadline_ && reading >= *startupDeadline_) return requestDisable(DisableReason::startupDeadline);
    return {};
}

ProviderReadiness::Effects ProviderReadiness::enabledPreferencesSaved(const Token& token, bool succeeded) {
    auto effects = tick();
    // If tick() has just begun disabling, the token has changed, so this returns with the disable
    // effect alone.
    if (token_ != token || phase_ != Phase::savingEnabledPreferences) return effects;
    if (succeeded) {
        phase_ = Phase::awaitingProvider;
        return effects;
    }
    auto disabling = requestDisable(DisableReason::preferenceSaveFailed);
    effects.insert(effects.end(), disabling.begin(), disabling.end());
    return effects;
}

ProviderReadiness::Effects ProviderReadiness::receive(const Report& report, const Token& token,
                                                      std::uint64_t sequence) {
    auto effects = tick();
    const bool observing = phase_ == Phase::awaitingProvider || phase_ == Phase::observingProvider;
    // Sequences must rise strictly: after 7, another 7 or a late 6 is ignored and does not extend
    // the report's lifetime.
    if (token_ != token || !observing || (lastSequence_ && sequence <= *lastSequence_)) return effects;
    report_ = report;
    receivedAt_ = lastTime_;
    lastSequence_ = sequence;
    phase_ = Phase::observingProvider;
    // Needs the report, its time and the phase already stored, since status() judges from them. A
    // ready result ends the startup deadline, and a later unready report does not bring it back.
    const auto now = status();
    if (now == Status::productionReadyReported || now == Status::diagnosticReadyReported) startupDeadline_.reset();
    return effects;
}

// Keeps the session but changes the generation, so earlier reports stop counting; the caller reads
// the new token from token(). A deadline still running is kept, so repeated renewals cannot
// postpone it.
ProviderReadiness::Effects ProviderReadiness::renewObservation() {
    auto effects = tick();
    const bool observing = phase_ == Phase::awaitingProvider || phase_ == Phase::observingProvider;
    if (!observing || !token_) return effects;
    token_ = Token{token_->session, platform::Uuid::random()};
    forgetReport();
    if (!startupDeadline_) {
        if (!representableAfter(lastTime_, startupTimeout_)) {
            auto disabling = requestDisable(DisableReason::invalidClock);
            effects.insert(effects.end(), disabling.begin(), disabling.end());
            return effects;
        }
        startupDeadline_ = lastTime_ + startupTimeout_;
    }
    phase_ = Phase::awaitingProvider;
    return effects;
}

// A failed save leaves the phase at disabling, where another userDisable() returns the same effect
// for a retry.
void ProviderReadiness::disabledPreferencesSaved(const Token& token, bool succeeded) {
    if (token_ != token || phase_ != Phase::disabling || !succeeded) return;
    phase_ = Phase::disabled;
    token_.reset();
    mode_.reset();
    disableReason_.reset();
}

void ProviderReadiness::configurationAbsent(const Token& token) {
    if (token_ != token || phase_ != Phase::disabling) return;
    phase_ = Phase::configurationAbsent;
    token_.reset();
    mode_.reset();
    disableReason_.reset();
}

ProviderReadiness::Status ProviderReadiness::status() const {
    switch (phase_) {
        case Phase::disabled: return Status::disabled;
        case Phase::configurationAbsent: return Status::configurationAbsent;
        case Phase::configurationRejected: return Status::configurationRejected;
        case Phase::savingEnabledPreferences: return Status::savingPreferences;
        case Phase::disabling: return Status::disabling;
        case Phase::awaitingProvider:
        case Phase::observingProvider: break;
    }
    const double reading = clock_();
    if (!usable(reading)) return Status::unavailable;
    // Tested before the report, so an overdue startup shows as unavailable even before tick() acts
    // on it.
    if (startupDeadline_ && reading >= *startupDeadline_) return Status::unavailable;
    if (!report_ || !receivedAt_) return Status::awaitingProvider;
    // With a lifetime of 5, a report received at 100 is stale from 105 on.
    if (reading - *receivedAt_ >= reportLifetime_) return Status::stale;
    switch (report_->connection) {
        case Connection::unavailable: return Status::unavailable;
        case Connection::disconnected: return Status::disconnected;
        case Connection::connected: break;
    }
    return reportedStatus(*report_);
}

// Failure outranks a stop: in production a stopped runtime with failed Tor gives failed.
// Diagnostic mode ignores Tor altogether, and past the starting check the runtime can only be
// ready.
ProviderReadiness::Status ProviderReadiness::reportedStatus(const Report& report) const {
    const bool production = mode_ == Mode::production;
    if (report.runtime == RuntimeHealth::failed) return Status::failed;
    if (production && report.tor == TorHealth::failed) return Status::failed;
    if (report.runtime == RuntimeHealth::stopped) return Status::stopped;
    if (production && report.tor == TorHealth::stopped) return Status::stopped;
    if (report.runtime == RuntimeHealth::unknown || report.runtime == RuntimeHealth::starting) {
        return Status::starting;
    }
    if (mode_ == Mode::diagnostic) return Status::diagnosticReadyReported;
    if (report.tor == TorHealth::ready) return Status::productionReadyReported;
    return Status::runtimeReadyWaitingForTor;
}

}  // namespace duskway
