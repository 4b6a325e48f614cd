#pragma once
// The failure of a Foundation stand-in operation that touches files or parses data.

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// A place in a text, both counted from 1; the column counts bytes.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;

    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

struct FoundationError {
    enum class Code {
        fileNotFound,      // the file or folder does not exist
        fileAccess,        // a system call on the file or folder failed (see systemError)
        tooLarge,          // the data passes the size limit
        malformed,         // the data does not parse
        unsupportedValue,  // a value that the format cannot carry (null, NaN, an integer past 64 bits)
        tooDeep,           // collections nested past the depth limit
        invalidName,       // a domain or folder name that would leave its folder
        noHome,            // no home folder to put per-user files in
    };

    Code code;
    int systemError = 0;  // errno of a failed system call, else 0
    // Where the parser of malformed data stopped, when it knows.
    std::optional<TextPosition> stoppedAt = std::nullopt;

    friend bool operator==(const FoundationError&, const FoundationError&) = default;
};

// A short text for logs and command-line output, e.g. "file-access (Permission denied)"
// or "malformed (stopped at line 3, column 12)".
std::string describe(const FoundationError& error);

// "stopped at line 3, column 12" for malformed data whose parser said where; else empty.
std::string describeStop(const FoundationError& error);

}  // namespace platform
