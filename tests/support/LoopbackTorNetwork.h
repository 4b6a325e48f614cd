#pragma once
// A private Tor network on loopback for tests, benchmarks and the demo: three
// directory authorities and two exit relays from the tor package, on free
// 127.0.0.1 ports found at start, with keys made at start, a scripted DNS server
// that is the only resolver the exits know, and optionally an onion service (on a
// tor client of its own) whose port 53 leads to that DNS server. Exits accept
// streams to loopback addresses and to the DNS server's port only. Every process it
// starts is stopped by its pid when the network is destroyed; each also watches our
// pid and exits if we die first.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Process/ChildProcess.h"
#include "Platform/Tor/TorClient.h"
#include "Platform/Tor/TorDaemon.h"
#include "base/expected.h"
#include "tests/support/ScriptedDnsServer.h"

namespace duskway::test {

class LoopbackTorNetwork {
public:
    struct Options {
        bool onionService = false;
        // Where the network keeps its folders; a fresh temporary folder when empty.
        std::filesystem::path folder;
        // A port the exits also accept streams to at any address. Only for a
        // network namespace that has nothing but loopback, where "any address"
        // is an address of this machine.
        std::optional<std::uint16_t> anyAddressExitPort = std::nullopt;
    };

    // Starts every node; `waitUntilReady` tells when streams get through.
    static Expected<std::unique_ptr<LoopbackTorNetwork>, std::string> start(Options options);
    ~LoopbackTorNetwork();
    LoopbackTorNetwork(const LoopbackTorNetwork&) = delete;
    LoopbackTorNetwork& operator=(const LoopbackTorNetwork&) = delete;

    // Polls until a client bootstraps and a stream through an exit reaches the DNS
    // server (and the onion service, when there is one), at most until the deadline.
    Expected<void, std::string> waitUntilReady(std::chrono::steady_clock::duration limit);

    // The options a client needs to join this network (for DaemonClientFactory).
    torclient::TorOptions clientOptions() const;
    ScriptedDnsServer& dns() { return *dns_; }
    // "127.0.0.1:<port>" of the DNS server, as a stream target.
    std::string dnsTarget() const;
    // "<56 characters>.onion"; empty without an onion service.
    const std::string& onionAddress() const noexcept { return onionAddress_; }
    std::vector<pid_t> pids() const;
    const std::filesystem::path& folder() const noexcept { return folder_; }

    // Stops every node now (the destructor does it too).
    void stop();
    // Stops the exit relays and the onion service only: no stream leaves the network
    // any more, while the authorities and the DNS server keep running, so a test can
    // see that nothing reaches the server by another path.
    void stopExits();

private:
    LoopbackTorNetwork() = default;
    // The onion service runs on a client of its own, not on a relay.
    enum class Role { authority, exit, onionHost };
    struct Node {
        std::string nickname;
        Role role = Role::exit;
        std::filesystem::path dir;
        std::uint16_t orPort = 0;
        std::uint16_t dirPort = 0;
        std::string v3ident;
        std::string fingerprint;
        pid_t pid = -1;
        duskway::UniqueFd pidfd;
        duskway::UniqueFd output;
    };
    struct StartFailure {
        std::string text;
        bool portTaken = false;
    };
    static Expected<std::unique_ptr<LoopbackTorNetwork>, StartFailure> startOnce(const Options& options, bool again);
    Expected<void, StartFailure> awaitListeners(std::chrono::steady_clock::time_point deadline);
    Expected<void, std::string> prepare(Node& node);
    Expected<void, std::string> launch(Node& node);
    void stopNodes(bool exitsOnly);
    void recordPids() const;
    Expected<void, std::string> startOnionService(std::chrono::steady_clock::time_point deadline);
    std::string consensusReport() const;
    std::vector<std::string> nodeArguments(const Node& node) const;
    std::vector<std::string> dirAuthorityLines() const;
    // A stream to `target` before the deadline; with `answered`, one the DNS server answered through.
    Expected<void, std::string> probeStream(const std::string& target, std::chrono::steady_clock::time_point deadline,
                                            bool answered);

    std::shared_ptr<torclient::TemporaryFolder> temporary_;
    std::filesystem::path folder_;
    std::unique_ptr<ScriptedDnsServer> dns_;
    std::vector<Node> nodes_;
    bool onion_ = false;
    std::optional<std::uint16_t> anyAddressExitPort_;
    std::string onionAddress_;
};

// Free TCP ports on 127.0.0.1, all different, found by binding and closing.
std::vector<std::uint16_t> freeLoopbackPorts(std::size_t count);

}  // namespace duskway::test
