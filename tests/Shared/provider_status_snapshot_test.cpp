/*
 * Checks how a provider status snapshot is created, written as a keyed archive and read back, and
 * which values are refused on the way. Tests get a valid object from snapshot(), which goes
 * through make, or let fields() and decodeWith() build an archive key by key, so that values make
 * would refuse still reach the decoder. Decoding goes through unarchive, normally with the class
 * list of the reply interface, and a refused archive comes back as null. The remaining tests cover
 * the limits of the statistics and the interface that supplies the class list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Shared/ProviderStatusReading.h"
#include "Shared/ProviderStatusSnapshot.h"

namespace provider_status_snapshot_test {

using duskway::ProviderDNSStatistics;
using duskway::ProviderStatusSnapshot;
using platform::KeyedArchive;
using platform::KeyedArchiver;
using platform::Uuid;
using Readiness = ProviderStatusSnapshot::Readiness;
using Mode = ProviderStatusSnapshot::Mode;
using Value = KeyedArchive::Value;

// New in each run, so an expectation may compare against these two values but not against fixed
// digits.
const Uuid challenge = Uuid::random();
const Uuid session = Uuid::random();

// Asks the interface for the classes of the reply's argument 0 instead of repeating them, so the
// decoding tests follow the list a real reply is held to.
std::vector<std::string> replyClasses() {
    return duskway::providerStatusInterface().classes(duskway::ProviderStatusReading::readStatusSelector, 0, true);
}

// The numbers, UUIDs and readiness values differ from one another, so two fields mixed up between
// encoding and decoding would not compare equal.
duskway::ProviderStatusSnapshotPtr snapshot(std::optional<ProviderDNSStatistics> statistics) {
    return ProviderStatusSnapshot::make(3, "1.2.3-beta_4", challenge, session, 7, 9,
                                        {Readiness::ready, Readiness::starting, Readiness::failed}, Mode::strict,
                                        statistics);
}

// The keyed form of a valid snapshot with statistics; a test changes, adds or removes keys.
std::vector<std::pair<std::string, std::optional<Value>>> fields() {
    // Integers are spelled as std::int64_t so that each selects the integer alternative of Value.
    // The keys stand in the order the encoder writes them, and the statistics respect their
    // limits: 4 written allow a latency of up to 1,200,000,000, and dl is 10,000.
    return {{"v", std::int64_t{3}},     {"b", std::string("1.0")}, {"c", challenge},        {"s", session},
            {"g", std::int64_t{1}},     {"q", std::int64_t{1}},    {"p", std::int64_t{3}},  {"r", std::int64_t{3}},
            {"t", std::int64_t{2}},     {"m", std::int64_t{2}},    {"da", std::int64_t{1}}, {"dn", std::int64_t{10}},
            {"dw", std::int64_t{4}},    {"df", std::int64_t{1}},   {"dc", std::int64_t{0}}, {"di", std::int64_t{2}},
            {"dl", std::int64_t{10000}}};
}

// Applies changes to the valid set: a value replaces the key in its place or, for a new key, is
// added at the end, and nullopt removes the key. For example, {{"dl", nullopt}} encodes 16 of the
// 17 keys.
duskway::ProviderStatusSnapshotPtr decodeWith(const std::map<std::string, std::optional<Value>>& changes) {
    auto keyed = fields();
    for (const auto& [key, value] : changes) {
        bool replaced = false;
        for (auto& field : keyed) {
            if (field.first == key) field.second = value, replaced = true;
        }
        if (!replaced) keyed.emplace_back(key, value);
    }
    KeyedArchiver archiver{std::string(ProviderStatusSnapshot::className)};
    for (const auto& [key, value] : keyed) {
        // A removed key is left out of the archive altogether, not written as an empty value.
        if (value) archiver.encode(key, *value);
    }
    // value() throws if the archive could not be built, so a null result means that the decoder
    // refused it.
    return ProviderStatusSnapshot::unarchive(archiver.encodedData().value(), replyClasses());
}

TEST(ProviderStatusSnapshot, RoundTripWithAndWithoutStatistics) {
    for (const auto& statistics :
         {std::optional<ProviderDNSStatistics>{},
          ProviderDNSStatistics::make(
              {.accepted = 5, .written = 4, .failed = 1, .inFlight = 1, .latencyMicroseconds = 300})}) {
        const auto original = snapshot(statistics);
        ASSERT_NE(original, nullptr);
        const auto data = original->archivedData();
        const auto decoded = ProviderStatusSnapshot::unarchive(data, replyClasses());
        ASSERT_NE(decoded, nullptr);
        EXPECT_TRUE(decoded->sameFields(*original));
        EXPECT_EQ(decoded->statistics(), statistics);
        // Encoding the decoded object again must give the same bytes, which holds only if the
        // encoding depends on nothing but the fields.
        EXPECT_EQ(decoded->archivedData(), data);
    }
}

TEST(ProviderStatusSnapshot, EncodingWritesTheKeysInOrder) {
    // Opens the archive with the general unarchiver, because the decoded snapshot no longer shows
    // in which order its keys were written.
    const auto keysOf = [](const duskway::ProviderStatusSnapshotPtr& value) {
        const auto coder =
            platform::KeyedUnarchiver::open(value->archivedData(), ProviderStatusSnapshot::className, replyClasses());
        std::vector<std::string> keys;
        for (const auto& entry : coder.value().entries()) keys.push_back(entry.key);
        return keys;
    };
    EXPECT_EQ(keysOf(snapshot(std::nullopt)),
              (std::vector<std::string>{"v", "b", "c", "s", "g", "q", "p", "r", "t", "m", "da"}));
    // Statistics that are all zero are still statistics: the six count keys follow da. With
    // nullopt, as above, da is the last key.
    EXPECT_EQ(keysOf(snapshot(ProviderDNSStatistics::make({}))),
              (std::vector<std::string>{"v", "b", "c", "s", "g", "q", "p", "r", "t", "m", "da", "dn", "dw", "df", "dc",
                                        "di", "dl"}));
}

TEST(ProviderStatusSnapshot, DecodingRefusesMalformedOrOutOfRangeValues) {
    // The unchanged set has to decode, or the refusals below would prove nothing.
    ASSERT_NE(decodeWith({}), nullptr);
    // With da at 0 the snapshot has no statistics, and all six of their keys must be absent.
    ASSERT_NE(decodeWith({{"da", std::int64_t{0}},
                          {"dn", std::nullopt},
                          {"dw", std::nullopt},
                          {"df", std::nullopt},
                          {"dc", std::nullopt},
                          {"di", std::nullopt},
                          {"dl", std::nullopt}}),
              nullptr);
    ASSERT_NE(decodeWith({{"extra", std::string("ignored")}}), nullptr);
    // The upper edge of the latency: 1 written times 300,000,000 microseconds is exactly the value
    // of dl.
    ASSERT_NE(decodeWith({{"dw", std::int64_t{1}}, {"dl", std::int64_t{300'000'000}}}), nullptr);
    // Each case breaks one rule and changes a second key only where the rule needs it. A dl of
    // 300,000,001 would pass with the usual 4 written, whose limit is 1,200,000,000, so that case
    // also sets dw to 1. The largest dw would overflow when multiplied by 300,000,000, so the
    // count has to be refused before the product is formed.
    const std::vector<std::pair<const char*, std::map<std::string, std::optional<Value>>>> cases{
        {"da 0 with a stray dn",
         {{"da", std::int64_t{0}},
          {"dw", std::nullopt},
          {"df", std::nullopt},
          {"dc", std::nullopt},
          {"di", std::nullopt},
          {"dl", std::nullopt}}},
        {"da 1 without dl", {{"dl", std::nullopt}}},
        {"da 2", {{"da", std::int64_t{2}}}},
        {"da -1", {{"da", std::int64_t{-1}}}},
        {"p 5", {{"p", std::int64_t{5}}}},
        {"t -1", {{"t", std::int64_t{-1}}}},
        {"m 4", {{"m", std::int64_t{4}}}},
        {"m -1", {{"m", std::int64_t{-1}}}},
        {"v 2", {{"v", std::int64_t{2}}}},
        {"v 4", {{"v", std::int64_t{4}}}},
        {"g 0", {{"g", std::int64_t{0}}}},
        {"q 0", {{"q", std::int64_t{0}}}},
        {"q negative", {{"q", std::numeric_limits<std::int64_t>::min()}}},
        {"count 1,000,000,001", {{"dn", std::int64_t{1'000'000'001}}}},
        {"count -1", {{"dc", std::int64_t{-1}}}},
        {"written past the bound", {{"dw", std::numeric_limits<std::int64_t>::max()}}},
        {"written 0 latency 1", {{"dw", std::int64_t{0}}, {"dl", std::int64_t{1}}}},
        {"latency 300,000,001", {{"dw", std::int64_t{1}}, {"dl", std::int64_t{300'000'001}}}},
        {"latency -1", {{"dl", std::int64_t{-1}}}},
        {"b holds a number", {{"b", std::int64_t{1}}}},
        {"c holds text", {{"c", std::string("00112233-4455-6677-8899-AABBCCDDEEFF")}}},
        {"s holds a number", {{"s", std::int64_t{0}}}},
        {"g holds text", {{"g", std::string("1")}}},
        {"m holds a UUID", {{"m", challenge}}},
        {"bad build", {{"b", std::string("1.0 beta")}}},
        {"empty build", {{"b", std::string("")}}},
        {"missing v", {{"v", std::nullopt}}},
        {"missing b", {{"b", std::nullopt}}},
        {"missing c", {{"c", std::nullopt}}},
        {"missing da", {{"da", std::nullopt}}},
    };
    for (const auto& [name, changes] : cases) EXPECT_EQ(decodeWith(changes), nullptr) << name;
}

TEST(ProviderStatusSnapshot, OnlyASnapshotArchiveWithAllowedClassesDecodes) {
    const auto data = snapshot(std::nullopt)->archivedData();
    // The archive holds two UUIDs, so a list without NSUUID must refuse it; the next line leaves
    // out the snapshot's own class instead.
    EXPECT_EQ(ProviderStatusSnapshot::unarchive(data, {"DWProviderStatusSnapshot", "NSString"}), nullptr);
    EXPECT_EQ(ProviderStatusSnapshot::unarchive(data, {"NSString", "NSUUID"}), nullptr);
    // Carries a valid v, so the decoder cannot accept an archive by its keys alone: the class name
    // at its root has to match too.
    KeyedArchiver other("DWOtherRecord");
    other.encodeInteger("v", 3);
    EXPECT_EQ(ProviderStatusSnapshot::unarchive(other.encodedData().value(), replyClasses()), nullptr);
    // Tries each shorter prefix, from no bytes to one byte short of the whole. The full length is
    // left out because it is the valid archive.
    for (std::size_t size = 0; size < data.size(); ++size) {
        const std::vector<std::uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(ProviderStatusSnapshot::unarchive(cut, replyClasses()), nullptr) << size;
    }
}

// Most damage may simply be refused. What has to hold is that an archive which still decodes gives
// an object within the creation limits, and that this object survives another round trip.
TEST(ProviderStatusSnapshot, MutatedArchivesDecodeToNothingOrToAValidSnapshot) {
    std::mt19937 random(1216);  // fixed, so a failure reproduces
    const auto seed =
        snapshot(ProviderDNSStatistics::make(
                     {.accepted = 5, .written = 4, .failed = 1, .inFlight = 1, .latencyMicroseconds = 300}))
            ->archivedData();
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        auto input = seed;
        // The right side of an assignment is evaluated first, so the new byte is drawn before its
        // position. Both draws may hit one position or repeat the old byte, so a round changes at
        // most two bytes.
        for (int e = 0; e < 2; ++e) input[random() % input.size()] = static_cast<std::uint8_t>(random());
        const auto decoded = ProviderStatusSnapshot::unarchive(input, replyClasses());
        if (!decoded) continue;
        ++accepted;
        ASSERT_TRUE(ProviderStatusSnapshot::validBuild(decoded->build()));
        ASSERT_GE(decoded->generation(), 1);
        ASSERT_GE(decoded->sequence(), 1);
        const auto again = ProviderStatusSnapshot::unarchive(decoded->archivedData(), replyClasses());
        ASSERT_NE(again, nullptr);
        ASSERT_TRUE(again->sameFields(*decoded));
    }
    EXPECT_GT(accepted, 0);  // some mutations only change values within their bounds
}

TEST(ProviderStatusSnapshot, CreationChecks) {
    struct Case {
        const char* name;
        std::int64_t version;
        std::string build;
        std::int64_t generation;
        std::int64_t sequence;
        bool created;
    };
    // Each refused row changes one argument of the valid one. Version 3 is the single version
    // accepted, with 2 and 4 tested on either side, while generation and sequence start at 1.
    for (const auto& c : {Case{"valid", 3, "1", 1, 1, true}, Case{"version 2", 2, "1", 1, 1, false},
                          Case{"version 4", 4, "1", 1, 1, false}, Case{"bad build", 3, "a b", 1, 1, false},
                          Case{"generation 0", 3, "1", 0, 1, false}, Case{"sequence 0", 3, "1", 1, 0, false},
                          Case{"sequence -1", 3, "1", 1, -1, false}}) {
        const auto made = ProviderStatusSnapshot::make(c.version, c.build, challenge, session, c.generation, c.sequence,
                                                       {}, Mode::unknown, std::nullopt);
        EXPECT_EQ(made != nullptr, c.created) << c.name;
    }
    // The cast gives a value with no name in the enumeration. make has to check the number itself,
    // since the type does not keep such values out.
    const auto unnamed = static_cast<Readiness>(5);
    // One component is bad at a time while the others keep their defaults, so a check missing for
    // any of the three would show.
    for (const auto& readiness : {ProviderStatusSnapshot::ComponentReadiness{.proxy = unnamed},
                                  ProviderStatusSnapshot::ComponentReadiness{.runtime = unnamed},
                                  ProviderStatusSnapshot::ComponentReadiness{.tor = unnamed}}) {
        EXPECT_EQ(
            ProviderStatusSnapshot::make(3, "1", challenge, session, 1, 1, readiness, Mode::unknown, std::nullopt),
            nullptr);
    }
}

TEST(ProviderStatusSnapshot, ValidBuild) {
    struct Case {
        std::string build;
        bool valid;
    };
    // A build has 1 to 64 characters: letters, digits, dot, hyphen and underscore pass. The bytes
    // c3 a9 are an accented letter in UTF-8 and are refused, so letters means ASCII ones. The last
    // case passes its length of 3, because the plain literal would end at the zero byte and become
    // "a", which is valid.
    for (const auto& c : {Case{std::string(64, 'a'), true}, Case{"1.2.3-beta_4", true}, Case{"Z9", true},
                          Case{std::string(65, 'a'), false}, Case{"", false}, Case{"1 2", false}, Case{"1+2", false},
                          Case{"caf\xc3\xa9", false}, Case{"a/b", false}, Case{std::string("a\0b", 3), false}}) {
        EXPECT_EQ(ProviderStatusSnapshot::validBuild(c.build), c.valid) << c.build;
    }
}

TEST(ProviderDNSStatistics, Bounds) {
    constexpr auto maximum = ProviderDNSStatistics::maximumCount;
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        ProviderDNSStatistics::Counts counts;
        bool valid;
    };
    // Counts are limited one by one and need not add up: 1 written is valid with 0 accepted.
    // Latency is tied to written, at most 300,000,000 microseconds for each. The product in the
    // second case fits 64 bits, as a count of 1,000,000,001 is already refused and the product
    // thus stays within 3 times 10 to the 17th.
    for (const auto& c : {
             Case{"zeros", {}, true},
             Case{"every maximum",
                  {.accepted = maximum,
                  .written = maximum,
                  .failed = maximum,
                  .cancelled = maximum,
                  .inFlight = maximum,
                  .latencyMicroseconds = maximum * 300'000'000},
                  true},
             Case{"written 1 latency 300 s", {.written = 1, .latencyMicroseconds = 300'000'000}, true},
             Case{"written 1 latency past 300 s", {.written = 1, .latencyMicroseconds = 300'000'001}, false},
             Case{"written 0 latency 1", {.latencyMicroseconds = 1}, false},
             Case{"accepted past the maximum", {.accepted = maximum + 1}, false},
             Case{"failed past the maximum", {.failed = maximum + 1}, false},
             Case{"cancelled -1", {.cancelled = -1}, false},
             Case{"in flight -1", {.inFlight = -1}, false},
             Case{"latency -1", {.written = 1, .latencyMicroseconds = -1}, false},
             Case{"written near the largest value", {.written = largest}, false},
         }) {
        EXPECT_EQ(ProviderDNSStatistics::make(c.counts).has_value(), c.valid) << c.name;
    }
}

TEST(ProviderDNSStatistics, AverageMilliseconds) {
    // Accepted queries do not count towards the average. With none written there is no value,
    // instead of a division by zero.
    EXPECT_FALSE(ProviderDNSStatistics::make({.accepted = 3})->averageMilliseconds().has_value());
    // 10,000 microseconds over 4 written queries is 2,500 microseconds each, or 2.5 milliseconds.
    EXPECT_DOUBLE_EQ(ProviderDNSStatistics::make({.accepted = 4, .written = 4, .latencyMicroseconds = 10'000})
                         ->averageMilliseconds()
                         .value(),
                     2.5);
}

// The names are spelled out here instead of taken from the constants, so renaming one in the code
// fails this test. Both sides of a connection have to agree on them.
TEST(ProviderStatusInterface, AllowsOnlyTheNamedClasses) {
    const auto interface = duskway::providerStatusInterface();
    EXPECT_EQ(interface.protocolName(), "DWProviderStatusReading");
    EXPECT_EQ(interface.selectors(), std::vector<std::string>{"readStatus:reply:"});
    // The last argument chooses the direction: false asks for the call's own argument, true for
    // the reply's.
    EXPECT_EQ(interface.classes("readStatus:reply:", 0, false), std::vector<std::string>{"NSUUID"});
    EXPECT_EQ(interface.classes("readStatus:reply:", 0, true),
              (std::vector<std::string>{"DWProviderStatusSnapshot", "NSString", "NSUUID"}));
    // The reply has no argument 1, and an unknown position gives an empty list, so no class is
    // allowed there.
    EXPECT_TRUE(interface.classes("readStatus:reply:", 1, true).empty());
}

}  // namespace provider_status_snapshot_test
