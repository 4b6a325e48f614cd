#pragma once
// The host program's entry: from the argument list alone it picks one
// command-line operation, which ends the process with one result line and a
// status, or the menu-bar application.
//
// In this order: the extension activation flags (ExtensionInstallCommand, which
// ends the process itself), "--status-once" (only as the sole argument),
// "--inspect-proxy" or "--stop-proxy" anywhere (inspect wins), else the
// application; unknown arguments are ignored. The command modes run on a plain
// main loop and never start a GUI toolkit.
//
// Every command ends through a Terminate sink: in the program it prints the line
// on standard output, flushes and ends the process at once (from any thread,
// first caller wins); tests pass a recorder instead. Main thread, except the
// status printer, which ends the process from the status query's queue.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Log/Log.h"

namespace duskway {

class HostCommandLine {
public:
    HostCommandLine() = delete;

    static constexpr std::string_view statusOnceFlag = "--status-once";
    static constexpr std::string_view stopProxyFlag = "--stop-proxy";
    static constexpr std::string_view inspectProxyFlag = "--inspect-proxy";

    static constexpr int statusSucceeded = 0;
    static constexpr int statusFailed = 1;
    static constexpr int statusUsage = 2;
    // Both the status query and the preference operations end by then.
    static constexpr double commandTimeoutSeconds = 30.0;

    static constexpr std::string_view statusOnceUsageText =
        "Use --status-once alone; no other operation was performed.";

    enum class Mode { statusOnce, statusOnceMisused, inspectProxy, stopProxy, application };
    // `arguments` include the program path.
    static Mode mode(const std::vector<std::string>& arguments);

    // Prints `line` and ends the process with `status`; a recorder in tests.
    using Terminate = std::function<void(std::string_view line, int status)>;
    static Terminate processTerminate();

    // Subsystem "io.ombrix.duskway", category "ExtensionHost": the host's one
    // logger, made on first use (first thing in main).
    static const platform::Logger& log();

    // Logs the result, then ends through `terminate`.
    static void finish(const Terminate& terminate, std::string_view message, int status);

    // The menu-bar application, handed in by the program: it alone links the
    // desktop toolkit, which the helpers sharing this library must not carry.
    using Application = int (*)(int argc, char** argv);

    // The whole program; returns only the application's status.
    static int main(int argc, char** argv, Application application);
};

}  // namespace duskway
