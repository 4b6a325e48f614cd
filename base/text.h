#pragma once
// Text helpers shared by every library of the project.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace duskway::text {

// The bytes of a text as the unsigned values that byte ranges are written in.
inline std::span<const unsigned char> byteValues(std::string_view text) noexcept {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes) noexcept;

// True for the 25 code points of Unicode's White_Space property.
bool isUnicodeWhiteSpace(char32_t code) noexcept;

// Removes leading and trailing Unicode White_Space. Bytes that are not valid
// UTF-8 are never white space, so malformed input is kept as it is.
std::string_view trimUnicodeWhiteSpace(std::string_view text) noexcept;

// The text between double quotes with `"`, `\` and control characters escaped:
// \n \t \r, other controls as \u{hex} in lower case. Invalid UTF-8 bytes are
// shown as \x{hex} so that the result is always valid UTF-8.
std::string quoted(std::string_view text);

// Outside text made safe for one line of output or log: `\` becomes `\\`; line
// feed, carriage return and tab become \n \r \t; the other C0 controls and DEL
// become \xNN, the C1 controls and the line and paragraph separators \uNNNN; each byte that is not valid UTF-8 becomes
// \xNN. The result never holds a line break or a control character, and is always valid UTF-8.
std::string escaped(std::string_view text);

// The largest of s, ms, µs and ns in which the value is at least 1, with the
// remainder as a decimal fraction without trailing zeros: 10s, 1.5s, 250ms, 0ns.
std::string durationText(std::chrono::nanoseconds duration);

// Decodes one UTF-8 code point at `offset`; returns its length or 0 when malformed.
std::size_t decodeUtf8(std::string_view bytes, std::size_t offset, char32_t& code) noexcept;

}  // namespace duskway::text
