/*
 * Settles on one mode from the argument list, then acts on it in a fixed order: extension
 * activation, a command mode, the application. runCommand() hands each command the loop, the
 * bundle facts it needs and a terminate sink. A result travels only through that sink, so a
 * command that returns has delivered nothing main() could use.
 */
#include "Duskway/HostCommandLine.h"

#include <algorithm>
#include <memory>

#include "Duskway/ExtensionInstallCommand.h"
#include "Duskway/HostPreferenceManager.h"
#include "Duskway/ProxyPreferenceCommand.h"
#include "Duskway/StatusOnceCommand.h"
#include "Platform/Dispatch/PlainMainLoop.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Log/ProcessExit.h"

namespace duskway {

namespace {

// Whole arguments are compared, so "--status-once=1" does not count as the flag.
bool contains(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

void runCommand(HostCommandLine::Mode mode, platform::MainLoop& mainLoop, const HostCommandLine::Terminate& terminate) {
    using Mode = HostCommandLine::Mode;
    switch (mode) {
        case Mode::statusOnceMisused:
            // Refused before anything is contacted, and not logged.
            return terminate(HostCommandLine::statusOnceUsageText, HostCommandLine::statusUsage);
        case Mode::statusOnce: {
            const auto bundle = platform::Bundle::main();
            return StatusOnceCommand::run(
                {mainLoop, bundle.bundlePath(), bundle.version(), StatusOnceCommand::statusChannelQuery(), terminate});
        }
        case Mode::inspectProxy:
        case Mode::stopProxy:
            // One command serves both modes; its first argument is true for inspecting and false
            // for stopping.
            return ProxyPreferenceCommand::run(mode == Mode::inspectProxy,
                                               {mainLoop, std::make_shared<SystemHostPreferenceManager>(),
                                                platform::Bundle::main().bundleIdentifier(), terminate});
        case Mode::application: return;
    }
}

}  // namespace

// The order of the tests settles mixed lists: a program path followed by "--status-once" and
// "--stop-proxy" has size 3 and gives statusOnceMisused, so the proxy is left alone.
HostCommandLine::Mode HostCommandLine::mode(const std::vector<std::string>& arguments) {
    // The program path counts: "--status-once" must be the one argument after it.
    if (contains(arguments, statusOnceFlag)) return arguments.size() == 2 ? Mode::statusOnce : Mode::statusOnceMisused;
    if (contains(arguments, inspectProxyFlag)) return Mode::inspectProxy;
    if (contains(arguments, stopProxyFlag)) return Mode::stopProxy;
    return Mode::application;
}

HostCommandLine::Terminate HostCommandLine::processTerminate() {
    return [](std::string_view line, int status) {
        platform::printLineAndExit(platform::ExitStream::standardOutput, line, status);
    };
}

const platform::Logger& HostCommandLine::log() {
    static const platform::Logger logger("io.ombrix.duskway", "ExtensionHost");
    return logger;
}

// The log entry must come first: in the program the sink ends the process, and nothing after it
// would run.
void HostCommandLine::finish(const Terminate& terminate, std::string_view message, int status) {
    log().log("CLI result status={}: {}", status, message);
    terminate(message, status);
}

int HostCommandLine::main(int argc, char** argv, Application application) {
    log();
    // A negative argc would make a reversed range, hence the clamp. With argc 0 the list is empty
    // and mode() picks the application.
    const std::vector<std::string> arguments(argv, argv + std::max(argc, 0));
    const auto selected = mode(arguments);
    {
        // The command modes' loop: no display, no toolkit.
        platform::PlainMainLoop mainLoop;
        ExtensionInstallCommand::runIfRequested(argc, argv, mainLoop);
        if (selected != Mode::application) {
            runCommand(selected, mainLoop, processTerminate());
            // Every command ends the process; one that came back is a fault.
            platform::printLineAndExit(platform::ExitStream::standardError, "Command ended without a result.",
                                       statusFailed);
        }
    }
    // The inner scope has closed by now, so the plain loop is destroyed before the application
    // starts.
    return application(argc, argv);
}

}  // namespace duskway
