#pragma once
// Domain names: labels of raw bytes plus whether the name is fully qualified.
// Messages on the wire always carry fully qualified names; a name parsed from
// text without a trailing dot is not, and "" is the root name that is not.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace platform::dns {

inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;  // in wire form, the root byte included

class Name {
public:
    Name() = default;
    Name(std::vector<std::string> labels, bool fullyQualified)
        : labels_(std::move(labels)), fullyQualified_(fullyQualified) {}

    // The fully qualified root name ".".
    static Name root() { return Name({}, true); }

    // Parses presentation text: labels separated by dots, `\DDD` (decimal byte) and
    // `\X` escapes, a trailing dot for a fully qualified name; "" and "." are the roots.
    // Refuses unescaped spaces and control characters, bad escapes, empty labels,
    // labels over 63 bytes and names over 255 bytes in wire form.
    static duskway::Expected<Name, std::string> parse(std::string_view text);

    const std::vector<std::string>& labels() const noexcept { return labels_; }
    bool isFullyQualified() const noexcept { return fullyQualified_; }
    bool isRoot() const noexcept { return labels_.empty(); }

    // Length in wire form: each label with its length byte, then the root byte.
    std::size_t wireLength() const noexcept;
    // Empty when the labels fit the wire limits, else the fault.
    std::string checkLimits() const;

    // Presentation text with escapes; a trailing dot when fully qualified ("." for the
    // fully qualified root, "" for the other root).
    std::string text() const;

    // Equal when both or neither are fully qualified and the labels match, ignoring ASCII case.
    bool operator==(const Name& other) const noexcept;

private:
    std::vector<std::string> labels_;
    bool fullyQualified_ = false;
};

// ASCII case-insensitive label comparison (other bytes compared as they are).
bool labelsEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace platform::dns
