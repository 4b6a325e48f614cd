#pragma once
// The Duskway side of the benchmark: one resolver core behind its C interface
// (src/duskway.h), Strict policy, one Tor upstream, its own tor client on the
// loopback network. Queries are submitted through duskway_provider_submit and
// their answers come back through the response callback.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "Platform/Tor/TorClient.h"
#include "Platform/Tor/TorDaemon.h"
#include "base/expected.h"
#include "bench/QueryPaths.h"

namespace duskway::bench {

class DuskwayCore {
public:
    // Creates the provider and waits until its health record says Tor is ready.
    // `factory` is the Tor client layer the core uses (the daemon, or the fake).
    static Expected<std::unique_ptr<DuskwayCore>, std::string> start(torclient::ClientFactoryPtr factory,
                                                                     std::string torUpstream,
                                                                     asio::any_io_executor executor);
    ~DuskwayCore();
    DuskwayCore(const DuskwayCore&) = delete;
    DuskwayCore& operator=(const DuskwayCore&) = delete;

    // A path that resolves through this core; answers are handed to `executor`.
    std::unique_ptr<QueryPath> path();
    // Shuts the provider down and waits (at most 30 s) for its stopped callback.
    void shutdown();

private:
    DuskwayCore() = default;
    std::uint64_t handle_ = 0;
    asio::any_io_executor executor_;
    std::shared_ptr<torclient::TemporaryFolder> folder_;
};

// The Tor client layer over the tor daemon, joined to the loopback network.
torclient::ClientFactoryPtr loopbackDaemonFactory(torclient::TorOptions clientOptions);

}  // namespace duskway::bench
