#pragma once
// The headless backend's pasteboard: it keeps the text last put on it and
// counts the clears, for a test to read.
//
// Owned by HeadlessToolkit. Main thread only.

#include "Platform/AppKit/NSPasteboard.h"

namespace platform {

class HeadlessPasteboard final : public NSPasteboard {
public:
    HeadlessPasteboard() = default;

    std::int64_t clearContents() override;
    bool setString(std::string text) override;
    std::optional<std::string> string() const override { return text_; }

    std::int64_t changeCount() const { return changeCount_; }

private:
    std::int64_t changeCount_ = 0;
    std::optional<std::string> text_;
};

}  // namespace platform
