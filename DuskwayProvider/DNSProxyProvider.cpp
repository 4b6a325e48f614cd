/*
 * Runs the DNS proxy on queue_: the system's start, stop and flow calls are moved there, and the
 * state is changed there without locks. A start parses the options, makes a plan for the runtime
 * and creates a Session, whose factory prepares storage and runtime on the utility queue. An
 * accepted flow gets a pump, kept with its session id under one random key in two maps. The
 * lifecycle number and status token let later callbacks be matched to the run they came from. A
 * stop ends in finishStop(), which clears the run's state before it answers the waiting callers.
 */
#include "DuskwayProvider/DNSProxyProvider.h"

#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "DuskwayProvider/ProductionStorage.h"
#include "DuskwayProvider/ProviderStatusPublication.h"
#include "Shared/DuskwaySafetyPolicy.h"

namespace duskway {

namespace {

// All four carry code 1, so the domain is what tells them apart. The first three answer a start
// that was refused or failed; failureError() cancels the proxy when its session has failed.
platform::NSError busyError() { return platform::NSError("ProductionProviderBusy", 1); }
platform::NSError lockedError() { return platform::NSError("ProductionProviderLocked", 1); }
platform::NSError startError() { return platform::NSError("ProductionProviderStart", 1); }
platform::NSError failureError() { return platform::NSError("ProductionProviderFailure", 1); }

ProductionProviderSession::HealthState healthState(ProviderRuntimeOwner::Health health) {
    using H = ProductionProviderSession::HealthState;
    switch (health) {
        case ProviderRuntimeOwner::Health::unavailable: return H::unavailable;
        case ProviderRuntimeOwner::Health::starting: return H::starting;
        case ProviderRuntimeOwner::Health::torReady: return H::torReady;
        case ProviderRuntimeOwner::Health::stopped: return H::stopped;
    }
    // A value outside the enumeration counts as unavailable, so it cannot pass for a working
    // runtime.
    return H::unavailable;
}

// The coordinator's answer as the pump takes it; a case added to the
// coordinator's answers fails the build here until it is mapped.
ProductionFlowPump::Admission sameCase(ProviderFlowCoordinator::Admission admission) {
    using From = ProviderFlowCoordinator::Admission;
    using To = ProductionFlowPump::Admission;
    switch (admission) {
        case From::accepted: return To::accepted;
        case From::busy: return To::busy;
        case From::invalid: return To::invalid;
        case From::closed: return To::closed;
    }
    return To::closed;
}

std::string describeCreationFailure(const ProviderCABI::CreationFailure& failure) {
    if (failure.kind() == ProviderCABI::CreationFailure::Kind::invalidConfiguration) {
        return "the runtime configuration was refused";
    }
    return fmt::format("the resolver core refused to start (code {})", failure.code());
}

}  // namespace

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::make(Environment environment) {
    return std::shared_ptr<DNSProxyProvider>(new DNSProxyProvider(std::move(environment)));
}

DNSProxyProvider::DNSProxyProvider(Environment environment)
    : environment_(std::move(environment)), queue_(environment_.queue) {
    // The status owner and the own signing identifier are not demanded here, since they may be
    // absent; the code that uses them tests for that.
    if (!queue_ || !environment_.utilityQueue || !environment_.supportDirectory || !environment_.createRuntime) {
        platform::dispatchFatal("duskway.dns-proxy", "a provider needs its queues, storage and runtime creation");
    }
}

// shared_from_this() returns a pointer to the base class, hence the cast. It works only on an
// object already owned by a shared_ptr, which make() ensures.
std::shared_ptr<DNSProxyProvider> DNSProxyProvider::self() {
    return std::static_pointer_cast<DNSProxyProvider>(shared_from_this());
}

std::weak_ptr<DNSProxyProvider> DNSProxyProvider::weakSelf() { return self(); }

std::vector<std::string> DNSProxyProvider::torUpstreams(const DuskwayConfiguration& configuration) {
    return configuration.torUpstreams();
}

std::vector<std::string> DNSProxyProvider::directUpstreams(const DuskwayConfiguration& configuration) {
    if (configuration.routingMode() != DuskwayConfiguration::RoutingMode::enabled) return {};
    // The parser gives the Enabled mode a direct upstream always.
    if (!configuration.directUpstream()) return {};
    return {"udp://" + *configuration.directUpstream()};
}

platform::NSError DNSProxyProvider::startupError(const ProviderStartupConfiguration::Error& error) {
    // The two enumerations share one conversion. The enumerator's number becomes the code, which
    // identifies an error only together with the domain chosen here, and the typed value travels
    // along as the last argument.
    return std::visit(
        [](auto value) {
            using E = std::decay_t<decltype(value)>;
            const auto code = static_cast<std::int64_t>(value);
            if constexpr (std::is_same_v<E, DuskwayConfiguration::ValidationError>) {
                return platform::NSError("DuskwayConfiguration.ValidationError", code,
                                         std::string(errorDescription(value)), value);
            } else {
                return platform::NSError("ProviderStartupConfiguration.ValidationError", code,
                                         std::string(rawValue(value)), value);
            }
        },
        error);
}

// ---- The system's calls ----

void DNSProxyProvider::startProxy(Options options, StartCompletion completion) {
    // The strong reference keeps the provider alive until the queued start has run; stopProxy()
    // does the same.
    queue_->async([self = self(), options = std::move(options), completion = std::move(completion)]() mutable {
        self->startOnQueue(std::move(options), std::move(completion));
    });
}

void DNSProxyProvider::stopProxy(platform::NEProviderStopReason reason, StopCompletion completion) {
    queue_->async([self = self(), reason, completion = std::move(completion)]() mutable {
        self->stopOnQueue(reason, std::move(completion));
    });
}

bool DNSProxyProvider::handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) {
    // The caller needs its answer on return, so this waits for queue_. Called on queue_ itself it
    // would wait for its own end, which is why that is ruled out first.
    queue_->preconditionNotOnQueue();
    if (!flow) return false;
    bool taken = false;
    auto self = this->self();
    // When sync() returns false the flow is refused, whatever taken holds.
    if (!queue_->sync([&] { taken = self->handleNewFlowOnQueue(flow); })) return false;
    return taken;
}

void DNSProxyProvider::startOnQueue(Options options, StartCompletion completion) {
    log_.info("NE start callback received");
    // session_ is emptied only by finishStop(), so a start whose session failed still blocks the
    // next one until a stop has completed. The limit on lifecycle_ keeps the increment from
    // wrapping round to numbers that old callbacks may still carry.
    if (session_ || stopping_ || lifecycle_ == std::numeric_limits<std::uint64_t>::max()) {
        completeStart(completion, busyError());
        return;
    }
    lifecycle_ += 1;
    const std::uint64_t lifecycle = lifecycle_;
    beginStatus();
    // A copy for the callbacks: the field is replaced by the next start and cleared by
    // endStatus(), and comparing it with the copy shows whether the run is still current.
    const auto token = statusToken_;

    auto parsed = ProviderStartupConfiguration::make(options);
    // A start that fails here or on the next line leaves session_ empty, so another may follow at
    // once without a stop.
    if (!parsed) return failStart(lifecycle, token, completion, startupError(parsed.error()));
    if (!DuskwaySafetyPolicy::testForwardingAllowed) return failStart(lifecycle, token, completion, lockedError());

    const auto& configuration = parsed->configuration;
    const bool enabled = configuration.routingMode() == DuskwayConfiguration::RoutingMode::enabled;
    // The mode settles the policy and the direct upstreams together: strict gives Policy::strict
    // and an empty direct list, enabled gives Policy::enabled and the configured upstream.
    RuntimePlan plan{
        enabled ? ProviderCABI::Configuration::Policy::enabled : ProviderCABI::Configuration::Policy::strict,
        torUpstreams(configuration), directUpstreams(configuration)};
    const Mode startMode = enabled ? Mode::enabled : Mode::strict;

    // The provider owns the session and the session holds these callbacks, so a strong pointer in
    // them would form a cycle that kept both alive.
    auto weak = weakSelf();
    Session::Options session;
    session.factory = runtimeFactory(std::move(plan));
    session.health = [](ProviderRuntimeOwner& owner) -> Expected<Session::Health, std::string> {
        return Session::Health{owner.generation(), healthState(owner.health())};
    };
    session.queue = queue_;
    session.progress = [weak, lifecycle] {
        auto provider = weak.lock();
        // Without this test a late call from an earlier session would walk the flows of the
        // current one.
        if (provider && provider->lifecycle_ == lifecycle) provider->progress();
    };
    session.timing = environment_.timing;
    session.clock = environment_.clock;
    session.scheduler = environment_.scheduler;
    session.publish = [weak, lifecycle, token, startMode](const Session::Snapshot& snapshot) {
        if (auto provider = weak.lock()) provider->statusCallback(lifecycle, token, startMode, snapshot);
    };
    // Stored before start(), so that a callback arriving while the session starts already finds
    // session_ set.
    session_ = Session::make(std::move(session));

    session_->start([weak, lifecycle, token, completion = std::move(completion), log = log_](Session::Result result) {
        auto provider = weak.lock();
        if (!provider) {
            // Nobody is left to report for; the system still gets its answer.
            if (result) {
                log.info("NE start callback completed successfully");
                completion(std::nullopt);
            } else {
                log.error("NE start callback completed with failure");
                completion(startError());
            }
            return;
        }
        // The completion is answered without a lifecycle check, since this start is owed its
        // answer even if another run has begun. Only the status report depends on the run, and
        // reportFailedStart() checks that itself.
        if (result) return provider->completeStart(completion, std::nullopt);
        provider->reportFailedStart(lifecycle, token);
        provider->completeStart(completion, startError());
    });
}

void DNSProxyProvider::failStart(std::uint64_t lifecycle, const std::optional<StatusToken>& token,
                                 const StartCompletion& completion, platform::NSError error) {
    reportFailedStart(lifecycle, token);
    completeStart(completion, std::move(error));
}

void DNSProxyProvider::completeStart(const StartCompletion& completion, std::optional<platform::NSError> error) const {
    if (error) {
        log_.error("NE start callback completed with failure");
    } else {
        log_.info("NE start callback completed successfully");
    }
    if (completion) completion(std::move(error));
}

// The factory captures the plan and the parts of the environment it needs, not the provider, so
// creation can finish after the provider is gone. Folder and storage work runs on the utility
// queue and does not hold up flows on queue_. The first step that fails ends the chain, and its
// text goes to the completion in place of a runtime.
DNSProxyProvider::Session::Factory DNSProxyProvider::runtimeFactory(RuntimePlan plan) const {
    return [plan = std::move(plan), utility = environment_.utilityQueue,
            supportDirectory = environment_.supportDirectory, createRuntime = environment_.createRuntime](
               std::uint64_t generation, std::function<void(Session::FactoryResult)> completion) {
        utility->async([plan, generation, supportDirectory, createRuntime, completion = std::move(completion)] {
            auto folder = supportDirectory();
            if (!folder) return completion(unexpected("Application Support: " + folder.error()));
            auto storage = ProductionStorage::make(folder->string());
            if (!storage) {
                return completion(unexpected(fmt::format("{} code {}", ProductionStorage::Failure::domain,
                                                         static_cast<int>(storage.error().code))));
            }
            ProviderCABI::Configuration configuration;
            configuration.policy = plan.policy;
            // The number comes from the session, not from lifecycle_, which counts the provider's
            // own starts.
            configuration.generation = generation;
            configuration.stateDirectory = storage->state;
            configuration.cacheDirectory = storage->cache;
            configuration.torUpstreams = plan.torUpstreams;
            configuration.directUpstreams = plan.directUpstreams;
            configuration.maxRequests = maxRequests;
            configuration.maxBytes = maxBytes;
            createRuntime(std::move(configuration), [completion](ProviderCABI::CreationResult result) {
                if (!result) return completion(unexpected(describeCreationFailure(result.error())));
                completion(std::move(*result));
            });
        });
    };
}

void DNSProxyProvider::stopOnQueue(platform::NEProviderStopReason reason, StopCompletion completion) {
    log_.info("NE stop callback received, reason: {}", platform::rawValue(reason));
    auto finish = [log = log_, completion = std::move(completion)] {
        log.info("NE stop callback completed");
        if (completion) completion();
    };
    // With no session there is nothing to drain, so the answer is given at once.
    if (!session_) {
        reportStoppedWithoutSession();
        finish();
        return;
    }
    stopCompletions_.push_back(std::move(finish));
    // A further stop only adds its handler. Two stops in a row ask the session once, and
    // finishStop() then answers both.
    if (stopping_) return;
    stopping_ = true;
    const std::uint64_t lifecycle = lifecycle_;
    session_->stop([weak = weakSelf(), lifecycle, log = log_](Session::Result result) {
        auto provider = weak.lock();
        // statusCallback() may have finished this stop already. If a new start followed,
        // lifecycle_ has moved on, and this late answer must not tear down the new session.
        if (!provider || provider->lifecycle_ != lifecycle) return;
        if (!result) {
            // The handlers stay queued: a late drain still finishes the stop.
            log.error("Production shutdown deadline failed; physical ownership retained");
            return;
        }
        provider->finishStop();
    });
}

// Reached from the session's answer to stop() or from a drained snapshot in statusCallback(),
// whichever comes first. If both arrive for the same run, the second finds the maps, session,
// token and handlers already gone and changes nothing.
void DNSProxyProvider::finishStop() {
    transports_.clear();
    flowIDs_.clear();
    session_.reset();
    stopping_ = false;
    endStatus();
    // Taken out of the field first, so the state is fully reset and the list empty before any
    // handler runs.
    auto completions = std::exchange(stopCompletions_, {});
    for (auto& completion : completions) completion();
}

bool DNSProxyProvider::handleNewFlowOnQueue(const std::shared_ptr<platform::NEAppProxyFlow>& flow) {
    // The count is tested before the new flow is added, so transports_ does not grow beyond
    // maximumFlows: with that many pumps held, the next flow is refused.
    if (stopping_ || transports_.size() >= maximumFlows || !session_) return false;
    // Flows carrying this provider's own signing identifier are left alone, so that it does not
    // proxy itself.
    if (environment_.ownSigningIdentifier &&
        flow->metaData().sourceAppSigningIdentifier == *environment_.ownSigningIdentifier) {
        return false;
    }
    auto io = ProductionNEFlowIO::make(flow);
    if (!io) return false;
    const auto kind = io->isUDP() ? Coordinator::Kind::udp : Coordinator::Kind::tcp;
    auto pump = std::make_shared<Pump>(std::move(io), queue_, endpointCapacity, maximumTCPReadBytes);
    // Opened before the maps are touched: if the session refuses, there is no entry to take back.
    const auto id = session_->open(pump, kind);
    if (!id) return false;
    const auto key = platform::Uuid::random();
    transports_.emplace(key, pump);
    flowIDs_.emplace(key, *id);
    // Started last, because the pump may end at once and its handler erases the two entries; added
    // afterwards, they would be left behind.
    startFlow(key, pump, *id);
    return true;
}

void DNSProxyProvider::startFlow(const platform::Uuid& key, const std::shared_ptr<Pump>& pump,
                                 const Coordinator::FlowID& id) {
    // The pump keeps the handlers below, so a strong pointer in them could hold the session past
    // finishStop(). Once it is gone they answer closed, which tells the pump that nobody takes its
    // input.
    std::weak_ptr<Session> session = session_;
    auto receiveUDP = [session, id](std::vector<Pump::Datagram> datagrams) {
        auto held = session.lock();
        if (!held) return Pump::Admission::closed;
        std::vector<Coordinator::Datagram> mapped;
        mapped.reserve(datagrams.size());
        for (auto& datagram : datagrams) mapped.push_back({std::move(datagram.wire), datagram.endpoint});
        return sameCase(held->receiveUDP(id, std::move(mapped)));
    };
    auto receiveTCP = [session, id](FlowBytes bytes) {
        auto held = session.lock();
        if (!held) return Pump::Admission::closed;
        return sameCase(held->receiveTCP(id, bytes));
    };
    auto endTCP = [session, id] {
        auto held = session.lock();
        if (!held) return Pump::Admission::closed;
        return sameCase(held->endTCPInput(id));
    };
    // Tells the session first, then removes both entries. Erasing a key that progress() or
    // finishStop() has already removed does nothing, and since keys are random for each flow, a
    // late end does not hit a newer one.
    auto ended = [session, weak = weakSelf(), id, key] {
        if (auto held = session.lock()) held->close(id);
        if (auto provider = weak.lock()) {
            provider->transports_.erase(key);
            provider->flowIDs_.erase(key);
        }
    };
    pump->start(std::move(receiveUDP), std::move(receiveTCP), std::move(ended), std::move(endTCP));
}

// Forgets the flows that the session no longer contains, then lets the remaining pumps continue.
// Without a session every entry is dropped.
void DNSProxyProvider::progress() {
    for (auto it = flowIDs_.begin(); it != flowIDs_.end();) {
        if (session_ && session_->contains(it->second)) {
            ++it;
            continue;
        }
        // The other map goes first because its key is read through the iterator, which the erase
        // on the next line invalidates; that erase returns the next position.
        transports_.erase(it->first);
        it = flowIDs_.erase(it);
    }
    // resume() may end a flow, which changes transports_ while it is walked.
    std::vector<std::shared_ptr<Pump>> pumps;
    pumps.reserve(transports_.size());
    for (const auto& [key, pump] : transports_) pumps.push_back(pump);
    for (const auto& pump : pumps) pump->resume();
}

// ---- Status publication ----

void DNSProxyProvider::beginStatus() {
    // Without an owner the token stays empty, and report() then does nothing. Clearing the last
    // state makes the first state of this run appear in the log even if the previous run ended in
    // the same one.
    statusToken_ = environment_.owner ? environment_.owner->begin() : std::nullopt;
    lastSessionState_.reset();
    report({.readiness = {.proxy = Readiness::starting}}, std::nullopt, statusToken_);
}

// The token is passed in, not read from the field, which ties a report to the run that produced
// it.
void DNSProxyProvider::report(const ProviderStatusReport& values, std::optional<ProviderDNSStatistics> statistics,
                              const std::optional<StatusToken>& token) {
    if (!environment_.owner || !token) return;
    environment_.owner->publish(values.readiness, values.mode, std::move(statistics), *token);
}

void DNSProxyProvider::reportFailedStart(std::uint64_t lifecycle, const std::optional<StatusToken>& token) {
    // A newer run may have begun, or this one's status may have ended; its failure must not then
    // overwrite what is published now.
    if (lifecycle_ != lifecycle || statusToken_ != token) return;
    report({.readiness = {.proxy = Readiness::failed}}, std::nullopt, token);
}

void DNSProxyProvider::statusCallback(std::uint64_t lifecycle, const std::optional<StatusToken>& token, Mode startMode,
                                      const Session::Snapshot& snapshot) {
    if (lifecycle_ != lifecycle || statusToken_ != token) return;
    // Snapshots can repeat a state, and only a change is logged: two in a row with an equal state
    // give one line.
    if (!lastSessionState_ || !(*lastSessionState_ == snapshot.state)) {
        log_.info("Provider session state: {}", Session::name(snapshot.state));
        lastSessionState_ = snapshot.state;
    }
    // This is also how a stop ends after its deadline has failed: the handlers are still queued,
    // and the first drained snapshot releases them. finishStop() has ended the status by then, so
    // nothing more is reported.
    if (stopping_ && snapshot.drained) {
        finishStop();
        return;
    }
    // Placed before the token test, so a failed session cancels the proxy even when no status is
    // being published.
    if (snapshot.state.isFailed()) cancelProxyWithError(failureError());
    if (!token) return;
    report(providerStatusReport(snapshot, stopping_, startMode), providerDNSStatistics(snapshot.statistics), token);
}

// Nothing runs without a session: a run's lifecycle that is still open ends, and
// between runs the owner's own stopped report is renewed at once.
void DNSProxyProvider::reportStoppedWithoutSession() {
    if (!environment_.owner) return;
    if (statusToken_) {
        endStatus();
        return;
    }
    environment_.owner->rest();
}

void DNSProxyProvider::endStatus() {
    if (statusToken_ && environment_.owner) environment_.owner->end(*statusToken_);
    // With the token gone a second call does nothing, and callbacks that still carry the old token
    // no longer match.
    statusToken_.reset();
}

}  // namespace duskway
