/*
 * Converts between tor's control-protocol text and plain values, keeping no state between calls.
 * parseKeywordArguments() splits a line into pairs and leaves quoted values to readQuoted();
 * parseBootstrapReading() builds on it, and blockageText() turns the resulting reading into a
 * message when tor is stuck. quotedForTor() and hexText() work in the other direction, producing
 * text for tor.
 */
#include "Platform/Tor/ControlProtocol.h"

#include <charconv>

#include <fmt/format.h>
#include <sodium.h>

namespace duskway::torclient {

namespace {

// Reads a quoted value starting after its opening quote; stops after the closing one.
std::string readQuoted(std::string_view text, std::size_t& i) {
    std::string value;
    while (i < text.size() && text[i] != '"') {
        char c = text[i++];
        // A backslash that ends the text has nothing to escape and is kept as an ordinary
        // character.
        if (c == '\\' && i < text.size()) {
            char e = text[i++];
            switch (e) {
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'r': value += '\r'; break;
                // An escaped quote or backslash lands here and yields the character itself, so \"
                // does not end the value.
                default: value += e; break;
            }
        } else {
            value += c;
        }
    }
    // Without a closing quote the value runs to the end of the text, and `i` must not step past
    // it.
    if (i < text.size()) ++i;  // closing quote
    return value;
}

}  // namespace

std::map<std::string, std::string> parseKeywordArguments(std::string_view text) {
    std::map<std::string, std::string> arguments;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '=') ++i;
        std::string key(text.substr(start, i - start));
        // In "NOTICE BOOTSTRAP PROGRESS=57" the first two words end at a space and are dropped
        // here. `i` stays on that space, which the next round skips.
        if (i >= text.size() || text[i] != '=') continue;  // a positional word
        ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            value = readQuoted(text, i);
        } else {
            // An unquoted value ends at the next space, so "TAG= X=1" gives TAG an empty value.
            start = i;
            while (i < text.size() && text[i] != ' ') ++i;
            value = std::string(text.substr(start, i - start));
        }
        // A repeated key keeps its last value. A pair without a name, such as "=x", is dropped,
        // but its value has been read past, so the loop still moves on.
        if (!key.empty()) arguments[key] = std::move(value);
    }
    return arguments;
}

std::optional<BootstrapReading> parseBootstrapReading(std::string_view text) {
    BootstrapReading reading;
    if (text.starts_with("NOTICE BOOTSTRAP ")) {
        reading.warning = false;
    } else if (text.starts_with("WARN BOOTSTRAP ")) {
        reading.warning = true;
    } else {
        return std::nullopt;
    }
    // The whole line can be passed, since the severity and BOOTSTRAP count as positional words.
    auto arguments = parseKeywordArguments(text);
    auto progress = arguments.find("PROGRESS");
    if (progress == arguments.end()) return std::nullopt;
    const std::string& digits = progress->second;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), reading.progress);
    // "57" passes. An empty value or "-1" fails to parse, "57x" leaves a character over, and "101"
    // is out of range.
    if (error != std::errc() || end != digits.data() + digits.size() || reading.progress > 100) {
        return std::nullopt;
    }
    // PROGRESS is the one required key: operator[] gives an empty string for each of these that is
    // absent.
    reading.tag = arguments["TAG"];
    reading.summary = arguments["SUMMARY"];
    reading.warningText = arguments["WARNING"];
    reading.reason = arguments["REASON"];
    reading.recommendation = arguments["RECOMMENDATION"];
    return reading;
}

std::optional<std::string> blockageText(const BootstrapReading& reading) {
    if (!reading.warning || reading.recommendation != "warn") return std::nullopt;
    // Empty parts are left out. With summary "Connecting", warning "refused" and reason "TIMEOUT"
    // at 57 the text is: tor bootstrap is stuck at 57% (Connecting): refused [TIMEOUT].
    std::string text = fmt::format("tor bootstrap is stuck at {}%", reading.progress);
    if (!reading.summary.empty()) text += fmt::format(" ({})", reading.summary);
    if (!reading.warningText.empty()) text += fmt::format(": {}", reading.warningText);
    if (!reading.reason.empty()) text += fmt::format(" [{}]", reading.reason);
    return text;
}

std::string quotedForTor(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        // The same two characters that readQuoted() unescapes: a"b becomes "a\"b".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string hexText(std::span<const std::uint8_t> bytes) {
    // sodium_bin2hex writes the terminating NUL too, into the string's own.
    std::string text(bytes.size() * 2, '0');
    sodium_bin2hex(text.data(), text.size() + 1, bytes.data(), bytes.size());
    return text;
}

}  // namespace duskway::torclient
