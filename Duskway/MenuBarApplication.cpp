#include "Duskway/MenuBarApplication.h"

#include <iostream>

#include "Duskway/HostCommandLine.h"

namespace duskway {

// This build has no menu-bar application yet: say so and fail, so that a
// script that mistyped a flag learns of it at once instead of waiting.
int runMenuBarApplication(int, char**) {
    std::cerr << "The Duskway menu-bar application is not available in this build; use --status-once, "
                 "--inspect-proxy, --stop-proxy, --activate-extension-once or --deactivate-extension-once."
              << std::endl;
    return HostCommandLine::statusFailed;
}

}  // namespace duskway
