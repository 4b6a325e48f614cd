#pragma once
// The extension's owner of its status source: opens a status lifecycle when a proxy run
// starts, lets only that lifecycle's token publish, and closes it with a report of
// stopped/stopped/stopped/disabled that nothing can overwrite until the next run.
// Between runs (before the first, and after each end) that report belongs to a
// lifecycle of the owner's own, which rest() keeps fresh: an extension with no
// provider running says so for as long as it is true, not only for one lifetime.
// Lock order: this object's lock, then the source's, never the reverse.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Shared/ProviderStatusSource.h"

namespace duskway {

class ProviderStatusLifecycle {
public:
    using Lifecycle = ProviderStatusSource::Lifecycle;
    using Readiness = ProviderStatusSnapshot::Readiness;
    using ComponentReadiness = ProviderStatusSnapshot::ComponentReadiness;
    using Mode = ProviderStatusSnapshot::Mode;

    // Nothing when the source refuses the build, the lifetime or the clock. The active
    // token is the source's initial lifecycle.
    static std::unique_ptr<ProviderStatusLifecycle> make(std::string build, double lifetime,
                                                         ProviderStatusSource::Clock clock = platform::uptimeSeconds);
    // Tests start the source's counters near their limit through `start`.
    static std::unique_ptr<ProviderStatusLifecycle> make(std::string build, double lifetime,
                                                         ProviderStatusSource::Clock clock,
                                                         ProviderStatusSource::Counters start);

    // What the status listener exports.
    const std::shared_ptr<ProviderStatusSource>& source() const noexcept { return source_; }

    // The source's current lifecycle (takes only the source's lock).
    Lifecycle currentLifecycle() const { return source_->currentLifecycle(); }

    // Opens a new lifecycle and makes it the only one that may publish; nothing when the
    // source is exhausted (and then nothing may publish).
    std::optional<Lifecycle> begin();

    // Publishes only when `token` is the active one.
    void publish(ComponentReadiness readiness, Mode mode, std::optional<ProviderDNSStatistics> statistics,
                 const Lifecycle& token);

    // With the active token: opens a closing lifecycle holding stopped, stopped, stopped
    // and disabled; its token is kept nowhere. Any other token changes nothing.
    void end(const Lifecycle& token);

    // While no provider run holds the owner: publishes stopped, stopped, stopped and
    // disabled again under the owner's own lifecycle (opening one first when there is
    // none yet, which retires the initial token). During a run it changes nothing.
    void rest();

    ProviderStatusLifecycle(const ProviderStatusLifecycle&) = delete;
    ProviderStatusLifecycle& operator=(const ProviderStatusLifecycle&) = delete;

private:
    explicit ProviderStatusLifecycle(std::shared_ptr<ProviderStatusSource> source)
        : source_(std::move(source)), active_(source_->currentLifecycle()) {}

    const std::shared_ptr<ProviderStatusSource> source_;
    // Under the lock: the stopped report under `resting_`.
    void publishRest();

    std::mutex lock_;
    std::optional<Lifecycle> active_;
    bool running_ = false;
    // The owner's own lifecycle between runs; no token handed out equals it.
    std::optional<Lifecycle> resting_;
};

}  // namespace duskway
