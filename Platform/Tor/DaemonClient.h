#pragma once
// The Tor client over the tor daemon (the program path is a build setting).
// A client and the isolated clients derived from it share one daemon; each has
// its own random SOCKS credential, so tor never puts their streams on one circuit.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Tor/SocksConnector.h"
#include "Platform/Tor/TorClient.h"
#include "Platform/Tor/TorDaemon.h"

namespace duskway::torclient {

// The tor program this build runs.
std::filesystem::path torBinary();

class DaemonClient final : public Client {
public:
    DaemonClient(std::shared_ptr<TorDaemon> daemon, SocksCredential credential);

    asio::awaitable<Expected<void, std::string>> bootstrap() override;
    BootstrapStatus bootstrapStatus() const override;
    Expected<ClientPtr, std::string> isolatedClient() override;
    asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> connect(std::string target) override;

    // For diagnostics and tests: the daemon as it is now.
    DaemonSnapshot daemonSnapshot() const { return daemon_->snapshot(); }
    const TorDaemon& daemon() const noexcept { return *daemon_; }
    const SocksCredential& credential() const noexcept { return credential_; }

private:
    std::shared_ptr<TorDaemon> daemon_;
    SocksCredential credential_;
    std::shared_ptr<const SocksHandshake> handshake_;
};

class DaemonClientFactory final : public ClientFactory {
public:
    // `extraOptions` go to every daemon after ours: the loopback test network passes
    // its DirAuthority lines and TestingTorNetwork here; production passes none.
    explicit DaemonClientFactory(TorOptions extraOptions = {});

    Expected<ClientConfig, std::string> defaultConfig() override;
    Expected<ClientConfig, std::string> configWithFolders(const std::string& stateDir,
                                                          const std::string& cacheDir) override;
    asio::awaitable<Expected<ClientPtr, std::string>> create(ClientConfig config) override;

private:
    TorOptions extraOptions_;
};

}  // namespace duskway::torclient
