#pragma once
// Which user owns a flow's client socket, from the kernel's socket tables in
// /proc/net. Loopback clients are local processes, so their socket is listed
// there with the uid of the user that created it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "Platform/NetworkExtension/NWEndpoint.h"

namespace platform {

enum class FlowProtocol { udp, tcp };

struct FlowSocketQuery {
    FlowProtocol protocol = FlowProtocol::udp;
    NWEndpoint client;  // the client's address and port, as the listener sees it
    NWEndpoint server;  // the listener's address the client used
};

// The owner's uid of the client's socket, or nothing when no row, or rows of
// different users, match (a guess is never made).
std::optional<uid_t> flowSocketOwner(const FlowSocketQuery& query);

// The socket tables of both protocols, read once for many lookups.
struct FlowSocketTables {
    std::string udp, udp6, tcp, tcp6;
    static FlowSocketTables read();
};
// flowSocketOwner over tables read earlier.
std::optional<uid_t> flowSocketOwner(const FlowSocketTables& tables, const FlowSocketQuery& query);

// The same over one table's text ("/proc/net/udp" and the like); `ipv6` tells
// which address form its rows use. IPv4 clients also match IPv4-mapped rows.
// A row matches when its local address is the client's (or a wildcard with the
// client's port) and, for TCP, its remote address is the server's.
std::optional<uid_t> flowSocketOwnerInTable(std::string_view table, bool ipv6, const FlowSocketQuery& query);

}  // namespace platform
