// The DNS-proxy extension's process: the privilege split when started as root,
// system-extension mode, the status service, and a parked main thread.
// Everything else happens on the threads that system-extension mode starts,
// driven by the machine's DNS-proxy preference.

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DuskwayProvider/DNSProxyProvider.h"
#include "DuskwayProvider/PrivilegeSplit.h"
#include "DuskwayProvider/ProcessStatusService.h"
#include "DuskwayProvider/ServiceReadiness.h"
#include "DuskwayProvider/SystemCallFilter.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/Tor/TorOptionsFile.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "Shared/ProviderStatusChannel.h"
#include "Shared/ProviderStatusListener.h"
#include "base/unique_fd.h"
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

// The status socket's folder must be root's alone, so that neither the extension's
// user nor its tor daemons can replace or impersonate the socket; a folder that an
// earlier layout gave the service user is taken back. False when it cannot be made so.
bool claimStatusFolder(const std::filesystem::path& folder, uid_t serviceUser) {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    const duskway::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != serviceUser)) return false;
    if (st.st_uid != 0 && ::fchown(fd.get(), 0, 0) != 0) return false;
    return (st.st_mode & 07777) == 0755 || ::fchmod(fd.get(), 0755) == 0;
}

// The status socket, bound while the process is root (before the split); nothing when
// it cannot be, and the status listener then fails without it.
std::optional<platform::XPCSocketListener::BoundSocket> bindStatusSocket(uid_t serviceUser) {
    const auto& folder = platform::XPCSocketListener::defaultDirectory();
    if (!claimStatusFolder(folder, serviceUser)) {
        log().error("The status socket's folder {} cannot be made root's alone", folder.string());
        return std::nullopt;
    }
    auto bound = platform::XPCSocketListener::bind(duskway::ProviderStatusChannel::machService(), folder);
    if (!bound) {
        log().error("The status socket cannot be bound: {}", bound.error().description);
        return std::nullopt;
    }
    return std::move(*bound);
}

// The status listener on the socket bound before the split.
duskway::ProviderStatusTransport::Listener::PlatformListenerFactory adopting(
    std::optional<platform::XPCSocketListener::BoundSocket> bound) {
    auto held = std::make_shared<std::optional<platform::XPCSocketListener::BoundSocket>>(std::move(bound));
    return [held](const std::string&, platform::PeerRequirement requirement)
               -> duskway::Expected<std::shared_ptr<platform::NSXPCListener>, duskway::ProviderStatusTransport::Error> {
        using duskway::ProviderStatusTransport;
        if (!*held)
            return duskway::unexpected(ProviderStatusTransport::Error(
                ProviderStatusTransport::OtherError{"the status socket was not bound before the split"}));
        auto made = platform::XPCSocketListener::make(std::move(**held), std::move(requirement));
        held->reset();
        if (!made) {
            return duskway::unexpected(
                ProviderStatusTransport::Error(ProviderStatusTransport::OtherError{made.error().description}));
        }
        return std::shared_ptr<platform::NSXPCListener>(std::move(*made));
    };
}

// As root: the monitor keeps root's uid, this process becomes the service user, and
// the monitor sends the machine's DNS to the listeners on `port` while a provider
// runs; the status socket is bound before. Without root: nothing changes and there
// is no monitor. A failure ends the process, which never goes on serving with root's
// rights.
struct Separation {
    std::shared_ptr<duskway::PrivilegeMonitorClient> monitor;
    std::optional<platform::XPCSocketListener::BoundSocket> statusSocket;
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
        return {nullptr, std::nullopt, kNoUser};
    }
    auto statusSocket = bindStatusSocket(account->uid);
    const std::string requirement = duskway::ProviderStatusChannel::hostRequirement();
    const uid_t extensionUser = account->uid;
    auto client = duskway::PrivilegeSplit::split(
        *account, requirement, [requirement, port, extensionUser]() -> std::unique_ptr<duskway::PrivilegedOperations> {
            auto redirect = duskway::DNSRedirectTable::open(port, extensionUser);
            if (!redirect) {
                log().error("The monitor cannot reach nftables: {}", redirect.error());
                return nullptr;
            }
            return std::make_unique<duskway::RootOperations>(requirement, platform::SecurityFramework::shared(),
                                                             std::move(*redirect));
        });
    if (!client) {
        log().error("Privilege split failed: {}", client.error());
        return {nullptr, std::nullopt, kOSError};
    }
    log().log(
        "Privileges split: the monitor keeps root's uid with CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH, "
        "CAP_CHECKPOINT_RESTORE and CAP_NET_ADMIN, the extension runs as {} (uid {}) with CAP_NET_BIND_SERVICE only",
        account->name, account->uid);
    return {std::move(*client), std::move(statusSocket), 0};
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

    // What needed root is done. From here on the process is held to what its flows,
    // its tor daemons, the preference watcher and the status service do; loaded before
    // the first preference read, so that the first tor daemon inherits the list too.
    if (auto confined = duskway::SystemCallFilter::confine(duskway::SystemCallFilter::Process::extension); !confined) {
        log().error("The extension cannot be confined: {}", confined.error());
        return kOSError;
    }
    duskway::SystemCallFilter::attemptForbiddenCallIfAsked(duskway::SystemCallFilter::Process::extension);

    // The service manager follows the start-up and every later state; without one, nothing is sent.
    auto readiness = std::make_shared<duskway::ServiceReadiness>();
    platform::NEProvider::SystemExtensionSettings settings;
    settings.systemRoot = platform::DNSProxyPreferenceStore::systemRoot();
    settings.port = *port;
    settings.bundleIdentifier = bundle.bundleIdentifier();
    settings.stateChanged = [readiness](const std::string& state) { readiness->reportState(state); };
    if (separation.monitor) {
        settings.routing = separation.monitor;
        settings.beforeExit = [monitor = separation.monitor] { duskway::PrivilegeSplit::closeMonitor(*monitor); };
        settings.lifeline = separation.monitor->monitorDescriptor();
        settings.lifelineName = "The privileged monitor";
    }
    platform::NEProvider::startSystemExtensionMode(settings, [] { return duskway::DNSProxyProvider::make(); });
    // The status owner exists from here on; a listener that fails leaves DNS as it is.
    auto startup = duskway::ProcessStatusService::processStartup();
    if (separation.monitor) {
        startup.listener.peerCheck = separation.monitor;
        startup.listener.makeListener = adopting(std::move(separation.statusSocket));
    }
    duskway::ProcessStatusService::shared().start(std::move(startup));
    // Started, whatever the build: DNS follows the preference even where no host can read the status.
    readiness->startupFinished(duskway::ProcessStatusService::shared().statusChannelProblem());

    // The main thread has nothing more to do; termination comes through system-extension mode.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
