// The DNS-proxy extension's process: the privilege split when started as root,
// system-extension mode, the status service, and a parked main thread.
// Everything else happens on the threads that system-extension mode starts,
// driven by the machine's DNS-proxy preference.

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "DuskwayProvider/DNSProxyProvider.h"
#include "DuskwayProvider/PrivilegeSplit.h"
#include "DuskwayProvider/ProcessStatusService.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/Tor/TorOptionsFile.h"
#include "Shared/ProviderStatusChannel.h"
#include "src/ffi.h"

namespace {

constexpr int kUsageError = 64;   // EX_USAGE
constexpr int kNoUser = 67;       // EX_NOUSER
constexpr int kOSError = 71;      // EX_OSERR
constexpr int kConfigError = 78;  // EX_CONFIG

const platform::Logger& log() {
    static const platform::Logger logger("io.ombrix.duskway", "NetworkExtension");
    return logger;
}

// The listeners' port: $DUSKWAY_DNS_PORT (decimal, 1 to 65535), else 53.
std::optional<std::uint16_t> listenerPort() {
    const char* text = std::getenv("DUSKWAY_DNS_PORT");
    if (text == nullptr) return 53;
    const std::string_view value(text);
    unsigned port = 0;
    const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (failure != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// $DUSKWAY_TOR_CLIENT_OPTIONS names the options of a private Tor network for every
// tor daemon of ours. A file that is named but refused stops the process: going
// on with the public network would send the queries somewhere nobody chose.
bool joinConfiguredTorNetwork() {
    const char* path = std::getenv("DUSKWAY_TOR_CLIENT_OPTIONS");
    if (path == nullptr) return true;
    auto options = duskway::torclient::loadPrivateNetworkOptions(path);
    if (!options) {
        log().error("DUSKWAY_TOR_CLIENT_OPTIONS refused: {}", options.error());
        return false;
    }
    log().log("Tor clients join the private network of {} ({} options)", path, options->size());
    duskway::ffi::set_tor_client_options(std::move(*options));
    return true;
}

// As root: the monitor keeps root, this process becomes the service user, and the
// monitor sends the machine's DNS to the listeners on `port` while a provider
// runs. Without root: nothing changes and there is no monitor. A failure ends the process, which
// never goes on serving with root's rights.
struct Separation {
    std::shared_ptr<duskway::PrivilegeMonitorClient> monitor;
    int failure = 0;
};

Separation separatePrivileges(std::uint16_t port) {
    if (::geteuid() != 0) {
        log().log("Started without root: no privileged monitor; only status hosts of this user can be verified, "
                  "and the machine's DNS is not redirected to the listeners");
        return {};
    }
    auto account = duskway::PrivilegeSplit::serviceAccount();
    if (!account) {
        log().error("Privilege split impossible: {}", account.error());
        return {nullptr, kNoUser};
    }
    const std::string requirement = duskway::ProviderStatusChannel::hostRequirement();
    const duskway::DNSRedirectTable redirect(port, account->uid);
    auto client = duskway::PrivilegeSplit::split(*account, requirement, [requirement, redirect] {
        return std::make_unique<duskway::RootOperations>(requirement, platform::SecurityFramework::shared(), redirect);
    });
    if (!client) {
        log().error("Privilege split failed: {}", client.error());
        return {nullptr, kOSError};
    }
    log().log(
        "Privileges split: the monitor keeps root, the extension runs as {} (uid {}) with CAP_NET_BIND_SERVICE only",
        account->name, account->uid);
    return {std::move(*client), 0};
}

}  // namespace

int main() {
    const auto bundle = platform::Bundle::main();
    const auto port = listenerPort();
    if (!port) {
        log().error("DUSKWAY_DNS_PORT must be a port number from 1 to 65535");
        return kUsageError;
    }
    // Read while the process may still be root: the file may be root's alone.
    if (!joinConfiguredTorNetwork()) return kConfigError;
    // Before any thread exists: the monitor is a fork of this process.
    auto separation = separatePrivileges(*port);
    if (separation.failure != 0) return separation.failure;
    log().log("DuskwayProvider starting: bundle={}, build={}", bundle.bundleIdentifier().value_or("none"),
              bundle.version().value_or("unknown"));

    platform::NEProvider::SystemExtensionSettings settings;
    settings.systemRoot = platform::DNSProxyPreferenceStore::systemRoot();
    settings.port = *port;
    settings.bundleIdentifier = bundle.bundleIdentifier();
    if (separation.monitor) {
        settings.routing = separation.monitor;
        settings.beforeExit = [monitor = separation.monitor] { monitor->close(); };
    }
    platform::NEProvider::startSystemExtensionMode(settings, [] { return duskway::DNSProxyProvider::make(); });
    // The status owner exists from here on; a listener that fails leaves DNS as it is.
    duskway::ProcessStatusService::shared().start(separation.monitor);

    // The main thread has nothing more to do; termination comes through system-extension mode.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
