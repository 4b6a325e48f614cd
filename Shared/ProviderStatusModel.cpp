/*
 * Tracks the host's view of the extension's status as a sequence of connecting, requesting and
 * receiving, with ticks to notice when time runs out. These operations first pass the time through
 * one check, and a bad reading, a late reply or a refused report ends the connection, drops the
 * report and sets the next retry time. The session, generation and sequence survive a disconnect
 * and are cleared by the next connection.
 */
#include "Shared/ProviderStatusModel.h"

#include <cmath>
#include <limits>

namespace duskway {

std::optional<ProviderStatusModel> ProviderStatusModel::create(std::string expectedBuild) {
    if (!ProviderStatusSnapshot::validBuild(expectedBuild)) return std::nullopt;
    return ProviderStatusModel(std::move(expectedBuild));
}

bool ProviderStatusModel::timeCheck(double now) {
    // An equal reading is fine; an earlier or non-finite one is not. Since it cannot be used for
    // arithmetic, the wait counts from the last good time: with 10 stored and one connection made,
    // a reading of 9 sets the retry to 11.
    if (!std::isfinite(now) || now < lastNow_) {
        disconnected(lastNow_);
        return false;
    }
    lastNow_ = now;
    return true;
}

void ProviderStatusModel::disconnected(double now) {
    transport_.reset();
    pending_.reset();
    deadline_.reset();
    report_.reset();
    receivedAt_.reset();
    // A disconnect before any connection closes the model for good, as does the end of the fourth.
    if (attempts_ >= 1 && attempts_ < maxConnections) {
        // The second connection ending at 20 uses the second wait, 2 s, so connect() succeeds
        // again from 22.
        retryAt_ = now + backoffs[static_cast<std::size_t>(attempts_ - 1)];
    } else {
        retryAt_ = std::numeric_limits<double>::infinity();
    }
}

std::optional<platform::Uuid> ProviderStatusModel::connect(double now) {
    if (!timeCheck(now)) return std::nullopt;
    if (transport_ || attempts_ >= maxConnections || retryAt_ > now) return std::nullopt;
    ++attempts_;
    transport_ = platform::Uuid::random();
    // Forgetting the session lets a restarted extension be accepted, and zero counters let its
    // first report pass, since a valid snapshot has both at 1 or more.
    session_.reset();
    generation_ = 0;
    sequence_ = 0;
    return transport_;
}

std::optional<ProviderStatusModel::Request> ProviderStatusModel::request(double now) {
    if (!timeCheck(now)) return std::nullopt;
    if (!transport_ || pending_) return std::nullopt;
    // The challenge is anti-replay material: it comes from the kernel's CSPRNG.
    pending_ = Request{*transport_, platform::Uuid::random()};
    deadline_ = now + timeout;
    return pending_;
}

bool ProviderStatusModel::expired(double now) const { return receivedAt_ && *receivedAt_ + lifetime <= now; }

bool ProviderStatusModel::acceptable(const ProviderStatusSnapshot& report, const Request& request, double now) const {
    // Once the previous report has expired, even a good new reply is refused and the connection
    // ends.
    if (expired(now)) return false;
    if (!deadline_ || *deadline_ <= now) return false;
    if (report.version() != ProviderStatusSnapshot::protocolVersion) return false;
    if (report.build() != expectedBuild_) return false;
    if (report.challenge() != request.challenge) return false;
    if (session_ && report.session() != *session_) return false;
    // A newer generation wins whatever its sequence. After generation 2, sequence 7, both (3, 1)
    // and (2, 8) pass, while (2, 7) and (1, 9) fail.
    if (report.generation() != generation_) return report.generation() > generation_;
    return report.sequence() > sequence_;
}

ProviderStatusModel::Effect ProviderStatusModel::receive(const Report& report, const Request& request, double now) {
    if (!timeCheck(now)) return Effect::invalidate;
    // Replies from an earlier connection or request are ignored without harming the current one.
    if (!transport_ || *transport_ != request.transport) return Effect::none;
    if (!pending_ || *pending_ != request) return Effect::none;
    if (!report || !acceptable(*report, request, now)) {
        disconnected(now);
        return Effect::invalidate;
    }
    session_ = report->session();
    generation_ = report->generation();
    sequence_ = report->sequence();
    report_ = report;
    receivedAt_ = now;
    pending_.reset();
    deadline_.reset();
    return Effect::none;
}

ProviderStatusModel::Effect ProviderStatusModel::tick(double now) {
    if (!timeCheck(now)) return Effect::invalidate;
    if ((deadline_ && *deadline_ <= now) || expired(now)) {
        disconnected(now);
        return Effect::invalidate;
    }
    return Effect::none;
}

ProviderStatusModel::Report ProviderStatusModel::status(double now) {
    (void)tick(now);
    return report_;
}

}  // namespace duskway
