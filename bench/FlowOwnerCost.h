#pragma once
// What it costs the flow listener to learn a new flow's owner: one kernel
// lookup for the client's socket, measured among many other sockets, beside
// reading the /proc/net socket tables that such a lookup replaces.

#include <string>

namespace duskway::bench {

// The lines to print: median and 99th percentile of the lookup per protocol
// and family, and of one read of each table.
std::string measureFlowOwnerCost();

}  // namespace duskway::bench
