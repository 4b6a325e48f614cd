#pragma once
// The colours the application draws with. Only semantic system colours: each
// backend maps them to its theme (the label colour follows light and dark
// appearance), so the application never names an RGB value. Plain values.

#include <cstdint>

namespace platform {

enum class NSColor : std::uint8_t {
    labelColor,
    systemGray,
    systemYellow,
    systemRed,
    systemGreen,
};

}  // namespace platform
