/*
 * Times how long the kernel takes to name the owner of one loopback client socket, then how long
 * it takes to read the /proc/net tables. For each family and protocol it opens a server and a
 * crowd of clients, adds one more client and looks that one up repeatedly. The sockets stay open
 * until the end, so the later pairs and the table reads see the full crowd. A lookup counts as
 * successful when it returns a value; the owner it names is not checked.
 */
#include "bench/FlowOwnerCost.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "Platform/NetworkExtension/FlowSocketOwner.h"
#include "base/file_text.h"
#include "base/unique_fd.h"

namespace duskway::bench {

namespace {

using Clock = std::chrono::steady_clock;
using platform::FlowProtocol;
using platform::NWEndpoint;

constexpr int kBackgroundSockets = 500;  // of each protocol and family, so the tables are not empty
constexpr int kLookups = 5000;
constexpr int kTableReads = 50;

struct Spread {
    double p50 = 0;
    double p99 = 0;
};

// Microseconds of each call of `work`, as median and 99th percentile.
Spread measure(int times, const std::function<bool()>& work, bool& failed) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        if (!work()) failed = true;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        // Rounds the rank down without interpolation: for 5000 samples p99 is index 4949, for 50
        // it is index 48, the second largest.
        return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    return {at(0.50), at(0.99)};
}

NWEndpoint loopback(int family, std::uint16_t port) {
    // Dereferenced without a test because both literals are valid numeric addresses.
    return *NWEndpoint::numeric(family == AF_INET6 ? "::1" : "127.0.0.1", port);
}

// Gives an empty endpoint when the address can't be converted. For a UDP client that has sent but
// not connected, the port is set while the address is still the wildcard.
NWEndpoint localOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return NWEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length).value_or(NWEndpoint());
}

// A bound socket of `type`, listening for TCP.
UniqueFd serverSocket(int family, int type) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose a free port, which the caller reads back with localOf.
    const auto any = loopback(family, 0);
    if (!fd || ::bind(fd.get(), any.sockaddrData(), any.sockaddrLength()) != 0) return {};
    // The backlog lets a client's connect finish before accept is called, which the
    // single-threaded loop below depends on.
    if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) return {};
    return fd;
}

// A client of `server`: a UDP socket that has sent to it, or a connected TCP socket.
UniqueFd clientOf(int family, int type, const NWEndpoint& server) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (type == SOCK_DGRAM) {
        // Sending makes the kernel bind the socket to a local port; without it there would be no
        // port to look up.
        if (::sendto(fd.get(), "x", 1, 0, server.sockaddrData(), server.sockaddrLength()) != 1) return {};
    } else if (::connect(fd.get(), server.sockaddrData(), server.sockaddrLength()) != 0) {
        return {};
    }
    return fd;
}

}  // namespace

std::string measureFlowOwnerCost() {
    // Two thousand sockets and more take more descriptors than the usual soft limit.
    rlimit files{};
    // The run needs about 3008 descriptors: 500 clients for each of four pairs, 500 accepted
    // sockets for each of the two TCP pairs, and a server and a measured client per pair. Raising
    // the soft limit up to the hard one takes no privilege.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::string out =
        fmt::format("The owner of a new flow's client socket, among {} other sockets of each protocol and family "
                    "(microseconds over {} lookups):\n\n",
                    kBackgroundSockets, kLookups);
    out += "| lookup                          | p50 (µs) | p99 (µs) |\n";
    out += "|---------------------------------|----------|----------|\n";
    platform::FlowSocketOwnerLookup lookup;
    // Declared outside the loops so that no socket closes between measurements.
    std::vector<UniqueFd> keep;
    for (const int family : {AF_INET, AF_INET6}) {
        for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
            auto server = serverSocket(family, type);
            const auto serverEnd = localOf(server.get());
            std::vector<UniqueFd> accepted;
            for (int i = 0; i < kBackgroundSockets; ++i) {
                keep.push_back(clientOf(family, type, serverEnd));
                // Accepting after each connect keeps the queue of waiting connections short and
                // adds the server's end to the TCP table.
                if (type == SOCK_STREAM) accepted.emplace_back(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
            // Over TCP this connection is never accepted; it stays in the backlog, already
            // established.
            auto client = clientOf(family, type, serverEnd);
            // The client's own end comes first and the server's second, as seen from the socket
            // being looked up.
            const platform::FlowSocketQuery query{type == SOCK_STREAM ? FlowProtocol::tcp : FlowProtocol::udp,
                                                  localOf(client.get()), serverEnd};
            bool failed = false;
            const auto spread = measure(
                kLookups, [&] { return lookup.find(query).has_value(); }, failed);
            out += fmt::format(
                "| {:<31} | {:8.1f} | {:8.1f} |{}\n",
                fmt::format("{} {}", type == SOCK_STREAM ? "TCP" : "UDP", family == AF_INET6 ? "IPv6" : "IPv4"),
                spread.p50, spread.p99, failed ? " (some lookups failed)" : "");
            keep.push_back(std::move(server));
            keep.push_back(std::move(client));
            for (auto& fd : accepted) keep.push_back(std::move(fd));
        }
    }
    // Read while `keep` still holds the sockets, so each table has its full set of entries.
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6", "/proc/net/tcp", "/proc/net/tcp6"}) {
        bool failed = false;
        const auto spread = measure(
            kTableReads, [&] { return !readFileText(table).empty(); }, failed);
        out +=
            fmt::format("| {:<31} | {:8.1f} | {:8.1f} |\n", fmt::format("read of {}", table), spread.p50, spread.p99);
    }
    return out;
}

}  // namespace duskway::bench
