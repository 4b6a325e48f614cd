#pragma once
// The resolver core's own cost per query, counted under callgrind (repeatable on a
// busy machine) in instructions, heap allocations and thrown exceptions (a normal
// query throws none): the core behind its C interface with
// the in-process fake Tor client, whose streams lead straight to the scripted DNS
// server of the driver (a process callgrind does not watch).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace duskway::bench {

// In the program callgrind runs: creates a provider, answers `queries` queries one
// after the other, shuts it down.
int runCoreCost(std::uint16_t dnsPort, std::size_t queries);

// In the driver: runs the above twice under callgrind and gives the lines to print
// (the counts per query from the difference, so start-up and shutdown drop out).
std::string measureCoreCost(const std::filesystem::path& binary, std::uint16_t dnsPort);

}  // namespace duskway::bench
