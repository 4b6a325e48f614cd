/*
 * Renders an error as one line of text, with the domain and code in brackets behind a description;
 * streaming reuses that same text.
 */
#include "Platform/Foundation/NSError.h"

#include <fmt/format.h>

namespace platform {

std::string describe(const NSError& error) {
    if (error.localizedDescription.empty()) return fmt::format("{} {}", error.domain, error.code);
    return fmt::format("{} ({} {})", error.localizedDescription, error.domain, error.code);
}

std::ostream& operator<<(std::ostream& stream, const NSError& error) { return stream << describe(error); }

}  // namespace platform
