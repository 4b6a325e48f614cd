#pragma once
// The application's status client in production: the host's end of the
// extension's status channel (ProviderStatusTransport::Client) behind the
// application's HostStatusClient seam. Failures become their classification
// words; deliveries pass through unchanged.
//
// The application owns the adapter, which owns the channel client. Every call
// may come from any thread; the channel client does its work on its own queue
// and calls the delivery there.

#include <filesystem>
#include <memory>
#include <string>

#include "Duskway/HostStatusClient.h"
#include "Shared/ProviderStatusClient.h"

namespace duskway {

class SystemHostStatusClient final : public HostStatusClient {
public:
    using Environment = ProviderStatusTransport::Client::Environment;

    // An unstarted client, or the classification of why none could be made.
    static Expected<std::shared_ptr<HostStatusClient>, Classification> make(const std::filesystem::path& host,
                                                                            const std::filesystem::path& provider,
                                                                            const std::string& expectedBuild,
                                                                            Environment environment);

    // A factory making every client on `environment` (the process's own by default).
    static HostStatusClientFactory factory(Environment environment = Environment());

    // Whether anything listens on the extension's status socket; false only
    // when it is missing or refuses connections (the extension is not running).
    static bool serviceListening();

    explicit SystemHostStatusClient(std::shared_ptr<ProviderStatusTransport::Client> client);

    Expected<void, Classification> start() override;
    void tick(Delivery delivery) override;
    void stop() override;
    bool hasClosedForGood() const override;

private:
    const std::shared_ptr<ProviderStatusTransport::Client> client_;
};

}  // namespace duskway
