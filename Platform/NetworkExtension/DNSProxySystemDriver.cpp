/*
 * Compares the saved preference with the current run and moves the provider through idle,
 * starting, running and stopping. evaluate() makes that comparison; begin() leads to
 * startCompleted() and stop() to stopCompleted(), which evaluates again, so a restart is a stop
 * followed by a fresh look at the preference. Provider callbacks and public calls that change
 * state are posted to the queue, which is what guards the members without a lock. Each run has a
 * number, and completions, timeouts and cancellations that carry another number are dropped.
 */
#include "Platform/NetworkExtension/DNSProxySystemDriver.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "Platform/Log/Log.h"
#include "base/once.h"

namespace platform {
namespace {

const Logger& log() {
    static const Logger logger("io.ombrix.duskway", "NetworkExtension");
    return logger;
}

// What the preference asks of this provider: a start with this configuration, or nothing.
struct Wanted {
    std::optional<PropertyValue::Dict> configuration;
    DNSProxyPreferenceStore::Revision revision;
};

// The outer optional says whether to run at all, the inner one whether there is a dictionary: an
// enabled preference without a configuration still asks for a start. A missing provider identifier
// counts as a foreign one.
std::optional<Wanted> wantedFrom(const DNSProxyPreferenceStore::Saved& saved) {
    const auto& preference = saved.preference;
    if (!preference.isEnabled || !preference.providerProtocol) return std::nullopt;
    const auto& identifier = preference.providerProtocol->providerBundleIdentifier;
    if (!identifier || *identifier != DNSProxySystemDriver::providerBundleIdentifier) return std::nullopt;
    return Wanted{preference.providerProtocol->providerConfiguration, saved.revision};
}

// Completions may be called more than once or from any thread; the first call wins.
using duskway::Once;

}  // namespace

// One life of the provider, from begin() to stopCompleted(). run_ is null exactly while the phase
// is idle, so code in the other phases may use it unchecked.
struct DNSProxySystemDriver::Run {
    // Counted from 1; the 0 that currentRun_ starts with matches no run.
    std::uint64_t id = 0;
    std::optional<PropertyValue::Dict> configuration;
    DNSProxyPreferenceStore::Revision revision;
    DispatchCancel startTimer;
    DispatchCancel stopTimer;
    bool cancelRecorded = false;
};

DNSProxySystemDriver::DNSProxySystemDriver(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

DNSProxySystemDriver::~DNSProxySystemDriver() {
    if (run_) {
        if (run_->startTimer) run_->startTimer();
        if (run_->stopTimer) run_->stopTimer();
    }
    if (rereadTimer_) rereadTimer_();
}

void DNSProxySystemDriver::post(std::function<void(DNSProxySystemDriver&)> work) {
    // The weak reference keeps queued work from prolonging the driver's life; work that outlives
    // it is dropped. This needs the driver to be owned by a shared_ptr.
    dependencies_.queue->async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void DNSProxySystemDriver::activate() {
    post([](DNSProxySystemDriver& self) {
        // A second activation would start a second chain of re-reads.
        if (self.activated_) return;
        self.activated_ = true;
        self.evaluate();
        self.scheduleReread();
    });
}

void DNSProxySystemDriver::preferenceMayHaveChanged() {
    post([](DNSProxySystemDriver& self) {
        if (self.activated_) self.evaluate();
    });
}

void DNSProxySystemDriver::terminate(int status) {
    post([status](DNSProxySystemDriver& self) {
        if (self.terminating_) {
            // A failure met while an orderly stop is under way is still a failure.
            if (status != EXIT_SUCCESS) self.exitStatus_ = status;
            return;
        }
        self.terminating_ = true;
        self.exitStatus_ = status;
        log().log("Termination requested; stopping the DNS proxy provider");
        switch (self.phase_) {
            case Phase::idle: self.dependencies_.exit(status); break;
            case Phase::starting:
            case Phase::running: self.stop(NEProviderStopReason::userInitiated); break;
            case Phase::stopping: break;  // its completion ends the process
        }
    });
}

DNSProxySystemDriver::Phase DNSProxySystemDriver::phase() const {
    dependencies_.queue->preconditionOnQueue();
    return phase_;
}

void DNSProxySystemDriver::scheduleReread() {
    // A one-shot timer that is armed again after each evaluation, so rereads cannot pile up;
    // rereadTimer_ holds the cancel of the latest one.
    rereadTimer_ = dependencies_.queue->asyncAfter(dependencies_.timing.rereadInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->evaluate();
        self->scheduleReread();
    });
}

void DNSProxySystemDriver::evaluate() {
    std::optional<Wanted> wanted;
    auto saved = dependencies_.readPreference();
    if (!saved) {
        // An unreadable or untrusted preference counts as none; said once per distinct reason.
        const auto reason = describe(saved.error());
        if (lastRefusal_ != reason) log().error("DNS-proxy preference ignored: {}", reason);
        lastRefusal_ = reason;
    } else {
        // A good read forgets the refusal, so the same reason is logged again if it comes back
        // later.
        lastRefusal_.reset();
        if (saved->has_value()) wanted = wantedFrom(**saved);
    }
    // While terminating, the stop is already under way or the exit was called, and no new start
    // may begin.
    if (terminating_) return;

    switch (phase_) {
        case Phase::idle:
            if (!wanted) {
                report(lastRefusal_ ? "DNS-proxy preference ignored: " + *lastRefusal_ : "disabled by preference");
            } else if (wanted->revision != failedRevision_) {
                begin(std::move(wanted->configuration), wanted->revision);
            }
            break;
        case Phase::starting:
        case Phase::running:
            if (!wanted) {
                stop(NEProviderStopReason::userInitiated);
            } else if (wanted->configuration != run_->configuration) {
                log().log("DNS-proxy configuration changed; restarting the provider");
                stop(NEProviderStopReason::userInitiated);
            }
            break;
        case Phase::stopping: break;  // the stop's completion looks again
    }
}

void DNSProxySystemDriver::begin(std::optional<PropertyValue::Dict> configuration,
                                 DNSProxyPreferenceStore::Revision revision) {
    // The provider is made once and reused by later runs, so its observer cannot capture a fixed
    // run number. It reads the number when the provider cancels, not when the posted work runs: a
    // cancellation from run 1 that is handled during run 2 still says 1 and is ignored.
    if (!provider_) {
        provider_ = dependencies_.makeProvider();
        provider_->setCancelObserver([weak = weak_from_this(), current = currentRun_](const NSError& error) {
            // Runs on the provider's thread: only posts; the run is the one current at the call.
            auto self = weak.lock();
            if (!self) return;
            const auto run = current->load();
            self->post([run, error](DNSProxySystemDriver& driver) { driver.cancelled(run, error); });
        });
    }
    run_ = std::make_unique<Run>();
    run_->id = ++runCount_;
    run_->configuration = configuration;
    run_->revision = revision;
    // Stored before startProxy(), so that a cancellation raised inside that call already names
    // this run.
    currentRun_->store(run_->id);
    phase_ = Phase::starting;

    const auto id = run_->id;
    run_->startTimer =
        dependencies_.queue->asyncAfter(dependencies_.timing.startTimeout, [weak = weak_from_this(), id] {
            if (auto self = weak.lock()) self->startTimedOut(id);
        });
    log().log("Starting the DNS proxy provider");
    report("starting the DNS proxy provider");
    // Shared, because copies of the completion must all claim the same flag.
    auto once = std::make_shared<Once>();
    provider_->startProxy(std::move(configuration), [weak = weak_from_this(), id, once](std::optional<NSError> error) {
        if (!once->claim()) return;
        auto self = weak.lock();
        if (!self) return;
        self->post([id, error = std::move(error)](DNSProxySystemDriver& driver) { driver.startCompleted(id, error); });
    });
}

void DNSProxySystemDriver::startCompleted(std::uint64_t id, std::optional<NSError> error) {
    // Rejects a completion that arrives after its run has ended or been replaced.
    if (!run_ || run_->id != id) return;
    if (run_->startTimer) run_->startTimer();
    if (phase_ != Phase::starting) return;  // a stop was asked for meanwhile
    if (error) {
        failStart(fmt::format("DNS proxy provider start failed: {}", describe(*error)));
        return;
    }
    // The handler holds the provider and not the driver, so the flow source can call it on its own
    // thread without touching queue-bound state.
    auto flows = dependencies_.openFlows([provider = provider_](std::shared_ptr<NEAppProxyFlow> flow) {
        return provider->handleNewFlow(std::move(flow));
    });
    if (!flows) {
        failStart(fmt::format("DNS listeners failed to open: {}", flows.error()));
        return;
    }
    // Kept before routing is tried: if routing fails, the stop that follows still finds the
    // listeners here and closes them.
    flows_ = std::move(*flows);
    if (dependencies_.routing) {
        if (auto routed = dependencies_.routing->routeOn(); !routed) {
            failStart(fmt::format("The machine's DNS could not be sent to the DNS listeners: {}", routed.error()));
            return;
        }
        // Set only after success, so stop() removes just a routing that was put in place.
        routed_ = true;
        log().log("The machine's DNS now goes to the DNS listeners");
    }
    phase_ = Phase::running;
    log().log("DNS proxy provider started; DNS flows from {} are offered to it", flows_->description());
    report("serving DNS on " + flows_->description());
    evaluate();
}

void DNSProxySystemDriver::startTimedOut(std::uint64_t id) {
    if (!run_ || run_->id != id || phase_ != Phase::starting) return;
    failStart(fmt::format("DNS proxy provider start did not complete within {} s", dependencies_.timing.startTimeout));
}

void DNSProxySystemDriver::cancelled(std::uint64_t id, NSError error) {
    // Only the first cancellation of a run counts.
    if (!run_ || run_->id != id || run_->cancelRecorded) return;
    run_->cancelRecorded = true;
    const auto failure = fmt::format("DNS proxy provider cancelled itself: {}", describe(error));
    if (phase_ == Phase::starting || phase_ == Phase::running) {
        failStart(failure);
        return;
    }
    log().error(failure);  // already stopping: the failure still holds this save back
    failedRevision_ = run_->revision;
}

void DNSProxySystemDriver::failStart(std::string failure) {
    log().error(failure);
    // Without this, the evaluation at the end of the stop would start the same save again at once,
    // in an endless loop. Also reached when a running provider cancels itself.
    failedRevision_ = run_->revision;
    report(std::move(failure));
    stop(NEProviderStopReason::providerFailed);
}

void DNSProxySystemDriver::report(std::string state) {
    if (reported_ == state) return;
    reported_ = state;
    if (dependencies_.stateChanged) dependencies_.stateChanged(state);
}

// Callers make sure the phase is starting or running, so run_ and provider_ exist and a run is
// stopped only once.
void DNSProxySystemDriver::stop(NEProviderStopReason reason) {
    // May already have fired or been cancelled, as after a completed start, so cancelling has to
    // be harmless then.
    if (run_->startTimer) run_->startTimer();
    // Set first: from here a late start completion is ignored and evaluate() only waits.
    phase_ = Phase::stopping;
    // A failed run keeps its failure as the state: that is what the administrator must see.
    if (reason == NEProviderStopReason::userInitiated) report("stopping the DNS proxy provider");
    // The machine's DNS must not go to listeners that are about to close.
    if (routed_) {
        routed_ = false;
        if (auto removed = dependencies_.routing->routeOff(); removed) {
            log().log("The machine's DNS no longer goes to the DNS listeners");
        } else {
            log().error("The machine's DNS redirection could not be removed: {}", removed.error());
        }
    }
    const auto id = run_->id;
    run_->stopTimer = dependencies_.queue->asyncAfter(dependencies_.timing.stopTimeout, [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->stopTimedOut(id);
    });
    log().log("Stopping the DNS proxy provider, reason: {}", rawValue(reason));
    auto once = std::make_shared<Once>();
    provider_->stopProxy(reason, [weak = weak_from_this(), id, once] {
        if (!once->claim()) return;
        if (auto self = weak.lock()) self->post([id](DNSProxySystemDriver& driver) { driver.stopCompleted(id); });
    });
}

void DNSProxySystemDriver::stopCompleted(std::uint64_t id) {
    if (!run_ || run_->id != id || phase_ != Phase::stopping) return;
    if (run_->stopTimer) run_->stopTimer();
    // The listeners stay open until the provider has stopped, and are closed before evaluate() can
    // begin a run that opens them again.
    flows_.reset();  // closes the listeners and every flow left
    run_.reset();
    phase_ = Phase::idle;
    log().log("DNS proxy provider stopped");
    if (terminating_) {
        dependencies_.exit(exitStatus_);
        return;
    }
    evaluate();
}

void DNSProxySystemDriver::stopTimedOut(std::uint64_t id) {
    if (!run_ || run_->id != id || phase_ != Phase::stopping) return;
    log().error("DNS proxy provider did not stop within {} s; exiting so that the service starts afresh",
                dependencies_.timing.stopTimeout);
    // Ignores exitStatus_: even after terminate(0), a stop that hangs ends with a failure status.
    dependencies_.exit(EXIT_FAILURE);
}

}  // namespace platform
