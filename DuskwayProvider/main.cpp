// The DNS-proxy extension's process: system-extension mode, the status
// service, and a parked main thread. Everything else happens on the threads
// that system-extension mode starts, driven by the machine's DNS-proxy
// preference.

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "DuskwayProvider/DNSProxyProvider.h"
#include "DuskwayProvider/ProcessStatusService.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/Tor/TorOptionsFile.h"
#include "src/ffi.h"

namespace {

constexpr int kUsageError = 64;   // EX_USAGE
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

}  // namespace

int main() {
    const auto bundle = platform::Bundle::main();
    const auto port = listenerPort();
    if (!port) {
        log().error("DUSKWAY_DNS_PORT must be a port number from 1 to 65535");
        return kUsageError;
    }
    if (!joinConfiguredTorNetwork()) return kConfigError;
    log().log("DuskwayProvider starting: bundle={}, build={}", bundle.bundleIdentifier().value_or("none"),
              bundle.version().value_or("unknown"));

    platform::NEProvider::SystemExtensionSettings settings;
    settings.systemRoot = platform::DNSProxyPreferenceStore::systemRoot();
    settings.port = *port;
    settings.bundleIdentifier = bundle.bundleIdentifier();
    platform::NEProvider::startSystemExtensionMode(settings,
                                                   [] { return duskway::DNSProxyProvider::make(); });
    // The status owner exists from here on; a listener that fails leaves DNS as it is.
    duskway::ProcessStatusService::shared().start();

    // The main thread has nothing more to do; termination comes through system-extension mode.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
