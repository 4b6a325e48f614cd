#pragma once
// System-extension mode: what the operating system does for a DNS-proxy
// extension, done inside the extension process. startSystemExtensionMode()
// starts the control thread that watches the machine's DNS-proxy preference
// and drives the provider (DNSProxySystemDriver), the DNS listeners that hand
// it flows, the handling of SIGTERM and SIGINT (an orderly stop, then exit
// status 0) and, with a lifeline, the end of a process it depends on (an orderly
// stop, then a failure status; a lifeline that ends because this process is
// exiting, as beforeExit may make it, is no failure). The process's other threads must be started after it, so that
// they inherit the blocked termination signals.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/NetworkExtension/DNSProxyRouting.h"
#include "Platform/NetworkExtension/NEDNSProxyProvider.h"

namespace platform {

class NEProvider {
public:
    struct SystemExtensionSettings {
        // Where the preference file lives (DNSProxyPreferenceStore::systemRoot()).
        std::filesystem::path systemRoot;
        // The DNS listeners' port on 127.0.0.1 and ::1.
        std::uint16_t port = 53;
        // The extension's bundle identifier: flows from sockets of this
        // process's own user carry it as their source signing identifier.
        std::optional<std::string> bundleIdentifier;
        // Sends the machine's DNS to the listeners while a provider runs;
        // null leaves it as it is.
        std::shared_ptr<DNSProxyRouting> routing;
        // Runs once, just before the process ends on its own (after a stop, or
        // when a stop hangs), on whichever thread ends it.
        std::function<void()> beforeExit;
        // A process this one cannot keep its promise without, by its pidfd (or -1):
        // once it has ended, the provider is stopped in order and the process exits
        // with a failure status, so that its supervisor starts both afresh.
        int lifeline = -1;
        // What that process is, for the log line that says why.
        std::string lifelineName;
        // What the system side is doing, in words, each time it changes
        // (DNSProxySystemDriver); called on its control thread. May be null.
        std::function<void(const std::string& state)> stateChanged;
    };

    using ProviderFactory = std::function<std::shared_ptr<NEDNSProxyProvider>()>;

    // Starts system-extension mode once per process; a second call does
    // nothing. `makeProvider` is called once, before the first start.
    static void startSystemExtensionMode(SystemExtensionSettings settings, ProviderFactory makeProvider);
};

}  // namespace platform
