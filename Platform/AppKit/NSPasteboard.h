#pragma once
// The general pasteboard (the desktop's clipboard) with plain text.
//
// Main thread only.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class NSPasteboard {
public:
    virtual ~NSPasteboard() = default;
    NSPasteboard(const NSPasteboard&) = delete;
    NSPasteboard& operator=(const NSPasteboard&) = delete;

    // Empties the pasteboard and takes ownership of it; returns the new change
    // count, which grows with every clear.
    virtual std::int64_t clearContents() = 0;
    // Puts plain text on the pasteboard; false when it could not be stored.
    virtual bool setString(std::string text) = 0;
    virtual std::optional<std::string> string() const = 0;

protected:
    NSPasteboard() = default;
};

}  // namespace platform
