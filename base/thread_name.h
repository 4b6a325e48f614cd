#pragma once

#include <string_view>

namespace duskway {

// Names the calling thread. Linux keeps 15 bytes of a name, so longer names are
// cut (never inside a UTF-8 sequence). A failure to name is never an error.
void setCurrentThreadName(std::string_view name) noexcept;

}  // namespace duskway
