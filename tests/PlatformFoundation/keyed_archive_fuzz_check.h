#pragma once
// What must hold for any input to the keyed unarchiver: it never crashes, and what it
// accepts re-encodes to exactly the same bytes, with every value readable as its own
// type and as no other. Shared by the libFuzzer target and its replay test.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "Platform/Foundation/KeyedArchive.h"

namespace fuzzcheck {

inline constexpr std::array<std::string_view, 3> allowedClasses{"Sample", "NSString", "NSUUID"};

// False when a property fails; the input was refused or passed every check otherwise.
inline bool keyedArchiveHolds(std::span<const std::uint8_t> input) {
    const auto reader = platform::KeyedUnarchiver::open(input, "Sample", allowedClasses);
    if (!reader) return true;
    platform::KeyedArchiver again(reader->rootClass());
    for (const auto& entry : reader->entries()) {
        again.encode(entry.key, entry.value);
        const bool isInteger = std::holds_alternative<std::int64_t>(entry.value);
        const bool isText = std::holds_alternative<std::string>(entry.value);
        if (reader->decodeInt64(entry.key).has_value() != isInteger) return false;
        if (reader->decodeText(entry.key).has_value() != isText) return false;
        if (reader->decodeUuid(entry.key).has_value() != (!isInteger && !isText)) return false;
    }
    const auto encoded = again.encodedData();
    if (!encoded) return false;
    return std::equal(encoded->begin(), encoded->end(), input.begin(), input.end());
}

}  // namespace fuzzcheck
