#pragma once
// The options that make our tor daemons join a private Tor network instead of the
// public one (its directory authorities and test-network switches), read from a
// file the service's supervisor names. These options decide which relays carry
// every DNS query, so the file is trusted only as the preference is: owned by root
// or by us, in a folder likewise owned, neither writable by group or others; and
// only a fixed set of option names is taken, so the file cannot open a control
// port, change folders or run anything.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Tor/TorDaemon.h"
#include "base/expected.h"

namespace duskway::torclient {

inline constexpr std::array<std::string_view, 4> kPrivateNetworkOptionNames{
    "TestingTorNetwork", "UseDefaultFallbackDirs", "PathsNeededToBuildCircuits", "DirAuthority"};
inline constexpr std::size_t kMaxTorOptionsFileBytes = 64 * 1024;

// The options of the file at `path`, in file order: one "Name value" a line, blank
// lines skipped, at least one DirAuthority. The error says what was refused.
Expected<TorOptions, std::string> loadPrivateNetworkOptions(const std::filesystem::path& path);

// The same rules on a text already read (for the file's content only).
Expected<TorOptions, std::string> parsePrivateNetworkOptions(std::string_view content);

}  // namespace duskway::torclient
