/*
 * Turns keyed values into a compact byte archive and back. KeyedArchiver only gathers entries; the
 * checks run when encodedData writes them out through a Writer. In the other direction, open walks
 * the bytes once with a Reader, header first and then entry by entry, and builds a KeyedUnarchiver
 * only after the last byte is accounted for. The decode calls then look keys up in that finished
 * list. Both directions share the class name and key checks and the limits in KeyedArchive, and
 * each stops at the first fault.
 */
#include "Platform/Foundation/KeyedArchive.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace platform {
namespace {

using duskway::Expected;
using duskway::unexpected;

constexpr std::uint8_t magic[] = {'D', 'W', 'K', 'A'};
constexpr std::uint8_t formatVersion = 1;

// These numbers are part of the format and must stay equal to the position of each type in
// KeyedArchive::Value plus one, because tagOf computes them that way.
enum Tag : std::uint8_t { integerTag = 1, textTag = 2, uuidTag = 3 };

// The length limit of 64 also guarantees that the size fits the single length byte in the header.
// The character ranges are spelled out, so the locale has no influence.
bool isValidClassName(std::string_view name) {
    if (name.empty() || name.size() > KeyedArchive::maximumClassNameBytes) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

// A valid key has 1 to 32 bytes, counted in bytes rather than characters, so its size always fits
// the one-byte length field.
bool isValidKey(std::string_view key) {
    return !key.empty() && key.size() <= KeyedArchive::maximumKeyBytes && duskway::text::isValidUtf8(key);
}

// The index follows the order of the variant: an integer has index 0 and gets tag 1, text gets 2,
// a UUID gets 3. Reordering the alternatives would change the bytes written and break the match
// with the reader's switch.
std::uint8_t tagOf(const KeyedArchive::Value& value) { return static_cast<std::uint8_t>(value.index() + 1); }

bool hasDuplicateKey(const std::vector<KeyedArchive::Entry>& entries, std::string_view key) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.key == key; });
}

// Appends fields to a growing buffer without checking any limit. Callers must have checked sizes
// beforehand, since the length fields keep only the low bits of what they are given.
class Writer {
public:
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    // High byte first: 1024 is written as 4, 0. Anything above 65535 would lose its upper bits,
    // which the limits on text and entry count rule out.
    void u16(std::size_t value) {
        byte(static_cast<std::uint8_t>(value >> 8));
        byte(static_cast<std::uint8_t>(value));
    }
    void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void text(std::string_view data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void value(const KeyedArchive::Value& value) {
        byte(tagOf(value));
        if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            u16(8);
            // Going through the unsigned type keeps the two's complement bit pattern, so -1
            // becomes eight bytes of 0xFF. The loop then emits the top byte first, starting with a
            // shift of 56.
            const auto bits = static_cast<std::uint64_t>(*integer);
            for (int shift = 56; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(bits >> shift));
        } else if (const auto* string = std::get_if<std::string>(&value)) {
            u16(string->size());
            text(*string);
        } else {
            const auto& uuid = std::get<Uuid>(value).bytes();
            u16(uuid.size());
            raw(uuid);
        }
    }
    // Moves the buffer out, so the writer's size must be read before this call.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

// A cursor over bytes it does not own, so the data must outlive it. Reads past the end give an
// empty optional instead of touching memory, and offset_ stays at or below the data size
// throughout.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool atEnd() const { return offset_ == data_.size(); }
    std::optional<std::uint8_t> byte() {
        if (offset_ >= data_.size()) return std::nullopt;
        return data_[offset_++];
    }
    // Both bytes are fetched before either is tested, so with a single byte left that byte is
    // consumed although the read fails. Callers give up on the first failure and do not read on.
    std::optional<std::size_t> u16() {
        auto high = byte();
        auto low = byte();
        if (!high || !low) return std::nullopt;
        return static_cast<std::size_t>(*high) << 8 | *low;
    }
    std::optional<std::span<const std::uint8_t>> take(std::size_t size) {
        // Comparing with the bytes that remain, instead of adding size to offset_, avoids any
        // wrap-around; the subtraction cannot go below zero because offset_ is at most the data
        // size.
        if (data_.size() - offset_ < size) return std::nullopt;
        auto piece = data_.subspan(offset_, size);
        offset_ += size;
        return piece;
    }
    std::optional<std::string> text(std::size_t size) {
        auto piece = take(size);
        if (!piece) return std::nullopt;
        return std::string(piece->begin(), piece->end());
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t offset_ = 0;
};

// Exact, case-sensitive match; an empty list allows nothing.
bool isAllowed(std::span<const std::string_view> allowed, std::string_view name) {
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

// Reads one value and appends it under `key`; the first fault, if any, is returned.
std::optional<ArchiveError> readEntryValue(Reader& reader, std::span<const std::string_view> allowed, std::string key,
                                           std::vector<KeyedArchive::Entry>& entries) {
    const auto tag = reader.byte();
    const auto length = reader.u16();
    if (!tag || !length) return ArchiveError::truncated;
    switch (*tag) {
        case integerTag: {
            // The length is fixed for this tag, yet it is still stored and checked, so an integer
            // has only one accepted form. Integers carry no class and therefore need no entry in
            // the allowed list.
            if (*length != 8) return ArchiveError::badLength;
            const auto bytes = reader.take(8);
            if (!bytes) return ArchiveError::truncated;
            std::uint64_t bits = 0;
            // Each step shifts the earlier bytes up by eight, so the bytes 0, 0, 0, 0, 0, 0, 4, 0
            // give 1024. The cast to signed afterwards restores negative numbers.
            for (auto b : *bytes) bits = bits << 8 | b;
            entries.push_back({std::move(key), static_cast<std::int64_t>(bits)});
            return std::nullopt;
        }
        case textTag: {
            // Permission comes before the length and content checks, so text that is not allowed
            // is refused without its bytes being copied.
            if (!isAllowed(allowed, KeyedArchive::textClass)) return ArchiveError::classNotAllowed;
            // The two-byte field can announce up to 65535 bytes; the limit is applied before
            // anything is copied.
            if (*length > KeyedArchive::maximumTextBytes) return ArchiveError::badLength;
            auto text = reader.text(*length);
            if (!text) return ArchiveError::truncated;
            if (!duskway::text::isValidUtf8(*text)) return ArchiveError::invalidText;
            entries.push_back({std::move(key), std::move(*text)});
            return std::nullopt;
        }
        case uuidTag: {
            if (!isAllowed(allowed, KeyedArchive::uuidClass)) return ArchiveError::classNotAllowed;
            if (*length != 16) return ArchiveError::badLength;
            const auto bytes = reader.take(16);
            if (!bytes) return ArchiveError::truncated;
            Uuid::Bytes uuid{};
            std::copy(bytes->begin(), bytes->end(), uuid.begin());
            entries.push_back({std::move(key), Uuid(uuid)});
            return std::nullopt;
        }
        default: return ArchiveError::unknownTag;
    }
}

// Consumes the bytes up to the end of the class name and leaves the reader at the entry count. An
// unknown format number is reported as badHeader, the same as wrong magic.
Expected<std::string, ArchiveError> readHeader(Reader& reader) {
    const auto head = reader.take(sizeof magic);
    if (!head) return unexpected(ArchiveError::truncated);
    if (!std::equal(head->begin(), head->end(), std::begin(magic))) return unexpected(ArchiveError::badHeader);
    const auto format = reader.byte();
    if (!format) return unexpected(ArchiveError::truncated);
    if (*format != formatVersion) return unexpected(ArchiveError::badHeader);
    const auto nameLength = reader.byte();
    if (!nameLength) return unexpected(ArchiveError::truncated);
    // The length byte can say up to 255, so a name longer than the limit is first read in full and
    // then refused by isValidClassName.
    auto name = reader.text(*nameLength);
    if (!name) return unexpected(ArchiveError::truncated);
    if (!isValidClassName(*name)) return unexpected(ArchiveError::badClassName);
    return std::move(*name);
}

}  // namespace

KeyedArchiver::KeyedArchiver(std::string rootClass) : rootClass_(std::move(rootClass)) {}

// Accepts anything, even a repeated key; faults show up only in encodedData.
void KeyedArchiver::encode(std::string_view key, KeyedArchive::Value value) {
    entries_.push_back({std::string(key), std::move(value)});
}

Expected<std::vector<std::uint8_t>, ArchiveError> KeyedArchiver::encodedData() const {
    if (!isValidClassName(rootClass_)) return unexpected(ArchiveError::badClassName);
    if (entries_.size() > KeyedArchive::maximumEntries) return unexpected(ArchiveError::tooLarge);
    Writer writer;
    writer.raw(magic);
    writer.byte(formatVersion);
    // The cast loses nothing, since isValidClassName has already limited the size to 64.
    writer.byte(static_cast<std::uint8_t>(rootClass_.size()));
    writer.text(rootClass_);
    writer.u16(entries_.size());
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (!isValidKey(entry->key)) return unexpected(ArchiveError::badKey);
        // Only the entries before this one are searched, otherwise each entry would find itself
        // and count as a duplicate.
        const bool seen =
            std::any_of(entries_.begin(), entry, [&](const auto& earlier) { return earlier.key == entry->key; });
        if (seen) return unexpected(ArchiveError::duplicateKey);
        // This has to come before writer.value, whose two-byte length field does not check the
        // size itself.
        if (const auto* text = std::get_if<std::string>(&entry->value)) {
            if (text->size() > KeyedArchive::maximumTextBytes) return unexpected(ArchiveError::badLength);
            if (!duskway::text::isValidUtf8(*text)) return unexpected(ArchiveError::invalidText);
        }
        writer.byte(static_cast<std::uint8_t>(entry->key.size()));
        writer.text(entry->key);
        writer.value(entry->value);
        // Counted with the header and all keys, tags and lengths, not just the values. Four texts
        // of 1024 bytes with one-byte keys take 4 × 1029 = 4116 bytes and are refused, although
        // each is within its own limit.
        if (writer.size() > KeyedArchive::maximumBytes) return unexpected(ArchiveError::tooLarge);
    }
    return writer.take();
}

Expected<KeyedUnarchiver, ArchiveError> KeyedUnarchiver::open(std::span<const std::uint8_t> data,
                                                              std::string_view expectedClass,
                                                              std::span<const std::string_view> allowedClasses) {
    if (data.size() > KeyedArchive::maximumBytes) return unexpected(ArchiveError::tooLarge);
    Reader reader(data);
    auto rootClass = readHeader(reader);
    if (!rootClass) return unexpected(rootClass.error());
    // The class is judged before a single value is read.
    if (*rootClass != expectedClass) return unexpected(ArchiveError::unexpectedClass);
    if (!isAllowed(allowedClasses, *rootClass)) return unexpected(ArchiveError::classNotAllowed);
    const auto count = reader.u16();
    if (!count) return unexpected(ArchiveError::truncated);
    if (*count > KeyedArchive::maximumEntries) return unexpected(ArchiveError::tooLarge);
    std::vector<KeyedArchive::Entry> entries;
    // The count was limited to 64 just above, so the data cannot force a large allocation here.
    entries.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const auto keyLength = reader.byte();
        if (!keyLength) return unexpected(ArchiveError::truncated);
        auto key = reader.text(*keyLength);
        if (!key) return unexpected(ArchiveError::truncated);
        if (!isValidKey(*key)) return unexpected(ArchiveError::badKey);
        // Checked before the key is moved into readEntryValue, which appends the entry itself once
        // its value is sound.
        if (hasDuplicateKey(entries, *key)) return unexpected(ArchiveError::duplicateKey);
        if (auto fault = readEntryValue(reader, allowedClasses, std::move(*key), entries)) return unexpected(*fault);
    }
    // Leftover bytes mean the count and the content disagree, so the archive is refused even
    // though every entry was read.
    if (!reader.atEnd()) return unexpected(ArchiveError::trailingBytes);
    return KeyedUnarchiver(std::move(*rootClass), std::move(entries));
}

Expected<KeyedUnarchiver, ArchiveError> KeyedUnarchiver::open(std::span<const std::uint8_t> data,
                                                              std::string_view expectedClass,
                                                              const std::vector<std::string>& allowedClasses) {
    // The views point into allowedClasses and are needed only during the call; the unarchiver
    // keeps its own strings.
    const std::vector<std::string_view> names(allowedClasses.begin(), allowedClasses.end());
    return open(data, expectedClass, std::span<const std::string_view>(names));
}

// The pointer leads into entries_ and is valid only while this unarchiver exists and is not
// changed; the decode methods copy the value out before returning.
const KeyedArchive::Value* KeyedUnarchiver::find(std::string_view key) const noexcept {
    for (const auto& entry : entries_) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

namespace {

// Keeps an absent key apart from one of another type: asking for an integer where text is stored
// gives wrongType, with no conversion tried.
template <typename T>
Expected<T, DecodeError> decodeAs(const KeyedArchive::Value* value) {
    if (value == nullptr) return unexpected(DecodeError::missing);
    const auto* typed = std::get_if<T>(value);
    if (typed == nullptr) return unexpected(DecodeError::wrongType);
    return *typed;
}

}  // namespace

Expected<std::int64_t, DecodeError> KeyedUnarchiver::decodeInt64(std::string_view key) const {
    return decodeAs<std::int64_t>(find(key));
}

Expected<std::string, DecodeError> KeyedUnarchiver::decodeText(std::string_view key) const {
    return decodeAs<std::string>(find(key));
}

Expected<Uuid, DecodeError> KeyedUnarchiver::decodeUuid(std::string_view key) const {
    return decodeAs<Uuid>(find(key));
}

}  // namespace platform
