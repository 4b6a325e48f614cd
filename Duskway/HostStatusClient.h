#pragma once
// What the menu-bar application needs of a status client of the extension's
// authenticated status channel: start it, poll it once per tick with a delivery
// callback, stop it, and tell whether it has closed for good (its connections
// used up), after which it delivers nothing but absence. The application makes
// its clients through a factory, so tests script them.
//
// The application owns its client and calls it on the main thread; a client
// calls the delivery on a queue of its own, and the application hops to the
// main loop before it touches any state.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Uuid.h"
#include "Shared/HostStatusLifecycle.h"
#include "base/expected.h"

namespace duskway {

class HostStatusClient {
public:
    // The connection epoch (none while disconnected), the report the client
    // accepted last and when it accepted it (none without a report).
    using Delivery = std::function<void(std::optional<platform::Uuid> epoch, HostStatusLifecycle::Report report,
                                        std::optional<double> acceptedAt)>;
    // A failure's classification word for the log ("security-validation", ...).
    using Classification = std::string;

    virtual ~HostStatusClient() = default;

    virtual Expected<void, Classification> start() = 0;
    virtual void tick(Delivery delivery) = 0;
    virtual void stop() = 0;
    virtual bool hasClosedForGood() const = 0;

protected:
    HostStatusClient() = default;
};

// Builds an unstarted client for the host bundle, the extension bundle inside it
// and the build the extension must report.
using HostStatusClientFactory =
    std::function<Expected<std::shared_ptr<HostStatusClient>, HostStatusClient::Classification>(
        const std::filesystem::path& host, const std::filesystem::path& provider, const std::string& expectedBuild)>;

}  // namespace duskway
