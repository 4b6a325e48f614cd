#pragma once
// The one error type of the resolver core. Kinds keep this order; their
// display texts are fixed because operators and tests read them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace duskway::error {

class Error {
public:
    enum class Kind : std::uint8_t {
        NoUpstreams,
        Config,
        InvalidName,
        InvalidMessage,
        Io,
        Timeout,
        RequestTimeout,
        Answered,
        Torcore,
        TorNotConnected,
        Unresolved,
        ShutDown,
    };

    static Error noUpstreams();
    static Error config(std::string text);
    static Error invalidName(std::string text);
    static Error invalidMessage(std::string text);
    static Error io(std::error_code code);
    // For stream failures that have no operating-system code ("ended early").
    static Error io(std::string text);
    static Error timeout(std::string_view operation, std::chrono::nanoseconds budget);
    static Error requestTimeout(std::chrono::nanoseconds duration);
    static Error answered(std::string text, std::uint16_t rcode);
    static Error torcore(std::string text);
    static Error torNotConnected();
    static Error unresolved(std::string name, std::vector<std::string> failures);
    static Error shutDown();

    Kind kind() const noexcept { return kind_; }
    std::string display() const;

    // The payloads, for callers that branch on them.
    const std::string& text() const noexcept { return text_; }
    std::string_view operation() const noexcept { return operation_; }
    std::chrono::nanoseconds duration() const noexcept { return duration_; }
    std::error_code code() const noexcept { return code_; }
    std::uint16_t rcode() const noexcept { return rcode_; }
    const std::vector<std::string>& failures() const noexcept { return failures_; }

    bool operator==(const Error&) const = default;

private:
    explicit Error(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::string_view operation_;  // always a static text
    std::chrono::nanoseconds duration_{0};
    std::error_code code_;
    std::uint16_t rcode_ = 0;
    std::vector<std::string> failures_;
};

// The textual name of a DNS response code ("NOERROR", "SERVFAIL", …; "RCODE{n}" when unassigned).
std::string rcodeName(std::uint16_t rcode);

template <typename T>
using Result = Expected<T, Error>;

}  // namespace duskway::error
