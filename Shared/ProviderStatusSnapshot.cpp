/*
 * Checks status snapshots and converts them to keyed archives and back. Decoding tests presence,
 * types and ranges, then hands the values to the same factory that builds new snapshots, so both
 * routes meet the same rules on version, build and counters. A failure on either route gives null,
 * not a partly filled snapshot. The short keys are the format shared by the encoder and the
 * decoder and must change on both sides together.
 */
#include "Shared/ProviderStatusSnapshot.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace duskway {
namespace {

using platform::DecodeError;
using platform::KeyedUnarchiver;

// The order matters: decode() reads the values in this order and unpacks them by position into
// named variables. The build, challenge and session are not listed because decode() tests those
// when it reads them.
constexpr std::array<std::string_view, 8> requiredKeys{"v", "g", "q", "p", "r", "t", "m", "da"};
using StatisticsCounts = ProviderDNSStatistics::Counts;
// Pairs an archive key with the count it fills, so one loop can read them all.
struct StatisticsKey {
    std::string_view key;
    std::int64_t StatisticsCounts::*count;
};
// The encoder writes these keys by hand. A key added here but not there would make every snapshot
// with statistics fail to decode.
constexpr std::array<StatisticsKey, 6> statisticsKeys{{
    {"dn", &StatisticsCounts::accepted},
    {"dw", &StatisticsCounts::written},
    {"df", &StatisticsCounts::failed},
    {"dc", &StatisticsCounts::cancelled},
    {"di", &StatisticsCounts::inFlight},
    {"dl", &StatisticsCounts::latencyMicroseconds},
}};

// Plain ASCII ranges keep the answer independent of the locale.
bool isBuildByte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Bounds are compared as unsigned values, so a negative number never passes.
bool atMost(std::int64_t value, std::uint64_t limit) noexcept { return static_cast<std::uint64_t>(value) <= limit; }

std::optional<std::int64_t> integer(const KeyedUnarchiver& coder, std::string_view key) {
    const auto value = coder.decodeInt64(key);
    if (!value) return std::nullopt;
    return *value;
}

// The two layers of optional mean different things: an empty outer one is a malformed archive,
// while an empty inner one is a valid archive without statistics.
std::optional<std::optional<ProviderDNSStatistics>> decodeStatistics(const KeyedUnarchiver& coder,
                                                                     std::int64_t present) {
    if (present == 0) {
        // A statistics key beside a flag of 0 contradicts the flag, so the archive is refused and
        // the key is not ignored.
        const bool stray =
            std::any_of(statisticsKeys.begin(), statisticsKeys.end(), [&](auto k) { return coder.contains(k.key); });
        if (stray) return std::nullopt;
        return std::optional<ProviderDNSStatistics>{};
    }
    StatisticsCounts counts;
    for (const auto& [key, count] : statisticsKeys) {
        const auto value = integer(coder, key);
        if (!value) return std::nullopt;
        counts.*count = *value;
    }
    // The bounds are the value's own: a snapshot outside them is no snapshot.
    auto statistics = ProviderDNSStatistics::make(counts);
    if (!statistics) return std::nullopt;
    return std::optional<ProviderDNSStatistics>(*statistics);
}

}  // namespace

// Accepts 1 to 64 bytes of letters, digits, hyphen, dot and underscore: "1.2-rc_3" passes, while
// "1.2 rc" fails on the space.
bool ProviderStatusSnapshot::validBuild(std::string_view build) noexcept {
    return !build.empty() && build.size() <= 64 && std::all_of(build.begin(), build.end(), isBuildByte);
}

ProviderStatusSnapshot::ProviderStatusSnapshot(std::string build, platform::Uuid challenge, platform::Uuid session,
                                               std::int64_t generation, std::int64_t sequence,
                                               ComponentReadiness readiness, Mode mode,
                                               std::optional<ProviderDNSStatistics> statistics)
    : build_(std::move(build)),
      challenge_(challenge),
      session_(session),
      generation_(generation),
      sequence_(sequence),
      readiness_(readiness),
      mode_(mode),
      statistics_(statistics) {}

ProviderStatusSnapshotPtr ProviderStatusSnapshot::make(std::int64_t version, std::string build,
                                                       platform::Uuid challenge, platform::Uuid session,
                                                       std::int64_t generation, std::int64_t sequence,
                                                       ComponentReadiness readiness, Mode mode,
                                                       std::optional<ProviderDNSStatistics> statistics) {
    // The version is only compared, not passed to the constructor. Generations and sequences start
    // at 1, which leaves 0 free for the model to mean that nothing has been received yet.
    if (version != protocolVersion || !validBuild(build) || generation < 1 || sequence < 1) return nullptr;
    // The enumerations may hold any raw value in C++; only the named ones are accepted.
    for (auto component : {readiness.proxy, readiness.runtime, readiness.tor}) {
        if (!readinessFromRawValue(rawValue(component))) return nullptr;
    }
    if (!modeFromRawValue(rawValue(mode))) return nullptr;
    return ProviderStatusSnapshotPtr(new ProviderStatusSnapshot(std::move(build), challenge, session, generation,
                                                                sequence, readiness, mode, statistics));
}

void ProviderStatusSnapshot::encode(platform::KeyedArchiver& coder) const {
    coder.encodeInteger("v", version_);
    coder.encodeText("b", build_);
    coder.encodeUuid("c", challenge_);
    coder.encodeUuid("s", session_);
    coder.encodeInt64("g", generation_);
    coder.encodeInt64("q", sequence_);
    coder.encodeInteger("p", rawValue(readiness_.proxy));
    coder.encodeInteger("r", rawValue(readiness_.runtime));
    coder.encodeInteger("t", rawValue(readiness_.tor));
    coder.encodeInteger("m", rawValue(mode_));
    // This flag tells the decoder whether the six counts follow. Without statistics they are left
    // out entirely, because decodeStatistics() refuses them even as zeros when the flag is 0.
    coder.encodeInteger("da", statistics_ ? 1 : 0);
    if (!statistics_) return;
    coder.encodeInt64("dn", statistics_->accepted());
    coder.encodeInt64("dw", statistics_->written());
    coder.encodeInt64("df", statistics_->failed());
    coder.encodeInt64("dc", statistics_->cancelled());
    coder.encodeInt64("di", statistics_->inFlight());
    coder.encodeInt64("dl", statistics_->latencyMicroseconds());
}

std::vector<std::uint8_t> ProviderStatusSnapshot::archivedData() const {
    platform::KeyedArchiver coder{std::string(className)};
    encode(coder);
    auto data = coder.encodedData();
    // A snapshot within its bounds always fits: a valid build is at most 64 bytes.
    assert(data.has_value());
    // Where NDEBUG removes the assertion, a failed encoding gives an empty vector.
    return data ? std::move(*data) : std::vector<std::uint8_t>{};
}

ProviderStatusSnapshotPtr ProviderStatusSnapshot::decode(const KeyedUnarchiver& coder) {
    for (auto key : requiredKeys) {
        if (!coder.contains(key)) return nullptr;
    }
    const auto build = coder.decodeText("b");
    const auto challenge = coder.decodeUuid("c");
    const auto session = coder.decodeUuid("s");
    if (!build || !challenge || !session) return nullptr;

    std::array<std::int64_t, requiredKeys.size()> values{};
    for (std::size_t i = 0; i < requiredKeys.size(); ++i) {
        const auto value = integer(coder, requiredKeys[i]);
        if (!value) return nullptr;
        values[i] = *value;
    }
    const auto [version, generation, sequence, proxy, runtime, tor, mode, present] = values;
    // These checks must come before the conversions below, which dereference their results without
    // testing them. As unsigned, -1 becomes 18446744073709551615, so it fails the limit of 4 just
    // as 5 does.
    if (!atMost(proxy, 4) || !atMost(runtime, 4) || !atMost(tor, 4) || !atMost(mode, 3)) return nullptr;
    if (!atMost(present, 1)) return nullptr;
    const auto statistics = decodeStatistics(coder, present);
    // Tests only the outer optional; the inner one may be empty and is passed on as it is.
    if (!statistics) return nullptr;
    const ComponentReadiness readiness{*readinessFromRawValue(proxy), *readinessFromRawValue(runtime),
                                       *readinessFromRawValue(tor)};
    // The version, build text, generation and sequence have not been range-checked yet; make()
    // does that and may still return null.
    return make(version, *build, *challenge, *session, generation, sequence, readiness, *modeFromRawValue(mode),
                *statistics);
}

// An archive that cannot be opened under this class name and the allowed classes gives null before
// any field is read.
ProviderStatusSnapshotPtr ProviderStatusSnapshot::unarchive(std::span<const std::uint8_t> data,
                                                            const std::vector<std::string>& allowedClasses) {
    const auto coder = KeyedUnarchiver::open(data, className, allowedClasses);
    if (!coder) return nullptr;
    return decode(*coder);
}

// The challenge is compared too, so two answers describing the same state for different requests
// are not equal.
bool ProviderStatusSnapshot::sameFields(const ProviderStatusSnapshot& other) const noexcept {
    return version_ == other.version_ && build_ == other.build_ && challenge_ == other.challenge_ &&
           session_ == other.session_ && generation_ == other.generation_ && sequence_ == other.sequence_ &&
           readiness_ == other.readiness_ && mode_ == other.mode_ && statistics_ == other.statistics_;
}

// The limit follows the named values 0 to 4. A new readiness value needs this bound and the
// matching one in decode() raised together, or archives holding it are refused.
std::optional<ProviderStatusSnapshot::Readiness> readinessFromRawValue(std::int64_t raw) noexcept {
    if (raw < 0 || raw > 4) return std::nullopt;
    return static_cast<ProviderStatusSnapshot::Readiness>(raw);
}

// The same pairing holds here, with 3 as the highest mode in both places.
std::optional<ProviderStatusSnapshot::Mode> modeFromRawValue(std::int64_t raw) noexcept {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<ProviderStatusSnapshot::Mode>(raw);
}

}  // namespace duskway
