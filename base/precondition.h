#pragma once
// Ends the process with "<who>: <what>" on standard error: a broken precondition
// is a programming fault that must not go on silently. Any thread.

namespace duskway {

[[noreturn]] void preconditionFailure(const char* who, const char* what) noexcept;

}  // namespace duskway
