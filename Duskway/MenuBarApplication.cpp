/*
 * Sets up the main loop and the GTK toolkit, runs the application on them and reduces the outcome
 * to the two exit statuses of the command line. A launch that finds another instance running
 * counts as success.
 */
#include "Duskway/MenuBarApplication.h"

#include <iostream>
#include <string>
#include <vector>

#include "Duskway/DuskwayAppLaunch.h"
#include "Duskway/HostCommandLine.h"
#include "Platform/AppKit/GLibMainLoop.h"
#include "Platform/AppKit/GtkToolkit.h"
#include "Shared/ProviderStatusChannel.h"

namespace duskway {

int runMenuBarApplication(int argc, char** argv) {
    // Declared before the toolkit, which is opened on it, so that it is destroyed after the
    // toolkit.
    platform::GLibMainLoop loop;
    auto toolkit = platform::GtkToolkit::open(loop, std::string(ProviderStatusChannel::hostBundleIdentifier));
    if (!toolkit) {
        // The running instance was asked to bring its window forward; this launch is done.
        if (toolkit.error().kind == platform::GtkToolkitFailure::Kind::alreadyRunning) {
            return HostCommandLine::statusSucceeded;
        }
        std::cerr << toolkit.error().message << std::endl;
        return HostCommandLine::statusFailed;
    }
    const int status = runDuskwayApp(loop, **toolkit, std::vector<std::string>(argv, argv + argc));
    // Any nonzero result becomes the one failure status; the number itself is not passed on.
    return status == 0 ? HostCommandLine::statusSucceeded : HostCommandLine::statusFailed;
}

}  // namespace duskway
