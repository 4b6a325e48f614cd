#pragma once
// The extension's service account for tests that run the privilege split as root:
// made as a system user when the machine has none. Test thread only.

#include <string>

namespace duskway::test {

// The account the split drops to by default.
inline constexpr const char* serviceUser = "_duskway";

// Whether `name` exists, after creating it as a system user (no home, no login)
// when it was missing; creating needs root.
bool ensureServiceAccount(const std::string& name = serviceUser);

}  // namespace duskway::test
