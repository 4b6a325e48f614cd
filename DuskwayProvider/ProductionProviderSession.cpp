/*
 * Runs one generation of a provider runtime at a time, from start through health polling to a
 * drained stop, with the work done on queue_. start() asks the factory for a runtime,
 * factoryResult() gives it a coordinator, and health polls open the way for flow calls once they
 * report torReady. A stop and a failure both go through beginStop(), which asks the coordinator to
 * shut down. release() frees the runtime when no factory call is pending, the shutdown barrier has
 * come and no admitted write is left. generation_ tells late callbacks from current ones.
 */
#include "DuskwayProvider/ProductionProviderSession.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Dispatch/DispatchSourceTimer.h"
#include "Platform/Foundation/Uptime.h"
#include "base/precondition.h"
#include "src/duskway.h"

namespace duskway {

namespace {

bool validSeconds(double value) { return std::isfinite(value) && value > 0 && value <= 300; }

[[noreturn]] void preconditionFailed(const char* what) { preconditionFailure("ProductionProviderSession", what); }

// The watchdog's own queue and timer. The timer goes first when this is destroyed, so
// the queue outlives every schedule of it.
struct Watchdog {
    explicit Watchdog(std::function<void()> action)
        : handler(std::make_shared<Handler>(std::move(action))),
          queue("duskway.production-provider-watchdog"),
          timer(queue, [handler = handler] { handler->run(); }) {}

    // A separate object, so that the timer's action can own it without owning the Watchdog, which
    // would then keep itself alive through its own timer.
    struct Handler {
        explicit Handler(std::function<void()> a) : action(std::move(a)) {}
        void run() {
            // The action is copied under the mutex and called outside it, so an action that leads
            // to clear() does not lock the mutex twice. A run that has already made its copy can
            // still call the action after clear(), so the action must bear a late tick;
            // tickOnQueue() returns when there is no runtime and none is being made.
            std::function<void()> current;
            {
                std::lock_guard lock(mutex);
                current = action;
            }
            if (current) current();
        }
        void clear() {
            std::lock_guard lock(mutex);
            action = nullptr;
        }
        std::mutex mutex;
        std::function<void()> action;
    };

    std::shared_ptr<Handler> handler;
    platform::DispatchSerialQueue queue;
    platform::DispatchSourceTimer timer;
};

}  // namespace

bool ProductionProviderSession::Timing::isValid() const noexcept {
    return validSeconds(start) && validSeconds(stop) && validSeconds(tick);
}

std::function<void()> ProductionProviderSession::dispatchScheduler(double interval, std::function<void()> action) {
    // The returned function owns the watchdog, so the ticks last only as long as it is kept; the
    // session keeps it in cancelTimer_.
    auto watchdog = std::make_shared<Watchdog>(std::move(action));
    watchdog->timer.scheduleRepeating(interval, interval);
    return [watchdog] {
        watchdog->handler->clear();
        watchdog->timer.cancel();
    };
}

std::string ProductionProviderSession::name(Failure failure) {
    switch (failure) {
        case Failure::busy: return "busy";
        case Failure::creation: return "creation";
        case Failure::startTimeout: return "startTimeout";
        case Failure::cancelled: return "cancelled";
        case Failure::health: return "health";
        case Failure::generationMismatch: return "generationMismatch";
        case Failure::watchdog: return "watchdog";
        case Failure::invalidClock: return "invalidClock";
        case Failure::shutdownTimeout: return "shutdownTimeout";
    }
    return "unknown";
}

std::string ProductionProviderSession::name(const State& state) {
    switch (state.kind()) {
        case State::Kind::failed: return "failed(" + name(state.failure()) + ")";
        case State::Kind::idle: return "idle";
        case State::Kind::starting: return "starting";
        case State::Kind::ready: return "ready";
        case State::Kind::stopping: return "stopping";
        case State::Kind::stopped: return "stopped";
    }
    return "unknown";
}

std::shared_ptr<ProductionProviderSession> ProductionProviderSession::make(Options options) {
    return std::shared_ptr<ProductionProviderSession>(new ProductionProviderSession(std::move(options)));
}

ProductionProviderSession::ProductionProviderSession(Options options)
    : queue_(options.queue ? std::move(options.queue)
                           : std::make_shared<platform::DispatchSerialQueue>("duskway.production-provider-session")),
      progress_(options.progress ? std::move(options.progress) : [] {}),
      factory_(std::move(options.factory)),
      health_(std::move(options.health)),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return platform::uptimeSeconds(); })),
      scheduler_(options.scheduler ? std::move(options.scheduler) : Scheduler(dispatchScheduler)),
      timing_(options.timing),
      limits_(options.limits),
      publish_(options.publish ? std::move(options.publish) : [](const Snapshot&) {}),
      makeCoordinator_(options.coordinator ? std::move(options.coordinator)
                                           : CoordinatorFactory(ProviderFlowCoordinator::make)) {
    if (!factory_ || !health_) preconditionFailed("a provider session needs a factory and a health probe");
    if (!timing_.isValid()) preconditionFailed("provider session timing out of range");
    lastNow_ = clock_();
    if (!std::isfinite(lastNow_) || lastNow_ < 0) preconditionFailed("first clock reading not finite or negative");
}

template <class Body>
auto ProductionProviderSession::owned(Body body) {
    return platform::runOnQueue(*queue_, body);
}

void ProductionProviderSession::start(Completion completion) {
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->startOnQueue(std::move(completion));
    });
}

void ProductionProviderSession::stop(Completion completion) {
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->stopOnQueue(std::move(completion));
    });
}

void ProductionProviderSession::tick() {
    // Ticks that come while one is queued are merged into it, so a slow queue does not pile them
    // up. The flag is cleared before the work, so a tick arriving during it is queued once more.
    if (tickPending_.exchange(true)) return;
    queue_->async([self = shared_from_this()] {
        self->tickPending_ = false;
        self->tickOnQueue();
    });
}

ProductionProviderSession::Snapshot ProductionProviderSession::snapshot() {
    return owned([&] { return currentSnapshot(); });
}

std::optional<ProductionProviderSession::FlowID> ProductionProviderSession::open(
    std::shared_ptr<ProviderFlowTransport> transport, Kind kind) {
    return owned([&]() -> std::optional<FlowID> {
        if (!forwarding()) return std::nullopt;
        return coordinator_->open(std::move(transport), kind);
    });
}

ProductionProviderSession::Admission ProductionProviderSession::receiveUDP(const FlowID& flow,
                                                                           std::vector<Datagram> datagrams) {
    return owned(
        [&] { return forwarding() ? coordinator_->receiveUDP(flow, std::move(datagrams)) : Admission::closed; });
}

ProductionProviderSession::Admission ProductionProviderSession::receiveTCP(const FlowID& flow,
                                                                           std::span<const std::uint8_t> bytes) {
    return owned([&] { return forwarding() ? coordinator_->receiveTCP(flow, bytes) : Admission::closed; });
}

ProductionProviderSession::Admission ProductionProviderSession::endTCPInput(const FlowID& flow) {
    return owned([&] { return forwarding() ? coordinator_->endTCPInput(flow) : Admission::closed; });
}

bool ProductionProviderSession::contains(const FlowID& flow) {
    return owned([&] { return coordinator_ ? coordinator_->contains(flow) : false; });
}

// Asks for a coordinator, not for forwarding(), so flows can still be closed while a stop drains.
void ProductionProviderSession::close(const FlowID& flow) {
    owned([&] {
        if (coordinator_) coordinator_->close(flow);
    });
}

bool ProductionProviderSession::forwarding() const { return state_ == State::ready() && !stopping_ && coordinator_; }

std::optional<double> ProductionProviderSession::readClock() {
    const double now = clock_();
    // A step back is refused and leaves lastNow_ alone: after 12.0 a reading of 10.0 gives
    // nothing, and 12.0 or later is good again.
    if (!std::isfinite(now) || now < lastNow_) return std::nullopt;
    lastNow_ = now;
    return now;
}

bool ProductionProviderSession::startDeadlinePassed(double now) const {
    return startDeadline_ && now >= *startDeadline_;
}

ProductionProviderSession::Snapshot ProductionProviderSession::currentSnapshot() {
    Snapshot snapshot;
    snapshot.generation = generation_;
    snapshot.state = state_;
    snapshot.drained = !creating_ && !runtime_;
    snapshot.creating = creating_;
    snapshot.health = observedHealth_;
    if (coordinator_) {
        snapshot.admittedWrites = coordinator_->snapshot().admittedWrites;
        snapshot.statistics = coordinator_->queryStatistics();
    }
    return snapshot;
}

void ProductionProviderSession::publish() { publish_(currentSnapshot()); }

void ProductionProviderSession::finishStart(Result result) {
    // Clearing the deadline ends the start time-out for this run once the session is ready. The
    // completion is swapped out before the call, so later ready polls find none and it runs once.
    startDeadline_.reset();
    if (auto completion = std::exchange(startCompletion_, nullptr)) completion(std::move(result));
}

void ProductionProviderSession::finishStops(const Result& result) {
    auto completions = std::exchange(stopCompletions_, {});
    for (auto& completion : completions) completion(result);
}

void ProductionProviderSession::startOnQueue(Completion completion) {
    // A stop that timed out still holds its runtime, so a new start is busy until the drain really
    // ends. At the largest generation number no start is allowed, since adding 1 would wrap to 0
    // and numbers could repeat.
    if (creating_ || runtime_ || stopping_ || generation_ == std::numeric_limits<std::uint64_t>::max()) {
        completion(unexpected(Failure::busy));
        return;
    }
    const auto now = readClock();
    if (!now) {
        state_ = State::failed(Failure::invalidClock);
        publish();
        completion(unexpected(Failure::invalidClock));
        return;
    }
    generation_ += 1;
    state_ = State::starting();
    observedHealth_ = HealthState::unavailable;
    creating_ = true;
    barrier_ = shutdownAccepted_ = stopTimedOut_ = false;
    startCompletion_ = std::move(completion);
    startDeadline_ = *now + timing_.start;
    // The session owns itself until release(): the timer and the factory callback hold it weakly,
    // and a runtime that arrived after the session's end would not be shut down by it.
    safetyHold_ = shared_from_this();
    std::weak_ptr<ProductionProviderSession> weak = shared_from_this();
    // The timer starts before the factory is called, so a factory that never answers still meets
    // the start deadline.
    cancelTimer_ = scheduler_(timing_.tick, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    publish();
    const std::uint64_t generation = generation_;
    factory_(generation, [weak, generation](FactoryResult result) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([self, generation, result = std::move(result)]() mutable {
            self->factoryResult(generation, std::move(result));
        });
    });
}

void ProductionProviderSession::factoryResult(std::uint64_t generation, FactoryResult result) {
    // Drops a result of an earlier run and a second result of this one, as creating_ is false
    // after the first.
    if (generation != generation_ || !creating_) return;
    creating_ = false;
    if (!result) {
        // fail() here runs through beginStop() to release(), as there is no runtime to drain, and
        // the next call then returns at once. If a stop was already waiting for the factory, that
        // next call finishes it.
        if (!stopping_) fail(Failure::creation);
        completeDrainIfPossible();
        return;
    }
    runtime_ = std::move(result).value();
    coordinator_ = makeCoordinator_(runtime_, limits_, queue_, clock_);
    if (stopping_) {
        attemptShutdown();
        return;
    }
    const auto now = readClock();
    if (!now) {
        fail(Failure::invalidClock);
    } else if (startDeadlinePassed(*now)) {
        fail(Failure::startTimeout);
    } else {
        pollHealth();
    }
}

void ProductionProviderSession::tickOnQueue() {
    if (!creating_ && !runtime_) return;
    if (stopping_) {
        attemptShutdown();
        completeDrainIfPossible();
        return;
    }
    const auto now = readClock();
    if (!now) {
        fail(Failure::invalidClock);
        return;
    }
    if (startDeadlinePassed(*now)) {
        fail(Failure::startTimeout);
        return;
    }
    if (coordinator_) {
        coordinator_->tick();
        if (coordinator_ && coordinator_->snapshot().stopped) {
            fail(Failure::watchdog);
            return;
        }
    }
    pollHealth();
    progress_();
}

void ProductionProviderSession::pollHealth() {
    if (stopping_ || !runtime_) return;
    auto health = health_(*runtime_);
    // Read after the probe, which may take time: a ready answer that comes past the start deadline
    // still counts as startTimeout.
    const auto now = readClock();
    if (!now) return fail(Failure::invalidClock);
    if (startDeadlinePassed(*now)) return fail(Failure::startTimeout);
    if (!health) return fail(Failure::health);
    if (health->generation != generation_) return fail(Failure::generationMismatch);
    observedHealth_ = health->state;
    switch (health->state) {
        case HealthState::unavailable:
        case HealthState::starting:
            // A ready session can come back here; flow calls are then refused until torReady
            // returns. Its start deadline is gone, so it can stay here without a startTimeout.
            state_ = State::starting();
            publish();
            break;
        case HealthState::torReady:
            state_ = State::ready();
            publish();
            finishStart({});
            break;
        case HealthState::stopped: fail(Failure::health); break;
    }
}

void ProductionProviderSession::fail(Failure failure) {
    // Set before beginStop(), which may get as far as release(); that turns a state other than
    // failed into stopped and would lose the reason.
    state_ = State::failed(failure);
    if (!stopping_) beginStop();
    finishStart(unexpected(failure));
    publish();
}

void ProductionProviderSession::stopOnQueue(Completion completion) {
    // A runtime that exists or is being made has to drain first, so the completion waits for
    // release() or the time-out; further stops join the same drain. After a time-out the answer is
    // given at once.
    if (creating_ || runtime_) {
        if (stopTimedOut_) {
            completion(unexpected(Failure::shutdownTimeout));
            return;
        }
        stopCompletions_.push_back(std::move(completion));
        if (!stopping_) {
            state_ = State::stopping();
            beginStop();
            finishStart(unexpected(Failure::cancelled));
        }
        publish();
        return;
    }
    if (!state_.isFailed()) state_ = State::stopped();
    publish();
    completion({});
}

void ProductionProviderSession::beginStop() {
    stopping_ = true;
    (void)readClock();
    // A bad reading leaves lastNow_ as it was, so the deadline counts from the last good one:
    // 200.0 with a stop time of 10 gives 210.0.
    stopDeadline_ = lastNow_ + timing_.stop;
    attemptShutdown();
    completeDrainIfPossible();
}

void ProductionProviderSession::attemptShutdown() {
    if (!stopping_ || !coordinator_ || shutdownAccepted_) return;
    std::weak_ptr<ProductionProviderSession> weak = shared_from_this();
    const std::uint64_t generation = generation_;
    const auto status = coordinator_->shutdown([weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([self, generation] {
            if (generation != self->generation_) return;
            self->barrier_ = true;
            self->completeDrainIfPossible();
        });
    });
    // If refused, the flag stays false and the next tick asks again; once accepted, no further
    // request is made in this run.
    shutdownAccepted_ = status == DUSKWAY_CODE_OK;
}

// A time-out answers the waiting stops with shutdownTimeout but frees nothing: later ticks go on
// draining, and release() keeps the failed state. A bad clock skips only the deadline test, so the
// drain can still end.
void ProductionProviderSession::completeDrainIfPossible() {
    if (!stopping_) return;
    const auto now = readClock();
    if (!now) {
        if (!stopTimedOut_) {
            state_ = State::failed(Failure::invalidClock);
            publish();
        }
    } else if (!stopTimedOut_ && stopDeadline_ && *now >= *stopDeadline_) {
        stopTimedOut_ = true;
        state_ = State::failed(Failure::shutdownTimeout);
        publish();
        finishStops(unexpected(Failure::shutdownTimeout));
    }
    // publish or a completion may have ended the drain already.
    if (!stopping_) return;
    // The factory may still deliver a runtime that needs shutting down.
    if (creating_) return;
    // The barrier alone is not enough: with 2 admitted writes left the runtime stays, and a later
    // tick that counts 0 releases it. If creation failed there is no runtime and nothing to wait
    // for.
    if (runtime_ && !(barrier_ && coordinator_ && coordinator_->snapshot().admittedWrites == 0)) return;
    release();
}

void ProductionProviderSession::release() {
    // Keeps this session alive to the end of the method, whoever else lets go.
    auto hold = std::move(safetyHold_);
    safetyHold_.reset();
    coordinator_.reset();
    runtime_.reset();
    stopping_ = false;
    stopDeadline_.reset();
    if (auto cancel = std::exchange(cancelTimer_, nullptr)) cancel();
    if (!state_.isFailed()) state_ = State::stopped();
    publish();
    // After a time-out the stops that were waiting have had their answer, and the list is empty
    // here.
    finishStops({});
}

}  // namespace duskway
