#pragma once
// An in-process Tor client for tests of the code that drives one. A test scripts a
// shared FakeTorNetwork (from any thread): configuration and creation failures, the
// bootstrap outcome (success, failure or a hang until the test ends it), the status
// readings (progress and blockage), and per-target stream results that lead to
// loopback test servers. The network records every client and which client each
// isolated client was derived from, and every stream asked for.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "Platform/Tor/TorClient.h"

namespace duskway::test {

class FakeTorNetwork : public std::enable_shared_from_this<FakeTorNetwork> {
public:
    struct Succeed {};
    struct Fail {
        std::string text;
    };
    struct Hang {};
    using BootstrapOutcome = std::variant<Succeed, Fail, Hang>;

    // A stream target's result: a loopback server, a failure text, or no answer at all.
    using StreamRoute = std::variant<asio::ip::tcp::endpoint, Fail, Hang>;

    struct ClientRecord {
        std::uint64_t id = 0;
        std::uint64_t derivedFrom = 0;  // 0 for a client made by the factory
    };
    struct StreamRecord {
        std::uint64_t clientId = 0;
        std::string target;
    };

    static std::shared_ptr<FakeTorNetwork> create();

    // Scripting; each call wakes bootstraps that wait.
    void failConfig(std::optional<std::string> text);
    void failCreate(std::optional<std::string> text);
    void setBootstrapOutcome(BootstrapOutcome outcome);
    // The reading every client reports until the next call. A successful bootstrap sets 100 %.
    void setStatus(torclient::BootstrapStatus status);
    // Targets not routed fail with "no route to {target}".
    void route(const std::string& target, StreamRoute result);

    // Records.
    std::vector<ClientRecord> clients() const;
    std::vector<StreamRecord> streams() const;
    std::uint64_t bootstrapCalls() const;

    torclient::ClientFactoryPtr factory();

private:
    friend class FakeTorClient;
    friend class FakeTorClientFactory;
    FakeTorNetwork() = default;
    struct Waiter;
    void changed();  // with mutex_ held
    asio::awaitable<void> waitForChange(std::uint64_t seen);

    mutable std::mutex mutex_;
    std::uint64_t version_ = 0;
    std::vector<Waiter*> waiters_;
    std::optional<std::string> configFailure_;
    std::optional<std::string> createFailure_;
    BootstrapOutcome outcome_ = Succeed{};
    torclient::BootstrapStatus status_;
    std::map<std::string, StreamRoute> routes_;
    std::vector<ClientRecord> clients_;
    std::vector<StreamRecord> streams_;
    std::uint64_t bootstrapCalls_ = 0;
};

}  // namespace duskway::test
