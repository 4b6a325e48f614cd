#pragma once
// The extension's DNS-proxy provider: turns the system's start, stop and
// new-flow calls into one provider session per accepted start, a flow pump per
// taken flow, and the status report the host reads.
//
// Everything runs on the provider queue "duskway.dns-proxy", which the
// session, its flow coordinator and every pump share. start and stop hop onto
// it asynchronously; handleNewFlow waits for it and so must never be called on
// it. The provider lives in a shared_ptr (make() gives one): every closure
// handed to the session or a pump holds it weakly and remembers the start it
// belongs to, so a callback of an earlier start does nothing.
//
// The three situations: idle (no session), running (a session) and stopping
// (a session and `stopping_`). A start is accepted only when idle; a session
// whose start failed stays until the system's stop has drained it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DuskwayProvider/ProductionFlowPump.h"
#include "DuskwayProvider/ProductionNEFlowIO.h"
#include "DuskwayProvider/ProductionProviderSession.h"
#include "DuskwayProvider/ProviderCABI.h"
#include "DuskwayProvider/ProviderFlowCoordinator.h"
#include "DuskwayProvider/ProviderRuntimeOwner.h"
#include "DuskwayProvider/ProviderStartupConfiguration.h"
#include "DuskwayProvider/ProviderStatusPublication.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Foundation/Uuid.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/NEDNSProxyProvider.h"
#include "Shared/DuskwayConfiguration.h"
#include "Shared/ProviderStatusLifecycle.h"
#include "base/limits.h"

namespace duskway {

class DNSProxyProvider final : public platform::NEDNSProxyProvider {
public:
    using Pump = ProductionFlowPump;
    using Coordinator = ProviderFlowCoordinator;
    using Session = ProductionProviderSession;

    static constexpr std::string_view bundleIdentifier = "io.ombrix.duskway.dnsproxy";
    static constexpr std::size_t maximumFlows = static_cast<std::size_t>(limits::flowsHeld);
    static constexpr int endpointCapacity = flow_pump::defaultEndpointCapacity;
    static constexpr int maximumTCPReadBytes = flow_pump::defaultMaximumTCPReadBytes;
    // The budgets each runtime of the resolver core is created with.
    static constexpr int maxRequests = limits::runtimeRequests;
    static constexpr int maxBytes = limits::runtimeBytes;

    // What the provider works with. productionEnvironment() gives the real
    // parts, the resolver core linked into the program among them; tests bring
    // their own.
    struct Environment {
        // The provider queue.
        std::shared_ptr<platform::DispatchQueue> queue;
        // Where the runtime factory prepares storage and asks for a runtime.
        std::shared_ptr<platform::DispatchQueue> utilityQueue;
        // The user's Application Support folder, created when missing.
        std::function<Expected<std::filesystem::path, std::string>()> supportDirectory;
        // Creates the resolver core for a configuration (ProviderCABI::create).
        std::function<void(ProviderCABI::Configuration, ProviderCABI::CreationCompletion)> createRuntime;
        // The status owner; nullptr when the build identity is not valid.
        ProviderStatusLifecycle* owner = nullptr;
        // Flows from this signing identifier are never taken; none skips the test.
        std::optional<std::string> ownSigningIdentifier;
        // Left empty, the session's defaults.
        Session::Timing timing;
        Session::Clock clock;
        Session::Scheduler scheduler;
    };

    static Environment productionEnvironment();
    static std::shared_ptr<DNSProxyProvider> make(Environment environment = productionEnvironment());

    void startProxy(Options options, StartCompletion completion) override;
    void stopProxy(platform::NEProviderStopReason reason, StopCompletion completion) override;
    bool handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) override;

    // The core's upstream lists for a validated configuration: its Tor list,
    // and in the Enabled mode its direct upstream over UDP.
    static std::vector<std::string> torUpstreams(const DuskwayConfiguration& configuration);
    static std::vector<std::string> directUpstreams(const DuskwayConfiguration& configuration);

    // A startup configuration refusal as the system's start call reports it.
    static platform::NSError startupError(const ProviderStartupConfiguration::Error& error);

private:
    using StatusToken = ProviderStatusLifecycle::Lifecycle;
    using Readiness = ProviderStatusSnapshot::Readiness;
    using Mode = ProviderStatusSnapshot::Mode;

    // What the runtime factory of one start needs; no reference to the provider.
    struct RuntimePlan {
        ProviderCABI::Configuration::Policy policy;
        std::vector<std::string> torUpstreams;
        std::vector<std::string> directUpstreams;
    };

    explicit DNSProxyProvider(Environment environment);

    std::shared_ptr<DNSProxyProvider> self();
    std::weak_ptr<DNSProxyProvider> weakSelf();

    void startOnQueue(Options options, StartCompletion completion);
    void stopOnQueue(platform::NEProviderStopReason reason, StopCompletion completion);
    bool handleNewFlowOnQueue(const std::shared_ptr<platform::NEAppProxyFlow>& flow);
    void completeStart(const StartCompletion& completion, std::optional<platform::NSError> error) const;
    void failStart(std::uint64_t lifecycle, const std::optional<StatusToken>& token, const StartCompletion& completion,
                   platform::NSError error);
    Session::Factory runtimeFactory(RuntimePlan plan) const;
    void startFlow(const platform::Uuid& key, const std::shared_ptr<Pump>& pump, const Coordinator::FlowID& id);
    void progress();
    void finishStop();

    // The status publication.
    void beginStatus();
    void report(const ProviderStatusReport& values, std::optional<ProviderDNSStatistics> statistics,
                const std::optional<StatusToken>& token);
    void reportFailedStart(std::uint64_t lifecycle, const std::optional<StatusToken>& token);
    void statusCallback(std::uint64_t lifecycle, const std::optional<StatusToken>& token, Mode startMode,
                        const Session::Snapshot& snapshot);
    void reportStoppedWithoutSession();
    void endStatus();

    const Environment environment_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const platform::Logger log_{"io.ombrix.duskway", "DNSProxy"};
    std::shared_ptr<Session> session_;
    std::unordered_map<platform::Uuid, std::shared_ptr<Pump>> transports_;
    std::unordered_map<platform::Uuid, Coordinator::FlowID> flowIDs_;
    std::vector<std::function<void()>> stopCompletions_;
    std::uint64_t lifecycle_ = 0;
    bool stopping_ = false;
    std::optional<StatusToken> statusToken_;
    std::optional<Session::State> lastSessionState_;
};

}  // namespace duskway
