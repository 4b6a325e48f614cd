#pragma once
// The one byte encoding of everything a signature covers: big-endian integers,
// length-prefixed byte strings and tagged property values with sorted keys. A value
// has exactly one encoding, and the reader refuses every other byte sequence, so a
// hash over the bytes is a hash over the meaning. Internal to the signing layer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/PropertyValue.h"

namespace platform::codesign {

// Limits of the reader, checked before anything is kept.
constexpr std::size_t maximumTextBytes = 4096;
constexpr std::size_t maximumCollectionItems = 4096;
constexpr int maximumValueDepth = 16;

class CanonicalWriter {
public:
    void u8(std::uint8_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void bytes(std::string_view value);
    template <std::size_t N>
    void fixed(const std::array<std::uint8_t, N>& value) {
        data_.append(reinterpret_cast<const char*>(value.data()), N);
    }
    void text(std::string_view value) { bytes(value); }
    // False when the value holds a Real that is not finite or is nested too deep.
    bool value(const PropertyValue& value, int depth = 0);

    const std::string& data() const noexcept { return data_; }

private:
    std::string data_;
};

class CanonicalReader {
public:
    explicit CanonicalReader(std::string_view data) : data_(data) {}

    std::optional<std::uint8_t> u8();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    std::optional<std::string> bytes(std::size_t maximum);
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> fixed() {
        if (data_.size() - offset_ < N) return std::nullopt;
        std::array<std::uint8_t, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(data_[offset_ + i]);
        offset_ += N;
        return out;
    }
    std::optional<std::string> text() { return bytes(maximumTextBytes); }
    std::optional<PropertyValue> value(int depth = 0);

    bool atEnd() const noexcept { return offset_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t offset_ = 0;
};

}  // namespace platform::codesign
