/*
 * Checks the binary keyed archive from both ends. KeyedArchiver collects entries and reports any
 * fault only when encodedData is called; KeyedUnarchiver::open checks the whole archive before it
 * gives a reader, whose typed decode calls then return a value or a DecodeError. Valid input comes
 * from sample(), and faults that the archiver would refuse to write are built byte by byte with
 * archive() and integerEntry().
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Foundation/KeyedArchive.h"

namespace keyed_archive_test {

using platform::ArchiveError;
using platform::DecodeError;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Uuid;
using Bytes = std::vector<std::uint8_t>;

// The root class must be listed, and so must the class behind each value: an archive with a UUID
// opens only if NSUUID is here. Integers need no entry of their own.
constexpr std::array<std::string_view, 3> allowed{"Sample", "NSString", "NSUUID"};

// Holds a value of each type, and the smallest 64-bit integer, so that the sign bit is covered
// too.
Bytes sample() {
    KeyedArchiver archiver("Sample");
    archiver.encodeInteger("v", 3);
    archiver.encodeText("b", "1.2.3");
    archiver.encodeUuid("c", Uuid(Uuid::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    archiver.encodeInt64("g", std::numeric_limits<std::int64_t>::min());
    auto data = archiver.encodedData();
    EXPECT_TRUE(data.has_value());
    return *data;
}

// Some tests pass a temporary and go on using the reader after those bytes are gone.
duskway::Expected<KeyedUnarchiver, ArchiveError> open(const Bytes& data) {
    return KeyedUnarchiver::open(data, "Sample", allowed);
}

// The bytes of a hand-made archive of class Sample with the given entries.
Bytes archive(std::uint16_t count, const Bytes& entries) {
    // Four fixed bytes, the format number 1, the length 6 of the class name, the name, then the
    // entry count in two bytes with the high one first: a count of 65 is written as 0, 65. The
    // count is taken as given, so it may disagree with the entries.
    Bytes out{'D',
              'W',
              'K',
              'A',
              1,
              6,
              'S',
              'a',
              'm',
              'p',
              'l',
              'e',
              static_cast<std::uint8_t>(count >> 8),
              static_cast<std::uint8_t>(count)};
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

// Key length 1, the key, tag 1 for an integer, the value's length 8 in two bytes, then the number
// 7 in eight bytes with the highest first.
Bytes integerEntry(char key) { return {1, static_cast<std::uint8_t>(key), 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 7}; }

TEST(KeyedArchive, RoundTripKeepsTypesValuesAndOrder) {
    const auto data = sample();
    const auto reader = open(data);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->decodeInteger("v").value(), 3);
    EXPECT_EQ(reader->decodeText("b").value(), "1.2.3");
    EXPECT_EQ(reader->decodeUuid("c").value().bytes()[15], 16);
    EXPECT_EQ(reader->decodeInt64("g").value(), std::numeric_limits<std::int64_t>::min());
    KeyedArchiver again(reader->rootClass());
    for (const auto& entry : reader->entries()) again.encode(entry.key, entry.value);
    // Encoding the entries in the reader's order must give back the very same bytes, so order and
    // types both survive.
    EXPECT_EQ(again.encodedData().value(), data);
}

TEST(KeyedArchive, MissingAndMistypedKeysAreNeverZeroOrEmpty) {
    const auto reader = open(sample());
    ASSERT_TRUE(reader.has_value());
    EXPECT_TRUE(reader->contains("v"));
    EXPECT_FALSE(reader->contains("x"));
    // A missing key and a key of another type give different errors, so a caller can tell them
    // apart.
    EXPECT_EQ(reader->decodeInt64("x").error(), DecodeError::missing);
    EXPECT_EQ(reader->decodeText("v").error(), DecodeError::wrongType);
    EXPECT_EQ(reader->decodeInt64("b").error(), DecodeError::wrongType);
    EXPECT_EQ(reader->decodeUuid("b").error(), DecodeError::wrongType);
    EXPECT_EQ(reader->decodeText("c").error(), DecodeError::wrongType);
}

TEST(KeyedArchive, TheReaderChoosesTheClass) {
    const auto data = sample();
    // The archive itself is sound; it is refused because the caller expects another class than the
    // one written in it.
    EXPECT_EQ(KeyedUnarchiver::open(data, "Other", allowed).error(), ArchiveError::unexpectedClass);
    constexpr std::array<std::string_view, 2> withoutRoot{"NSString", "NSUUID"};
    EXPECT_EQ(KeyedUnarchiver::open(data, "Sample", withoutRoot).error(), ArchiveError::classNotAllowed);
    // One UUID entry is enough to refuse the whole archive, even if the caller would never read
    // that key.
    constexpr std::array<std::string_view, 2> withoutUuid{"Sample", "NSString"};
    EXPECT_EQ(KeyedUnarchiver::open(data, "Sample", withoutUuid).error(), ArchiveError::classNotAllowed);
}

TEST(KeyedArchive, EveryTruncationIsRefused) {
    const auto data = sample();
    // Covers each length from 0 to one byte short. A cut exactly between two entries is refused as
    // well, because the header states how many entries must follow.
    for (std::size_t size = 0; size < data.size(); ++size) {
        const Bytes cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(open(cut).has_value()) << size;
    }
}

TEST(KeyedArchive, StructuralFaultsGiveNoUnarchiver) {
    struct Case {
        const char* name;
        Bytes data;
        ArchiveError error;
    };
    Bytes badMagic = archive(0, {});
    badMagic[0] = 'X';
    Bytes badFormat = archive(0, {});
    // Index 4 is the format number, right after the four fixed bytes.
    badFormat[4] = 2;
    Bytes trailing = archive(1, integerEntry('a'));
    trailing.push_back(0);
    Bytes duplicate = integerEntry('a');
    const Bytes again = integerEntry('a');
    duplicate.insert(duplicate.end(), again.begin(), again.end());
    // The expected errors also fix the order of the checks. A count of 65 with no entries is
    // tooLarge and not truncated, so the count is judged before entries are read; the oversized
    // block of zeros is tooLarge and not badHeader, so size comes before the header. In the text
    // cases, 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that 0x28 cannot
    // continue.
    const std::vector<Case> cases{
        {"bad magic", badMagic, ArchiveError::badHeader},
        {"bad format", badFormat, ArchiveError::badHeader},
        {"trailing byte", trailing, ArchiveError::trailingBytes},
        {"duplicate key", archive(2, duplicate), ArchiveError::duplicateKey},
        {"count past entries", archive(2, integerEntry('a')), ArchiveError::truncated},
        {"empty key", archive(1, {0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1}), ArchiveError::badKey},
        {"key not UTF-8", archive(1, {1, 0xff, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1}), ArchiveError::badKey},
        {"unknown tag", archive(1, {1, 'a', 9, 0, 0}), ArchiveError::unknownTag},
        {"short integer", archive(1, {1, 'a', 1, 0, 4, 0, 0, 0, 1}), ArchiveError::badLength},
        {"text not UTF-8", archive(1, {1, 'a', 2, 0, 2, 0xc3, 0x28}), ArchiveError::invalidText},
        {"uuid of 15 bytes", archive(1, {1, 'a', 3, 0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
         ArchiveError::badLength},
        {"length past end", archive(1, {1, 'a', 2, 0, 200, 'x'}), ArchiveError::truncated},
        {"too many entries", archive(65, {}), ArchiveError::tooLarge},
        {"too large", Bytes(platform::KeyedArchive::maximumBytes + 1, 0), ArchiveError::tooLarge},
    };
    for (const auto& c : cases) {
        const auto reader = open(c.data);
        ASSERT_FALSE(reader.has_value()) << c.name;
        EXPECT_EQ(reader.error(), c.error) << c.name;
    }
}

TEST(KeyedArchive, ExtraKeysAreKeptAndEmptyTextIsAValue) {
    KeyedArchiver archiver("Sample");
    // Empty text has to come back as a value, not as a missing key.
    archiver.encodeText("empty", "");
    archiver.encodeInteger("future", 1);
    const auto reader = open(archiver.encodedData().value());
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->decodeText("empty").value(), "");
    // A key the caller did not ask for neither stops the archive from opening nor gets lost.
    EXPECT_TRUE(reader->contains("future"));
}

TEST(KeyedArchive, TheArchiverRefusesWhatTheReaderWouldRefuse) {
    struct Case {
        const char* name;
        std::string rootClass;
        std::string key;
        platform::KeyedArchive::Value value;
        ArchiveError error;
    };
    // The text "\xc3" is the first byte of a two-byte UTF-8 sequence with nothing after it.
    const std::vector<Case> cases{
        {"bad class", "Bad Class", "k", std::int64_t{1}, ArchiveError::badClassName},
        {"empty key", "Sample", "", std::int64_t{1}, ArchiveError::badKey},
        {"long key", "Sample", std::string(33, 'k'), std::int64_t{1}, ArchiveError::badKey},
        {"text not UTF-8", "Sample", "k", std::string("\xc3"), ArchiveError::invalidText},
        {"text too long", "Sample", "k", std::string(1025, 'x'), ArchiveError::badLength},
    };
    for (const auto& c : cases) {
        KeyedArchiver archiver(c.rootClass);
        // Gives no result to check; the fault appears in encodedData below.
        archiver.encode(c.key, c.value);
        const auto data = archiver.encodedData();
        ASSERT_FALSE(data.has_value()) << c.name;
        EXPECT_EQ(data.error(), c.error) << c.name;
    }
    KeyedArchiver duplicate("Sample");
    duplicate.encodeInteger("k", 1);
    // The key alone decides what is a duplicate; a different type does not help.
    duplicate.encodeText("k", "x");
    EXPECT_EQ(duplicate.encodedData().error(), ArchiveError::duplicateKey);
    KeyedArchiver large("Sample");
    // Each text of 1000 bytes is acceptable alone, so the error concerns the total of more than
    // 5000 bytes and not a single length.
    for (int i = 0; i < 5; ++i) large.encodeText("k" + std::to_string(i), std::string(1000, 'x'));
    EXPECT_EQ(large.encodedData().error(), ArchiveError::tooLarge);
}

}  // namespace keyed_archive_test
