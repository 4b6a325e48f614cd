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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DuskwayProvider/ProviderFlowCoordinator.h"
#include "DuskwayProvider/ProviderFlowTransport.h"
#include "DuskwayProvider/ProviderQueryStatistics.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "base/expected.h"

namespace duskway {

class ProviderRuntimeOwner;

class ProductionProviderSession final : public std::enable_shared_from_this<ProductionProviderSession> {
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

    using FlowID = ProviderFlowCoordinator::FlowID;
    using Kind = ProviderFlowCoordinator::Kind;
    using Admission = ProviderFlowCoordinator::Admission;
    using Datagram = ProviderFlowCoordinator::Datagram;
    using Limits = ProviderFlowCoordinator::Limits;

    using Result = Expected<void, Failure>;
    using Completion = std::function<void(Result)>;
    using Clock = std::function<double()>;
    // Starts a repeating timer with the interval and action; returns its cancel action.
    using Scheduler = std::function<std::function<void()>(double interval, std::function<void()> action)>;
    using FactoryResult = Expected<std::shared_ptr<ProviderRuntimeOwner>, std::string>;
    using Factory = std::function<void(std::uint64_t generation, std::function<void(FactoryResult)> completion)>;
    using HealthProbe = std::function<Expected<Health, std::string>(ProviderRuntimeOwner&)>;
    // Puts a coordinator around a run's runtime; the session passes its limits, queue and clock.
    using CoordinatorFactory = std::function<std::shared_ptr<ProviderFlowCoordinator>(
        std::shared_ptr<ProviderRuntimeOwner> runtime, Limits limits, std::shared_ptr<platform::DispatchQueue> queue,
        Clock clock)>;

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
        // Left empty, ProviderFlowCoordinator::make.
        CoordinatorFactory coordinator;
    };

    // The production scheduler: a new serial queue "duskway.production-provider-watchdog"
    // per call with a repeating timer. Cancelling empties the handler, then cancels.
    static std::function<void()> dispatchScheduler(double interval, std::function<void()> action);

    static std::string name(Failure failure);
    static std::string name(const State& state);

    // Stops the process without a factory and a health probe, with timing out of
    // range (each value above 0 and at most 300 seconds) or when the first clock
    // reading is not finite or negative. Left empty: a queue of its own
    // ("duskway.production-provider-session"), uptime, dispatchScheduler.
    static std::shared_ptr<ProductionProviderSession> make(Options options);

    ProductionProviderSession(const ProductionProviderSession&) = delete;
    ProductionProviderSession& operator=(const ProductionProviderSession&) = delete;

    void start(Completion completion);
    void stop(Completion completion);
    // Posts one tick unless one is still waiting, so a slow queue never piles them up.
    void tick();

    Snapshot snapshot();

    // Forwarded to the run's coordinator while the session is ready and not stopping.
    std::optional<FlowID> open(std::shared_ptr<ProviderFlowTransport> transport, Kind kind);
    Admission receiveUDP(const FlowID& flow, std::vector<Datagram> datagrams);
    Admission receiveTCP(const FlowID& flow, std::span<const std::uint8_t> bytes);
    Admission endTCPInput(const FlowID& flow);
    // Answered by any coordinator the session holds, in every state.
    bool contains(const FlowID& flow);
    void close(const FlowID& flow);

private:
    explicit ProductionProviderSession(Options options);

    template <class Body>
    auto owned(Body body);

    bool forwarding() const;
    // A good reading is finite and not behind the last good one; it becomes lastNow_.
    std::optional<double> readClock();
    bool startDeadlinePassed(double now) const;
    Snapshot currentSnapshot();
    void publish();
    void finishStart(Result result);
    void finishStops(const Result& result);

    void startOnQueue(Completion completion);
    void factoryResult(std::uint64_t generation, FactoryResult result);
    void tickOnQueue();
    void pollHealth();
    void fail(Failure failure);
    void stopOnQueue(Completion completion);
    void beginStop();
    void attemptShutdown();
    void completeDrainIfPossible();
    void release();

    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::function<void()> progress_;
    const Factory factory_;
    const HealthProbe health_;
    const Clock clock_;
    const Scheduler scheduler_;
    const Timing timing_;
    const Limits limits_;
    const std::function<void(const Snapshot&)> publish_;
    const CoordinatorFactory makeCoordinator_;

    State state_ = State::idle();
    HealthState observedHealth_ = HealthState::unavailable;
    std::uint64_t generation_ = 0;
    std::shared_ptr<ProviderRuntimeOwner> runtime_;
    std::shared_ptr<ProviderFlowCoordinator> coordinator_;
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
