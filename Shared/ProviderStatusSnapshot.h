#pragma once
// The status record that crosses the status channel from the extension to the host.
// A snapshot that exists is always within its bounds: creation and decoding are the
// only ways to get one, and both refuse anything malformed or out of range. Snapshots
// are shared as immutable objects; the host compares the very object it received.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/KeyedArchive.h"
#include "Platform/Foundation/Uuid.h"
#include "Shared/ProviderDNSStatistics.h"

namespace duskway {

class ProviderStatusSnapshot;
using ProviderStatusSnapshotPtr = std::shared_ptr<const ProviderStatusSnapshot>;

class ProviderStatusSnapshot {
public:
    enum class Readiness : std::int64_t { unknown = 0, stopped = 1, starting = 2, ready = 3, failed = 4 };
    enum class Mode : std::int64_t { unknown = 0, disabled = 1, enabled = 2, strict = 3 };

    // The readiness of the proxy, the resolver runtime and the Tor client, which travel together.
    struct ComponentReadiness {
        Readiness proxy = Readiness::unknown;
        Readiness runtime = Readiness::unknown;
        Readiness tor = Readiness::unknown;

        bool operator==(const ComponentReadiness&) const = default;
    };

    static constexpr std::int64_t protocolVersion = 3;
    static constexpr std::string_view className = "DWProviderStatusSnapshot";

    // 1 to 64 bytes, each of A-Z, a-z, 0-9, "-", "." and "_".
    static bool validBuild(std::string_view build) noexcept;

    // Nothing unless the version is protocolVersion, the build is valid and generation
    // and sequence are at least 1.
    static ProviderStatusSnapshotPtr make(std::int64_t version, std::string build, platform::Uuid challenge,
                                          platform::Uuid session, std::int64_t generation, std::int64_t sequence,
                                          ComponentReadiness readiness, Mode mode,
                                          std::optional<ProviderDNSStatistics> statistics);

    // Writes the keyed form: "v" "b" "c" "s" "g" "q" "p" "r" "t" "m" "da", and the six
    // statistics keys only when there are statistics.
    void encode(platform::KeyedArchiver& coder) const;
    // The archive of this snapshot alone, as the status channel sends it.
    std::vector<std::uint8_t> archivedData() const;

    // Reads the keyed form back; nothing for a missing, mistyped or out-of-range value.
    static ProviderStatusSnapshotPtr decode(const platform::KeyedUnarchiver& coder);
    // Opens an archive that must hold a snapshot, allowing only `allowedClasses`.
    static ProviderStatusSnapshotPtr unarchive(std::span<const std::uint8_t> data,
                                               const std::vector<std::string>& allowedClasses);

    std::int64_t version() const noexcept { return version_; }
    const std::string& build() const noexcept { return build_; }
    const platform::Uuid& challenge() const noexcept { return challenge_; }
    const platform::Uuid& session() const noexcept { return session_; }
    std::int64_t generation() const noexcept { return generation_; }
    std::int64_t sequence() const noexcept { return sequence_; }
    Readiness proxy() const noexcept { return readiness_.proxy; }
    Readiness runtime() const noexcept { return readiness_.runtime; }
    Readiness tor() const noexcept { return readiness_.tor; }
    Mode mode() const noexcept { return mode_; }
    const std::optional<ProviderDNSStatistics>& statistics() const noexcept { return statistics_; }

    // Field by field, for tests and for comparing a decoded copy with its original.
    bool sameFields(const ProviderStatusSnapshot& other) const noexcept;

private:
    ProviderStatusSnapshot(std::string build, platform::Uuid challenge, platform::Uuid session, std::int64_t generation,
                           std::int64_t sequence, ComponentReadiness readiness, Mode mode,
                           std::optional<ProviderDNSStatistics> statistics);

    std::int64_t version_ = protocolVersion;
    std::string build_;
    platform::Uuid challenge_;
    platform::Uuid session_;
    std::int64_t generation_;
    std::int64_t sequence_;
    ComponentReadiness readiness_;
    Mode mode_;
    std::optional<ProviderDNSStatistics> statistics_;
};

constexpr std::int64_t rawValue(ProviderStatusSnapshot::Readiness readiness) noexcept {
    return static_cast<std::int64_t>(readiness);
}
constexpr std::int64_t rawValue(ProviderStatusSnapshot::Mode mode) noexcept { return static_cast<std::int64_t>(mode); }
std::optional<ProviderStatusSnapshot::Readiness> readinessFromRawValue(std::int64_t raw) noexcept;
std::optional<ProviderStatusSnapshot::Mode> modeFromRawValue(std::int64_t raw) noexcept;

}  // namespace duskway
