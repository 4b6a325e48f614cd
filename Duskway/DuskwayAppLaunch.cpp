#include "Duskway/DuskwayAppLaunch.h"

#include "Duskway/DuskwayApp.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/ProviderStatusChannel.h"

namespace duskway {

int runDuskwayApp(platform::MainLoop& loop, platform::AppKitToolkit& toolkit, std::vector<std::string> arguments) {
    loop.preconditionMainThread("runDuskwayApp");
    auto defaults = platform::UserDefaults::forDomain(ProviderStatusChannel::hostBundleIdentifier);
    if (!defaults) {
        platform::Logger("io.ombrix.duskway", "ExtensionHost")
            .error("The application's settings folder is unusable; not started.");
        return 1;
    }
    platform::NSApplication application(loop, toolkit, std::move(arguments));
    // A status-bar application: listed among running applications only while its window is open.
    application.setActivationPolicy(platform::NSApplicationActivationPolicy::accessory);
    auto app = DuskwayApp::create(DuskwayApp::systemCollaborators(application, *defaults));
    application.setDelegate(app.get());
    application.run();
    application.setDelegate(nullptr);
    return 0;
}

}  // namespace duskway
