#pragma once
// Texts of the tor daemon's control protocol that this layer writes and reads.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace duskway::torclient {

// One bootstrap reading, from "GETINFO status/bootstrap-phase" or a STATUS_CLIENT event:
// "NOTICE BOOTSTRAP PROGRESS=57 TAG=… SUMMARY=\"…\"" or "WARN BOOTSTRAP … RECOMMENDATION=warn".
struct BootstrapReading {
    bool warning = false;
    unsigned progress = 0;
    std::string tag;
    std::string summary;
    std::string warningText;
    std::string reason;
    std::string recommendation;
};

std::optional<BootstrapReading> parseBootstrapReading(std::string_view text);

// The blockage the reading reports, if any. Tor repeats a WARN with
// RECOMMENDATION=ignore for transient refusals; only "warn" means bootstrapping is stuck.
std::optional<std::string> blockageText(const BootstrapReading& reading);

// KEY=VALUE arguments after the positional words; quoted values are unescaped.
std::map<std::string, std::string> parseKeywordArguments(std::string_view text);

// A C-quoted string as tor reads it in `unix:"…"` socket addresses and control commands.
std::string quotedForTor(std::string_view text);

// Lower-case hex of the bytes, as the control port takes a cookie (it reads either case).
std::string hexText(std::span<const std::uint8_t> bytes);

}  // namespace duskway::torclient
