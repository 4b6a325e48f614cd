#pragma once
// "--inspect-proxy" prints the saved DNS-proxy preference; "--stop-proxy"
// disables this application's own saved preference and reads it back to verify.
// Another provider's preference is never written, and only the enabled flag of
// ours changes. Each ends with one line (logged through HostCommandLine::finish)
// and a status, at the latest after HostCommandLine::commandTimeoutSeconds.
//
// Main thread: the preference manager's completions come back on the main loop,
// which run() spins until the command has ended.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Duskway/HostCommandLine.h"
#include "Duskway/HostPreferenceManager.h"
#include "Platform/Dispatch/MainLoop.h"

namespace duskway {

class ProxyPreferenceCommand {
public:
    ProxyPreferenceCommand() = delete;

    static constexpr std::string_view providerSuffix = ".dnsproxy";
    static constexpr std::string_view timeoutText = "Timed out disabling proxy; installation aborted.";
    static constexpr std::string_view missingIdentifierText =
        "Bundle identifier missing; the expected provider is unknown. No preference was read or written.";

    struct Environment {
        platform::MainLoop& mainLoop;
        // The store below the serialized manager (the system's, in the program).
        std::shared_ptr<HostPreferenceManager> store;
        std::optional<std::string> bundleIdentifier;
        HostCommandLine::Terminate terminate;
    };

    static void run(bool inspect, const Environment& environment);
};

}  // namespace duskway
