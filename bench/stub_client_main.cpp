// A DNS client that sends every query from a socket of its own, as stub
// resolvers do (a fresh source port per lookup): connect a new UDP socket,
// send, wait for the answer, close. `concurrency` such lookups run at once
// for `seconds`; then the outstanding ones get their time. Prints what
// dnsperf -v prints, so that one parser reads both: a line per query
// ("> NOERROR name A 0.012345", "> T name A" when no answer came in time)
// and the totals.
//
//   duskway_stub_client --server 127.0.0.1 --port N --file QUERIES --concurrency N --seconds S --timeout S

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/NWEndpoint.h"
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
};

struct Lookup {
    UniqueFd socket;
    DnsQuery query;
    std::string typeName;
    Clock::time_point sent;
};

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

// Starts one lookup on a fresh socket; nothing when the socket cannot be made.
std::optional<Lookup> start(const platform::NWEndpoint& server, const std::string& line) {
    std::istringstream fields(line);
    std::string name;
    std::string type = "A";
    fields >> name >> type;
    Lookup lookup;
    lookup.query = makeQuery(name, typeCode(type));
    lookup.typeName = type;
    lookup.socket.reset(::socket(server.sockaddrData()->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!lookup.socket || ::connect(lookup.socket.get(), server.sockaddrData(), server.sockaddrLength()) != 0) {
        return std::nullopt;
    }
    lookup.sent = Clock::now();
    const auto& wire = lookup.query.wire;
    if (::send(lookup.socket.get(), wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) {
        return std::nullopt;
    }
    return lookup;
}

// Reads what came; true once the lookup is over (its answer came).
bool receive(Lookup& lookup) {
    std::uint8_t buffer[65536];
    const auto got = ::recv(lookup.socket.get(), buffer, sizeof buffer, 0);
    if (got < 12) return false;
    const auto& wire = lookup.query.wire;
    // Only the answer to this query, by its id, ends the lookup.
    if (buffer[0] != wire[0] || buffer[1] != wire[1] || (buffer[2] & 0x80) == 0) return false;
    const auto latency = std::chrono::duration<double>(Clock::now() - lookup.sent).count();
    std::printf("> %s %s %s %.6f\n", rcodeName(buffer[3] & 0x0fu), lookup.query.name.c_str(), lookup.typeName.c_str(),
                latency);
    return true;
}

int run(const Options& options) {
    const auto server = platform::NWEndpoint::numeric(options.server, options.port);
    std::ifstream in(options.file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    if (!server || lines.empty() || options.concurrency == 0) {
        std::fprintf(stderr, "stub client: need a numeric server and a query file with queries\n");
        return 2;
    }
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout));
    const auto begin = Clock::now();
    const auto stopSending =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<Lookup> open;
    Totals totals;
    std::size_t next = 0;
    for (;;) {
        const auto now = Clock::now();
        while (now < stopSending && open.size() < options.concurrency && next < lines.size()) {
            auto lookup = start(*server, lines[next++]);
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
            if ((ready[i].revents & POLLIN) && receive(open[i])) {
                ++totals.answered;
            } else if (after - open[i].sent >= timeout) {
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
