#pragma once
// "--status-once": asks the running extension once for its status and prints
// the one line that says what came back, or why nothing valid did. The line
// never claims more than that the channel answered. No log line is written.
//
// run() starts the query, then waits on the main loop for at most
// HostCommandLine::commandTimeoutSeconds; the printer ends the command from the
// query's own queue, normally long before. Main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Duskway/HostCommandLine.h"
#include "Duskway/ProviderStatusOnce.h"
#include "Platform/Dispatch/MainLoop.h"

namespace duskway {

class StatusOnceCommand {
public:
    StatusOnceCommand() = delete;

    // Stands in for a bundle without a build: it fails the build check.
    static constexpr std::string_view invalidBuild = "invalid build";
    static constexpr std::string_view timeoutText = "Status command timed out; no routing or protection verified.";

    // Starts one query and drops the operation (it keeps itself alive).
    using Query = std::function<void(const std::filesystem::path& host, const std::filesystem::path& provider,
                                     std::string expectedBuild, ProviderStatusOnce::Completion completion)>;
    static Query statusChannelQuery();

    struct Environment {
        platform::MainLoop& mainLoop;
        std::filesystem::path host;
        std::optional<std::string> bundleVersion;  // "CFBundleVersion"
        Query query;
        HostCommandLine::Terminate terminate;
    };

    static void run(const Environment& environment);

    // The printed line and the exit status of a result.
    static std::string line(const ProviderStatusOnce::Result& result);
    static int status(const ProviderStatusOnce::Result& result);
};

}  // namespace duskway
