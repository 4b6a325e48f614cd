/*
 * Holds one optional string; clearing empties it and raises the count, setting only replaces it.
 */
#include "Platform/AppKit/HeadlessPasteboard.h"

namespace platform {

std::int64_t HeadlessPasteboard::clearContents() {
    text_.reset();
    return ++changeCount_;
}

bool HeadlessPasteboard::setString(std::string text) {
    text_ = std::move(text);
    return true;
}

}  // namespace platform
