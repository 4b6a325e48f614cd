// A DNS client that sends every query from a socket of its own, as stub
// resolvers do (a fresh source port per lookup): connect a new UDP socket,
// send, wait for the answer, close. `concurrency` such lookups run at once
// for `seconds`; then the outstanding ones get their time. Prints what
// dnsperf -v prints, so that one parser reads both: a line per query
// ("> NOERROR name A 0.012345", "> T name A" when no answer came or the
// stream failed) and the totals, with the client's own CPU time and context
// switches behind them. With --sockets kept, a lookup's socket serves the
// next lookup once it is answered (one socket per query in flight for the
// run, as dnsperf keeps them): the same client and pacing, only the socket
// differs.
//
// With --socks it is the minimal SOCKS5 client instead: each query a stream of
// its own through tor's SOCKS socket to the DNS server at --upstream, the
// greeting, the credential, the CONNECT and the length-prefixed query sent in
// one write, then tor's replies read in order and the framed answer. One random
// credential serves every stream of a run, as a Tor client keeps one per
// client: its own circuits, apart from everyone else's, built once.
//
//   duskway_stub_client --server 127.0.0.1 --port N --file QUERIES --concurrency N --seconds S --timeout S
//                       [--sockets fresh|kept]
//   duskway_stub_client --socks SOCKET-PATH --upstream HOST:PORT --file QUERIES --concurrency N --seconds S --timeout S

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/NWEndpoint.h"
#include "Platform/Tor/SocksConnector.h"
#include "base/expected.h"
#include "base/unique_fd.h"
#include "bench/DnsQuery.h"

namespace duskway::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string server = "127.0.0.1";
    std::uint16_t port = 53;
    std::string file;
    std::size_t concurrency = 1;
    double seconds = 1;
    double timeout = 5;
    std::string socks;
    std::string upstream;
    // Answered lookups leave their socket to the next one (UDP only).
    bool keepSockets = false;
};

// Where the queries go: to `server` over UDP, or (`socks` set) through tor's
// SOCKS socket, each stream opened with `opening`, the handshake and the CONNECT.
struct Route {
    std::optional<platform::NWEndpoint> server;
    std::string socks;
    Bytes opening;
};

struct Lookup {
    UniqueFd socket;
    DnsQuery query;
    std::string typeName;
    Clock::time_point sent;
    // What tor has sent back on the stream so far.
    Bytes received;
};

enum class Outcome { pending, answered, failed };

struct Totals {
    std::size_t sent = 0;
    std::size_t answered = 0;
    std::size_t lost = 0;
};

const char* rcodeName(unsigned rcode) {
    static const char* const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
    return rcode < 6 ? names[rcode] : "OTHER";
}

std::uint16_t typeCode(const std::string& name) { return name == "AAAA" ? 28 : 1; }

// The stream's socket, connected to tor's SOCKS socket; empty when it cannot be.
UniqueFd connectSocks(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return socket;
}

// A UDP socket connected to `server`; empty when it cannot be made.
UniqueFd connectUDP(const platform::NWEndpoint& server) {
    UniqueFd socket(::socket(server.sockaddrData()->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket || ::connect(socket.get(), server.sockaddrData(), server.sockaddrLength()) != 0) return {};
    return socket;
}

// Starts one lookup on a kept socket of an answered lookup, else a fresh one;
// nothing when the socket cannot be made.
std::optional<Lookup> start(const Route& route, const std::string& line, std::vector<UniqueFd>& kept) {
    std::istringstream fields(line);
    std::string name;
    std::string type = "A";
    fields >> name >> type;
    Lookup lookup;
    lookup.query = makeQuery(name, typeCode(type));
    lookup.typeName = type;
    Bytes message;
    if (route.server) {
        if (kept.empty()) {
            lookup.socket = connectUDP(*route.server);
        } else {
            lookup.socket = std::move(kept.back());
            kept.pop_back();
        }
        if (!lookup.socket) return std::nullopt;
        lookup.sent = Clock::now();
        message = lookup.query.wire;
    } else {
        // The stream's connection is part of what the query costs.
        lookup.sent = Clock::now();
        lookup.socket = connectSocks(route.socks);
        if (!lookup.socket) return std::nullopt;
        message = route.opening;
        const auto query = framed(lookup.query.wire);
        message.insert(message.end(), query.begin(), query.end());
    }
    if (::send(lookup.socket.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size())) {
        return std::nullopt;
    }
    return lookup;
}

// Prints the answer's line; false when `answer` is not the answer to this query.
bool report(const Lookup& lookup, std::span<const std::uint8_t> answer) {
    const auto& wire = lookup.query.wire;
    if (answer.size() < 12 || answer[0] != wire[0] || answer[1] != wire[1] || (answer[2] & 0x80) == 0) return false;
    const auto latency = std::chrono::duration<double>(Clock::now() - lookup.sent).count();
    std::printf("> %s %s %s %.6f\n", rcodeName(answer[3] & 0x0fu), lookup.query.name.c_str(), lookup.typeName.c_str(),
                latency);
    return true;
}

// Where a stream stands after what tor sent on it: tor's reply to the greeting
// ("05 02", absent when tor read the greeting together with the credential),
// to the credential ("01 00"), to the CONNECT (success and a bound IPv4 or IPv6
// address and port), then the answer with its two-byte length in front.
Outcome readStream(const Lookup& lookup) {
    const std::span<const std::uint8_t> in(lookup.received);
    std::size_t at = 0;
    if (in.size() < 2) return Outcome::pending;
    if (in[0] == 0x05) {
        if (in[1] != 0x02) return Outcome::failed;
        at = 2;
    }
    if (in.size() < at + 2) return Outcome::pending;
    if (in[at] != 0x01 || in[at + 1] != 0x00) return Outcome::failed;
    at += 2;
    if (in.size() < at + 4) return Outcome::pending;
    if (in[at] != 0x05 || in[at + 1] != 0x00 || (in[at + 3] != 0x01 && in[at + 3] != 0x04)) return Outcome::failed;
    at += std::size_t{4} + (in[at + 3] == 0x01 ? 4u : 16u) + 2;
    if (in.size() < at + 2) return Outcome::pending;
    const std::size_t length = (std::size_t{in[at]} << 8) | in[at + 1];
    at += 2;
    if (in.size() < at + length) return Outcome::pending;
    return report(lookup, in.subspan(at, length)) ? Outcome::answered : Outcome::failed;
}

// Reads what came on a lookup's socket.
Outcome receive(const Route& route, Lookup& lookup) {
    std::uint8_t buffer[65536];
    const auto got = ::recv(lookup.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (route.server) {
        // Only the answer to this query, by its id, ends the lookup.
        return got > 0 && report(lookup, std::span(buffer, static_cast<std::size_t>(got))) ? Outcome::answered
                                                                                           : Outcome::pending;
    }
    if (got < 0) return errno == EAGAIN || errno == EINTR ? Outcome::pending : Outcome::failed;
    // Tor ends a stream it refused; an answer never ends it early.
    if (got == 0) return Outcome::failed;
    lookup.received.insert(lookup.received.end(), buffer, buffer + got);
    return readStream(lookup);
}

// The route the options name; an error text when they name none.
Expected<Route, std::string> routeOf(const Options& options) {
    Route route;
    if (options.socks.empty()) {
        route.server = platform::NWEndpoint::numeric(options.server, options.port);
        if (!route.server) return unexpected(std::string("need a numeric server"));
        return route;
    }
    const auto handshake = torclient::SocksHandshake::of(torclient::SocksCredential::random());
    auto connect = torclient::socksConnectRequest(options.upstream);
    if (!handshake || !connect) return unexpected("cannot make a SOCKS CONNECT to " + options.upstream);
    route.socks = options.socks;
    route.opening.assign(handshake->bytes().begin(), handshake->bytes().end());
    route.opening.insert(route.opening.end(), connect->begin(), connect->end());
    return route;
}

struct Spent {
    double cpuSeconds = 0;
    long switches = 0;
};

// The process's CPU time (user and system) and context switches so far.
Spent spent() {
    rusage own{};
    ::getrusage(RUSAGE_SELF, &own);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {seconds(own.ru_utime) + seconds(own.ru_stime), own.ru_nvcsw + own.ru_nivcsw};
}

int run(const Options& options) {
    const auto route = routeOf(options);
    if (!route) {
        std::fprintf(stderr, "stub client: %s\n", route.error().c_str());
        return 2;
    }
    if (options.keepSockets && !route->server) {
        std::fprintf(stderr, "stub client: --sockets kept needs --server\n");
        return 2;
    }
    std::ifstream in(options.file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    if (lines.empty() || options.concurrency == 0) {
        std::fprintf(stderr, "stub client: need a query file with queries\n");
        return 2;
    }
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout));
    // What the client spends from its first query on: the queries, not the reading of their file.
    const auto atStart = spent();
    const auto begin = Clock::now();
    const auto stopSending =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<Lookup> open;
    std::vector<UniqueFd> kept;
    Totals totals;
    std::size_t next = 0;
    for (;;) {
        const auto now = Clock::now();
        while (now < stopSending && open.size() < options.concurrency && next < lines.size()) {
            auto lookup = start(*route, lines[next++], kept);
            ++totals.sent;
            if (lookup) {
                open.push_back(std::move(*lookup));
            } else {
                ++totals.lost;
                std::printf("> T %s\n", lines[next - 1].c_str());
            }
        }
        if (open.empty()) break;
        std::vector<pollfd> ready;
        for (const auto& lookup : open) ready.push_back({lookup.socket.get(), POLLIN, 0});
        auto wake =
            std::min_element(open.begin(), open.end(), [](const Lookup& a, const Lookup& b) { return a.sent < b.sent; })
                ->sent +
            timeout;
        if (now < stopSending) wake = std::min(wake, stopSending);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        ::poll(ready.data(), ready.size(), static_cast<int>(std::max<long>(wait, 0)) + 1);
        const auto after = Clock::now();
        std::vector<Lookup> still;
        for (std::size_t i = 0; i < open.size(); ++i) {
            const auto outcome = ready[i].revents != 0 ? receive(*route, open[i]) : Outcome::pending;
            if (outcome == Outcome::answered) {
                ++totals.answered;
                // A lost query's socket may still get its late answer: only answered ones are kept.
                if (options.keepSockets) kept.push_back(std::move(open[i].socket));
            } else if (outcome == Outcome::failed || after - open[i].sent >= timeout) {
                ++totals.lost;
                std::printf("> T %s %s\n", open[i].query.name.c_str(), open[i].typeName.c_str());
            } else {
                still.push_back(std::move(open[i]));
            }
        }
        open = std::move(still);
    }
    const auto elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("\n  Queries sent:         %zu\n", totals.sent);
    std::printf("  Queries completed:    %zu\n", totals.answered);
    std::printf("  Queries lost:         %zu\n", totals.lost);
    std::printf("  Run time (s):         %.6f\n", elapsed);
    std::printf("  Queries per second:   %.6f\n", elapsed > 0 ? static_cast<double>(totals.answered) / elapsed : 0.0);
    // For a benchmark whose path is the client itself.
    const auto atEnd = spent();
    std::printf("  Client CPU (s):       %.6f\n", atEnd.cpuSeconds - atStart.cpuSeconds);
    std::printf("  Client switches:      %ld\n", atEnd.switches - atStart.switches);
    return 0;
}

int main(int argc, char** argv) {
    Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const auto& flag = args[i];
        const auto& value = args[i + 1];
        try {
            if (flag == "--server")
                options.server = value;
            else if (flag == "--port")
                options.port = static_cast<std::uint16_t>(std::stoul(value));
            else if (flag == "--file")
                options.file = value;
            else if (flag == "--concurrency")
                options.concurrency = std::stoul(value);
            else if (flag == "--seconds")
                options.seconds = std::stod(value);
            else if (flag == "--timeout")
                options.timeout = std::stod(value);
            else if (flag == "--socks")
                options.socks = value;
            else if (flag == "--upstream")
                options.upstream = value;
            else if (flag == "--sockets" && (value == "fresh" || value == "kept"))
                options.keepSockets = value == "kept";
            else {
                std::fprintf(stderr, "stub client: unknown option %s\n", flag.c_str());
                return 2;
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "stub client: bad value for %s\n", flag.c_str());
            return 2;
        }
    }
    return run(options);
}

}  // namespace
}  // namespace duskway::bench

int main(int argc, char** argv) { return duskway::bench::main(argc, argv); }
