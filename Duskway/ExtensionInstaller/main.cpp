// The privileged extension installer: started by root or through pkexec, it
// installs, replaces or removes the DNS-proxy extension of the installed host
// bundle and its systemd service, and nothing else.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Duskway/ExtensionInstallerHelper.h"
#include "Duskway/ExtensionServiceSupervisor.h"
#include "Duskway/RootHelperProcess.h"

#ifndef DUSKWAY_HOST_BUNDLE
#error "DUSKWAY_HOST_BUNDLE is a build setting"
#endif

int main(int argc, char** argv) {
    using duskway::ExtensionInstallerHelper;
    duskway::prepareRootHelperProcess();
    std::string message;
    const int status = duskway::runRootHelper(
        ExtensionInstallerHelper::statusFailed,
        [&](std::string& said) {
            const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
            const ExtensionInstallerHelper::Layout layout{
                DUSKWAY_HOST_BUNDLE,
                ExtensionInstallerHelper::installRoot(std::getenv("PKEXEC_UID"), std::getenv("DUSKWAY_INSTALL_ROOT"))};
            duskway::SystemdExtensionSupervisor supervisor(layout.installRoot);
            return ExtensionInstallerHelper::run(
                arguments, layout, platform::SecurityFramework::shared(), supervisor,
                std::chrono::steady_clock::now() + ExtensionInstallerHelper::runTimeout, said);
        },
        message);
    if (status != ExtensionInstallerHelper::statusDone) std::fprintf(stderr, "%s\n", message.c_str());
    return status;
}
