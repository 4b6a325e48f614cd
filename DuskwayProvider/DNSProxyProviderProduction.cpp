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
    // Each runtime's owner keeps its own queue, run on the provider queue's
    // thread: a query then crosses to the core's thread and back, and no further.
    environment.supportDirectory = []() -> Expected<std::filesystem::path, std::string> {
        auto folder = platform::FileManager::applicationSupportDirectory(true);
        if (!folder) return unexpected(platform::describe(folder.error()));
        return *folder;
    };
    environment.createRuntime = [providerQueue = environment.queue](ProviderCABI::Configuration configuration,
                                                                    ProviderCABI::CreationCompletion completion) {
        ProviderRuntimeOwner::Queues queues;
        queues.owner = ProviderRuntimeOwner::queueOn(providerQueue);
        ProviderCABI::create(std::move(configuration), std::move(queues), std::move(completion));
    };
    environment.owner = ProcessStatusService::shared().owner();
    environment.ownSigningIdentifier = std::string(bundleIdentifier);
    return environment;
}

}  // namespace duskway
