/*
 * Builds each kind of error through its own factory and turns errors into text for people to read.
 * A factory sets the kind and fills the fields that kind needs, leaving the others at their
 * defaults; as equality compares every field, equal arguments to one factory give equal errors.
 * display() switches on the kind and reads the same fields back, so a factory and its case there
 * must change together.
 */
#include "src/error.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace duskway::error {

Error Error::noUpstreams() { return Error(Kind::NoUpstreams); }

Error Error::config(std::string text) {
    Error e(Kind::Config);
    e.text_ = std::move(text);
    return e;
}

Error Error::invalidName(std::string text) {
    Error e(Kind::InvalidName);
    e.text_ = std::move(text);
    return e;
}

Error Error::invalidMessage(std::string text) {
    Error e(Kind::InvalidMessage);
    e.text_ = std::move(text);
    return e;
}

// The message is taken here, so display() prints both forms of io from text_ alone. The code is
// kept beside it for callers that branch on it; the text form leaves code_ at its default, which
// tests as false.
Error Error::io(std::error_code code) {
    Error e(Kind::Io);
    e.code_ = code;
    e.text_ = code.message();
    return e;
}

Error Error::io(std::string text) {
    Error e(Kind::Io);
    e.text_ = std::move(text);
    return e;
}

Error Error::timeout(std::string_view operation, std::chrono::nanoseconds budget) {
    Error e(Kind::Timeout);
    // This stores a view, not a copy, so the text passed in must outlive the error and all its
    // copies. A string literal does.
    e.operation_ = operation;
    e.duration_ = budget;
    return e;
}

Error Error::requestTimeout(std::chrono::nanoseconds duration) {
    Error e(Kind::RequestTimeout);
    e.duration_ = duration;
    return e;
}

Error Error::answered(std::string text, std::uint16_t rcode) {
    Error e(Kind::Answered);
    e.text_ = std::move(text);
    e.rcode_ = rcode;
    return e;
}

Error Error::torcore(std::string text) {
    Error e(Kind::Torcore);
    e.text_ = std::move(text);
    return e;
}

Error Error::torNotConnected() { return Error(Kind::TorNotConnected); }

// The name goes into text_ and the failures keep their order. For failures "a" and "b" the
// displayed text ends in "; a; b"; with an empty list it stops after the quoted name.
Error Error::unresolved(std::string name, std::vector<std::string> failures) {
    Error e(Kind::Unresolved);
    e.text_ = std::move(name);
    e.failures_ = std::move(failures);
    return e;
}

Error Error::shutDown() { return Error(Kind::ShutDown); }

std::string Error::display() const {
    switch (kind_) {
        case Kind::NoUpstreams: return "no upstream DNS servers configured";
        case Kind::Config: return "configuration error: " + text_;
        case Kind::InvalidName: return "invalid DNS name: " + text::quoted(text_);
        case Kind::InvalidMessage: return "invalid DNS message: " + text_;
        case Kind::Io: return "i/o error: " + text_;
        case Kind::Timeout: return fmt::format("{} timed out after {}", operation_, text::durationText(duration_));
        case Kind::RequestTimeout: return "request timed out after " + text::durationText(duration_);
        case Kind::Answered: return fmt::format("{} answered {}", text_, rcodeName(rcode_));
        case Kind::Torcore: return "torcore error: " + text_;
        case Kind::TorNotConnected: return "tor is not connected";
        case Kind::Unresolved: {
            std::string out = "could not resolve " + text::quoted(text_);
            for (const auto& failure : failures_) out += "; " + failure;
            return out;
        }
        case Kind::ShutDown: return "resolver is shut down";
    }
    // Reached only if kind_ holds a value outside the enumeration. The switch has no default, so a
    // compiler can warn when a new kind lacks its text.
    return "unknown error";
}

std::string rcodeName(std::uint16_t rcode) {
    static constexpr std::array<const char*, 12> kNames = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                                           "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                                           "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI"};
    // The code is the index, so the order of the names matters: 3 gives "NXDOMAIN". The 12 entries
    // cover 0 to 11, and 12 to 15 fall through to the default below, where 12 becomes "RCODE12".
    if (rcode < kNames.size()) return kNames[rcode];
    switch (rcode) {
        case 16: return "BADVERS";
        case 17: return "BADKEY";
        case 18: return "BADTIME";
        case 19: return "BADMODE";
        case 20: return "BADNAME";
        case 21: return "BADALG";
        case 22: return "BADTRUNC";
        case 23: return "BADCOOKIE";
        default: return fmt::format("RCODE{}", rcode);
    }
}

}  // namespace duskway::error
