#pragma once
// The Tor client as the resolver core drives it: six operations and nothing else.
// Implementations: the one over the tor daemon (DaemonClient.h) and an in-process
// fake for tests (tests/support/FakeTorClient.h). Failures are texts for the caller
// to wrap; no operation throws.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Platform/Runtime/AsyncStream.h"
#include "base/expected.h"

namespace duskway::torclient {

// Keeps a private folder alive while any configuration or client made from it exists.
class TemporaryFolder {
public:
    // Makes a fresh 0700 folder under the system's temporary folder.
    static Expected<std::shared_ptr<TemporaryFolder>, std::string> create(std::string_view prefix);
    explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Operation 1's result: where the client keeps its state and its directory cache.
struct ClientConfig {
    std::filesystem::path stateDir;
    std::filesystem::path cacheDir;
    // Set for the default configuration, whose folders live in a private temporary folder.
    std::shared_ptr<TemporaryFolder> temporary;
};

// Operation 4's result. `percent` is the client's own whole percent; `fraction` is
// the same reading as 0.0–1.0. Callers that need a whole percent take `percent`:
// 57 / 100.0 * 100 is 56.99… in double precision.
struct BootstrapStatus {
    std::uint8_t percent = 0;
    double fraction = 0.0;
    std::optional<std::string> blockage;

    static BootstrapStatus fromPercent(unsigned percent, std::optional<std::string> blockage = std::nullopt);
    bool operator==(const BootstrapStatus&) const = default;
};

class Client;
using ClientPtr = std::shared_ptr<Client>;

// A client lives on the run time that created it: its awaitables run there.
class Client {
public:
    virtual ~Client() = default;

    // Operation 3. Abandoning the awaitable at any point is harmless.
    virtual asio::awaitable<Expected<void, std::string>> bootstrap() = 0;
    // Operation 4: a cached reading, cheap enough to take every few hundred milliseconds.
    virtual BootstrapStatus bootstrapStatus() const = 0;
    // Operation 5: shares this client's directory state, never its circuits, nor
    // those of any other isolated client.
    virtual Expected<ClientPtr, std::string> isolatedClient() = 0;
    // Operation 6: "host:port" with a host name, an onion address, an IPv4 address
    // or an IPv6 address in brackets. Not bounded by itself: callers race it against
    // their deadline, and cancelling it closes the half-opened stream.
    virtual asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> connect(std::string target) = 0;
};

class ClientFactory {
public:
    virtual ~ClientFactory() = default;

    // Operation 1, the default configuration.
    virtual Expected<ClientConfig, std::string> defaultConfig() = 0;
    // Operation 1 with the caller's state and cache folders.
    virtual Expected<ClientConfig, std::string> configWithFolders(const std::string& stateDir,
                                                                  const std::string& cacheDir) = 0;
    // Operation 2, on the calling coroutine's run time.
    virtual asio::awaitable<Expected<ClientPtr, std::string>> create(ClientConfig config) = 0;
};

using ClientFactoryPtr = std::shared_ptr<ClientFactory>;

// Folder texts a client may use: absolute, without control characters.
Expected<void, std::string> checkFolderText(std::string_view what, const std::string& text);

}  // namespace duskway::torclient
