// System-extension mode as a whole, in a child process of its own (it takes
// over the termination signals and ends the process): the real preference
// file and watcher, the real listeners, and a provider that answers at once.

#include "Platform/NetworkExtension/NEProvider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ScriptedDnsServer.h"

#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "tests/support/LoopbackTorNetwork.h"
#include "tests/support/TemporaryFolder.h"

namespace system_extension_mode_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DNSProxyPreference;
using platform::DNSProxyPreferenceStore;
using platform::NEDNSProxyProvider;
using platform::NEProviderStopReason;

// Counts its calls. The counters are atomic because the test polls them while the system may be
// calling from other threads.
class InstantProvider final : public NEDNSProxyProvider {
public:
    void startProxy(Options, StartCompletion completion) override {
        ++starts;
        completion(std::nullopt);
    }
    void stopProxy(NEProviderStopReason, StopCompletion completion) override {
        ++stops;
        completion();
    }
    bool handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow>) override {
        ++flows;
        // Refusing the flow is enough here, since only its arrival is checked.
        return false;
    }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> flows{0};
};

// Polls `done` until it holds or the deadline passes; a failed wait ends the child.
template <typename Condition, typename Step>
void within(std::chrono::seconds limit, Condition done, Step step, int failure) {
    // The condition is tested before the clock on each turn, and `step` runs only while it does
    // not hold.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Ends the child at once, without destructors or exit handlers; the code tells which wait
        // failed.
        if (std::chrono::steady_clock::now() > deadline) std::_Exit(failure);
        step();
        std::this_thread::sleep_for(20ms);
    }
}

// Opens a new socket for each call, so the kernel assigns the source port afresh. Results are
// ignored: the caller repeats the send until a flow is seen.
void sendDatagram(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A well-formed query, as the listener passes on nothing else.
    const auto query = duskway::test::dnsQuery("flow.test", 1, 0x1234);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
}

// Runs in the child and does not return. Each step has its own exit code from 10 to 17, so a
// failed run shows how far it got.
void runSystem(const fs::path& root, std::uint16_t port) {
    auto provider = std::make_shared<InstantProvider>();
    // The factory returns the same provider whenever it is asked, so the counters add up across
    // restarts.
    platform::NEProvider::startSystemExtensionMode({root, port, std::nullopt, nullptr, {}, -1, {}, {}},
                                                   [provider] { return provider; });

    // A store of the test's own on the same folder: the running system learns of each change
    // through the saved preference, not by a call.
    DNSProxyPreferenceStore store(root);
    DNSProxyPreference preference;
    preference.isEnabled = true;
    preference.providerProtocol = platform::NEDNSProxyProviderProtocol{"io.ombrix.duskway.dnsproxy", {}};
    if (!store.save(preference)) std::_Exit(10);
    within(
        10s, [&] { return provider->starts > 0; }, [] {}, 11);
    // Flows reach the provider once it runs.
    within(
        10s, [&] { return provider->flows > 0; }, [&] { sendDatagram(port); }, 12);

    preference.isEnabled = false;
    if (!store.save(preference)) std::_Exit(13);
    within(
        10s, [&] { return provider->stops > 0; }, [] {}, 14);

    preference.isEnabled = true;
    if (!store.save(preference)) std::_Exit(15);
    // The count is cumulative: the first enabling made it 1, so a restart shows as 2.
    within(
        10s, [&] { return provider->starts > 1; }, [] {}, 16);

    ::kill(::getpid(), SIGTERM);
    // Keeps this thread out of the way while the signal is handled; the process should be gone
    // before the sleep ends.
    std::this_thread::sleep_for(10s);
    std::_Exit(17);  // termination did not end the process
}

TEST(SystemExtensionModeDeathTest, FollowsThePreferenceAndEndsInOrderOnSIGTERM) {
    // This style starts the test binary anew for the child instead of only forking, which matters
    // for code that uses threads. The child runs the test body from the top, so it makes a folder
    // and picks a port of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const duskway::testing::TemporaryFolder parent("system");
    const auto root = parent.path() / "system";
    const auto port = duskway::test::freeLoopbackPorts(1).at(0);
    // Both must hold: exit code 0, and the stop message on the child's standard error. A clean
    // exit without the provider having been stopped would not match.
    EXPECT_EXIT(runSystem(root, port), ::testing::ExitedWithCode(0), "DNS proxy provider stopped");
}

}  // namespace system_extension_mode_test
