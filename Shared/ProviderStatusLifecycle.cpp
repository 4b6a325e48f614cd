/*
 * Feeds a status source from one run at a time, and with a stopped state in between. begin() hands
 * out a token that publish() and end() must present; end() moves on to a resting lifecycle, under
 * which rest() can publish the stopped state again. One lock guards these changes, so a token from
 * an earlier run has no effect after a newer begin() or its own end().
 */
#include "Shared/ProviderStatusLifecycle.h"

namespace duskway {

std::unique_ptr<ProviderStatusLifecycle> ProviderStatusLifecycle::make(std::string build, double lifetime,
                                                                       ProviderStatusSource::Clock clock) {
    return make(std::move(build), lifetime, std::move(clock), ProviderStatusSource::Counters{1, 0});
}

std::unique_ptr<ProviderStatusLifecycle> ProviderStatusLifecycle::make(std::string build, double lifetime,
                                                                       ProviderStatusSource::Clock clock,
                                                                       ProviderStatusSource::Counters start) {
    auto source = ProviderStatusSource::make(std::move(build), lifetime, std::move(clock), start);
    // The source refused these values, so the caller gets null and no lifecycle object exists.
    if (!source) return nullptr;
    return std::unique_ptr<ProviderStatusLifecycle>(new ProviderStatusLifecycle(std::move(source)));
}

std::optional<ProviderStatusLifecycle::Lifecycle> ProviderStatusLifecycle::begin() {
    std::lock_guard guard(lock_);
    active_ = source_->beginLifecycle();
    running_ = true;
    resting_.reset();
    return active_;
}

void ProviderStatusLifecycle::publish(ComponentReadiness readiness, Mode mode,
                                      std::optional<ProviderDNSStatistics> statistics, const Lifecycle& token) {
    std::lock_guard guard(lock_);
    if (active_ != token) return;
    source_->update(token, readiness, mode, statistics);
}

void ProviderStatusLifecycle::end(const Lifecycle& token) {
    std::lock_guard guard(lock_);
    if (active_ != token) return;
    active_.reset();
    running_ = false;
    resting_ = source_->beginLifecycle();
    publishRest();
}

// Has no effect during a run. Otherwise it reuses the resting lifecycle, or asks the source for
// one if there is none yet.
void ProviderStatusLifecycle::rest() {
    std::lock_guard guard(lock_);
    if (running_) return;
    if (!resting_) {
        active_.reset();
        resting_ = source_->beginLifecycle();
    }
    publishRest();
}

// Called with lock_ held. Without a resting lifecycle nothing is published.
void ProviderStatusLifecycle::publishRest() {
    if (!resting_) return;
    source_->update(*resting_, {Readiness::stopped, Readiness::stopped, Readiness::stopped}, Mode::disabled,
                    std::nullopt);
}

}  // namespace duskway
