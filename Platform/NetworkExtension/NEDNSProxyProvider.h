#pragma once
// The DNS-proxy provider as the system side sees it: the three calls it makes
// (start, stop, a new flow) and the one call the provider makes back
// (cancel). The extension subclasses NEDNSProxyProvider; the system-side
// driver creates the subclass, installs its cancel observer, and calls start,
// flows and stop from threads of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/NSError.h"
#include "Platform/Foundation/PropertyValue.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"

namespace platform {

// Why the system stops a provider; the values are the platform's own.
enum class NEProviderStopReason : std::int64_t {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superceded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
    internalError = 17,
};

constexpr std::int64_t rawValue(NEProviderStopReason reason) noexcept { return static_cast<std::int64_t>(reason); }

class NEDNSProxyProvider : public std::enable_shared_from_this<NEDNSProxyProvider> {
public:
    // The provider configuration dictionary of the DNS-proxy preference;
    // absent when the preference carries none.
    using Options = std::optional<PropertyValue::Dict>;
    // Called once per start: no error means the proxy runs.
    using StartCompletion = std::function<void(std::optional<NSError> error)>;
    // Called once per stop, when the provider has released everything.
    using StopCompletion = std::function<void()>;
    // Receives every cancelProxyWithError call.
    using CancelObserver = std::function<void(const NSError& error)>;

    virtual ~NEDNSProxyProvider() = default;
    NEDNSProxyProvider(const NEDNSProxyProvider&) = delete;
    NEDNSProxyProvider& operator=(const NEDNSProxyProvider&) = delete;

    // The system side calls these from any thread but never from the provider's
    // own queue. start and stop return at once and complete later, on any
    // thread; the driver sends no second start before the first completed and
    // always sends a stop after a start, also after a failed one.
    virtual void startProxy(Options options, StartCompletion completion) = 0;
    virtual void stopProxy(NEProviderStopReason reason, StopCompletion completion) = 0;
    // Whether the provider took the flow. A flow it refuses was never opened:
    // the caller keeps it for a while and may offer it again, and closes it
    // unanswered when it gives up; it is never answered by anyone else.
    virtual bool handleNewFlow(std::shared_ptr<NEAppProxyFlow> flow) = 0;

    // The provider gives up: the observer is told, and the system side answers
    // with a stop (reason providerFailed). Callable from any thread at any
    // time, also repeatedly (a failing run may call it once per status
    // report): the observer gets every call and must treat repeats as one. A
    // call without an observer is dropped. The observer runs on the caller's
    // thread, outside any lock of this class, so it may call back into the
    // provider or replace itself; it must not block on the provider's queue.
    void cancelProxyWithError(const NSError& error);

    // Installed by the system side before the first start; an empty function
    // removes it. Safe against a concurrent cancelProxyWithError.
    void setCancelObserver(CancelObserver observer);

protected:
    NEDNSProxyProvider() = default;

private:
    std::mutex observerMutex_;
    std::shared_ptr<const CancelObserver> observer_;
};

}  // namespace platform
