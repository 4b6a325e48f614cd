// The privileged preference writer: started by root or through pkexec, it
// saves or removes the machine's DNS-proxy preference and nothing else.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Duskway/PreferenceWriterHelper.h"
#include "Duskway/RootHelperProcess.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"

int main(int argc, char** argv) {
    using duskway::PreferenceWriterHelper;
    duskway::prepareRootHelperProcess();
    std::string message;
    const int status = duskway::runRootHelper(
        PreferenceWriterHelper::statusFailed,
        [&](std::string& said) {
            const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
            const auto root = PreferenceWriterHelper::systemRoot(std::getenv("PKEXEC_UID"),
                                                                 platform::DNSProxyPreferenceStore::systemRoot());
            // Only root's own files are trusted here, whoever asked for the change.
            const platform::DNSProxyPreferenceStore store(root, {0});
            return PreferenceWriterHelper::run(arguments, store, said);
        },
        message);
    if (status != PreferenceWriterHelper::statusDone) std::fprintf(stderr, "%s\n", message.c_str());
    return status;
}
