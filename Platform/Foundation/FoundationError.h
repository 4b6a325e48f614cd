#pragma once
// The failure of a Foundation stand-in operation that touches files or parses data.

#include <string>

namespace platform {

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

    friend bool operator==(const FoundationError&, const FoundationError&) = default;
};

// A short text for logs and command-line output, e.g. "file-access (Permission denied)".
std::string describe(const FoundationError& error);

}  // namespace platform
