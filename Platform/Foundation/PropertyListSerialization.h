#pragma once
// Property values as file contents: JSON text that keeps every kind apart on disk
// (true stays a Boolean, 53 an Integer and 53.0 a Real when read back).

#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/Foundation/FoundationError.h"
#include "Platform/Foundation/PropertyValue.h"
#include "base/expected.h"

namespace platform {

class PropertyListSerialization {
public:
    static constexpr std::size_t maximumBytes = 1 << 20;
    static constexpr int maximumDepth = 32;

    // The text of a value. Refused: a Real that is not finite, text that is not
    // UTF-8, nesting past maximumDepth.
    static duskway::Expected<std::string, FoundationError> data(const PropertyValue& value);

    // The value of a text. Refused: more than maximumBytes, malformed JSON, null,
    // integers outside the signed 64-bit range, nesting past maximumDepth.
    static duskway::Expected<PropertyValue, FoundationError> propertyList(std::string_view text);
};

}  // namespace platform
