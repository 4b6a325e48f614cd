#pragma once
// The resolver core's C interface over the in-process fake Tor client: every
// provider created afterwards in this process builds its resolver with a Tor
// client of one FakeTorNetwork, whose only stream target "dns.example:53" leads
// to a scripted DNS server on loopback. The server answers the Tor health check,
// so a provider reaches Tor ready once the fake's bootstrap succeeds. It also
// builds configuration records for duskway_provider_create.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/duskway.h"
#include "tests/support/FakeTorClient.h"
#include "tests/support/ScriptedDnsServer.h"

namespace duskway::test {

// The texts of one configuration record; `record()` points into them.
struct CoreConfig {
    std::uint32_t version = DUSKWAY_PROVIDER_CONFIG_VERSION;
    std::uint32_t policy = DUSKWAY_POLICY_STRICT;
    std::uint64_t generation = 7;
    std::string stateDirectory = "/var/lib/duskway-test/state";
    std::string cacheDirectory = "/var/lib/duskway-test/cache";
    std::string torUpstreams = "dns.example";
    std::string directUpstreams;
    std::uint32_t maxRequests = 16;
    std::uint32_t maxBytes = 262'144;

    duskway_provider_config record() const;
};

class FakeTorCore {
public:
    // Installs the fake for the rest of the process (one per process).
    static std::unique_ptr<FakeTorCore> install();
    ~FakeTorCore();

    FakeTorNetwork& network() { return *network_; }
    ScriptedDnsServer& dns() { return *dns_; }

    // A query for `name` (type A) with the given id; its answer is scripted with `address`.
    std::vector<std::uint8_t> answeredQuery(const std::string& name, std::uint16_t id,
                                            const std::string& address = "127.0.0.9");
    // A query the server never answers (the stream stays open).
    std::vector<std::uint8_t> silentQuery(const std::string& name, std::uint16_t id);

private:
    FakeTorCore() = default;
    std::shared_ptr<FakeTorNetwork> network_;
    std::unique_ptr<ScriptedDnsServer> dns_;
};

// A standard query for an A record of `name`.
std::vector<std::uint8_t> dnsQuery(const std::string& name, std::uint16_t id);

}  // namespace duskway::test
