#pragma once
// One run at a time of the extension's forwarding machinery: a start asks the factory
// for a runtime owner of a new generation, puts a flow coordinator around it, polls the
// runtime's health until Tor is ready and from then on admits flows; a stop closes
// intake, shuts the coordinator down and releases everything once no admitted write is
// left. A watchdog timer ticks the run: it enforces the start and stop deadlines,
// catches a clock that goes back and polls health. Every change goes to `publish`.
//
// All state lives on one serial queue (production shares it with the provider, the
// coordinator and the flow pumps). start, stop and tick are always posted; the
// synchronous calls run inline on that queue and hop onto it from anywhere else.
// While a run holds resources the session keeps itself alive, so the provider may
// drop its reference from inside `publish` or a completion.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "DuskwayProvider/ProviderQueryStatistics.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "base/expected.h"
#include "src/duskway.h"

namespace duskway {

class ProductionProviderSessionBase {
public:
    enum class Failure {
        busy,
        creation,
        startTimeout,
        cancelled,
        health,
        generationMismatch,
        watchdog,
        invalidClock,
        shutdownTimeout
    };

    class State {
    public:
        enum class Kind { failed, idle, starting, ready, stopping, stopped };

        static State failed(Failure failure) noexcept { return State(Kind::failed, failure); }
        static State idle() noexcept { return State(Kind::idle); }
        static State starting() noexcept { return State(Kind::starting); }
        static State ready() noexcept { return State(Kind::ready); }
        static State stopping() noexcept { return State(Kind::stopping); }
        static State stopped() noexcept { return State(Kind::stopped); }

        Kind kind() const noexcept { return kind_; }
        bool isFailed() const noexcept { return kind_ == Kind::failed; }
        // Only meaningful for a failed state.
        Failure failure() const noexcept { return failure_; }

        friend bool operator==(const State& a, const State& b) noexcept {
            return a.kind_ == b.kind_ && (a.kind_ != Kind::failed || a.failure_ == b.failure_);
        }

    private:
        explicit State(Kind kind, Failure failure = Failure::busy) noexcept : kind_(kind), failure_(failure) {}
        Kind kind_;
        Failure failure_;
    };

    enum class HealthState { unavailable, starting, torReady, stopped };

    struct Health {
        std::uint64_t generation = 0;
        HealthState state = HealthState::unavailable;
    };

    struct Snapshot {
        std::uint64_t generation = 0;
        State state = State::idle();
        bool drained = true;
        bool creating = false;
        HealthState health = HealthState::unavailable;
        int admittedWrites = 0;
        std::optional<ProviderQueryStatistics> statistics;
    };

    struct Timing {
        double start = 30;
        double stop = 5;
        double tick = 0.1;
        bool isValid() const noexcept;
    };

    using Result = Expected<void, Failure>;
    using Completion = std::function<void(Result)>;
    using Clock = std::function<double()>;
    // Starts a repeating timer with the interval and action; returns its cancel action.
    using Scheduler = std::function<std::function<void()>(double interval, std::function<void()> action)>;

    // The production scheduler: a new serial queue "duskway.production-provider-watchdog"
    // per call with a repeating timer. Cancelling empties the handler, then cancels.
    static std::function<void()> dispatchScheduler(double interval, std::function<void()> action);

    static std::shared_ptr<platform::DispatchQueue> defaultQueue();
    static double defaultClock();

    static std::string name(Failure failure);
    static std::string name(const State& state);

protected:
    [[noreturn]] static void preconditionFailed(const char* what);
};

// `Coordinator` is the flow coordinator over `Transport`; `Runtime` is what the factory
// creates and the coordinator and the health probe receive.
template <class Transport, class Coordinator, class Runtime>
class ProductionProviderSession final
    : public ProductionProviderSessionBase,
      public std::enable_shared_from_this<ProductionProviderSession<Transport, Coordinator, Runtime>> {
public:
    using FlowID = typename Coordinator::FlowID;
    using Kind = typename Coordinator::Kind;
    using Admission = typename Coordinator::Admission;
    using Datagram = typename Coordinator::Datagram;
    using Limits = typename Coordinator::Limits;
    using FactoryResult = Expected<std::shared_ptr<Runtime>, std::string>;
    using Factory = std::function<void(std::uint64_t generation, std::function<void(FactoryResult)> completion)>;
    using HealthProbe = std::function<Expected<Health, std::string>(Runtime&)>;

    struct Options {
        Factory factory;
        HealthProbe health;
        std::shared_ptr<platform::DispatchQueue> queue;
        std::function<void()> progress;
        Timing timing;
        Limits limits{};
        Clock clock;
        Scheduler scheduler;
        std::function<void(const Snapshot&)> publish;
    };

    static std::shared_ptr<ProductionProviderSession> make(Options options) {
        return std::shared_ptr<ProductionProviderSession>(new ProductionProviderSession(std::move(options)));
    }

    ProductionProviderSession(const ProductionProviderSession&) = delete;
    ProductionProviderSession& operator=(const ProductionProviderSession&) = delete;

    void start(Completion completion) {
        queue_->async([self = this->shared_from_this(), completion = std::move(completion)]() mutable {
            self->startOnQueue(std::move(completion));
        });
    }

    void stop(Completion completion) {
        queue_->async([self = this->shared_from_this(), completion = std::move(completion)]() mutable {
            self->stopOnQueue(std::move(completion));
        });
    }

    // Posts one tick unless one is still waiting, so a slow queue never piles them up.
    void tick() {
        if (tickPending_.exchange(true)) return;
        queue_->async([self = this->shared_from_this()] {
            self->tickPending_ = false;
            self->tickOnQueue();
        });
    }

    Snapshot snapshot() {
        return owned([&] { return currentSnapshot(); });
    }

    std::optional<FlowID> open(std::shared_ptr<Transport> transport, Kind kind) {
        return owned([&]() -> std::optional<FlowID> {
            if (!forwarding()) return std::nullopt;
            return coordinator_->open(std::move(transport), kind);
        });
    }

    Admission receiveUDP(const FlowID& flow, std::vector<Datagram> datagrams) {
        return owned([&] { return forwarding() ? coordinator_->receiveUDP(flow, std::move(datagrams)) : Admission::closed; });
    }

    Admission receiveTCP(const FlowID& flow, std::span<const std::uint8_t> bytes) {
        return owned([&] { return forwarding() ? coordinator_->receiveTCP(flow, bytes) : Admission::closed; });
    }

    Admission endTCPInput(const FlowID& flow) {
        return owned([&] { return forwarding() ? coordinator_->endTCPInput(flow) : Admission::closed; });
    }

    bool contains(const FlowID& flow) {
        return owned([&] { return coordinator_ ? coordinator_->contains(flow) : false; });
    }

    void close(const FlowID& flow) {
        owned([&] {
            if (coordinator_) coordinator_->close(flow);
        });
    }

private:
    explicit ProductionProviderSession(Options options)
        : queue_(options.queue ? std::move(options.queue) : defaultQueue()),
          progress_(options.progress ? std::move(options.progress) : [] {}),
          factory_(std::move(options.factory)),
          health_(std::move(options.health)),
          clock_(options.clock ? std::move(options.clock) : Clock(defaultClock)),
          scheduler_(options.scheduler ? std::move(options.scheduler) : Scheduler(dispatchScheduler)),
          timing_(options.timing),
          limits_(options.limits),
          publish_(options.publish ? std::move(options.publish) : [](const Snapshot&) {}) {
        if (!factory_ || !health_) preconditionFailed("a provider session needs a factory and a health probe");
        if (!timing_.isValid()) preconditionFailed("provider session timing out of range");
        lastNow_ = clock_();
        if (!std::isfinite(lastNow_) || lastNow_ < 0) preconditionFailed("first clock reading not finite or negative");
    }

    template <class Body>
    auto owned(Body body) {
        using R = decltype(body());
        if (queue_->isCurrent()) return body();
        if constexpr (std::is_void_v<R>) {
            queue_->sync([&] { body(); });
        } else {
            std::optional<R> result;
            queue_->sync([&] { result.emplace(body()); });
            if (!result) preconditionFailed("the provider session queue went away");
            return std::move(*result);
        }
    }

    bool forwarding() const { return state_ == State::ready() && !stopping_ && coordinator_; }

    // A good reading is finite and not behind the last good one; it becomes lastNow_.
    std::optional<double> readClock() {
        const double now = clock_();
        if (!std::isfinite(now) || now < lastNow_) return std::nullopt;
        lastNow_ = now;
        return now;
    }

    bool startDeadlinePassed(double now) const { return startDeadline_ && now >= *startDeadline_; }

    Snapshot currentSnapshot() {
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

    void publish() { publish_(currentSnapshot()); }

    void finishStart(Result result) {
        startDeadline_.reset();
        if (auto completion = std::exchange(startCompletion_, nullptr)) completion(std::move(result));
    }

    void finishStops(const Result& result) {
        auto completions = std::exchange(stopCompletions_, {});
        for (auto& completion : completions) completion(result);
    }

    void startOnQueue(Completion completion) {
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
        safetyHold_ = this->shared_from_this();
        std::weak_ptr<ProductionProviderSession> weak = this->shared_from_this();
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

    void factoryResult(std::uint64_t generation, FactoryResult result) {
        if (generation != generation_ || !creating_) return;
        creating_ = false;
        if (!result) {
            if (!stopping_) fail(Failure::creation);
            completeDrainIfPossible();
            return;
        }
        runtime_ = std::move(result).value();
        coordinator_ = Coordinator::make(runtime_, limits_, queue_, clock_);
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

    void tickOnQueue() {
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

    void pollHealth() {
        if (stopping_ || !runtime_) return;
        auto health = health_(*runtime_);
        const auto now = readClock();
        if (!now) return fail(Failure::invalidClock);
        if (startDeadlinePassed(*now)) return fail(Failure::startTimeout);
        if (!health) return fail(Failure::health);
        if (health->generation != generation_) return fail(Failure::generationMismatch);
        observedHealth_ = health->state;
        switch (health->state) {
            case HealthState::unavailable:
            case HealthState::starting:
                state_ = State::starting();
                publish();
                break;
            case HealthState::torReady:
                state_ = State::ready();
                publish();
                finishStart({});
                break;
            case HealthState::stopped:
                fail(Failure::health);
                break;
        }
    }

    void fail(Failure failure) {
        state_ = State::failed(failure);
        if (!stopping_) beginStop();
        finishStart(unexpected(failure));
        publish();
    }

    void stopOnQueue(Completion completion) {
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

    void beginStop() {
        stopping_ = true;
        (void)readClock();
        stopDeadline_ = lastNow_ + timing_.stop;
        attemptShutdown();
        completeDrainIfPossible();
    }

    void attemptShutdown() {
        if (!stopping_ || !coordinator_ || shutdownAccepted_) return;
        std::weak_ptr<ProductionProviderSession> weak = this->shared_from_this();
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
        shutdownAccepted_ = status == DUSKWAY_CODE_OK;
    }

    void completeDrainIfPossible() {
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
        if (creating_) return;
        if (runtime_ && !(barrier_ && coordinator_ && coordinator_->snapshot().admittedWrites == 0)) return;
        release();
    }

    void release() {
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
        finishStops({});
    }

    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::function<void()> progress_;
    const Factory factory_;
    const HealthProbe health_;
    const Clock clock_;
    const Scheduler scheduler_;
    const Timing timing_;
    const Limits limits_;
    const std::function<void(const Snapshot&)> publish_;

    State state_ = State::idle();
    HealthState observedHealth_ = HealthState::unavailable;
    std::uint64_t generation_ = 0;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<Coordinator> coordinator_;
    bool creating_ = false;
    bool stopping_ = false;
    bool barrier_ = false;
    bool shutdownAccepted_ = false;
    std::optional<double> startDeadline_;
    std::optional<double> stopDeadline_;
    double lastNow_ = 0;
    Completion startCompletion_;
    std::vector<Completion> stopCompletions_;
    bool stopTimedOut_ = false;
    std::function<void()> cancelTimer_;
    std::shared_ptr<ProductionProviderSession> safetyHold_;
    std::atomic<bool> tickPending_{false};
};

}  // namespace duskway
