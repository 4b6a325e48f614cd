// Starts the loopback Tor network by hand, for the demo and the benchmarks, and
// keeps it until SIGINT or SIGTERM. Once the network carries streams it writes the
// options a client needs to <folder>/client-options (one "Key Value" a line), the
// DNS server's port to <folder>/dns-port, the onion name to <folder>/onion, and
// prints "ready". Its DNS server answers a small zone under duskway.test, and an
// address record for any other name, so that unique names (benchmarks) and tor's
// own DNSPort get answers too.
//
//   duskway_tornet <folder> [--onion] [--exit-port-any-address PORT]
//
// --exit-port-any-address lets the exits also reach PORT at any address; use it
// only inside a network namespace that has nothing but loopback.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/LoopbackTorNetwork.h"

namespace {

using duskway::test::ScriptedDnsServer;
using Record = ScriptedDnsServer::Record;

void scriptZone(ScriptedDnsServer& dns) {
    const auto answer = [](Record record) { return ScriptedDnsServer::Answer{0, {std::move(record)}, false}; };
    // The DNS server's own name, for upstream lists that take names only: the exits
    // resolve it here and connect to the server on loopback.
    dns.script("dns.duskway.test", 1, answer(Record::a("127.0.0.1", 300)));
    dns.script("www.duskway.test", 1, answer(Record::a("198.51.100.7", 300)));
    dns.script("www.duskway.test", 28, answer(Record::aaaa("2001:db8::7", 300)));
    dns.script("duskway.test", 15, answer(Record::mx(10, "mail.duskway.test", 300)));
    dns.script("duskway.test", 16, answer(Record::txt("answered through Tor", 300)));
    // An answer of about 4 KB, more than a client without EDNS (512 bytes) or with a
    // common EDNS buffer (1,232) takes in one datagram.
    ScriptedDnsServer::Answer big{0, {}, false};
    for (int i = 0; i < 16; ++i) big.records.push_back(Record::txt(std::string(250, static_cast<char>('a' + i)), 300));
    dns.script("big.duskway.test", 16, std::move(big));
    dns.scriptDefault(1, answer(Record::a("198.51.100.1", 300)));
    dns.scriptDefault(28, answer(Record::aaaa("2001:db8::1", 300)));
}

}  // namespace

int main(int argc, char** argv) {
    const auto usage = [&] {
        std::fprintf(stderr, "usage: %s <absolute folder> [--onion] [--exit-port-any-address PORT]\n", argv[0]);
        return 2;
    };
    if (argc < 2 || argv[1][0] != '/') return usage();
    duskway::test::LoopbackTorNetwork::Options options{
        .onionService = false, .folder = argv[1], .anyAddressExitPort = {}};
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--onion") == 0) {
            options.onionService = true;
        } else if (std::strcmp(argv[i], "--exit-port-any-address") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) return usage();
            options.anyAddressExitPort = static_cast<std::uint16_t>(port);
        } else {
            return usage();
        }
    }
    // Block the stop signals before any thread starts, then wait for one of them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::filesystem::path folder = options.folder;
    auto network = duskway::test::LoopbackTorNetwork::start(std::move(options));
    if (!network) {
        std::fprintf(stderr, "tornet: %s\n", network.error().c_str());
        return 1;
    }
    scriptZone((*network)->dns());
    if (auto ready = (*network)->waitUntilReady(std::chrono::minutes(5)); !ready) {
        std::fprintf(stderr, "tornet: %s\n", ready.error().c_str());
        return 1;
    }
    {
        std::ofstream optionsFile(folder / "client-options");
        for (const auto& [key, value] : (*network)->clientOptions()) optionsFile << key << " " << value << "\n";
        std::ofstream(folder / "dns-port") << (*network)->dns().port() << "\n";
        std::ofstream(folder / "onion") << (*network)->onionAddress() << "\n";
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    (*network)->stop();
    return 0;
}
