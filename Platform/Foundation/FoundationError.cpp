/*
 * Builds the log text of a FoundationError from up to three pieces: a fixed name for the code, the
 * parser's stop position in brackets when one is known, and the system's text for a non-zero
 * errno. The position text comes from describeStop, which callers can also use alone.
 */
#include "Platform/Foundation/FoundationError.h"

#include <cstring>

#include <fmt/format.h>

namespace platform {
namespace {

const char* codeName(FoundationError::Code code) noexcept {
    switch (code) {
        case FoundationError::Code::fileNotFound: return "file-not-found";
        case FoundationError::Code::fileAccess: return "file-access";
        case FoundationError::Code::tooLarge: return "too-large";
        case FoundationError::Code::malformed: return "malformed";
        case FoundationError::Code::unsupportedValue: return "unsupported-value";
        case FoundationError::Code::tooDeep: return "too-deep";
        case FoundationError::Code::invalidName: return "invalid-name";
        case FoundationError::Code::noHome: return "no-home";
    }
    // The switch has no default, so this is reached only by a value outside the enumerators.
    return "unknown";
}

}  // namespace

std::string describe(const FoundationError& error) {
    std::string text = codeName(error.code);
    if (const auto stop = describeStop(error); !stop.empty()) text += fmt::format(" ({})", stop);
    if (error.systemError != 0) text += fmt::format(" ({})", std::strerror(error.systemError));
    return text;
}

std::string describeStop(const FoundationError& error) {
    if (!error.stoppedAt) return {};
    return fmt::format("stopped at line {}, column {}", error.stoppedAt->line, error.stoppedAt->column);
}

}  // namespace platform
