/*
 * Holds the latest accepted status report with its deadline and tells how fresh it is. Reports
 * enter through consume, tied to a connection epoch, or through receive, tied to a token from
 * begin; both lead to accept, which checks build, order and age. Clock readings must pass take,
 * and failures go through retire, which drops the token too. After that, further reports are
 * ignored until begin runs again, directly or through a changed epoch.
 */
#include "Shared/HostStatusLifecycle.h"

#include <cmath>

#include "Platform/Foundation/Uptime.h"

namespace duskway {

std::shared_ptr<HostStatusLifecycle> HostStatusLifecycle::create(std::string expectedBuild, double lifetime,
                                                                 Clock clock) {
    if (!clock) clock = [] { return platform::uptimeSeconds(); };
    const double reading = clock();
    if (!ProviderStatusSnapshot::validBuild(expectedBuild)) return nullptr;
    if (!std::isfinite(lifetime) || !(lifetime > 0.0) || lifetime > maximumLifetime) return nullptr;
    if (!std::isfinite(reading) || reading < 0.0) return nullptr;
    // Also refuses a reading so large that adding the lifetime is lost in rounding and the
    // deadline would never lie ahead.
    const double end = reading + lifetime;
    if (!std::isfinite(end) || !(end > reading)) return nullptr;
    return std::make_shared<HostStatusLifecycle>(std::move(expectedBuild), lifetime, std::move(clock), reading);
}

HostStatusLifecycle::HostStatusLifecycle(std::string expectedBuild, double lifetime, Clock clock, double reading)
    : expectedBuild_(std::move(expectedBuild)), lifetime_(lifetime), clock_(std::move(clock)), lastTime_(reading) {}

// An equal reading passes. A refused one leaves lastTime_ alone, so one bad value does not shift
// the limit.
bool HostStatusLifecycle::take(double reading) {
    if (!std::isfinite(reading) || reading < lastTime_) return false;
    lastTime_ = reading;
    return true;
}

void HostStatusLifecycle::retire(Freshness freshness) {
    token_.reset();
    snapshot_.reset();
    deadline_.reset();
    freshness_ = freshness;
}

HostStatusLifecycle::Token HostStatusLifecycle::begin() {
    token_ = Token{platform::Uuid::random()};
    transportObservation_ = false;
    snapshot_.reset();
    deadline_.reset();
    freshness_ = Freshness::unknown;
    return *token_;
}

void HostStatusLifecycle::consume(const std::optional<platform::Uuid>& epoch, const Report& report,
                                  std::optional<double> receivedAt) {
    if (epoch != transportEpoch_) {
        transportEpoch_ = epoch;
        begin();
        // Must follow begin(), which clears this flag.
        transportObservation_ = true;
    }
    if (!epoch) {
        retire(Freshness::disconnected);
        return;
    }
    // A missing report changes nothing here, whereas receive takes it as a disconnect.
    if (!report || !token_) return;
    const double now = clock_();
    if (!take(now) || !receivedAt) {
        retire(Freshness::unavailable);
        return;
    }
    accept(report, *receivedAt, now);
}

bool HostStatusLifecycle::receive(const Report& report, const Token& token, std::optional<double> receivedAt,
                                  std::optional<double> now) {
    if (token_ != token) return false;
    const double reading = now ? *now : clock_();
    if (!take(reading)) {
        retire(Freshness::unavailable);
        return false;
    }
    // On this path an expired deadline ends the epoch even when a newer report is being delivered;
    // consume would let that report refresh the state.
    if (deadline_ && reading >= *deadline_) {
        retire(Freshness::stale);
        return false;
    }
    if (!report) {
        retire(Freshness::disconnected);
        return false;
    }
    return accept(report, receivedAt ? *receivedAt : reading, reading);
}

// The report must not be null; both callers check that first.
bool HostStatusLifecycle::accept(const Report& report, double receivedAt, double now) {
    if (report->version() != ProviderStatusSnapshot::protocolVersion || report->build() != expectedBuild_) {
        retire(Freshness::unknown);
        return false;
    }
    if (snapshot_) {
        const bool sameSession = report->session() == snapshot_->session();
        // Generation outranks sequence: after generation 2, sequence 9, a report with 3 and 0
        // advances, while a repeated 2 and 9 retires the epoch.
        const bool advances =
            report->generation() > snapshot_->generation() ||
            (report->generation() == snapshot_->generation() && report->sequence() > snapshot_->sequence());
        if (!sameSession || !advances) {
            retire(Freshness::unknown);
            return false;
        }
    }
    // -0.0 is not below zero, so it passes as the start of the clock.
    if (!std::isfinite(receivedAt) || receivedAt < 0.0 || receivedAt > now) {
        retire(Freshness::unavailable);
        return false;
    }
    // Age counts from receipt, not from now: received at 100 with a lifetime of 5 and judged at
    // 104, a report has one second left.
    const double expiry = receivedAt + lifetime_;
    if (!std::isfinite(expiry) || !(expiry > now)) {
        retire(Freshness::unavailable);  // already expired on arrival
        return false;
    }
    snapshot_ = report;
    deadline_ = expiry;
    freshness_ = Freshness::fresh;
    return true;
}

ProviderPresentation::Live HostStatusLifecycle::observation(std::optional<double> now) {
    const double reading = now ? *now : clock_();
    if (!take(reading)) {
        retire(Freshness::unavailable);
        return ProviderPresentation::Live(nullptr, Freshness::unavailable);
    }
    Freshness seen = freshness_;
    if (deadline_ && reading >= *deadline_) {
        seen = Freshness::stale;
        // With a transport epoch, the report and token stay, so the next one can still be compared
        // and accepted.
        if (transportObservation_) {
            freshness_ = Freshness::stale;  // a newer report on this connection can refresh it
        } else {
            retire(Freshness::stale);
        }
    }
    // The pointer is borrowed from snapshot_, and is null once retire has run.
    return ProviderPresentation::Live(snapshot_.get(), seen);
}

std::optional<ProviderDNSStatistics> HostStatusLifecycle::statistics(std::optional<double> now) {
    // Must come before snapshot_ is read, since it can expire or drop the report.
    const auto live = observation(now);
    if (live.freshness() != Freshness::fresh || !snapshot_) return std::nullopt;
    return snapshot_->statistics();
}

void HostStatusLifecycle::stop() {
    // Forgetting the epoch lets even the same one count as new in consume.
    transportEpoch_.reset();
    retire(Freshness::unavailable);
}

}  // namespace duskway
