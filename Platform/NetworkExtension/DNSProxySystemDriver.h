#pragma once
// The system's side of a DNS proxy, inside the extension process: it reads the
// machine's DNS-proxy preference and starts, stops and restarts the provider as
// the preference says, and it offers DNS flows to the provider only while a
// start has completed successfully.
//
// Everything runs on one serial queue (the control thread). The provider is
// only ever called from there, or from the flow source's own thread for new
// flows; no lock of the driver is held while the provider runs, and the
// provider's completions and cancellations only post back to the queue.
//
// - Enabled, for the provider "io.ombrix.duskway.dnsproxy": start with the
//   provider configuration dictionary; a changed dictionary stops and starts
//   again.
// - Disabled, removed, foreign or untrusted: stop (reason userInitiated).
// - A start that fails or does not complete within startTimeout, and any
//   cancelProxyWithError: stop (reason providerFailed). The same saved
//   preference is not started again; the next save is.
// - A stop that does not complete within stopTimeout ends the process with a
//   failure status, so that its supervisor starts a fresh one.
// - terminate(): stop in order, then end the process with status 0, or with the
//   failure status it is given; a failure status given while that stop is under
//   way replaces a success.
// - With a routing (DNSProxyRouting): once the listeners are open, the
//   machine's DNS is sent to them; a routing that fails counts as a failed
//   start. Every stop takes the routing away first.
// - What it is doing, in words for the service manager's status line, goes to
//   the state observer each time it changes ("serving DNS on 127.0.0.1 and ::1
//   port 53", "disabled by preference", or the failure that stopped the last
//   start, which stays until the next start or disable).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/NetworkExtension/DNSProxyRouting.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"
#include "Platform/NetworkExtension/NEDNSProxyProvider.h"
#include "base/expected.h"

namespace platform {

class DNSProxySystemDriver : public std::enable_shared_from_this<DNSProxySystemDriver> {
public:
    static constexpr std::string_view providerBundleIdentifier = "io.ombrix.duskway.dnsproxy";

    struct Timing {
        double startTimeout = 60.0;    // longer than the provider's own start deadline
        double stopTimeout = 20.0;     // then the process ends with a failure status
        double rereadInterval = 30.0;  // in case a change event was lost
    };

    // Where the flows come from; destroying it closes every socket and flow.
    class FlowSource {
    public:
        virtual ~FlowSource() = default;
        // Where the flows come from, for the log.
        virtual std::string description() const = 0;
    };
    using FlowHandler = std::function<bool(std::shared_ptr<NEAppProxyFlow> flow)>;

    using PreferenceReader =
        std::function<duskway::Expected<std::optional<DNSProxyPreferenceStore::Saved>, DNSProxyPreferenceError>()>;
    using ProviderFactory = std::function<std::shared_ptr<NEDNSProxyProvider>()>;
    using FlowSourceFactory =
        std::function<duskway::Expected<std::unique_ptr<FlowSource>, std::string>(FlowHandler handler)>;
    using Exit = std::function<void(int status)>;
    using StateObserver = std::function<void(const std::string& state)>;

    struct Dependencies {
        std::shared_ptr<DispatchQueue> queue;  // the control thread; the clock of every timeout
        PreferenceReader readPreference;
        ProviderFactory makeProvider;  // called once, before the first start
        FlowSourceFactory openFlows;
        Exit exit;
        Timing timing;
        // Null: the machine's DNS is left as it is.
        std::shared_ptr<DNSProxyRouting> routing;
        // Called on the queue; may be null.
        StateObserver stateChanged;
    };

    enum class Phase { idle, starting, running, stopping };

    explicit DNSProxySystemDriver(Dependencies dependencies);
    ~DNSProxySystemDriver();
    DNSProxySystemDriver(const DNSProxySystemDriver&) = delete;
    DNSProxySystemDriver& operator=(const DNSProxySystemDriver&) = delete;

    // Reads the preference for the first time and begins the periodic re-read.
    void activate();
    // The preference may have changed (any thread).
    void preferenceMayHaveChanged();
    // Stops the provider in order and then exits with `status` (any thread); the
    // first call starts the stop, and a later failure status still replaces a success.
    void terminate(int status = EXIT_SUCCESS);

    // On the queue (tests): the current phase.
    Phase phase() const;

private:
    struct Run;

    void evaluate();
    void begin(std::optional<PropertyValue::Dict> configuration, DNSProxyPreferenceStore::Revision revision);
    void startCompleted(std::uint64_t run, std::optional<NSError> error);
    void startTimedOut(std::uint64_t run);
    void cancelled(std::uint64_t run, NSError error);
    void stop(NEProviderStopReason reason);
    void stopCompleted(std::uint64_t run);
    void stopTimedOut(std::uint64_t run);
    void scheduleReread();
    // Tells the observer `state` unless it is the one told last.
    void report(std::string state);
    // A start failed: logged at error level, told, and the run stopped.
    void failStart(std::string failure);
    void post(std::function<void(DNSProxySystemDriver&)> work);

    Dependencies dependencies_;
    std::shared_ptr<NEDNSProxyProvider> provider_;
    Phase phase_ = Phase::idle;
    std::uint64_t runCount_ = 0;
    std::unique_ptr<Run> run_;
    std::unique_ptr<FlowSource> flows_;
    // The save whose start failed: it is not started again.
    std::optional<DNSProxyPreferenceStore::Revision> failedRevision_;
    std::optional<std::string> lastRefusal_;
    DispatchCancel rereadTimer_;
    // The run a cancellation belongs to, read on the provider's thread.
    std::shared_ptr<std::atomic<std::uint64_t>> currentRun_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool terminating_ = false;
    int exitStatus_ = EXIT_SUCCESS;
    bool activated_ = false;
    bool routed_ = false;
    std::optional<std::string> reported_;
};

}  // namespace platform
