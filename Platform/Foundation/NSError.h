#pragma once
// A platform error as callers above the platform layers see it: a domain named
// after the component that refused, a code within that domain and a
// description for people. Errors are passed through unchanged and compared by
// domain and code only, since the description is for display. `underlying`
// keeps the typed error the failure came from (a configuration validation
// error, say), when there is one, so a receiver can tell cases apart without
// parsing text.

#include <any>
#include <cstdint>
#include <ostream>
#include <string>

namespace platform {

struct NSError {
    std::string domain;
    std::int64_t code = 0;
    // Empty when the domain and code say enough.
    std::string localizedDescription;
    std::any underlying;

    NSError() = default;
    NSError(std::string errorDomain, std::int64_t errorCode, std::string description = {}, std::any cause = {})
        : domain(std::move(errorDomain)),
          code(errorCode),
          localizedDescription(std::move(description)),
          underlying(std::move(cause)) {}

    // The typed error, when `underlying` holds one of type E; nullptr otherwise.
    template <class E>
    const E* underlyingAs() const noexcept {
        return std::any_cast<E>(&underlying);
    }

    friend bool operator==(const NSError& a, const NSError& b) { return a.domain == b.domain && a.code == b.code; }
};

// "<description> (<domain> <code>)", or "<domain> <code>" without a
// description: the error's standard textual description.
std::string describe(const NSError& error);

// For test failure messages and logs.
std::ostream& operator<<(std::ostream& stream, const NSError& error);

}  // namespace platform
