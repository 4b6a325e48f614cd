#pragma once
// Starts the menu-bar application on a desktop the entry point has opened: the
// standard user defaults, the shared application on the given loop and toolkit,
// and the application object as its delegate, with the production
// collaborators. Returns the exit status once the application has ended.
//
// The entry point owns the loop and the toolkit, which outlive the call. Main
// thread only.

#include <string>
#include <vector>

#include "Platform/AppKit/AppKitToolkit.h"
#include "Platform/Dispatch/MainLoop.h"

namespace duskway {

// `arguments` include the program path.
int runDuskwayApp(platform::MainLoop& loop, platform::AppKitToolkit& toolkit, std::vector<std::string> arguments);

}  // namespace duskway
