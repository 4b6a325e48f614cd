/*
 * Puts a resolver engine on the fake Tor network and hands it to the ffi layer. install() wires
 * the parts in order: the DNS server starts first because the route needs its port, and the engine
 * goes in last, once route and probe answer are set. After that a test passes CoreConfig::record()
 * to the C interface and sends bytes from the query helpers, which script the server before they
 * return.
 */
#include "tests/support/FakeTorCore.h"

#include <chrono>
#include <stdexcept>

#include "src/dns.h"
#include "src/ffi.h"
#include "src/provider.h"
#include "src/tor.h"

namespace duskway::test {

namespace {

// Empty text becomes a null pointer, which record() pairs with length 0.
const std::uint8_t* bytes(const std::string& text) {
    return text.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

// The record borrows the strings' storage, so this CoreConfig must outlive it and stay unchanged
// meanwhile. With the defaults, tor_upstreams has length 11 and direct_upstreams is null with
// length 0.
duskway_provider_config CoreConfig::record() const {
    duskway_provider_config record{};
    record.version = version;
    record.policy = policy;
    record.generation = generation;
    record.state_directory = bytes(stateDirectory);
    record.state_directory_len = stateDirectory.size();
    record.cache_directory = bytes(cacheDirectory);
    record.cache_directory_len = cacheDirectory.size();
    record.tor_upstreams = bytes(torUpstreams);
    record.tor_upstreams_len = torUpstreams.size();
    record.direct_upstreams = bytes(directUpstreams);
    record.direct_upstreams_len = directUpstreams.size();
    record.max_requests = maxRequests;
    record.max_bytes = maxBytes;
    return record;
}

std::vector<std::uint8_t> dnsQuery(const std::string& name, std::uint16_t id) {
    auto message = dns::query(id, name, dns::RecordType{dns::RecordType::A}, dns::RecordClass{dns::RecordClass::IN});
    if (!message) throw std::runtime_error("bad test name " + name);
    auto encoded = dns::encode(*message);
    if (!encoded) throw std::runtime_error("cannot encode a query for " + name);
    return std::move(*encoded);
}

std::unique_ptr<FakeTorCore> FakeTorCore::install() {
    auto dns = ScriptedDnsServer::start();
    if (!dns) throw std::runtime_error("scripted DNS server: " + dns.error());
    std::unique_ptr<FakeTorCore> core(new FakeTorCore);
    core->dns_ = std::move(*dns);
    core->network_ = FakeTorNetwork::create();
    // The host must match CoreConfig's default torUpstreams, since a target without a route fails.
    core->network_->route("dns.example:53",
                          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), core->dns_->port()));
    core->dns_->script(std::string(tor::kProbeName), dns::RecordType::A,
                       ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.2")}, false});

    tor::TorEnvironment environment;
    environment.factory = core->network_->factory();
    environment.status_poll = std::chrono::milliseconds(5);
    ffi::set_engine_for_testing(provider::resolver_engine(std::move(environment)));
    return core;
}

FakeTorCore::~FakeTorCore() = default;

// The id goes only into the query; the script is keyed by name and record type.
std::vector<std::uint8_t> FakeTorCore::answeredQuery(const std::string& name, std::uint16_t id,
                                                     const std::string& address) {
    dns_->script(name, dns::RecordType::A,
                 ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a(address)}, false});
    return dnsQuery(name, id);
}

std::vector<std::uint8_t> FakeTorCore::silentQuery(const std::string& name, std::uint16_t id) {
    dns_->script(name, dns::RecordType::A, ScriptedDnsServer::Silence{});
    return dnsQuery(name, id);
}

}  // namespace duskway::test
