// GCC 12 at -O2 takes the PropertyValue moved into a returned std::optional as maybe
// uninitialised (GCC bug 80635, the bogus -Wmaybe-uninitialized on std::optional);
// every path constructs it before the return.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "Platform/Security/CanonicalEncoding.h"

#include <bit>
#include <cmath>

namespace platform::codesign {
namespace {

// These numbers are the first byte of an encoded value, so they are part of what gets hashed:
// renumbering one changes the bytes of existing values. A new kind needs its own number and a case
// in both the writer's and the reader's switch.
enum class ValueTag : std::uint8_t { boolean = 0, integer = 1, real = 2, text = 3, list = 4, dict = 5 };

}  // namespace

void CanonicalWriter::u8(std::uint8_t value) { data_.push_back(static_cast<char>(value)); }

// Shifting from the top byte down makes the output independent of the host's byte order:
// 0x01020304 goes out as 01 02 03 04.
void CanonicalWriter::u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
}

void CanonicalWriter::u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
}

// The length goes first so that neighbouring strings cannot run together: "ab" then "c" and "a"
// then "bc" would otherwise both give the bytes of "abc".
void CanonicalWriter::bytes(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    data_.append(value.data(), value.size());
}

// Depth starts at 0 and grows by one per list or dict, so an item at depth 16 is still written and
// one at 17 is refused. A false return can come after part of the value was appended, for instance
// a list's tag and count before a bad item, so the writer's data must then be dropped.
bool CanonicalWriter::value(const PropertyValue& value, int depth) {
    if (depth > maximumValueDepth) return false;
    switch (value.kind()) {
        case PropertyValue::Kind::boolean:
            u8(static_cast<std::uint8_t>(ValueTag::boolean));
            u8(*value.boolean() ? 1 : 0);
            return true;
        case PropertyValue::Kind::integer:
            u8(static_cast<std::uint8_t>(ValueTag::integer));
            // The cast keeps the two's complement bits: -1 goes out as eight FF bytes, and the
            // reader's cast back gives -1 again.
            u64(static_cast<std::uint64_t>(*value.integer()));
            return true;
        case PropertyValue::Kind::real:
            // NaN has many bit patterns, which would give one meaning several encodings. The test
            // comes before the tag, so a refused real adds no bytes of its own.
            if (!std::isfinite(*value.real())) return false;
            u8(static_cast<std::uint8_t>(ValueTag::real));
            u64(std::bit_cast<std::uint64_t>(*value.real()));
            return true;
        case PropertyValue::Kind::text:
            u8(static_cast<std::uint8_t>(ValueTag::text));
            text(*value.text());
            return true;
        case PropertyValue::Kind::list:
            u8(static_cast<std::uint8_t>(ValueTag::list));
            u32(static_cast<std::uint32_t>(value.list()->size()));
            for (const auto& item : *value.list()) {
                // The parameter hides the method of the same name, hence the explicit this.
                if (!this->value(item, depth + 1)) return false;
            }
            return true;
        case PropertyValue::Kind::dict:
            u8(static_cast<std::uint8_t>(ValueTag::dict));
            u32(static_cast<std::uint32_t>(value.dict()->size()));
            // The map is ordered, so the keys go out sorted.
            for (const auto& [key, item] : *value.dict()) {
                text(key);
                if (!this->value(item, depth + 1)) return false;
            }
            return true;
    }
    return false;
}

std::optional<std::uint8_t> CanonicalReader::u8() {
    if (offset_ >= data_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(data_[offset_++]);
}

std::optional<std::uint32_t> CanonicalReader::u32() {
    // The subtraction cannot wrap, because each read checks the remaining length before it
    // advances and offset_ never passes the end. A short read returns without moving offset_.
    if (data_.size() - offset_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(data_[offset_++]);
    return value;
}

std::optional<std::uint64_t> CanonicalReader::u64() {
    if (data_.size() - offset_ < 8) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(data_[offset_++]);
    return value;
}

std::optional<std::string> CanonicalReader::bytes(std::size_t maximum) {
    const auto size = u32();
    // Both limits are tested before the copy, so a claimed length of 0xFFFFFFFF allocates nothing.
    // On failure the four length bytes may already be consumed, so reading cannot resume after it.
    if (!size || *size > maximum || data_.size() - offset_ < *size) return std::nullopt;
    std::string out(data_.substr(offset_, *size));
    offset_ += *size;
    return out;
}

// The depth test bounds the recursion: a nested list costs its sender only five bytes per level, a
// tag and a count. Bytes after the value are left unread, and atEnd() tells whether there are any.
std::optional<PropertyValue> CanonicalReader::value(int depth) {
    if (depth > maximumValueDepth) return std::nullopt;
    const auto tag = u8();
    if (!tag) return std::nullopt;
    // A tag above 5 matches no case and falls through to the final nullopt.
    switch (static_cast<ValueTag>(*tag)) {
        case ValueTag::boolean: {
            const auto flag = u8();
            // Accepting 2 as true would give true a second encoding.
            if (!flag || *flag > 1) return std::nullopt;
            return PropertyValue(*flag == 1);
        }
        case ValueTag::integer: {
            const auto bits = u64();
            if (!bits) return std::nullopt;
            return PropertyValue(static_cast<std::int64_t>(*bits));
        }
        case ValueTag::real: {
            const auto bits = u64();
            if (!bits) return std::nullopt;
            const double real = std::bit_cast<double>(*bits);
            if (!std::isfinite(real)) return std::nullopt;
            return PropertyValue(real);
        }
        case ValueTag::text: {
            auto value = text();
            if (!value) return std::nullopt;
            return PropertyValue(std::move(*value));
        }
        case ValueTag::list: {
            const auto count = u32();
            if (!count || *count > maximumCollectionItems) return std::nullopt;
            PropertyValue::List list;
            for (std::uint32_t i = 0; i < *count; ++i) {
                auto item = value(depth + 1);
                if (!item) return std::nullopt;
                list.push_back(std::move(*item));
            }
            return PropertyValue(std::move(list));
        }
        case ValueTag::dict: {
            const auto count = u32();
            if (!count || *count > maximumCollectionItems) return std::nullopt;
            PropertyValue::Dict dict;
            // Optional rather than an empty string, so that an empty first key is not mistaken for
            // a repeat.
            std::optional<std::string> previous;
            for (std::uint32_t i = 0; i < *count; ++i) {
                auto key = text();
                if (!key || (previous && *key <= *previous)) return std::nullopt;  // sorted, no repeats
                auto item = value(depth + 1);
                if (!item) return std::nullopt;
                // Copied before the key is moved into the dict on the next line.
                previous = *key;
                dict.emplace(std::move(*key), std::move(*item));
            }
            return PropertyValue(std::move(dict));
        }
    }
    return std::nullopt;
}

}  // namespace platform::codesign
