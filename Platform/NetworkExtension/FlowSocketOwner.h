#pragma once
// Which user owns a flow's client socket, asked of the kernel for that one
// socket (NETLINK_SOCK_DIAG). Loopback clients are local processes, so the
// kernel knows their socket and the uid of the user that created it. One
// question per flow, answered from the kernel's socket hash, costs tens of
// microseconds however many sockets the machine has; a /proc/net table costs
// milliseconds.

#include <sys/types.h>

#include <cstdint>

#include "Platform/NetworkExtension/NWEndpoint.h"
#include "base/expected.h"
#include "base/unique_fd.h"

namespace platform {

enum class FlowProtocol { udp, tcp };

struct FlowSocketQuery {
    FlowProtocol protocol = FlowProtocol::udp;
    NWEndpoint client;  // the client's address and port, as the listener sees it
    NWEndpoint server;  // the listener's address the client used
};

// The client's socket as the kernel lists it.
struct FlowSocketOwner {
    uid_t uid = 0;
    ino_t inode = 0;
};

enum class FlowSocketLookupError {
    // No such socket (any more): closed, or only a kernel remnant of it is left.
    gone,
    // The kernel could not be asked, or its answer was not one.
    unavailable,
};

// Asks the kernel for one socket at a time over a netlink socket of its own,
// opened at the first lookup and again after a failure. One thread at a time.
class FlowSocketOwnerLookup {
public:
    FlowSocketOwnerLookup() = default;
    FlowSocketOwnerLookup(const FlowSocketOwnerLookup&) = delete;
    FlowSocketOwnerLookup& operator=(const FlowSocketOwnerLookup&) = delete;

    // The socket of the query's protocol and the client's family whose local
    // end is the client (or a wildcard address on the client's port) and that
    // would take a reply from the server: for TCP the connection to the
    // server, for UDP a socket connected to the server or not connected. A
    // UDP client connected elsewhere (DNS redirected to the listener) is
    // looked for among the UDP sockets on its port instead; several users
    // there give no answer.
    duskway::Expected<FlowSocketOwner, FlowSocketLookupError> find(const FlowSocketQuery& query);

private:
    duskway::Expected<FlowSocketOwner, FlowSocketLookupError> exact(const FlowSocketQuery& query);
    duskway::Expected<FlowSocketOwner, FlowSocketLookupError> byClientEnd(const FlowSocketQuery& query);

    duskway::UniqueFd socket_;
    std::uint32_t sequence_ = 0;
};

}  // namespace platform
