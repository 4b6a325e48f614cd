#include "tests/support/LoopbackTorNetwork.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Platform/Tor/DaemonClient.h"
#include "base/file_text.h"

namespace duskway::test {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs a program to its end, at most until the deadline; gives its output.
Expected<std::string, std::string> runProgram(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                              Clock::duration limit) {
    auto run = platform::runToEnd(binary, args, {"HOME=/nonexistent"}, Clock::now() + limit);
    if (!run) return unexpected(run.error());
    if (run->ended != "exited with status 0") {
        return unexpected(fmt::format("{} {}: {}", binary.string(), run->ended, run->output));
    }
    return std::move(run->output);
}

asio::awaitable<void> sleepUntil(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(tuple);
}

std::string lineValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(key)) return line.substr(key.size());
    }
    return {};
}

// The nicknames a consensus file lists, in its order.
std::vector<std::string> listedRelays(const std::filesystem::path& consensus) {
    std::istringstream lines(readFileText(consensus));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("r ")) continue;
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// The last few warnings of a node's log, for a failure message.
std::string lastWarnings(const std::filesystem::path& log, std::size_t count) {
    std::istringstream lines(readFileText(log));
    std::vector<std::string> warnings;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("[warn]") != std::string::npos || line.find("[err]") != std::string::npos) {
            warnings.push_back(line);
        }
    }
    if (warnings.size() > count) warnings.erase(warnings.begin(), warnings.end() - static_cast<long>(count));
    return fmt::format("{}", fmt::join(warnings, " | "));
}

// What an ended node wrote to its pipe before its log opened (where tor reports a
// configuration it refuses or a data folder another tor holds), at most 4 KiB.
std::string earlyOutput(const duskway::UniqueFd& pipe) {
    std::string text;
    std::array<char, 1024> chunk{};
    while (pipe && text.size() < 4096) {
        pollfd ready{pipe.get(), POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) break;
        const auto got = ::read(pipe.get(), chunk.data(), chunk.size());
        if (got <= 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

// The first port of the kernel's ephemeral range (for bind to port 0 and for the
// local end of every connect), or 0 when it cannot be read.
std::uint16_t ephemeralPortsStart() {
    std::istringstream range(readFileText("/proc/sys/net/ipv4/ip_local_port_range"));
    unsigned first = 0;
    range >> first;
    return first > 0 && first <= 65535 ? static_cast<std::uint16_t>(first) : 0;
}

// Ports are picked below the ephemeral range: a port tor or a listener is told to
// bind a moment later must not be one the kernel can hand to any other program's
// socket in between, and the tests beside this one open thousands of those. A port is
// taken only when both TCP and UDP can bind it on 127.0.0.1; every candidate stays
// held until all are chosen, so none repeats.
std::vector<std::uint16_t> freeLoopbackPorts(std::size_t count) {
    constexpr std::uint16_t kLowest = 10000;
    asio::io_context context;
    std::vector<asio::ip::tcp::acceptor> heldStreams;
    std::vector<asio::ip::udp::socket> heldDatagrams;
    std::vector<std::uint16_t> ports;
    const auto first = ephemeralPortsStart();
    const auto loopback = asio::ip::address_v4::loopback();
    if (first > kLowest + 1000) {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<unsigned> pick(kLowest, first - 1u);
        for (int tries = 0; ports.size() < count && tries < 1000; ++tries) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            asio::error_code error;
            asio::ip::tcp::acceptor stream(context);
            stream.open(asio::ip::tcp::v4(), error);
            if (!error) stream.set_option(asio::socket_base::reuse_address(true), error);
            if (!error) stream.bind({loopback, port}, error);
            asio::ip::udp::socket datagram(context);
            if (!error) datagram.open(asio::ip::udp::v4(), error);
            if (!error) datagram.bind({loopback, port}, error);
            if (error) continue;
            heldStreams.push_back(std::move(stream));
            heldDatagrams.push_back(std::move(datagram));
            ports.push_back(port);
        }
    }
    // A machine whose ephemeral range starts low leaves only the kernel's choice.
    while (ports.size() < count) {
        heldStreams.emplace_back(context, asio::ip::tcp::endpoint(loopback, 0));
        ports.push_back(heldStreams.back().local_endpoint().port());
    }
    return ports;
}

// A node whose port another program bound between the choice and tor's own bind
// ends at once; the whole network is then made again on other ports, since the
// authorities' ports are written into every node's configuration.
Expected<std::unique_ptr<LoopbackTorNetwork>, std::string> LoopbackTorNetwork::start(Options options) {
    constexpr int kAttempts = 3;
    std::string failure;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto started = startOnce(options, attempt > 0);
        if (started) return std::move(*started);
        failure = std::move(started.error().text);
        if (!started.error().portTaken) break;
    }
    return unexpected(std::move(failure));
}

Expected<std::unique_ptr<LoopbackTorNetwork>, LoopbackTorNetwork::StartFailure> LoopbackTorNetwork::startOnce(
    const Options& options, bool again) {
    const auto failed = [](std::string text) { return unexpected(StartFailure{std::move(text), false}); };
    std::unique_ptr<LoopbackTorNetwork> network(new LoopbackTorNetwork());
    if (options.folder.empty()) {
        auto folder = torclient::TemporaryFolder::create("duskway-tornet");
        if (!folder) return failed(folder.error());
        network->temporary_ = *folder;
        network->folder_ = (*folder)->path();
    } else {
        network->folder_ = options.folder;
        std::error_code error;
        std::filesystem::create_directories(options.folder, error);
        if (error) return failed(fmt::format("cannot make {}: {}", options.folder.string(), error.message()));
        ::chmod(options.folder.c_str(), 0700);
    }
    network->onion_ = options.onionService;
    network->anyAddressExitPort_ = options.anyAddressExitPort;
    auto dns = ScriptedDnsServer::start();
    if (!dns) return failed(dns.error());
    network->dns_ = std::move(*dns);

    auto ports = freeLoopbackPorts(8);
    std::size_t next = 0;
    for (int i = 0; i < 3; ++i) {
        Node node;
        node.nickname = fmt::format("auth{}", i);
        node.role = Role::authority;
        node.orPort = ports[next++];
        node.dirPort = ports[next++];
        network->nodes_.push_back(std::move(node));
    }
    for (int i = 0; i < 2; ++i) {
        Node node;
        node.nickname = fmt::format("exit{}", i);
        node.role = Role::exit;
        node.orPort = ports[next++];
        network->nodes_.push_back(std::move(node));
    }
    if (network->onion_) {
        Node host;
        host.nickname = "onion";
        host.role = Role::onionHost;
        network->nodes_.push_back(std::move(host));
    }
    for (auto& node : network->nodes_) {
        node.dir = network->folder_ / node.nickname;
        // A folder kept from a failed attempt holds keys made for the old ports.
        if (std::error_code ignored; again) std::filesystem::remove_all(node.dir, ignored);
        if (auto ok = network->prepare(node); !ok) return failed(ok.error());
    }
    for (auto& node : network->nodes_) {
        if (node.role == Role::onionHost) continue;  // waitUntilReady starts it
        if (auto ok = network->launch(node); !ok) {
            network->stop();
            return failed(ok.error());
        }
    }
    network->recordPids();
    if (auto up = network->awaitListeners(Clock::now() + 60s); !up) {
        network->stop();
        return unexpected(std::move(up.error()));
    }
    return network;
}

// Each relay is up once its log says that every listener it was given is open; one
// that ends first is reported with its last warnings.
Expected<void, LoopbackTorNetwork::StartFailure> LoopbackTorNetwork::awaitListeners(Clock::time_point deadline) {
    for (auto& node : nodes_) {
        if (!node.pidfd) continue;
        std::vector<std::string> lines{
            fmt::format("Opened OR listener connection (ready) on 127.0.0.1:{}", node.orPort)};
        if (node.role == Role::authority) {
            lines.push_back(fmt::format("Opened Directory listener connection (ready) on 127.0.0.1:{}", node.dirPort));
        }
        for (;;) {
            const auto log = readFileText(node.dir / "tor.log");
            if (auto ended = platform::tryReap(node.pidfd.get())) {
                const auto early = earlyOutput(node.output);
                node.pidfd.reset();
                node.output.reset();
                return unexpected(StartFailure{fmt::format("{} {} at its start: {}{}{}", node.nickname, *ended,
                                                           lastWarnings(node.dir / "tor.log", 3),
                                                           early.empty() ? "" : " | before its log: ", early),
                                               log.find("Address already in use") != std::string::npos ||
                                                   early.find("Address already in use") != std::string::npos});
            }
            if (std::all_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return log.find(line) != std::string::npos; })) {
                break;
            }
            if (Clock::now() >= deadline) {
                return unexpected(StartFailure{fmt::format("{} opened no listeners in time", node.nickname), false});
            }
            ::poll(nullptr, 0, 50);
        }
    }
    return {};
}

// For scripts that must clean up after a network whose owner died.
void LoopbackTorNetwork::recordPids() const {
    std::ofstream file(folder_ / "pids");
    for (pid_t pid : pids()) file << pid << "\n";
}

LoopbackTorNetwork::~LoopbackTorNetwork() { stop(); }

Expected<void, std::string> LoopbackTorNetwork::prepare(Node& node) {
    std::error_code error;
    std::filesystem::create_directories(node.dir / "keys", error);
    if (error) return unexpected(fmt::format("cannot make {}: {}", node.dir.string(), error.message()));
    ::chmod(node.dir.c_str(), 0700);
    ::chmod((node.dir / "keys").c_str(), 0700);
    if (node.role == Role::onionHost) return {};  // a client: no relay keys
    auto tools = torclient::torBinary().parent_path();
    if (node.role == Role::authority) {
        auto keys = node.dir / "keys";
        // An empty passphrase comes from standard input, which is /dev/null.
        auto made =
            runProgram(tools / "tor-gencert",
                       {"--create-identity-key", "-m", "12", "-a", fmt::format("127.0.0.1:{}", node.dirPort), "-i",
                        (keys / "authority_identity_key").string(), "-s", (keys / "authority_signing_key").string(),
                        "-c", (keys / "authority_certificate").string(), "--passphrase-fd", "0"},
                       60s);
        if (!made) return unexpected(made.error());
        node.v3ident = lineValue(readFileText(keys / "authority_certificate"), "fingerprint ");
        if (node.v3ident.size() != 40) return unexpected(std::string("tor-gencert made no authority certificate"));
    }
    auto listed =
        runProgram(torclient::torBinary(),
                   {"--list-fingerprint", "--defaults-torrc", "/dev/null", "-f", "/dev/null", "--ignore-missing-torrc",
                    "--DataDirectory", node.dir.string(), "--Nickname", node.nickname, "--ORPort",
                    fmt::format("127.0.0.1:{}", node.orPort), "--Log", "err stdout"},
                   60s);
    if (!listed) return unexpected(listed.error());
    auto fingerprint = readFileText(node.dir / "fingerprint");
    auto space = fingerprint.find(' ');
    if (space == std::string::npos) return unexpected(fmt::format("tor made no fingerprint for {}", node.nickname));
    node.fingerprint = fingerprint.substr(space + 1, 40);
    if (node.role == Role::exit) {
        std::ofstream resolv(node.dir / "resolv.conf");
        resolv << "nameserver 127.0.0.1:" << dns_->port() << "\n";
    }
    return {};
}

std::vector<std::string> LoopbackTorNetwork::dirAuthorityLines() const {
    std::vector<std::string> lines;
    for (const auto& node : nodes_) {
        if (node.role != Role::authority) continue;
        lines.push_back(fmt::format("{} orport={} no-v2 v3ident={} 127.0.0.1:{} {}", node.nickname, node.orPort,
                                    node.v3ident, node.dirPort, node.fingerprint));
    }
    return lines;
}

std::vector<std::string> LoopbackTorNetwork::nodeArguments(const Node& node) const {
    std::vector<std::string> args{
        "--defaults-torrc",
        "/dev/null",
        "-f",
        "/dev/null",
        "--ignore-missing-torrc",
        "--DataDirectory",
        node.dir.string(),
        "--Nickname",
        node.nickname,
        "--Log",
        "notice file " + (node.dir / "tor.log").string(),
        "--RunAsDaemon",
        "0",
        "--SocksPort",
        "0",
        "--TestingTorNetwork",
        "1",
        "--PathsNeededToBuildCircuits",
        "0.67",
        "--ShutdownWaitLength",
        "0",
        // Should the test program die without stopping us, every node follows within 15 s.
        "--__OwningControllerProcess",
        std::to_string(::getpid()),
    };
    for (const auto& line : dirAuthorityLines()) {
        args.push_back("--DirAuthority");
        args.push_back(line);
    }
    if (node.role == Role::onionHost) {
        args.insert(args.end(), {"--HiddenServiceDir", (node.dir / "hs").string(), "--HiddenServicePort",
                                 fmt::format("53 127.0.0.1:{}", dns_->port())});
        return args;
    }
    args.insert(args.end(), {
                                "--ORPort",
                                fmt::format("127.0.0.1:{}", node.orPort),
                                "--Address",
                                "127.0.0.1",
                                "--ContactInfo",
                                "loopback-test-network",
                                "--AssumeReachable",
                                "1",
                                "--TestingDirAuthVoteExit",
                                "*",
                                "--TestingDirAuthVoteGuard",
                                "*",
                                "--TestingDirAuthVoteHSDir",
                                "*",
                                "--TestingMinExitFlagThreshold",
                                "0",
                                "--TestingV3AuthInitialVotingInterval",
                                "5",
                                "--TestingV3AuthInitialVoteDelay",
                                "2",
                                "--TestingV3AuthInitialDistDelay",
                                "2",
                                "--V3AuthVotingInterval",
                                "10",
                                "--V3AuthVoteDelay",
                                "2",
                                "--V3AuthDistDelay",
                                "2",
                                "--V3AuthNIntervalsValid",
                                "2",
                            });
    if (node.role == Role::authority) {
        for (std::string option : {"--AuthoritativeDirectory", "--V3AuthoritativeDirectory"}) {
            args.push_back(option);
            args.push_back("1");
        }
        args.insert(args.end(), {"--DirPort", fmt::format("127.0.0.1:{}", node.dirPort), "--ExitPolicy", "reject *:*"});
        return args;
    }
    // Microdescriptor policy summaries ignore address-bound rules, so without the
    // plain port rule clients would see no exit at all. Clients here only ever ask
    // for loopback targets.
    args.insert(args.end(),
                {
                    "--ExitRelay",
                    "1",
                    "--IPv6Exit",
                    "1",
                    "--ExitPolicyRejectPrivate",
                    "0",
                    "--ExitPolicyRejectLocalInterfaces",
                    "0",
                    "--ExitPolicy",
                    fmt::format("accept 127.0.0.0/8:*,accept6 [::1]:*,accept *:{},{}reject *:*", dns_->port(),
                                anyAddressExitPort_ ? fmt::format("accept *:{},", *anyAddressExitPort_) : ""),
                    "--ServerDNSResolvConfFile",
                    (node.dir / "resolv.conf").string(),
                    "--ServerDNSDetectHijacking",
                    "0",
                    "--ServerDNSTestAddresses",
                    "",
                    "--ServerDNSAllowNonRFC953Hostnames",
                    "1",
                });
    return args;
}

Expected<void, std::string> LoopbackTorNetwork::launch(Node& node) {
    auto child = platform::spawnProcess(torclient::torBinary(), nodeArguments(node), {"HOME=" + node.dir.string()});
    if (!child) return unexpected(child.error());
    node.pid = child->pid;
    node.pidfd = std::move(child->pidfd);
    // Logs go to a file; the pipe only carries the few lines before the log opens.
    node.output = std::move(child->output);
    return {};
}

std::vector<pid_t> LoopbackTorNetwork::pids() const {
    std::vector<pid_t> pids;
    for (const auto& node : nodes_) {
        if (node.pidfd) pids.push_back(node.pid);
    }
    return pids;
}

void LoopbackTorNetwork::stop() {
    stopNodes(false);
    dns_.reset();
}

void LoopbackTorNetwork::stopExits() { stopNodes(true); }

// Every chosen node gets SIGTERM first, so that they end together, then each is
// reaped, or killed when it outlives its 5 s.
void LoopbackTorNetwork::stopNodes(bool exitsOnly) {
    const auto chosen = [exitsOnly](const Node& node) {
        return node.pidfd && !(exitsOnly && node.role == Role::authority);
    };
    for (auto& node : nodes_) {
        if (chosen(node)) platform::signalChild(node.pidfd.get(), SIGTERM);
    }
    for (auto& node : nodes_) {
        if (!chosen(node)) continue;
        if (!platform::reapBefore(node.pidfd.get(), Clock::now() + 5s)) {
            platform::signalChild(node.pidfd.get(), SIGKILL);
            platform::reapBefore(node.pidfd.get(), Clock::now() + 5s);
        }
        node.pidfd.reset();
        node.output.reset();
    }
}

torclient::TorOptions LoopbackTorNetwork::clientOptions() const {
    torclient::TorOptions options{
        {"TestingTorNetwork", "1"},
        {"UseDefaultFallbackDirs", "0"},
        {"PathsNeededToBuildCircuits", "0.67"},
    };
    for (const auto& line : dirAuthorityLines()) options.emplace_back("DirAuthority", line);
    return options;
}

std::string LoopbackTorNetwork::dnsTarget() const { return fmt::format("127.0.0.1:{}", dns_->port()); }

Expected<void, std::string> LoopbackTorNetwork::waitUntilReady(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    auto ready = probeStream(dnsTarget(), deadline, true);
    if (!ready || !onion_) return ready;
    if (auto started = startOnionService(deadline); !started) return started;
    // The onion service only has to take streams here: an answer through it can take
    // minutes on a loaded machine, and the tests that use it wait for that themselves.
    return probeStream(onionAddress_ + ":53", deadline, false);
}

// What each authority's consensus lists and what each node last warned about: a
// network that never converges is otherwise a bare timeout.
std::string LoopbackTorNetwork::consensusReport() const {
    std::vector<std::string> parts;
    for (const auto& node : nodes_) {
        std::string part = node.nickname + ":";
        if (node.role == Role::authority) {
            const auto listed = listedRelays(node.dir / "cached-microdesc-consensus");
            const auto validAfter = lineValue(readFileText(node.dir / "cached-microdesc-consensus"), "valid-after ");
            part += fmt::format(" lists [{}] (valid-after {})", fmt::join(listed, " "),
                                validAfter.empty() ? "none" : validAfter);
        }
        const auto warnings = lastWarnings(node.dir / "tor.log", 3);
        if (!warnings.empty()) part += " warned: " + warnings;
        parts.push_back(std::move(part));
    }
    return fmt::format("{}", fmt::join(parts, "; "));
}

// An onion host keeps the second-hop relays it picks from its first consensus. Picked
// from one that lists only some of the relays, they left it unable to build a circuit
// for minutes, so the host starts only once the authorities list every relay.
Expected<void, std::string> LoopbackTorNetwork::startOnionService(Clock::time_point deadline) {
    const auto relays =
        std::count_if(nodes_.begin(), nodes_.end(), [](const Node& node) { return node.role != Role::onionHost; });
    const auto consensus = nodes_.front().dir / "cached-microdesc-consensus";
    while (static_cast<long>(listedRelays(consensus).size()) < relays) {
        if (Clock::now() >= deadline) {
            return unexpected(fmt::format("the consensus never listed every relay ({})", consensusReport()));
        }
        ::poll(nullptr, 0, 250);
    }
    auto& host = nodes_.back();
    if (auto launched = launch(host); !launched) return launched;
    recordPids();
    // The service writes its name once it has keys, shortly after start.
    for (;;) {
        auto name = readFileText(host.dir / "hs" / "hostname");
        if (auto end = name.find('\n'); end != std::string::npos) {
            onionAddress_ = name.substr(0, end);
            return {};
        }
        if (Clock::now() >= deadline) return unexpected(std::string("the onion service made no hostname"));
        ::poll(nullptr, 0, 100);
    }
}

namespace {

// A stream to `target`, and with `answered` one query through it: any reply of the
// DNS server proves the whole path. A connect alone proves less, since tor hands
// the stream over before its exit or the onion service has answered.
asio::awaitable<Expected<void, std::string>> answerArrives(torclient::Client& client, std::string target,
                                                           bool answered) {
    auto stream = co_await client.connect(target);
    if (!stream) co_return unexpected(stream.error());
    if (!answered) co_return Expected<void, std::string>{};
    static constexpr std::array<std::uint8_t, 30> framedQuery{0, 28,  0x70, 0x62, 0x01, 0x00, 0,   1,   0,   0,
                                                              0, 0,   0,    0,    5,    'p',  'r', 'o', 'b', 'e',
                                                              4, 't', 'e',  's',  't',  0,    0,   1,   0,   1};
    if (auto written = co_await (*stream)->writeAll(framedQuery); !written) {
        co_return unexpected(written.error().message());
    }
    std::array<std::uint8_t, 64> reply{};
    auto read = co_await (*stream)->readSome(reply);
    if (!read) co_return unexpected(read.error().message());
    if (*read == 0) co_return unexpected(std::string("the stream ended without a reply"));
    co_return Expected<void, std::string>{};
}

}  // namespace

Expected<void, std::string> LoopbackTorNetwork::probeStream(const std::string& target, Clock::time_point deadline,
                                                            bool answered) {
    asio::io_context context;
    torclient::DaemonClientFactory factory(clientOptions());
    auto config = factory.defaultConfig();
    if (!config) return unexpected(config.error());
    std::optional<Expected<void, std::string>> outcome;
    auto probe = [&]() -> asio::awaitable<Expected<void, std::string>> {
        auto client = co_await factory.create(*config);
        if (!client) co_return unexpected(client.error());
        auto booted = co_await (*client)->bootstrap();
        if (!booted) co_return unexpected(booted.error());
        std::string last = "no attempt";
        while (Clock::now() < deadline) {
            asio::steady_timer bound(co_await asio::this_coro::executor, std::min(deadline, Clock::now() + 15s));
            auto result = co_await (answerArrives(**client, target, answered) || bound.async_wait(tuple));
            if (result.index() == 0) {
                auto& reached = std::get<0>(result);
                if (reached) co_return Expected<void, std::string>{};
                last = reached.error();
            } else {
                last = "no reply within 15 s";
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
            co_await pause.async_wait(tuple);
        }
        co_return unexpected(fmt::format("no stream to {} before the deadline: {}", target, last));
    };
    asio::co_spawn(context, probe() || sleepUntil(deadline),
                   [&](std::exception_ptr, std::variant<Expected<void, std::string>, std::monostate> result) {
                       if (result.index() == 0)
                           outcome.emplace(std::move(std::get<0>(result)));
                       else
                           outcome.emplace(unexpected(fmt::format("the network was not ready for {} in time", target)));
                   });
    context.run();
    return outcome.value_or(unexpected(std::string("the readiness probe did not finish")));
}

}  // namespace duskway::test
