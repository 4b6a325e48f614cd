#pragma once
// The signature file of a bundle (Contents/_CodeSignature/Signature): a manifest that
// seals every entry of the bundle, an Ed25519 signature over the manifest's hash by
// the leaf key, and the certificate chain from that leaf to a root whose key must be
// a pinned anchor. The code-directory hash is the SHA-256 of the manifest's bytes.
// Plain values; decoding refuses anything that is not in canonical form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/PropertyValue.h"
#include "Platform/Security/CodeSigningStatus.h"
#include "Platform/Security/SigningCrypto.h"
#include "Platform/Security/TrustStore.h"

namespace platform {

constexpr std::string_view signatureFilePath = "Contents/_CodeSignature/Signature";
constexpr std::size_t maximumSignatureFileBytes = 1 << 20;
constexpr std::size_t maximumChainLength = 4;
constexpr std::size_t maximumSealedEntries = 65536;

// Marker extensions of the certificates, by the object identifiers the requirement
// language names them with.
constexpr std::string_view developerIdIntermediateMarker = "1.2.840.113635.100.6.2.6";
constexpr std::string_view developerIdApplicationMarker = "1.2.840.113635.100.6.1.13";

struct Certificate {
    std::string commonName;
    std::string organizationalUnit;
    PublicKey publicKey{};
    bool authority = false;            // may issue certificates
    std::vector<std::string> markers;  // sorted object identifiers
    Digest issuerKeyId{};              // SHA-256 of the issuer's public key
    SignatureBytes issuerSignature{};

    // The bytes the issuer signs: everything above but the signature.
    std::string toBeSigned() const;
    std::string encode() const;
    static std::optional<Certificate> decode(std::string_view bytes);
    bool hasMarker(std::string_view oid) const;
};

// A certificate for `subject` (its names, key, authority and markers) signed by the issuer.
Certificate issueCertificate(Certificate subject, const PublicKey& issuerPublic, const SecretKey& issuerSecret);

// The chain in order leaf, intermediates, root: each certificate is signed by the
// next, every issuer is an authority and the leaf is not, the root signs itself and
// its key is in `anchors`.
OSStatus verifyChain(const std::vector<Certificate>& chain, const TrustStore& anchors);

enum class SealedKind : std::uint8_t { directory = 0, file = 1, symlink = 2, nested = 3 };

struct SealedEntry {
    std::string path;  // relative to the bundle, "/"-separated
    SealedKind kind = SealedKind::file;
    bool executable = false;  // files only
    std::uint64_t size = 0;   // files only
    Digest digest{};          // a file's SHA-256, or a nested bundle's code-directory hash
    std::string target;       // symlinks only

    friend bool operator==(const SealedEntry&, const SealedEntry&) = default;
};

struct Manifest {
    std::string identifier;
    std::string team;
    std::int64_t flags = 0;  // kSecCodeSignatureRuntime
    std::string mainExecutable;
    PropertyValue::Dict entitlements;
    std::vector<SealedEntry> entries;  // sorted by path, no repeats

    // Nothing when the entitlements hold a value that has no canonical form.
    std::optional<std::string> encode() const;
    static std::optional<Manifest> decode(std::string_view bytes);
    const SealedEntry* find(std::string_view path) const;
};

struct CodeSignature {
    std::string manifestBytes;
    SignatureBytes signature{};
    std::vector<Certificate> chain;

    Digest cdHash() const { return sha256(manifestBytes); }
    std::string encode() const;
    static std::optional<CodeSignature> decode(std::string_view bytes);
};

// What the leaf signs: a domain-separated code-directory hash.
std::string codeDirectoryMessage(const Digest& cdHash);

// A relative, "/"-separated path without empty, "." or ".." components.
bool isSafeRelativePath(std::string_view path);

// Dotted decimal arcs, as in "1.2.840.113635.100.6.2.6".
bool isObjectIdentifier(std::string_view text);

}  // namespace platform
