// The DuskwayProvider program as a service, end to end: started from its
// bundle in the build tree with a temporary system folder and state folder,
// every tor daemon of it joining the private loopback Tor network, and dig as
// the DNS client. Flows from the program's own user count as the extension's
// own and are refused, so dig runs as another user, which needs root.
//
// The network and the program start once; the steps run in order: an
// untrusted preference is ignored, UDP and TCP queries are answered over Tor,
// more clients than the provider holds flows are served one wave after another,
// disabling the preference closes the listeners and ends the tor daemon,
// Strict answers nothing once the exits are gone, and SIGTERM ends the program
// with status 0 and leaves no process behind.
//
// Started as root, the program splits: the extension runs as its service user and
// a monitor keeps root to check the status channel's peers. The second test runs
// the program from the signed application bundle, in network and mount namespaces
// of its own, and has a signed host of another user read its status.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/Security/CodeSigner.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Tor/TorClient.h"
#include "Shared/ProviderStatusChannel.h"
#include "base/file_text.h"
#include "tests/support/LoopbackTorNetwork.h"
#include "tests/support/ProcessTable.h"
#include "tests/support/ServiceAccount.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TestPolling.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using duskway::UniqueFd;
using duskway::test::eventually;
using duskway::test::LoopbackTorNetwork;
using duskway::test::numericEntries;
using duskway::test::processesNaming;
using duskway::test::ScriptedDnsServer;
using platform::DNSProxyPreference;
using platform::DNSProxyPreferenceStore;
using platform::PropertyValue;

// The user dig runs as: nobody, neither root nor the program's user.
constexpr uid_t kOtherUser = 65534;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeTXT = 16;
constexpr std::uint16_t kTypeAAAA = 28;

struct Child {
    int pid;
    std::string cmdline;
};

// The live children of `pid`, over all its threads.
std::vector<Child> childrenOf(pid_t pid) {
    std::vector<Child> children;
    for (int task : numericEntries(fmt::format("/proc/{}/task", pid))) {
        std::istringstream list(duskway::readFileText(fmt::format("/proc/{}/task/{}/children", pid, task)));
        int child = 0;
        while (list >> child)
            children.push_back({child, duskway::readFileText(fmt::format("/proc/{}/cmdline", child))});
    }
    return children;
}

// Whether a TCP connection to the listener port on `host` is refused.
bool connectionRefused(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int result = -1;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    return result != 0 && errno == ECONNREFUSED;
}

// The extension's service account, made when missing.
std::optional<passwd> serviceAccount() {
    if (!duskway::test::ensureServiceAccount()) return std::nullopt;
    const passwd* entry = ::getpwnam(duskway::test::serviceUser);
    if (entry == nullptr) return std::nullopt;
    return *entry;
}

// The program's folders in a fresh temporary folder open to every user: its
// system root, its state folder (the service user's own) and the loopback
// network's client options (root's alone: the program reads them before it
// drops root).
struct ProgramFolders {
    std::shared_ptr<duskway::torclient::TemporaryFolder> folder;
    fs::path systemRoot;
    fs::path stateDirectory;
    fs::path optionsFile;

    // The program's environment with its listeners on `port`.
    std::vector<std::string> environment(std::uint16_t port) const {
        std::vector<std::string> variables{
            "DUSKWAY_SYSTEM_ROOT=" + systemRoot.string(), fmt::format("DUSKWAY_DNS_PORT={}", port),
            "STATE_DIRECTORY=" + stateDirectory.string(), "DUSKWAY_TOR_CLIENT_OPTIONS=" + optionsFile.string()};
        // The system-call filter's debug setting reaches the program, to find what a list lacks.
        if (const char* filter = std::getenv("DUSKWAY_SYSTEM_CALL_FILTER")) {
            variables.push_back(std::string("DUSKWAY_SYSTEM_CALL_FILTER=") + filter);
        }
        return variables;
    }
};

duskway::Expected<ProgramFolders, std::string> programFolders(std::string_view prefix,
                                                              const LoopbackTorNetwork& network,
                                                              const passwd& account) {
    auto folder = duskway::torclient::TemporaryFolder::create(prefix);
    if (!folder) return duskway::unexpected(folder.error());
    ProgramFolders folders{*folder, (*folder)->path() / "system", (*folder)->path() / "state",
                           (*folder)->path() / "tor-client-options"};
    if (::chmod(folders.folder->path().c_str(), 0755) != 0 || ::mkdir(folders.stateDirectory.c_str(), 0700) != 0 ||
        ::chown(folders.stateDirectory.c_str(), account.pw_uid, account.pw_gid) != 0) {
        return duskway::unexpected(fmt::format("program folders: {}", std::strerror(errno)));
    }
    {
        std::ofstream options(folders.optionsFile);
        for (const auto& [key, value] : network.clientOptions()) options << key << " " << value << "\n";
    }
    if (::chmod(folders.optionsFile.c_str(), 0600) != 0) return duskway::unexpected(std::string("options file mode"));
    return folders;
}

// This test process, and all it starts, in a network namespace with only
// loopback and a mount namespace of its own with a fresh /run, so that the
// program's fixed paths there and the machine's resolver settings can be
// replaced without touching the machine. Called while the process has one thread.
duskway::Expected<void, std::string> enterPrivateNamespaces() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return duskway::unexpected(fmt::format("unshare: {}", std::strerror(errno)));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return duskway::unexpected(fmt::format("private mounts: {}", std::strerror(errno)));
    }
    auto up = platform::runToEnd("/usr/sbin/ip", {"link", "set", "lo", "up"}, {}, Clock::now() + 20s);
    if (!up) return duskway::unexpected(up.error());
    if (up->ended != platform::exitText(CLD_EXITED, 0)) return duskway::unexpected("ip link: " + up->ended);
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return duskway::unexpected(fmt::format("tmpfs on /run: {}", std::strerror(errno)));
    }
    return {};
}

// The real user of a process, from /proc; nothing once it has gone.
std::optional<uid_t> ownerOf(pid_t pid) {
    std::istringstream status(duskway::readFileText(fmt::format("/proc/{}/status", pid)));
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        uid_t real = 0;
        if (fields >> real) return real;
    }
    return std::nullopt;
}

// The conditions here read the program's log or scan /proc.
constexpr auto kPoll = 100ms;

// The program, with its standard output and error copied to a file and kept for
// failure messages. Destroying it kills a program that still runs.
class ProviderProgram {
public:
    static duskway::Expected<std::unique_ptr<ProviderProgram>, std::string> start(const fs::path& binary,
                                                                                  const std::vector<std::string>& env,
                                                                                  const fs::path& logFile) {
        auto spawned = platform::spawnProcess(binary, {}, env);
        if (!spawned) return duskway::unexpected(spawned.error());
        std::unique_ptr<ProviderProgram> program(new ProviderProgram(std::move(*spawned), logFile));
        program->drain_ = std::thread([raw = program.get()] { raw->drain(); });
        return program;
    }

    ~ProviderProgram() {
        if (!ended_) {
            platform::signalChild(process_.pidfd.get(), SIGKILL);
            platform::reapBefore(process_.pidfd.get(), Clock::now() + 10s);
        }
        stopDrain_ = true;
        drain_.join();
    }

    pid_t pid() const noexcept { return process_.pid; }

    std::string log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // The end of the log, for failure messages.
    std::string tail() const {
        const auto text = log();
        const std::size_t keep = 6000;
        return fmt::format("program log {} (end):\n{}", logFile_.string(),
                           text.size() > keep ? text.substr(text.size() - keep) : text);
    }

    std::size_t count(std::string_view needle) const {
        const auto text = log();
        std::size_t found = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
        return found;
    }

    // Polls until `done` holds; false once the limit passes or the program has ended.
    bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
        return eventually([&] { return done() || !running(); }, limit, kPoll) && done();
    }

    bool running() {
        if (!ended_) ended_ = platform::tryReap(process_.pidfd.get());
        return !ended_;
    }

    // SIGTERM, then how the program ended (nothing when it still runs at the limit).
    std::optional<std::string> terminate(Clock::duration limit) {
        if (!running()) return ended_;
        platform::signalChild(process_.pidfd.get(), SIGTERM);
        ended_ = platform::reapBefore(process_.pidfd.get(), Clock::now() + limit);
        return ended_;
    }

private:
    ProviderProgram(platform::SpawnedProcess process, fs::path logFile)
        : process_(std::move(process)), logFile_(std::move(logFile)), file_(logFile_, std::ios::binary) {}

    void drain() {
        char chunk[4096];
        while (!stopDrain_) {
            pollfd entry{process_.output.get(), POLLIN, 0};
            if (::poll(&entry, 1, 200) <= 0) continue;
            const auto n = ::read(process_.output.get(), chunk, sizeof chunk);
            if (n <= 0) return;
            file_.write(chunk, n);
            file_.flush();
            std::lock_guard lock(mutex_);
            log_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    platform::SpawnedProcess process_;
    fs::path logFile_;
    std::ofstream file_;
    std::optional<std::string> ended_;
    mutable std::mutex mutex_;
    std::string log_;
    std::atomic<bool> stopDrain_{false};
    std::thread drain_;
};

struct Dig {
    std::string server;  // 127.0.0.1 or ::1
    bool tcp = false;
    std::string name;
    std::string type;
    int seconds = 30;  // dig's own wait for an answer
};

struct DigResult {
    std::string ended;
    std::string output;
    std::optional<std::string> status;  // "NOERROR", "SERVFAIL", …; nothing without an answer
    std::vector<std::string> answers;   // "<type> <data>", e.g. "A 127.0.0.7"
};

void parseDig(DigResult& result) {
    std::istringstream lines(result.output);
    std::string line;
    bool inAnswers = false;
    while (std::getline(lines, line)) {
        if (const auto at = line.find("status: "); at != std::string::npos && line.starts_with(";; ->>HEADER<<-")) {
            const auto start = at + std::strlen("status: ");
            result.status = line.substr(start, line.find(',', start) - start);
        }
        if (line == ";; ANSWER SECTION:") {
            inAnswers = true;
            continue;
        }
        if (!inAnswers) continue;
        if (line.empty() || line.starts_with(";")) {
            inAnswers = false;
            continue;
        }
        std::istringstream fields(line);
        std::string name, ttl, recordClass, type, data, rest;
        fields >> name >> ttl >> recordClass >> type >> data;
        while (fields >> rest) data += " " + rest;
        result.answers.push_back(type + " " + data);
    }
}

// Runs the queries side by side as another user, each bounded by its own wait
// and by ours; gives each one's output and what was answered.
std::vector<DigResult> runDigs(const std::vector<Dig>& digs, std::uint16_t port) {
    std::vector<DigResult> results(digs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < digs.size(); ++i) {
        threads.emplace_back([&dig = digs[i], &result = results[i], port] {
            const std::vector<std::string> args{fmt::format("--reuid={}", kOtherUser),
                                                fmt::format("--regid={}", kOtherUser),
                                                "--clear-groups",
                                                "/usr/bin/dig",
                                                "@" + dig.server,
                                                "-p",
                                                std::to_string(port),
                                                fmt::format("+time={}", dig.seconds),
                                                "+tries=1",
                                                dig.tcp ? "+tcp" : "+notcp",
                                                dig.name,
                                                dig.type};
            const auto deadline = Clock::now() + std::chrono::seconds(dig.seconds + 20);
            auto run = platform::runToEnd("/usr/bin/setpriv", args, {"HOME=/nonexistent"}, deadline);
            if (!run) {
                result.ended = run.error();
                return;
            }
            result.ended = std::move(run->ended);
            result.output = std::move(run->output);
            parseDig(result);
        });
    }
    for (auto& thread : threads) thread.join();
    return results;
}

std::string describe(const Dig& dig, const DigResult& result) {
    return fmt::format("dig @{} {} {} over {}: {}\n{}", dig.server, dig.name, dig.type, dig.tcp ? "TCP" : "UDP",
                       result.ended, result.output);
}

// `nft list tables`, and `nft list table inet duskway` (nothing when nft fails).
std::string nftTables() {
    auto run = platform::runToEnd("/usr/sbin/nft", {"list", "tables"}, {}, Clock::now() + 20s);
    return run ? run->output : run.error();
}
std::optional<std::string> redirectTable() {
    auto run = platform::runToEnd("/usr/sbin/nft", {"list", "table", "inet", "duskway"}, {}, Clock::now() + 20s);
    if (!run || run->ended != platform::exitText(CLD_EXITED, 0)) return std::nullopt;
    return run->output;
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
    return found;
}

// A program run as the other user, with the machine's own resolver settings.
platform::ProgramRun runAsOtherUser(const std::vector<std::string>& command) {
    std::vector<std::string> args{fmt::format("--reuid={}", kOtherUser), fmt::format("--regid={}", kOtherUser),
                                  "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    auto run = platform::runToEnd("/usr/bin/setpriv", args, {"HOME=/nonexistent"}, Clock::now() + 40s);
    if (!run) return {run.error(), ""};
    return *run;
}

// The monitor among the program's children: the one named so.
// The "Seccomp:" line of /proc/<pid>/status: 2 while a system-call filter holds the process.
std::string seccompMode(pid_t pid) {
    std::istringstream status(duskway::readFileText(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Seccomp:\t")) return line.substr(9);
    }
    return "";
}

std::optional<pid_t> monitorOf(pid_t program) {
    for (const auto& child : childrenOf(program)) {
        if (duskway::readFileText(fmt::format("/proc/{}/comm", child.pid)) == "duskway-monitor\n") return child.pid;
    }
    return std::nullopt;
}

// The upstream by name: the configuration refuses loopback addresses, and the
// exits resolve the name through the scripted server itself.
constexpr std::string_view kUpstreamName = "dns.duskway.test";

// The upstream's own name, which the exits resolve, and the provider's health check.
void scriptProviderNames(ScriptedDnsServer& dns) {
    dns.script(std::string(kUpstreamName), kTypeA,
               ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.1")}, false});
    dns.script("example.com", kTypeA, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.2")}, false});
}

DNSProxyPreference strictPreference(std::uint16_t dnsPort, bool enabled) {
    PropertyValue::Dict configuration{
        {"routingMode", "strict"},
        {"torUpstreams", PropertyValue::List{fmt::format("{}:{}", kUpstreamName, dnsPort)}},
    };
    DNSProxyPreference preference;
    preference.isEnabled = enabled;
    preference.providerProtocol = platform::NEDNSProxyProviderProtocol{"io.ombrix.duskway.dnsproxy", configuration};
    preference.localizedDescription = "Duskway";
    return preference;
}

// Enabled, through the scripted server by name, with a direct fallback the
// namespace has no route to.
DNSProxyPreference enabledPreference(std::uint16_t dnsPort, bool enabled) {
    auto preference = strictPreference(dnsPort, enabled);
    preference.providerProtocol->providerConfiguration = PropertyValue::Dict{
        {"routingMode", "enabled"},
        {"torUpstreams", PropertyValue::List{fmt::format("{}:{}", kUpstreamName, dnsPort)}},
        {"directUpstreamHost", "192.0.2.53"},
        {"directUpstreamPort", 53},
    };
    return preference;
}

#ifdef DUSKWAY_PROVIDER_PROGRAM

TEST(ProviderProcessTornet, ServesThroughTorFollowsThePreferenceAndEndsCleanly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: dig must run as another user than the program's, "
                        "whose own flows are refused";
    }
    const fs::path program = DUSKWAY_PROVIDER_PROGRAM;
    ASSERT_TRUE(fs::exists(program)) << program;
    ASSERT_TRUE(fs::exists("/usr/bin/dig")) << "dig is missing (Debian package bind9-dnsutils)";
    ASSERT_TRUE(fs::exists("/usr/bin/setpriv")) << "setpriv is missing (Debian package util-linux)";
    // The program started as root sends the machine's DNS to its listeners: only in a namespace of the test's own.
    auto isolated = enterPrivateNamespaces();
    ASSERT_TRUE(isolated) << isolated.error();

    auto started = LoopbackTorNetwork::start({});
    ASSERT_TRUE(started) << started.error();
    auto& network = **started;
    auto& dns = network.dns();
    // The names every provider asks for, then the names the steps ask for.
    scriptProviderNames(dns);
    for (const auto* name : {"udp4.host.example", "tcp6.host.example", "strict.host.example"}) {
        dns.script(name, kTypeA, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.7")}, false});
    }
    dns.script("tcp4.host.example", kTypeTXT,
               ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::txt("duskway-process")}, false});
    dns.script("udp6.host.example", kTypeAAAA,
               ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::aaaa("fd00::7")}, false});
    auto ready = network.waitUntilReady(180s);
    ASSERT_TRUE(ready) << ready.error();

    const auto account = serviceAccount();
    ASSERT_TRUE(account) << "no service account " << duskway::test::serviceUser;
    auto folders = programFolders("duskway-provider-process", network, *account);
    ASSERT_TRUE(folders) << folders.error();
    const auto& systemRoot = folders->systemRoot;
    const auto& stateDirectory = folders->stateDirectory;
    const auto port = duskway::test::freeLoopbackPorts(1).at(0);

    // An enabled preference, but written by another user.
    DNSProxyPreferenceStore store(systemRoot);
    ASSERT_TRUE(store.save(strictPreference(dns.port(), true)));
    ASSERT_EQ(::chown(store.file().c_str(), kOtherUser, kOtherUser), 0);

    const auto logFile = fs::path(::testing::TempDir()) / fmt::format("duskway-provider-process-{}.log", ::getpid());
    auto spawned = ProviderProgram::start(program, folders->environment(port), logFile);
    ASSERT_TRUE(spawned) << spawned.error();
    auto& provider = **spawned;
    const auto nothingListens = [&] {
        EXPECT_EQ(provider.count("Starting the DNS proxy provider"), 0u) << provider.tail();
        EXPECT_TRUE(connectionRefused("127.0.0.1", port));
        EXPECT_TRUE(connectionRefused("::1", port));
        EXPECT_EQ(processesNaming(stateDirectory.string()), std::vector<int>{});
    };

    // Its tor daemons join the loopback network, never the public one.
    ASSERT_TRUE(provider.waitFor([&] { return provider.count("Tor clients join the private network") > 0; }, 30s))
        << provider.tail();
    // Split: the extension runs as its service user, the monitor keeps root.
    ASSERT_TRUE(provider.waitFor([&] { return provider.count("Privileges split") == 1; }, 30s)) << provider.tail();
    EXPECT_EQ(ownerOf(provider.pid()), account->pw_uid);

    // Untrusted: owned by another user, then group-writable; neither is started.
    ASSERT_TRUE(provider.waitFor([&] { return provider.count("file owned by uid 65534") > 0; }, 30s))
        << provider.tail();
    nothingListens();
    ASSERT_EQ(::chmod(store.file().c_str(), 0664), 0);
    ASSERT_EQ(::chown(store.file().c_str(), 0, 0), 0);
    ASSERT_TRUE(provider.waitFor([&] { return provider.count("file writable by group or others") > 0; }, 30s))
        << provider.tail();
    nothingListens();

    // Saved as it should be: the provider starts and its listeners open.
    ASSERT_TRUE(store.save(strictPreference(dns.port(), true)));
    ASSERT_TRUE(provider.waitFor([&] { return provider.count("DNS proxy provider started") == 1; }, 180s))
        << provider.tail();
    EXPECT_FALSE(processesNaming(stateDirectory.string()).empty()) << "no tor daemon of the provider runs";
    // Both processes of the split, and the tor daemons, under a system-call filter;
    // the extension's list holds through every step below, up to its orderly end.
    EXPECT_EQ(seccompMode(provider.pid()), "2");
    const auto monitor = monitorOf(provider.pid());
    ASSERT_TRUE(monitor) << "the program started as root has no monitor";
    EXPECT_EQ(seccompMode(*monitor), "2");
    for (int tor : processesNaming(stateDirectory.string())) EXPECT_EQ(seccompMode(tor), "2") << "tor " << tor;

    // UDP and TCP, over 127.0.0.1 and ::1, answered from the server behind the exits.
    const std::vector<Dig> answered{
        {"127.0.0.1", false, "udp4.host.example", "A"},
        {"127.0.0.1", true, "tcp4.host.example", "TXT"},
        {"::1", false, "udp6.host.example", "AAAA"},
        {"::1", true, "tcp6.host.example", "A"},
    };
    const std::vector<std::vector<std::string>> expected{
        {"A 127.0.0.7"}, {"TXT \"duskway-process\""}, {"AAAA fd00::7"}, {"A 127.0.0.7"}};
    const auto answers = runDigs(answered, port);
    for (std::size_t i = 0; i < answered.size(); ++i) {
        const auto& dig = answered[i];
        EXPECT_EQ(answers[i].status, std::optional<std::string>("NOERROR")) << describe(dig, answers[i]);
        EXPECT_EQ(answers[i].answers, expected[i]) << describe(dig, answers[i]);
        // The server is reached only through a Tor stream, so even a UDP question arrives over TCP.
        const auto seen = dns.queries();
        const auto asked = std::count_if(seen.begin(), seen.end(), [&](const auto& q) { return q.name == dig.name; });
        const auto overTcp =
            std::count_if(seen.begin(), seen.end(), [&](const auto& q) { return q.name == dig.name && q.tcp; });
        EXPECT_GE(asked, 1) << dig.name;
        EXPECT_EQ(overTcp, asked) << dig.name;
    }
    ASSERT_FALSE(::testing::Test::HasFailure()) << provider.tail();

    // More clients within a minute than the provider holds flows, each from a port
    // of its own: the later ones are served only because a UDP flow ends once idle.
    constexpr int kClients = 48;
    int served = 0;
    const auto churnDeadline = Clock::now() + 40s;
    while (served < kClients && Clock::now() < churnDeadline) {
        const std::vector<Dig> wave(12, Dig{"127.0.0.1", false, "udp4.host.example", "A", 2});
        for (const auto& result : runDigs(wave, port)) {
            if (result.answers == expected[0]) ++served;
        }
    }
    EXPECT_GE(served, kClients) << provider.tail();

    // Disabled: the provider stops, the listeners close and the tor daemon ends.
    ASSERT_TRUE(store.save(strictPreference(dns.port(), false)));
    ASSERT_TRUE(provider.waitFor([&] { return provider.count("DNS proxy provider stopped") == 1; }, 60s))
        << provider.tail();
    EXPECT_TRUE(
        eventually([&] { return connectionRefused("127.0.0.1", port) && connectionRefused("::1", port); }, 30s, kPoll));
    EXPECT_TRUE(eventually([&] { return processesNaming(stateDirectory.string()).empty(); }, 30s, kPoll))
        << "tor daemons left: " << processesNaming(stateDirectory.string()).size();
    const Dig afterStop{"127.0.0.1", false, "udp4.host.example", "A", 3};
    const auto stopped = runDigs({afterStop}, port).at(0);
    EXPECT_EQ(stopped.status, std::nullopt) << describe(afterStop, stopped);
    EXPECT_TRUE(stopped.answers.empty()) << describe(afterStop, stopped);

    // Enabled again, then the exits go: Strict has no other way out and answers nothing.
    ASSERT_TRUE(store.save(strictPreference(dns.port(), true)));
    ASSERT_TRUE(provider.waitFor([&] { return provider.count("DNS proxy provider started") == 2; }, 180s))
        << provider.tail();
    network.stopExits();
    const auto contacts = dns.queries().size();
    const std::vector<Dig> strict{
        {"127.0.0.1", false, "strict.host.example", "A", 20},
        {"::1", true, "strict.host.example", "A", 20},
    };
    const auto unanswered = runDigs(strict, port);
    for (std::size_t i = 0; i < strict.size(); ++i) {
        EXPECT_TRUE(unanswered[i].answers.empty()) << describe(strict[i], unanswered[i]);
        EXPECT_NE(unanswered[i].status, std::optional<std::string>("NOERROR")) << describe(strict[i], unanswered[i]);
    }
    EXPECT_EQ(dns.queries().size(), contacts) << "the DNS server was reached with no exit running";

    // SIGTERM: an orderly stop, status 0, and none of its processes left. The
    // failing health checks may be renewing the tor daemon just now, so wait for one.
    std::vector<Child> children;
    EXPECT_TRUE(eventually(
        [&] {
            children = childrenOf(provider.pid());
            return std::any_of(children.begin(), children.end(), [&](const Child& c) {
                return c.cmdline.find(stateDirectory.string()) != std::string::npos;
            });
        },
        30s, kPoll))
        << "no tor daemon of the provider runs before SIGTERM";
    const auto ended = provider.terminate(60s);
    EXPECT_EQ(ended, std::optional<std::string>("exited with status 0")) << provider.tail();
    EXPECT_EQ(provider.count("DNS proxy provider stopped"), 2u) << provider.tail();
    EXPECT_EQ(processesNaming(stateDirectory.string()), std::vector<int>{});
    for (const auto& child : children) {
        EXPECT_NE(duskway::readFileText(fmt::format("/proc/{}/cmdline", child.pid)), child.cmdline)
            << "child " << child.pid << " outlived the program";
    }
    if (!::testing::Test::HasFailure()) fs::remove(logFile);
}

// The machine's DNS through the running program: in network and mount namespaces of
// the test's own, with a private resolv.conf naming 127.0.0.53, another user's
// lookups with the machine's resolver go through Tor while the preference is
// enabled, the redirection goes with it, and a crash of the whole service
// followed by a restart leaves exactly one table.
TEST(ProviderProcessTornet, TheMachinesDNSGoesThroughTorWhileEnabled) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the program redirects the machine's DNS only when started as root";
    const fs::path program = DUSKWAY_PROVIDER_PROGRAM;
    ASSERT_TRUE(fs::exists(program)) << program;
    for (const char* tool : {"/usr/sbin/nft", "/usr/bin/dig", "/usr/bin/getent", "/usr/bin/setpriv"}) {
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is missing (Debian packages nftables, bind9-dnsutils, libc-bin, util-linux)";
    }
    const auto account = serviceAccount();
    ASSERT_TRUE(account) << "no service account " << duskway::test::serviceUser;
    auto isolated = enterPrivateNamespaces();
    ASSERT_TRUE(isolated) << isolated.error();
    ASSERT_FALSE(redirectTable()) << "a fresh network namespace holds no table";

    auto started = LoopbackTorNetwork::start({});
    ASSERT_TRUE(started) << started.error();
    auto& network = **started;
    auto& dns = network.dns();
    scriptProviderNames(dns);
    const std::vector<std::string> names{"getent.host.example", "dig.host.example", "after.host.example",
                                         "restart.host.example"};
    for (const auto& name : names) {
        dns.script(name, kTypeA, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.9")}, false});
    }
    auto ready = network.waitUntilReady(180s);
    ASSERT_TRUE(ready) << ready.error();

    auto folders = programFolders("duskway-provider-route", network, *account);
    ASSERT_TRUE(folders) << folders.error();
    // The machine's resolver configuration, as a local stub would have it.
    const auto resolvConf = folders->folder->path() / "resolv.conf";
    std::ofstream(resolvConf) << "nameserver 127.0.0.53\noptions timeout:10 attempts:1\n";
    ASSERT_EQ(::chmod(resolvConf.c_str(), 0644), 0);
    ASSERT_EQ(::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

    const auto askedOverTor = [&](const std::string& name) {
        const auto seen = dns.queries();
        return std::count_if(seen.begin(), seen.end(), [&](const auto& q) { return q.name == name && q.tcp; });
    };
    const auto askedAtAll = [&](const std::string& name) {
        const auto seen = dns.queries();
        return std::count_if(seen.begin(), seen.end(), [&](const auto& q) { return q.name == name; });
    };
    const auto getent = [&](const std::string& name) { return runAsOtherUser({"/usr/bin/getent", "hosts", name}); };

    DNSProxyPreferenceStore store(folders->systemRoot);
    ASSERT_TRUE(store.save(enabledPreference(dns.port(), true)));
    const auto logFile = fs::path(::testing::TempDir()) / fmt::format("duskway-provider-route-{}.log", ::getpid());
    auto spawned = ProviderProgram::start(program, folders->environment(53), logFile);
    ASSERT_TRUE(spawned) << spawned.error();
    auto* provider = spawned->get();
    ASSERT_TRUE(provider->waitFor([&] { return provider->count("DNS proxy provider started") == 1; }, 180s))
        << provider->tail();
    EXPECT_EQ(provider->count("The machine's DNS now goes to the DNS listeners"), 1u) << provider->tail();
    EXPECT_EQ(occurrences(nftTables(), "table inet duskway"), 1u) << nftTables();

    // getent and dig without a server: the machine's resolver, answered through a Tor stream.
    const auto byGetent = getent(names[0]);
    EXPECT_NE(byGetent.output.find("127.0.0.9"), std::string::npos) << byGetent.ended << "\n" << byGetent.output;
    EXPECT_GE(askedOverTor(names[0]), 1);
    const auto byDig = runAsOtherUser({"/usr/bin/dig", "+short", "+time=20", "+tries=1", names[1], "A"});
    EXPECT_EQ(byDig.output, "127.0.0.9\n") << byDig.ended << "\n" << byDig.output;
    EXPECT_GE(askedOverTor(names[1]), 1);
    EXPECT_EQ(askedAtAll(names[0]), askedOverTor(names[0]));
    ASSERT_FALSE(::testing::Test::HasFailure()) << provider->tail();

    // Disabled: the rules go with the provider, and the same lookup no longer reaches it.
    ASSERT_TRUE(store.save(enabledPreference(dns.port(), false)));
    ASSERT_TRUE(provider->waitFor([&] { return provider->count("DNS proxy provider stopped") == 1; }, 60s))
        << provider->tail();
    EXPECT_FALSE(redirectTable()) << *redirectTable();
    const auto afterDisable = getent(names[2]);
    EXPECT_NE(afterDisable.ended, platform::exitText(CLD_EXITED, 0)) << afterDisable.output;
    EXPECT_EQ(askedAtAll(names[2]), 0);

    // Enabled again, then the whole service dies at once (monitor and extension):
    // the table belongs to the monitor's netlink socket, so it goes with it and the
    // machine's DNS is never left pointing at listeners that are gone.
    ASSERT_TRUE(store.save(enabledPreference(dns.port(), true)));
    ASSERT_TRUE(provider->waitFor([&] { return provider->count("DNS proxy provider started") == 2; }, 180s))
        << provider->tail();
    const auto monitor = monitorOf(provider->pid());
    ASSERT_TRUE(monitor) << provider->tail();
    ASSERT_EQ(::kill(*monitor, SIGKILL), 0);
    ASSERT_EQ(::kill(provider->pid(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !provider->running(); }, 20s, kPoll));
    ASSERT_TRUE(eventually([&] { return !redirectTable(); }, 10s, kPoll)) << "the crash left its table";
    spawned->reset();
    spawned = ProviderProgram::start(program, folders->environment(53), logFile.string() + ".restart");
    ASSERT_TRUE(spawned) << spawned.error();
    provider = spawned->get();
    ASSERT_TRUE(provider->waitFor([&] { return provider->count("DNS proxy provider started") == 1; }, 180s))
        << provider->tail();
    EXPECT_EQ(occurrences(nftTables(), "table inet duskway"), 1u) << nftTables();
    const auto table = redirectTable();
    ASSERT_TRUE(table);
    EXPECT_EQ(occurrences(*table, "redirect to :53"), 2u) << *table;
    const auto afterRestart = getent(names[3]);
    EXPECT_NE(afterRestart.output.find("127.0.0.9"), std::string::npos) << afterRestart.ended << "\n"
                                                                        << afterRestart.output;

    // SIGTERM: an orderly stop that leaves no rule behind.
    const auto ended = provider->terminate(60s);
    EXPECT_EQ(ended, std::optional<std::string>("exited with status 0")) << provider->tail();
    EXPECT_FALSE(redirectTable());
    if (!::testing::Test::HasFailure()) {
        fs::remove(logFile);
        fs::remove(logFile.string() + ".restart");
    }
}

#if defined(DUSKWAY_APP_BUNDLE) && defined(DUSKWAY_TEST_SIGNING_KEY) && defined(DUSKWAY_STATUS_PEER_FIXTURE)

// The status channel of the program started as root: the extension as its service
// user, the monitor reading the host's running code for it, and a signed host of
// another user reading a readiness that follows the provider.
TEST(ProviderProcessTornet, SplitProgramServesItsStatusToASignedHostOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program splits only when started as root";
    const fs::path program = fs::path(DUSKWAY_APP_BUNDLE) /
                             "Contents/Library/SystemExtensions/io.ombrix.duskway.dnsproxy.systemextension/Contents/"
                             "MacOS/DuskwayProvider";
    ASSERT_TRUE(fs::exists(program)) << program;
    ASSERT_TRUE(fs::exists("/usr/bin/setpriv")) << "setpriv is missing (Debian package util-linux)";
    const auto account = serviceAccount();
    ASSERT_TRUE(account) << "no service account " << duskway::test::serviceUser;
    auto isolated = enterPrivateNamespaces();
    ASSERT_TRUE(isolated) << isolated.error();
    // The status socket's folder, the service's own as the packaging lays it out.
    const fs::path socketFolder = "/run/duskway";
    ASSERT_EQ(::mkdir(socketFolder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(socketFolder.c_str(), account->pw_uid, account->pw_gid), 0);
    const fs::path socket = socketFolder / (duskway::ProviderStatusChannel::machService() + ".sock");

    auto started = LoopbackTorNetwork::start({});
    ASSERT_TRUE(started) << started.error();
    auto& network = **started;
    auto& dns = network.dns();
    scriptProviderNames(dns);
    auto ready = network.waitUntilReady(180s);
    ASSERT_TRUE(ready) << ready.error();

    auto folders = programFolders("duskway-provider-split", network, *account);
    ASSERT_TRUE(folders) << folders.error();

    // The host: the peer fixture in a bundle signed as the host with the build's identity.
    auto identity = platform::readSigningIdentity(DUSKWAY_TEST_SIGNING_KEY, DUSKWAY_TEST_SIGNING_CHAIN);
    ASSERT_TRUE(identity) << identity.error();
    const duskway::testing::TestBundle hostSpec{
        std::string(duskway::ProviderStatusChannel::hostBundleIdentifier), "Duskway", DUSKWAY_STATUS_PEER_FIXTURE, {}};
    const fs::path hostBundle = folders->folder->path() / "Host.app";
    duskway::testing::writeTestBundle(hostBundle, hostSpec);
    duskway::testing::signTestBundle(hostBundle, hostSpec, *identity);
    const fs::path host = hostBundle / hostSpec.mainExecutable();

    // What a peer run as another user prints: "proxy <readiness>", or "closed" when refused.
    const auto readAs = [&](const fs::path& peer) {
        auto run = platform::runToEnd("/usr/bin/setpriv",
                                      {fmt::format("--reuid={}", kOtherUser), fmt::format("--regid={}", kOtherUser),
                                       "--clear-groups", peer.string(), socket.string(), "readiness"},
                                      {"HOME=/nonexistent"}, Clock::now() + 30s);
        return run ? platform::lastOutputLine(run->output) : run.error();
    };

    DNSProxyPreferenceStore store(folders->systemRoot);
    ASSERT_TRUE(store.save(strictPreference(dns.port(), false)));
    const auto logFile = fs::path(::testing::TempDir()) / fmt::format("duskway-provider-split-{}.log", ::getpid());
    auto spawned =
        ProviderProgram::start(program, folders->environment(duskway::test::freeLoopbackPorts(1).at(0)), logFile);
    ASSERT_TRUE(spawned) << spawned.error();
    auto& provider = **spawned;
    ASSERT_TRUE(provider.waitFor([&] { return provider.count("Status listener ready") == 1; }, 60s)) << provider.tail();
    EXPECT_EQ(ownerOf(provider.pid()), account->pw_uid);
    const auto monitors = childrenOf(provider.pid());
    ASSERT_EQ(monitors.size(), 1u) << provider.tail();
    EXPECT_EQ(ownerOf(monitors.front().pid), 0u);

    // Disabled: the provider has not started.
    const auto before = readAs(host);
    EXPECT_TRUE(before == "proxy 0" || before == "proxy 1") << before << "\n" << provider.tail();
    // Refused before the listener sees it: the same program without the host's signature.
    EXPECT_EQ(readAs(DUSKWAY_STATUS_PEER_FIXTURE), "closed");

    ASSERT_TRUE(store.save(strictPreference(dns.port(), true)));
    ASSERT_TRUE(provider.waitFor([&] { return provider.count("DNS proxy provider started") == 1; }, 180s))
        << provider.tail();
    std::string after;
    EXPECT_TRUE(eventually([&] { return (after = readAs(host)) == "proxy 3"; }, 60s, 500ms)) << after << "\n"
                                                                                             << provider.tail();

    const auto ended = provider.terminate(60s);
    EXPECT_EQ(ended, std::optional<std::string>("exited with status 0")) << provider.tail();
    EXPECT_TRUE(duskway::test::processGone(monitors.front().pid)) << "the monitor outlived the extension";
    if (!::testing::Test::HasFailure()) fs::remove(logFile);
}

#endif

#else

TEST(ProviderProcessTornet, ServesThroughTorFollowsThePreferenceAndEndsCleanly) {
    GTEST_SKIP() << "the DuskwayProvider program is not built";
}

TEST(ProviderProcessTornet, TheMachinesDNSGoesThroughTorWhileEnabled) {
    GTEST_SKIP() << "the DuskwayProvider program is not built";
}

#endif

}  // namespace
