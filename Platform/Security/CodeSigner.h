#pragma once
// Signing bundles: the signing identity (the leaf's secret key and its chain), the
// key and chain files the build and the signing tool use, a throwaway certificate
// authority for tests and local builds, and sealing a bundle. A nested bundle must be
// signed before the bundle that holds it. Used by tools/ and tests, never by the
// programs' review; no secret key is ever built into a program.

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/PropertyValue.h"
#include "Platform/Security/CodeSignature.h"
#include "base/expected.h"

namespace platform {

struct SigningIdentity {
    SecretKey secretKey{};
    std::vector<Certificate> chain;  // leaf first, root last
};

struct TestCertificateAuthority {
    PublicKey anchor{};
    SigningIdentity identity;
};

// A root, an intermediate with the Developer ID intermediate marker and a leaf with
// the application marker and `team` as organisational unit. The root's and the
// intermediate's secret keys are dropped: the authority can sign nothing else.
TestCertificateAuthority makeTestCertificateAuthority(const std::string& team);

// Files: a public key is 64 hex digits and a line feed; a secret key is 128 hex
// digits, written with mode 0600; a chain is the certificates' canonical encoding.
duskway::Expected<void, std::string> writePublicKey(const std::filesystem::path& path, const PublicKey& key);
duskway::Expected<PublicKey, std::string> readPublicKey(const std::filesystem::path& path);
duskway::Expected<void, std::string> writeSigningIdentity(const std::filesystem::path& keyPath,
                                                          const std::filesystem::path& chainPath,
                                                          const SigningIdentity& identity);
duskway::Expected<SigningIdentity, std::string> readSigningIdentity(const std::filesystem::path& keyPath,
                                                                    const std::filesystem::path& chainPath);

struct SigningRequest {
    std::filesystem::path bundle;
    std::string identifier;
    std::string mainExecutable;  // relative to the bundle
    PropertyValue::Dict entitlements;
    bool hardenedRuntime = true;
};

// Seals every entry of the bundle and writes Contents/_CodeSignature/Signature
// (atomically); returns the code-directory hash. The team is the leaf's
// organisational unit.
duskway::Expected<Digest, std::string> signBundle(const SigningRequest& request, const SigningIdentity& identity);

// Identifiers and teams must be safe inside a quoted requirement value.
bool isValidSigningIdentifier(std::string_view identifier);
bool isValidTeamIdentifier(std::string_view team);

}  // namespace platform
