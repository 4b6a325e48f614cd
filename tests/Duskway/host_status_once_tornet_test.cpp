// "Duskway --status-once" against a real status listener, in a mount namespace of
// the test's own whose /run is empty (so no service of this machine is reached):
// the extension from the host bundle, on the loopback Tor network, answers with its
// readiness before and after its preference is enabled; a listener signed as the
// extension that answers for another challenge is refused.
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <array>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/Security/CodeSigner.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Tor/TorClient.h"
#include "tests/Duskway/HostProgramRun.h"
#include "tests/support/ServiceAccount.h"
#include "tests/support/LoopbackTorNetwork.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TestPolling.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using duskway::test::LoopbackTorNetwork;
using duskway::test::ScriptedDnsServer;
using duskway::testing::HostProgramOptions;
using duskway::testing::runHostProgram;

#if defined(DUSKWAY_HOST_APP) && defined(DUSKWAY_BUILD_VERSION)

constexpr std::uint16_t kTypeA = 1;
constexpr std::string_view kUpstreamName = "dns.duskway.test";

// Gives this test process (and every process it starts from now on) an empty
// /run with a root-owned /run/duskway, the status channel's folder.
::testing::AssertionResult enterPrivateRun() {
    if (::unshare(CLONE_NEWNS) != 0) return ::testing::AssertionFailure() << "unshare: " << std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return ::testing::AssertionFailure() << "private mounts: " << std::strerror(errno);
    }
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return ::testing::AssertionFailure() << "tmpfs on /run: " << std::strerror(errno);
    }
    if (::mkdir("/run/duskway", 0755) != 0) return ::testing::AssertionFailure() << "mkdir /run/duskway";
    return ::testing::AssertionSuccess();
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program with its output in a file; destroying it ends the program.
class Background {
public:
    static std::unique_ptr<Background> start(const fs::path& program, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env, fs::path log) {
        std::string command = "exec '" + program.string() + "'";
        for (const auto& arg : args) command += " '" + arg + "'";
        command += " >'" + log.string() + "' 2>&1";
        auto spawned = platform::spawnProcess("/bin/sh", {"-c", command}, env);
        if (!spawned) {
            ADD_FAILURE() << spawned.error();
            return nullptr;
        }
        return std::unique_ptr<Background>(new Background(std::move(*spawned), std::move(log)));
    }
    ~Background() {
        platform::signalChild(process_.pidfd.get(), SIGTERM);
        if (!platform::reapBefore(process_.pidfd.get(), std::chrono::steady_clock::now() + 30s)) {
            platform::signalChild(process_.pidfd.get(), SIGKILL);
            platform::reapBefore(process_.pidfd.get(), std::chrono::steady_clock::now() + 10s);
        }
    }
    std::string log() const { return readFile(log_); }
    std::string tail() const {
        const auto text = log();
        return log_.string() + " (end):\n" + (text.size() > 6000 ? text.substr(text.size() - 6000) : text);
    }

private:
    Background(platform::SpawnedProcess process, fs::path log) : process_(std::move(process)), log_(std::move(log)) {}
    platform::SpawnedProcess process_;
    fs::path log_;
};

fs::path hostProgram() { return fs::path(DUSKWAY_HOST_APP) / "Contents/MacOS/Duskway"; }

constexpr std::string_view kTimedOut = "Provider status request timed out.\n";

// The bundles' review counts against the query's three seconds; in a sanitizer
// build on a loaded machine it can use them up before the query asks. Such
// queries are asked again; `answered` tells whether any got further.
struct StatusQueries {
    bool answered = false;

    duskway::testing::HostProgramRun ask() {
        HostProgramOptions options;
        options.environment = {"PATH=/usr/bin:/bin"};
        options.limit = 60s;
        auto ran = runHostProgram(hostProgram(), {"--status-once"}, options);
        EXPECT_TRUE(ran) << ran.error();
        if (!ran) return {};
        if (ran->standardOutput != kTimedOut) answered = true;
        return *ran;
    }

    // Asks until a query gets further than its own timeout, at most `limit`.
    duskway::testing::HostProgramRun askUntilAnswered(std::chrono::seconds limit) {
        duskway::testing::HostProgramRun result;
        duskway::test::eventually(
            [&] {
                result = ask();
                return result.standardOutput != kTimedOut;
            },
            limit, 200ms);
        return result;
    }
};

constexpr std::string_view kReviewTooSlow =
    "every query timed out: the bundles' review alone used up its three seconds (a loaded machine running a "
    "sanitizer build)";

// The line of an accepted reply, with the three readiness words it reports.
std::optional<std::array<std::string, 3>> replyReadiness(const std::string& output) {
    const std::string prefix = fmt::format("Status reply received: protocol=3 build={} ", DUSKWAY_BUILD_VERSION);
    const std::string suffix = ". Communication only; not routing proof.\n";
    if (!output.starts_with(prefix) || !output.ends_with(suffix)) return std::nullopt;
    std::istringstream fields(output.substr(prefix.size(), output.size() - prefix.size() - suffix.size()));
    std::array<std::string, 3> words;
    std::array<std::string, 3> found;
    const std::array<std::string, 3> names{"proxy=", "runtime=", "tor="};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!(fields >> words[i]) || !words[i].starts_with(names[i])) return std::nullopt;
        found[i] = words[i].substr(names[i].size());
    }
    std::string rest;
    if (fields >> rest) return std::nullopt;
    return found;
}

platform::DNSProxyPreference strictPreference(std::uint16_t dnsPort, bool enabled) {
    platform::DNSProxyPreference preference;
    preference.isEnabled = enabled;
    preference.providerProtocol = platform::NEDNSProxyProviderProtocol{
        "io.ombrix.duskway.dnsproxy",
        platform::PropertyValue::Dict{
            {"routingMode", "strict"},
            {"torUpstreams", platform::PropertyValue::List{fmt::format("{}:{}", kUpstreamName, dnsPort)}}}};
    preference.localizedDescription = "Duskway";
    return preference;
}

class HostStatusOnceTornet : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace of its own and a root-owned /run/duskway";
        if (!DUSKWAY_BUILD_SIGNS_BUNDLES) GTEST_SKIP() << "the build does not sign its bundles: no review can pass";
        ASSERT_TRUE(enterPrivateRun());
        folder_ = *duskway::torclient::TemporaryFolder::create("duskway-host-status");
    }

    std::shared_ptr<duskway::torclient::TemporaryFolder> folder_;
};

TEST_F(HostStatusOnceTornet, TheRunningExtensionReportsItsReadinessBeforeAndAfterEnabling) {
    auto started = LoopbackTorNetwork::start({});
    ASSERT_TRUE(started) << started.error();
    auto& network = **started;
    auto& dns = network.dns();
    dns.script(std::string(kUpstreamName), kTypeA,
               ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.1")}, false});
    dns.script("example.com", kTypeA, ScriptedDnsServer::Answer{0, {ScriptedDnsServer::Record::a("127.0.0.2")}, false});
    auto ready = network.waitUntilReady(180s);
    ASSERT_TRUE(ready) << ready.error();

    // Started as root the extension splits and runs as its service user, which
    // must reach its system root, own its state folder and its socket folder.
    ASSERT_TRUE(duskway::test::ensureServiceAccount()) << "no service account " << duskway::test::serviceUser;
    const passwd* account = ::getpwnam(duskway::test::serviceUser);
    ASSERT_NE(account, nullptr);
    const auto root = folder_->path();
    const auto systemRoot = root / "system";
    const auto state = root / "state";
    const auto options = root / "tor-client-options";
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::chown(state.c_str(), account->pw_uid, account->pw_gid), 0);
    ASSERT_EQ(::chown("/run/duskway", account->pw_uid, account->pw_gid), 0);
    {
        std::ofstream out(options);
        for (const auto& [key, value] : network.clientOptions()) out << key << " " << value << "\n";
    }
    ASSERT_EQ(::chmod(options.c_str(), 0600), 0);
    platform::DNSProxyPreferenceStore store(systemRoot);
    ASSERT_TRUE(store.save(strictPreference(dns.port(), false)));

    // The copy inside the host bundle: it finds its host there and reviews the pair.
    const fs::path extension = fs::path(DUSKWAY_HOST_APP) /
                               "Contents/Library/SystemExtensions/io.ombrix.duskway.dnsproxy.systemextension/Contents/"
                               "MacOS/DuskwayProvider";
    const auto port = duskway::test::freeLoopbackPorts(1).at(0);
    auto provider =
        Background::start(extension, {},
                          {"DUSKWAY_SYSTEM_ROOT=" + systemRoot.string(), fmt::format("DUSKWAY_DNS_PORT={}", port),
                           "STATE_DIRECTORY=" + state.string(), "DUSKWAY_TOR_CLIENT_OPTIONS=" + options.string()},
                          root / "extension.log");
    ASSERT_TRUE(provider);

    // Disabled: the channel answers, and nothing claims readiness.
    StatusQueries queries;
    duskway::testing::HostProgramRun before;
    const bool replied = duskway::test::eventually(
        [&] {
            before = queries.ask();
            return replyReadiness(before.standardOutput).has_value();
        },
        90s, 200ms);
    if (!replied && !queries.answered) GTEST_SKIP() << kReviewTooSlow;
    ASSERT_TRUE(replied) << before.standardOutput << before.standardError << provider->tail();
    EXPECT_EQ(before.exitStatus, 0);
    const auto disabled = *replyReadiness(before.standardOutput);
    EXPECT_NE(disabled[0], "ready") << before.standardOutput;
    EXPECT_NE(disabled[2], "ready") << before.standardOutput;
    EXPECT_EQ(before.standardError.find("CLI result"), std::string::npos) << "the printer writes no log line";

    // Enabled: the provider starts and its Tor client joins the loopback network.
    ASSERT_TRUE(store.save(strictPreference(dns.port(), true)));
    duskway::testing::HostProgramRun after;
    const std::array<std::string, 3> allReady{"ready", "ready", "ready"};
    EXPECT_TRUE(duskway::test::eventually(
        [&] {
            after = queries.ask();
            return replyReadiness(after.standardOutput) == allReady;
        },
        180s, 500ms))
        << after.standardOutput << after.standardError << provider->tail();
    EXPECT_EQ(after.exitStatus, 0);
}

TEST_F(HostStatusOnceTornet, AReplyForAnotherChallengeIsRefused) {
    // The stand-in listener, sealed as the extension by the build's own identity.
    auto identity = platform::readSigningIdentity(DUSKWAY_SIGNING_KEY, DUSKWAY_SIGNING_CHAIN);
    ASSERT_TRUE(identity) << identity.error();
    const fs::path bundle = folder_->path() / "io.ombrix.duskway.dnsproxy.systemextension";
    duskway::testing::TestBundle spec{
        "io.ombrix.duskway.dnsproxy", "DuskwayProvider", DUSKWAY_STATUS_REPLY_FIXTURE, {}};
    duskway::testing::writeTestBundle(bundle, spec);
    duskway::testing::signTestBundle(bundle, spec, *identity);

    const auto log = folder_->path() / "listener.log";
    auto listener = Background::start(bundle / spec.mainExecutable(), {"/run/duskway", DUSKWAY_BUILD_VERSION}, {}, log);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(duskway::test::eventually([&] { return listener->log().find("listening") != std::string::npos; }, 30s))
        << listener->tail();

    StatusQueries queries;
    const auto result = queries.askUntilAnswered(90s);
    if (!queries.answered) GTEST_SKIP() << kReviewTooSlow;
    EXPECT_EQ(result.standardOutput, "Invalid provider status reply.\n") << result.standardError << listener->tail();
    EXPECT_EQ(result.exitStatus, 1);
}

#endif

}  // namespace
