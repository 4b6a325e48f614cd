#pragma once
// The command-line activation and deactivation of the DNS-proxy extension that
// installation scripts use: "--activate-extension-once" or
// "--deactivate-extension-once" submits exactly one system-extension request,
// writes what it does and what happened to standard error, waits at most 120
// seconds while running the main loop, and ends with a status a script can act
// on. It never touches the DNS-proxy preference.
//
// Everything runs on the main thread: the flag check requires it, the request
// delivers its callbacks on the main loop, and the wait runs that loop in steps
// of at most 0.1 s. The clock, the loop step, the submission and the signature
// test are injected so that tests run the whole wait on virtual time.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"

namespace duskway {

class ExtensionInstallCommand {
public:
    ExtensionInstallCommand() = delete;

    static constexpr std::string_view activateFlag = "--activate-extension-once";
    static constexpr std::string_view deactivateFlag = "--deactivate-extension-once";
    static constexpr std::string_view extensionIdentifier = "io.ombrix.duskway.dnsproxy";
    static constexpr double waitSeconds = 120.0;
    static constexpr double longestLoopStepSeconds = 0.1;

    static constexpr int statusCompleted = 0;
    static constexpr int statusUsage = 64;
    static constexpr int statusFailed = 70;
    static constexpr int statusRebootRequired = 75;
    static constexpr int statusTimedOut = 124;

    struct Environment {
        platform::MainLoop& mainLoop;
        std::function<double()> uptime;
        // Runs the main loop for at most that many seconds.
        std::function<void(double seconds)> runLoopFor;
        std::function<void(const platform::OSSystemExtensionRequestRef&)> submit;
        std::function<bool(const platform::OSSystemExtensionProperties&)> hasExpectedSignature;
        std::ostream& standardError;
    };

    // The production environment: system uptime, the loop's own steps, the
    // shared system-extension manager, the program's code-signing layer, stderr.
    static Environment systemEnvironment(platform::MainLoop& mainLoop);

    // `arguments` are those after the program path. Nothing when neither flag is
    // there; otherwise the exit status, after the whole command has run.
    static std::optional<int> run(const std::vector<std::string>& arguments, const Environment& environment);

    // Returns when neither flag is present; otherwise ends the process.
    static void runIfRequested(int argc, char** argv, platform::MainLoop& mainLoop);

    // Whether an extension copy is this application's extension, signed by the
    // build's team under the pinned anchor, with every file sealed (strict).
    static bool hasExpectedSignature(const platform::OSSystemExtensionProperties& properties,
                                     const platform::CodeSigningApi& api);
    static std::string expectedRequirement();
};

}  // namespace duskway
