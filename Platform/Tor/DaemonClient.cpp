/*
 * Provides Tor clients on top of a tor daemon that several of them can share. The factory launches
 * the daemon and returns the first client once it runs; bootstrap() then turns the network on and
 * waits for full progress, and connect() opens streams through the daemon's SOCKS socket. Clients
 * keep no copy of the daemon's state: they take a new snapshot when they need it, and the waiting
 * loops sleep on that snapshot's version.
 */
#include "Platform/Tor/DaemonClient.h"

#include <cctype>

#include <fmt/format.h>

#include "base/text.h"

namespace duskway::torclient {

namespace {

// Option names are words; values never carry a control character that could end a line.
bool validOption(const std::string& key, const std::string& value) {
    if (key.empty()) return false;
    for (unsigned char c : text::byteValues(key)) {
        if (!std::isalnum(c) && c != '_') return false;
    }
    for (unsigned char c : text::byteValues(value)) {
        // Refuses line breaks, tabs, NUL and DEL. Bytes from 0x80 up pass, so UTF-8 text is
        // accepted in values.
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::filesystem::path torBinary() { return DUSKWAY_TOR_BINARY; }

// The handshake is made from the member, because the parameter has been moved from by then.
// Members initialise in declaration order, so credential_ must stay declared before handshake_.
DaemonClient::DaemonClient(std::shared_ptr<TorDaemon> daemon, SocksCredential credential)
    : daemon_(std::move(daemon)), credential_(std::move(credential)), handshake_(SocksHandshake::of(credential_)) {}

asio::awaitable<Expected<void, std::string>> DaemonClient::bootstrap() {
    // The daemon outlives this wait even when the client is released first.
    auto daemon = daemon_;
    // Kept for its start count, against which later snapshots are compared.
    auto first = daemon->snapshot();
    if (!first.running) {
        co_return unexpected(fmt::format("tor is not running: {}", first.downText));
    }
    daemon->enableNetwork();
    for (;;) {
        auto now = daemon->snapshot();
        // Running is not enough: if `starts` went from 1 to 2 between two looks, tor was
        // restarted, and this wait belonged to the earlier run.
        if (!now.running || now.starts != first.starts) {
            co_return unexpected(fmt::format("tor stopped while bootstrapping: {}", now.downText));
        }
        if (now.networkError) co_return unexpected(*now.networkError);
        if (now.status.percent >= 100) co_return Expected<void, std::string>{};
        // Waits relative to the version just examined, then judges a new snapshot from the top.
        co_await daemon->waitForChange(now.version);
    }
}

BootstrapStatus DaemonClient::bootstrapStatus() const { return daemon_->snapshot().status; }

Expected<ClientPtr, std::string> DaemonClient::isolatedClient() {
    // Starts no second process. The new client shares this one's bootstrap progress, and its fresh
    // credential is what separates its streams.
    return ClientPtr(std::make_shared<DaemonClient>(daemon_, SocksCredential::random()));
}

asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> DaemonClient::connect(std::string target) {
    // Gives a clear error while tor is down. It is a momentary view: tor can still stop before the
    // SOCKS connection is made.
    auto now = daemon_->snapshot();
    if (!now.running) {
        co_return unexpected(fmt::format("tor stream to {} failed: tor is restarting ({})", target, now.downText));
    }
    co_return co_await openSocksStream(daemon_->socksPath(), handshake_, std::move(target));
}

DaemonClientFactory::DaemonClientFactory(TorOptions extraOptions) : extraOptions_(std::move(extraOptions)) {}

Expected<ClientConfig, std::string> DaemonClientFactory::defaultConfig() {
    // Never the user's ~/.tor: a private folder that goes away with the last client.
    auto folder = TemporaryFolder::create("duskway-tor-default");
    if (!folder) return unexpected(folder.error());
    ClientConfig config;
    config.stateDir = (*folder)->path() / "state";
    config.cacheDir = (*folder)->path() / "cache";
    // Moved last, since both paths above are read through `folder`. The config now owns the
    // folder, and create() passes that ownership on to the daemon's settings.
    config.temporary = std::move(*folder);
    return config;
}

Expected<ClientConfig, std::string> DaemonClientFactory::configWithFolders(const std::string& stateDir,
                                                                           const std::string& cacheDir) {
    if (auto ok = checkFolderText("state", stateDir); !ok) return unexpected(ok.error());
    if (auto ok = checkFolderText("cache", cacheDir); !ok) return unexpected(ok.error());
    ClientConfig config;
    // Normalises the text alone, without touching the disk or resolving links: "/a/./b/../c"
    // becomes "/a/c".
    config.stateDir = std::filesystem::path(stateDir).lexically_normal();
    config.cacheDir = std::filesystem::path(cacheDir).lexically_normal();
    return config;
}

asio::awaitable<Expected<ClientPtr, std::string>> DaemonClientFactory::create(ClientConfig config) {
    // All options are checked before the launch, so a bad one starts no process.
    for (const auto& [key, value] : extraOptions_) {
        if (!validOption(key, value)) co_return unexpected(fmt::format("invalid tor option {}", text::quoted(key)));
    }
    DaemonSettings settings;
    settings.binary = torBinary();
    settings.stateDir = config.stateDir;
    settings.cacheDir = config.cacheDir;
    settings.extraOptions = extraOptions_;
    settings.keepAlive = config.temporary;
    auto daemon = TorDaemon::launch(std::move(settings));
    if (!daemon) co_return unexpected(daemon.error());
    // A successful launch() does not yet mean that tor runs. The loop ends when it does or when
    // the start has failed; in between it sleeps until the snapshot changes.
    for (;;) {
        auto now = (*daemon)->snapshot();
        if (now.running) break;
        if (now.startFailed) co_return unexpected(fmt::format("tor did not start: {}", now.downText));
        co_await (*daemon)->waitForChange(now.version);
    }
    co_return ClientPtr(std::make_shared<DaemonClient>(std::move(*daemon), SocksCredential::random()));
}

}  // namespace duskway::torclient
