/*
 * Turns presentation text into lists of raw-byte labels and back, and compares names without
 * regard to ASCII case. Parsing resolves escapes while it splits at dots, so a stored label can
 * itself hold a dot or a zero byte, and writing puts the escapes back. A name built straight from
 * labels skips the parser's limits; checkLimits tests them for such a name.
 */
#include "Platform/DNS/Name.h"

#include <fmt/format.h>

namespace platform::dns {
namespace {

// Works on the byte value alone, with no locale, so bytes from 0x80 up pass through unchanged.
char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Characters that presentation text must escape to read back the same labels.
bool needsEscape(unsigned char c) noexcept {
    return c == '.' || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == '@' || c == '$';
}

}  // namespace

bool labelsEqual(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::size_t Name::wireLength() const noexcept {
    std::size_t length = 1;
    for (const auto& label : labels_) length += 1 + label.size();
    return length;
}

std::string Name::checkLimits() const {
    for (const auto& label : labels_) {
        if (label.empty()) return "empty label in name";
        if (label.size() > kMaxLabelLength) return "name label longer than 63 bytes";
    }
    if (wireLength() > kMaxNameLength) return "name longer than 255 bytes";
    return {};
}

duskway::Expected<Name, std::string> Name::parse(std::string_view text) {
    if (text.empty()) return Name({}, false);
    if (text == ".") return Name::root();

    std::vector<std::string> labels;
    std::string label;
    bool fullyQualified = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '.') {
            // A leading dot, or a second dot in a row, finds the label still empty and fails here.
            if (label.empty()) return duskway::unexpected(std::string("empty label in name"));
            labels.push_back(std::move(label));
            label.clear();
            if (i + 1 == text.size()) fullyQualified = true;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) return duskway::unexpected(std::string("bad escape in name"));
            const char next = text[i + 1];
            if (isDigit(next)) {
                // All three digits must lie inside the text before they are read: \065 gives 0 *
                // 100 + 6 * 10 + 5 = 65, the byte A, while \256 fails the range check below.
                if (i + 3 >= text.size() || !isDigit(text[i + 2]) || !isDigit(text[i + 3])) {
                    return duskway::unexpected(std::string("bad escape in name"));
                }
                const int value = (next - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
                if (value > 255) return duskway::unexpected(std::string("bad escape in name"));
                label.push_back(static_cast<char>(value));
                i += 3;
            } else {
                label.push_back(next);
                i += 1;
            }
        } else if (c <= 0x20 || c == 0x7f) {
            return duskway::unexpected(std::string("illegal character in name"));
        } else {
            label.push_back(static_cast<char>(c));
        }
        if (label.size() > kMaxLabelLength) return duskway::unexpected(std::string("name label longer than 63 bytes"));
    }
    // After a trailing dot the label is empty and nothing is added, so a.b. and a.b both give two
    // labels and differ only in the flag.
    if (!label.empty()) labels.push_back(std::move(label));
    Name name(std::move(labels), fullyQualified);
    if (name.wireLength() > kMaxNameLength) return duskway::unexpected(std::string("name longer than 255 bytes"));
    return name;
}

std::string Name::text() const {
    if (labels_.empty()) return fullyQualified_ ? "." : "";
    std::string out;
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (i > 0) out.push_back('.');
        for (const char ch : labels_[i]) {
            const auto c = static_cast<unsigned char>(ch);
            // A space becomes \032 and byte 200 becomes \200; the unsigned value keeps high bytes
            // from turning negative where char is signed.
            if (c <= 0x20 || c >= 0x7f) {
                out += fmt::format("\\{:03}", static_cast<unsigned>(c));
            } else if (needsEscape(c)) {
                out.push_back('\\');
                out.push_back(ch);
            } else {
                out.push_back(ch);
            }
        }
    }
    if (fullyQualified_) out.push_back('.');
    return out;
}

bool Name::operator==(const Name& other) const noexcept {
    if (fullyQualified_ != other.fullyQualified_ || labels_.size() != other.labels_.size()) return false;
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (!labelsEqual(labels_[i], other.labels_[i])) return false;
    }
    return true;
}

}  // namespace platform::dns
