/*
 * Adapts the channel's client to the interface the application uses. make() creates the channel
 * client first and builds an adapter only around one that succeeded; the other calls then go
 * straight to client_. Errors from make() and start() both pass through classification(), so the
 * application does not see the transport's own error type.
 */
#include "Duskway/SystemHostStatusClient.h"

#include <type_traits>
#include <utility>

#include "Platform/XPC/XPCSocketClientConnection.h"
#include "Shared/ProviderStatusChannel.h"

namespace duskway {
namespace {

HostStatusClient::Classification classification(const ProviderStatusTransport::Error& error) {
    return HostStatusClient::Classification(ProviderStatusTransport::diagnosticClassification(error));
}

}  // namespace

Expected<std::shared_ptr<HostStatusClient>, HostStatusClient::Classification> SystemHostStatusClient::make(
    const std::filesystem::path& host, const std::filesystem::path& provider, const std::string& expectedBuild,
    Environment environment) {
    // The environment arrives by value and is moved on, so the caller's own copy is not used up.
    auto client = ProviderStatusTransport::Client::make(host, provider, expectedBuild, std::move(environment));
    if (!client) return unexpected(classification(client.error()));
    // Converted to the interface pointer here because that is the value type the returned Expected
    // holds.
    return std::shared_ptr<HostStatusClient>(std::make_shared<SystemHostStatusClient>(std::move(*client)));
}

HostStatusClientFactory SystemHostStatusClient::factory(Environment environment) {
    // The lambda is not mutable, so its captured environment is const and each call copies it into
    // make(). One factory can therefore make many clients from the same settings.
    return [environment = std::move(environment)](
               const std::filesystem::path& host, const std::filesystem::path& provider,
               const std::string& expectedBuild) { return make(host, provider, expectedBuild, environment); };
}

// Static, so it can be asked before a client exists; it needs just the channel's service name and
// the default trust.
bool SystemHostStatusClient::serviceListening() {
    return platform::XPCSocketClientConnection::serviceListening(ProviderStatusChannel::machService(),
                                                                 platform::XPCSocketClientConnection::defaultTrust());
}

SystemHostStatusClient::SystemHostStatusClient(std::shared_ptr<ProviderStatusTransport::Client> client)
    : client_(std::move(client)) {}

Expected<void, HostStatusClient::Classification> SystemHostStatusClient::start() {
    auto started = client_->start();
    if (!started) return unexpected(classification(started.error()));
    return {};
}

// The very report object the channel client accepted reaches the application,
// which tells reports apart by identity; so the delivery is passed, not wrapped
// in a copy-making conversion.
static_assert(std::is_same_v<HostStatusClient::Delivery, ProviderStatusTransport::Client::Delivery>);

void SystemHostStatusClient::tick(Delivery delivery) { client_->tick(std::move(delivery)); }

void SystemHostStatusClient::stop() { client_->stop(); }

bool SystemHostStatusClient::hasClosedForGood() const { return client_->hasClosedForGood(); }

}  // namespace duskway
