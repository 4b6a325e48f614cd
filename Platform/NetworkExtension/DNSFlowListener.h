#pragma once
// The source of the DNS flows on Linux: DNS served on loopback UDP and TCP
// sockets, each UDP client (source address and port) and each TCP connection
// offered to the provider as an app-proxy flow.
//
// Two threads of its own: an I/O thread that owns every socket, and an offer
// thread that calls the new-flow handler. The handler may wait for the
// provider's queue; it holds no lock of the listener while it runs, and the
// I/O thread never waits for it. A refused flow is dropped (UDP) or closed
// (TCP) and never answered any other way.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/NetworkExtension/FlowSocketOwner.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"
#include "src/support/expected.h"

namespace platform {

class DNSFlowListener {
public:
    struct Settings {
        // Specific loopback addresses only, so that a reply leaves from the
        // address its query was sent to.
        std::vector<std::string> addresses{"127.0.0.1", "::1"};
        // 0 picks one free port shared by every socket of the listener.
        std::uint16_t port = 53;

        std::size_t maximumUDPFlows = 64;
        std::size_t maximumTCPFlows = 16;
        std::size_t udpQueueDatagrams = 16;
        std::size_t udpQueueBytes = 131072;
        std::chrono::steady_clock::duration udpLinger = std::chrono::seconds(1);
        std::chrono::steady_clock::duration tcpWriteTimeout = std::chrono::seconds(3);
        std::chrono::steady_clock::duration tcpCloseDrain = std::chrono::seconds(2);

        // Reported as sourceAppSigningIdentifier for flows whose client socket
        // belongs to this process's own user; other flows carry none.
        std::optional<std::string> ownSigningIdentifier;
        // Replaces the socket-owner lookup (tests); called on the offer thread.
        std::function<std::optional<std::string>(const FlowSocketQuery&)> identify;
        // Makes every open fail (tests).
        bool failOpen = false;
    };

    struct StartError {
        enum class Kind { invalidSettings, invalidAddress, bindFailed };
        Kind kind;
        std::string address;
        std::error_code code;
        std::string description() const;
    };

    // Called on the listener's offer thread; true takes the flow.
    using NewFlowHandler = std::function<bool(std::shared_ptr<NEAppProxyFlow> flow)>;

    static duskway::Expected<std::unique_ptr<DNSFlowListener>, StartError> start(Settings settings,
                                                                                NewFlowHandler handleNewFlow);

    ~DNSFlowListener();
    DNSFlowListener(const DNSFlowListener&) = delete;
    DNSFlowListener& operator=(const DNSFlowListener&) = delete;

    // The port every socket is bound to.
    std::uint16_t port() const noexcept;

    struct FlowCounts {
        std::size_t udp = 0;
        std::size_t tcp = 0;
    };
    // UDP clients with a live flow, and TCP connections not yet fully closed.
    FlowCounts flowCounts() const noexcept;

    // Closes every socket and flow (pending completions are delivered as
    // failures) and joins both threads. Must not be called from the new-flow
    // handler or from a queue the handler waits for.
    void stop();

    class State;

private:
    explicit DNSFlowListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace platform
