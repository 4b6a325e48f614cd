#pragma once
// The source of the DNS flows on Linux: DNS served on loopback UDP and TCP
// sockets, each UDP client (source address and port) and each TCP connection
// offered to the provider as an app-proxy flow.
//
// Two threads of its own: an I/O thread that owns every socket and flow and
// identifies each new flow's owner, and an offer thread that calls the
// new-flow handler. The handler may wait for the provider's queue; it holds no lock of
// the listener while it runs, and the I/O thread never waits for it.
//
// A flow the provider refuses is kept, as the operating system keeps it: its
// datagrams (UDP) or its connection (TCP) wait. The listener learns the
// provider's places from its refusals; the moment the provider releases one
// of its flows a waiting one is offered, one offer for each free place, the
// oldest flow of the local user who holds the fewest flows first. The retry
// interval only tries again for a provider that refused without being full.
// While flows wait and no place is free, the provider's flows that have
// nothing outstanding are ended one by one as places are needed, those of
// the user who holds the most first, then the longest idle (the rules of
// DNSFlowAdmission.h, which the I/O thread drives).
// A flow that waits longer than heldTime, or that would take the kept flows
// of its kind beyond their maximum, is dropped (UDP) or closed (TCP) and never
// answered any other way. A datagram that is not a DNS query never reaches a
// flow. Drops, waits and idle ends are counted and logged at most once per
// interval, with counts only.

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
#include "base/expected.h"

namespace platform {

class DNSFlowListener {
public:
    struct Settings {
        // Specific loopback addresses only, so that a reply leaves from the
        // address its query was sent to.
        std::vector<std::string> addresses{"127.0.0.1", "::1"};
        // 0 picks one free port shared by every socket of the listener.
        std::uint16_t port = 53;

        // Flows kept per kind, those the provider holds and those that wait.
        std::size_t maximumUDPFlows = 512;
        std::size_t maximumTCPFlows = 64;
        std::size_t udpQueueDatagrams = 16;
        std::size_t udpQueueBytes = 131072;
        std::chrono::steady_clock::duration udpLinger = std::chrono::seconds(1);
        // The longest a refused flow waits to be taken: under a client's
        // usual five-second timeout, with a second left for the answer (the
        // slowest answers through Tor took 0.6 s at full load when measured).
        std::chrono::steady_clock::duration heldTime = std::chrono::seconds(4);
        // How soon one refused flow is offered again when no flow is released.
        std::chrono::steady_clock::duration retryInterval = std::chrono::milliseconds(50);
        std::chrono::steady_clock::duration tcpWriteTimeout = std::chrono::seconds(3);
        std::chrono::steady_clock::duration tcpCloseDrain = std::chrono::seconds(2);

        // Reported as sourceAppSigningIdentifier for flows whose client socket
        // belongs to this process's own user; other flows carry none.
        std::optional<std::string> ownSigningIdentifier;
        // Replaces the signing-identifier lookup (tests); called on the I/O thread.
        std::function<std::optional<std::string>(const FlowSocketQuery&)> identify;
        // Replaces the socket-owner lookup (tests); called on the I/O thread.
        std::function<std::optional<uid_t>(const FlowSocketQuery&)> owner;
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

    // Totals since the start.
    struct Events {
        std::size_t waited = 0;        // flows refused at least once and kept
        std::size_t expired = 0;       // dropped after waiting heldTime
        std::size_t full = 0;          // dropped: the kept flows of their kind were at the maximum
        std::size_t idleEnded = 0;     // provider's idle flows ended for waiting ones
        std::size_t malformed = 0;     // datagrams that are not DNS queries
        std::size_t ownerUnknown = 0;  // flows whose owner the kernel could not be asked for
    };
    Events events() const noexcept;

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
