#pragma once
// Keyed secure coding: one object as a flat list of typed, keyed values.
//
// The reader names the class it expects and the classes it allows; a name found in the
// data never chooses what gets built. Values are typed: a key holding text is never read
// as a number or the other way round, and a missing key is never read as 0 or "". Any
// fault in the structure gives no unarchiver at all, so no object is half read.
//
// Format (all integers big-endian):
//   "DWKA" · format 1 (1 byte) · class name length (1 byte) · class name ·
//   entry count (2 bytes) · entries
//   entry: key length (1 byte) · key · tag (1 byte) · value length (2 bytes) · value
//   tags: 1 signed 64-bit integer (8 bytes), 2 text object "NSString" (UTF-8),
//         3 UUID object "NSUUID" (16 bytes)
// Every value has exactly one encoding and entries keep the order they were written
// in, so the same object always gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Foundation/Uuid.h"
#include "base/expected.h"

namespace platform {

enum class ArchiveError {
    tooLarge,         // more than maximumBytes or maximumEntries
    truncated,        // the data ends inside a field
    badHeader,        // wrong magic or format
    badClassName,     // a class name that is empty, too long or not [A-Za-z0-9_.]
    unexpectedClass,  // the root object is not of the class the reader expects
    classNotAllowed,  // an object's class is not among the reader's allowed classes
    badKey,           // a key that is empty, too long or not UTF-8
    duplicateKey,
    unknownTag,
    badLength,      // a value whose length does not fit its tag
    invalidText,    // text that is not UTF-8
    trailingBytes,  // bytes after the last entry
};

enum class DecodeError {
    missing,    // no value under the key
    wrongType,  // the key holds a value of another type
};

struct KeyedArchive {
    static constexpr std::size_t maximumBytes = 4096;
    static constexpr std::size_t maximumEntries = 64;
    static constexpr std::size_t maximumKeyBytes = 32;
    static constexpr std::size_t maximumClassNameBytes = 64;
    static constexpr std::size_t maximumTextBytes = 1024;
    static constexpr std::string_view textClass = "NSString";
    static constexpr std::string_view uuidClass = "NSUUID";

    using Value = std::variant<std::int64_t, std::string, Uuid>;
    struct Entry {
        std::string key;
        Value value;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
};

class KeyedArchiver {
public:
    explicit KeyedArchiver(std::string rootClass);

    // The platform's native-width and 64-bit integer operations share one 64-bit tag.
    void encodeInteger(std::string_view key, std::int64_t value) { encode(key, value); }
    void encodeInt64(std::string_view key, std::int64_t value) { encode(key, value); }
    void encodeText(std::string_view key, std::string_view value) { encode(key, std::string(value)); }
    void encodeUuid(std::string_view key, const Uuid& value) { encode(key, value); }
    void encode(std::string_view key, KeyedArchive::Value value);

    // The archive's bytes, or the first fault of what was encoded (a duplicate or bad
    // key, a bad class name, text that is not UTF-8 or too long, too much data).
    duskway::Expected<std::vector<std::uint8_t>, ArchiveError> encodedData() const;

private:
    std::string rootClass_;
    std::vector<KeyedArchive::Entry> entries_;
};

class KeyedUnarchiver {
public:
    // Reads the whole archive, checks every structural rule and that the root class is
    // `expectedClass` and, like every object class inside, one of `allowedClasses`.
    static duskway::Expected<KeyedUnarchiver, ArchiveError> open(std::span<const std::uint8_t> data,
                                                                 std::string_view expectedClass,
                                                                 std::span<const std::string_view> allowedClasses);
    static duskway::Expected<KeyedUnarchiver, ArchiveError> open(std::span<const std::uint8_t> data,
                                                                 std::string_view expectedClass,
                                                                 const std::vector<std::string>& allowedClasses);

    const std::string& rootClass() const noexcept { return rootClass_; }
    const std::vector<KeyedArchive::Entry>& entries() const noexcept { return entries_; }

    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    duskway::Expected<std::int64_t, DecodeError> decodeInteger(std::string_view key) const { return decodeInt64(key); }
    duskway::Expected<std::int64_t, DecodeError> decodeInt64(std::string_view key) const;
    duskway::Expected<std::string, DecodeError> decodeText(std::string_view key) const;
    duskway::Expected<Uuid, DecodeError> decodeUuid(std::string_view key) const;

private:
    KeyedUnarchiver(std::string rootClass, std::vector<KeyedArchive::Entry> entries)
        : rootClass_(std::move(rootClass)), entries_(std::move(entries)) {}
    const KeyedArchive::Value* find(std::string_view key) const noexcept;

    std::string rootClass_;
    std::vector<KeyedArchive::Entry> entries_;
};

}  // namespace platform
