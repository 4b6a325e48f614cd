#pragma once
// What a status peer check costs the privileged monitor: the checks it makes of a
// pinned peer (what the peer loaded, then its running code against the
// requirement), for a genuine host the first time and later (remembered), and for
// a fake with the same executable that a user owns, refused before it is read;
// beside the size of the host's executable. Each host is signed into a bundle of
// its own with a throwaway authority and started stopped at its first
// instruction, so nothing of it runs. Needs root, as the monitor has it.

#include <filesystem>
#include <string>
#include <vector>

namespace duskway::bench {

// The lines to print: a row per host executable.
std::string measurePeerCheckCost(const std::vector<std::filesystem::path>& hosts);

}  // namespace duskway::bench
