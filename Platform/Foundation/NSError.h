#pragma once
// A platform error as callers above the platform layers see it: a domain, a
// code within that domain and a description for people. Errors are passed
// through unchanged and compared by domain and code only, since the
// description is for display.

#include <cstdint>
#include <ostream>
#include <string>

namespace platform {

struct NSError {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;

    friend bool operator==(const NSError& a, const NSError& b) { return a.domain == b.domain && a.code == b.code; }
};

// "<description> (<domain> <code>)": the error's standard textual description.
std::string describe(const NSError& error);

// For test failure messages and logs.
std::ostream& operator<<(std::ostream& stream, const NSError& error);

}  // namespace platform
