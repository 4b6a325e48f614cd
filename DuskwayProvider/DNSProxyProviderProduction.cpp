// The provider's production wiring, kept apart from the provider itself: it is
// the one place that reaches the resolver core linked into the program, so the
// tests, which bring their own core, never pull it in.

#include <memory>
#include <string>

#include "DuskwayProvider/DNSProxyProvider.h"
#include "DuskwayProvider/ProcessStatusService.h"
#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Foundation/FileManager.h"

namespace duskway {

DNSProxyProvider::Environment DNSProxyProvider::productionEnvironment() {
    // The one background queue for slow preparation work, shared by every start.
    static const auto utility = std::make_shared<platform::DispatchSerialQueue>("duskway.utility");
    Environment environment;
    environment.queue = std::make_shared<platform::DispatchSerialQueue>("duskway.dns-proxy");
    environment.utilityQueue = utility;
    environment.supportDirectory = []() -> Expected<std::filesystem::path, std::string> {
        auto folder = platform::FileManager::applicationSupportDirectory(true);
        if (!folder) return unexpected(platform::describe(folder.error()));
        return *folder;
    };
    environment.createRuntime = [](ProviderCABI::Configuration configuration,
                                   ProviderCABI::CreationCompletion completion) {
        ProviderCABI::create(std::move(configuration), std::move(completion));
    };
    environment.owner = ProcessStatusService::shared().owner();
    environment.ownSigningIdentifier = std::string(bundleIdentifier);
    return environment;
}

}  // namespace duskway
