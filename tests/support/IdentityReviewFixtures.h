#pragma once
// Signing evidence for identity-review tests: the exact entitlements of each role,
// signing information that passes the review, and a fake layer scripted with a
// genuine host and extension pair. Used from the test's thread only.

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/Foundation/PropertyValue.h"
#include "Platform/Security/CodeSigningApi.h"
#include "tests/support/FakeCodeSigningApi.h"

namespace duskway::testing {

// The entitlements each program is signed with, for `team`.
platform::PropertyValue::Dict roleEntitlements(bool isProvider, const std::string& team);

// Signing information of a bundle of the role signed by the build's team, with the
// code-directory hash 32 times `hashByte`.
platform::SigningDictionary signingInformation(bool isProvider, std::uint8_t hashByte);

// A fake on which the extension's and the host's reviews both pass: the host at
// hostPath(), its embedded extension, the extension's relocated copy at
// storePath() with the same hash, the running program's main bundle and its code.
struct GenuinePair {
    static std::filesystem::path hostPath() { return "/opt/test/Duskway.app"; }
    static std::filesystem::path embeddedPath();
    static std::filesystem::path storePath() { return "/store/io.ombrix.duskway.dnsproxy.systemextension"; }

    // `isProvider`: the running program is the extension from the store; else the host.
    static void script(FakeCodeSigningApi& api, bool isProvider);
};

}  // namespace duskway::testing
