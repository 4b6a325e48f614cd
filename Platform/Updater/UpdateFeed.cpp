/*
 * Turns the downloaded feed text into checked items and orders their versions. openFeed runs its
 * tests in a fixed order: sizes, signature, JSON syntax, then each item through itemFrom, and the
 * first failure rejects the whole feed. The items it returns have versions that validFeedVersion
 * accepted, which compareFeedVersions and newestItem rely on. The functions share no mutable
 * state.
 */
#include "Platform/Updater/UpdateFeed.h"

#include <charconv>
#include <cstdint>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace platform {
namespace {

constexpr std::size_t maximumVersionNumbers = 8;
// Nine digits keep a number at or below 999,999,999, which fits 32 bits; ten could exceed
// 4,294,967,295 and overflow the parse in versionNumbers.
constexpr std::size_t maximumVersionDigits = 9;
constexpr std::size_t signatureHexSize = 128;

// The numbers of a valid version.
std::vector<std::uint32_t> versionNumbers(std::string_view version) {
    // For "1.4.2" the dots at 1 and 3 split the text at offsets 0, 2 and 4, giving 1, 4 and 2. The
    // from_chars result can be ignored only because the text was validated beforehand.
    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    while (start <= version.size()) {
        const auto dot = version.find('.', start);
        const auto end = dot == std::string_view::npos ? version.size() : dot;
        std::uint32_t number = 0;
        std::from_chars(version.data() + start, version.data() + end, number);
        numbers.push_back(number);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers;
}

bool printableLine(std::string_view text) {
    for (const unsigned char c : duskway::text::byteValues(text)) {
        // Space to tilde only, so a line break or a non-ASCII letter fails. Empty text passes;
        // itemFrom tests for that itself.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// Characters that are not shown as themselves: controls, formats (bidirectional
// overrides that reorder what an alert says, "\u202egnp.exe" showing as
// "exe.png"; zero-width characters and soft hyphens; tags, which can carry a
// whole hidden sentence), private-use and unassigned code points, and line and
// paragraph separators that break a text into lines of their own. One rule,
// from GLib's Unicode tables; the tag block is named as well, as a version of
// the tables that predates a tag still refuses it.
bool hiddenOrReordering(char32_t c) {
    if (c >= 0xe0000 && c <= 0xe007f) return true;
    switch (g_unichar_type(static_cast<gunichar>(c))) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_PRIVATE_USE:
        case G_UNICODE_UNASSIGNED:
        case G_UNICODE_SURROGATE:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR: return true;
        default: return false;
    }
}

// Notes as an alert may show them: valid UTF-8 with none of the characters
// above but line breaks and tabs.
bool plainText(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        const auto length = duskway::text::decodeUtf8(text, at, c);
        if (length == 0) return false;
        // A carriage return is a control character, so notes with CRLF line ends are refused.
        if (c != U'\n' && c != U'\t' && hiddenOrReordering(c)) return false;
        at += length;
    }
    return true;
}

std::optional<SignatureBytes> signatureFrom(std::string_view text) {
    // Text of 129 characters ending in a newline becomes 128 and fits; 128 digits with a CRLF
    // ending leave 129 and are refused.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.size() != signatureHexSize) return std::nullopt;
    return fromHex<64>(text);
}

std::optional<UpdateItem> itemFrom(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto version = value.find("version");
    const auto shortVersion = value.find("shortVersion");
    const auto notes = value.find("notes");
    // The type tests come before get, which throws on a value of another type.
    if (version == value.end() || !version->is_string() || shortVersion == value.end() || !shortVersion->is_string()) {
        return std::nullopt;
    }
    UpdateItem item{version->get<std::string>(), shortVersion->get<std::string>(), {}};
    if (!validFeedVersion(item.versionString) || item.displayVersionString.empty() ||
        item.displayVersionString.size() > maximumShortVersionSize || !printableLine(item.displayVersionString)) {
        return std::nullopt;
    }
    if (notes != value.end()) {
        // Notes may be absent, but a present null or number refuses the item.
        if (!notes->is_string()) return std::nullopt;
        item.notes = notes->get<std::string>();
        if (item.notes.size() > maximumNotesSize || !plainText(item.notes)) return std::nullopt;
    }
    return item;
}

}  // namespace

bool validFeedVersion(std::string_view version) noexcept {
    std::size_t numbers = 0;
    std::size_t digits = 0;
    for (const char c : version) {
        if (c == '.') {
            if (digits == 0) return false;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            // digits is zero exactly at a number's first digit, so numbers goes up once per
            // number. "1..2" fails at the second dot; "1.2." and empty text fail at the end, where
            // digits is still zero. Leading zeros pass: "01" compares equal to "1".
            if (digits == 0 && ++numbers > maximumVersionNumbers) return false;
            if (++digits > maximumVersionDigits) return false;
        } else {
            return false;
        }
    }
    return digits > 0;
}

std::strong_ordering compareFeedVersions(std::string_view a, std::string_view b) {
    const auto left = versionNumbers(a);
    const auto right = versionNumbers(b);
    const std::size_t count = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t x = i < left.size() ? left[i] : 0;
        const std::uint32_t y = i < right.size() ? right[i] : 0;
        // The comparison is numeric, not textual: 1.10 beats 1.9 because 10 is more than 9.
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

duskway::Expected<UpdateFeed, UpdaterErrorCode> openFeed(std::string_view body, std::string_view signature,
                                                         const PublicKey& key) {
    if (body.size() > maximumFeedSize || signature.size() > maximumSignatureSize) {
        return duskway::unexpected(UpdaterErrorCode::feedTooLarge);
    }
    const auto bytes = signatureFrom(signature);
    if (!bytes || !verifyMessage(key, body, *bytes)) return duskway::unexpected(UpdaterErrorCode::badSignature);

    // The last argument turns parse exceptions off, so a syntax error comes back as a discarded
    // value.
    const auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return duskway::unexpected(UpdaterErrorCode::malformedFeed);
    const auto items = document.find("items");
    if (items == document.end() || !items->is_array() || items->size() > maximumFeedItems) {
        return duskway::unexpected(UpdaterErrorCode::malformedFeed);
    }
    UpdateFeed feed;
    for (const auto& value : *items) {
        auto item = itemFrom(value);
        // A bad item is not skipped, as that could hide a newer version behind an older one. An
        // empty list is valid and yields a feed without items.
        if (!item) return duskway::unexpected(UpdaterErrorCode::malformedFeed);
        feed.items.push_back(std::move(*item));
    }
    return feed;
}

std::optional<UpdateItem> newestItem(const UpdateFeed& feed) {
    const UpdateItem* newest = nullptr;
    for (const auto& item : feed.items) {
        // Strictly greater keeps the earlier of equals: "1.2" stays ahead of a following "1.2.0".
        // The pointer stays valid because the feed is not changed here, and the caller gets a
        // copy.
        if (!newest || compareFeedVersions(item.versionString, newest->versionString) > 0) newest = &item;
    }
    if (!newest) return std::nullopt;
    return *newest;
}

}  // namespace platform
