/*
 * Checks, trims and escapes text one UTF-8 code point at a time, and formats durations.
 * Validation, trimming and both escape forms rest on decodeUtf8, whose zero result means that no
 * well-formed sequence starts at that offset; each caller decides what that means for it. The two
 * escape forms share one loop, appendEscaped, and differ in the table of functions they pass to
 * it.
 */
#include "base/text.h"

#include <array>

#include <fmt/format.h>

namespace duskway::text {

// A zero return leaves `code` untouched, so callers must test the length before they use it. An
// offset at or past the end also returns 0.
std::size_t decodeUtf8(std::string_view bytes, std::size_t offset, char32_t& code) noexcept {
    const auto size = bytes.size();
    if (offset >= size) return 0;
    const auto lead = static_cast<unsigned char>(bytes[offset]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards only values past U+10FFFF, so the
    // lead ranges leave them out along with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // Subtracting cannot wrap, as the offset is below the size here.
    if (size - offset < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[offset + i]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // The minimum catches the longer overlong forms: E0 80 AF decodes to 0x2F, below 0x800, and is
    // refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code = value;
    return length;
}

bool isValidUtf8(std::string_view bytes) noexcept {
    std::size_t offset = 0;
    char32_t code = 0;
    while (offset < bytes.size()) {
        const auto length = decodeUtf8(bytes, offset, code);
        if (length == 0) return false;
        offset += length;
    }
    return true;
}

bool isUnicodeWhiteSpace(char32_t code) noexcept {
    static constexpr std::array<char32_t, 25> kWhiteSpace = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
        0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const auto space : kWhiteSpace) {
        if (space == code) return true;
    }
    return false;
}

namespace {

// Length of the white-space code point that ends at `end`, or 0.
std::size_t whiteSpaceEndingAt(std::string_view text, std::size_t end) noexcept {
    // Tries starts ever further back until a code point ends exactly at `end`. For U+3000, stored
    // as E3 80 80, lengths 1 and 2 start on a continuation byte and fail, and length 3 matches.
    // Comparing the lengths also refuses a sequence that would run on past `end`.
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        char32_t code = 0;
        if (decodeUtf8(text, end - length, code) == length) {
            return isUnicodeWhiteSpace(code) ? length : 0;
        }
    }
    return 0;
}

}  // namespace

std::string_view trimUnicodeWhiteSpace(std::string_view text) noexcept {
    std::size_t begin = 0;
    char32_t code = 0;
    while (begin < text.size()) {
        const auto length = decodeUtf8(text, begin, code);
        if (length == 0 || !isUnicodeWhiteSpace(code)) break;
        begin += length;
    }
    std::size_t end = text.size();
    // A text of white space alone has moved `begin` to the end by now, so this loop is skipped and
    // the result is empty.
    while (end > begin) {
        const auto length = whiteSpaceEndingAt(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

namespace {

// How one text form writes what may not stand as it is: each byte that is not
// valid UTF-8, and a decoded character it escapes (false leaves it as it is).
struct EscapeTable {
    void (*invalidByte)(std::string& out, unsigned char byte);
    bool (*character)(std::string& out, char32_t code);
};

void appendEscaped(std::string& out, std::string_view text, const EscapeTable& table) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        char32_t code = 0;
        const auto length = decodeUtf8(text, offset, code);
        if (length == 0) {
            // Moving on by a single byte lets decoding recover at the next one: E2 followed by an
            // opening bracket escapes E2 and keeps the bracket.
            table.invalidByte(out, static_cast<unsigned char>(text[offset]));
            ++offset;
            continue;
        }
        if (!table.character(out, code)) out.append(text.substr(offset, length));
        offset += length;
    }
}

// The escapes both forms share: the backslash and the three white-space controls.
bool appendShortEscape(std::string& out, char32_t code) {
    switch (code) {
        case U'\\': out += "\\\\"; return true;
        case U'\n': out += "\\n"; return true;
        case U'\r': out += "\\r"; return true;
        case U'\t': out += "\\t"; return true;
        default: return false;
    }
}

bool isC1Control(char32_t code) noexcept { return code >= 0x80 && code <= 0x9F; }

// A byte below 0x80 always decodes, so \x00 to \x1f and \x7f stand for control characters, and
// \x80 upwards for invalid bytes.
constexpr EscapeTable logLineEscapes{
    [](std::string& out, unsigned char byte) { out += fmt::format("\\x{:02x}", byte); },
    [](std::string& out, char32_t code) {
        if (appendShortEscape(out, code)) return true;
        if (code < 0x20 || code == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(code));
        } else if (isC1Control(code) || code == 0x2028 || code == 0x2029) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code));
        } else {
            return false;
        }
        return true;
    },
};

constexpr EscapeTable quotedEscapes{
    [](std::string& out, unsigned char byte) { out += fmt::format("\\x{{{:x}}}", byte); },
    [](std::string& out, char32_t code) {
        if (code == U'"') {
            out += "\\\"";
            return true;
        }
        if (appendShortEscape(out, code)) return true;
        if (code >= 0x20 && code != 0x7F && !isC1Control(code)) return false;
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
        return true;
    },
};

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text, logLineEscapes);
    return out;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    appendEscaped(out, text, quotedEscapes);
    out.push_back('"');
    return out;
}

std::string durationText(std::chrono::nanoseconds duration) {
    const auto total = duration.count();
    if (total <= 0) return total == 0 ? "0ns" : "-" + durationText(-duration);
    struct Unit {
        std::int64_t scale;
        int digits;
        const char* name;
    };
    static constexpr std::array<Unit, 4> kUnits = {Unit{1'000'000'000, 9, "s"}, Unit{1'000'000, 6, "ms"},
                                                   Unit{1'000, 3, "\u00B5s"}, Unit{1, 0, "ns"}};
    // The units run from largest to smallest, so the first one that fits is the one to use.
    for (const auto& unit : kUnits) {
        if (total < unit.scale) continue;
        const auto whole = total / unit.scale;
        auto fraction = total % unit.scale;
        std::string text = std::to_string(whole);
        if (fraction != 0) {
            // The padding keeps the fraction's leading zeros: 1,050,000 ns is 1 ms and 50,000 ns,
            // padded to 050000 and trimmed to 05, giving 1.05ms. Unpadded it would read 1.5ms.
            auto digits = fmt::format("{:0{}}", fraction, unit.digits);
            while (!digits.empty() && digits.back() == '0') digits.pop_back();
            text += "." + digits;
        }
        return text + unit.name;
    }
    return "0ns";
}

}  // namespace duskway::text
