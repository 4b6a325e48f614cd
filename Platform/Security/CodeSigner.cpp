/*
 * Creates and stores signing identities and signs bundles with them. A signing run loads the
 * identity, lists the bundle's entries, builds and encodes the manifest, signs its hash and writes
 * the signature file last, so a refusal before that leaves an earlier signature file as it was.
 * The chain is kept leaf first throughout, because signBundle() takes the team from the first
 * certificate and the key check compares with it. Failures come back as readable messages, not
 * exceptions, apart from those the libraries throw.
 */
#include "Platform/Security/CodeSigner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Security/BundleSeal.h"
#include "Platform/Security/CanonicalEncoding.h"
#include "base/file_text.h"

namespace platform {
namespace {

using duskway::Expected;
using duskway::unexpected;

constexpr std::string_view chainTag = "duskway chain v1";

Expected<void, std::string> writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    if (auto written = duskway::replaceFileAtomically(path, data, mode); !written) {
        return unexpected("cannot write " + path.string() + ": " + std::strerror(written.error().error));
    }
    return {};
}

// Removes line ends and spaces at the end only, so a key file that an editor closed with "\r\n"
// still reads; anything else around the digits makes the hex conversion fail.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

bool isUpperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Allows 1 to 255 ASCII letters, digits, dots and hyphens. Quotes, spaces and backslashes are
// therefore refused, which is what keeps a quoted requirement intact.
bool isValidSigningIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 255) return false;
    for (char c : identifier) {
        if (!((c >= 'a' && c <= 'z') || isUpperOrDigit(c) || c == '.' || c == '-')) return false;
    }
    return true;
}

// Exactly ten characters, upper-case letters or digits: "AB12CD34EF" passes, "ab12cd34ef" does
// not.
bool isValidTeamIdentifier(std::string_view team) {
    if (team.size() != 10) return false;
    for (char c : team) {
        if (!isUpperOrDigit(c)) return false;
    }
    return true;
}

TestCertificateAuthority makeTestCertificateAuthority(const std::string& team) {
    const KeyPair root = generateKeyPair();
    const KeyPair intermediate = generateKeyPair();
    const KeyPair leaf = generateKeyPair();

    // The root is issued with its own key pair, since verifyChain() checks the last certificate
    // against itself.
    Certificate rootCertificate;
    rootCertificate.commonName = "Duskway Test Root";
    rootCertificate.publicKey = root.publicKey;
    rootCertificate.authority = true;
    rootCertificate = issueCertificate(rootCertificate, root.publicKey, root.secretKey);

    Certificate intermediateCertificate;
    intermediateCertificate.commonName = "Duskway Test Signing Authority";
    intermediateCertificate.publicKey = intermediate.publicKey;
    intermediateCertificate.authority = true;
    intermediateCertificate.markers = {std::string(developerIdIntermediateMarker)};
    // Certificates are issued from the top down, and a certificate's fields must be complete
    // before this call: a later change would no longer match the signature.
    intermediateCertificate = issueCertificate(intermediateCertificate, root.publicKey, root.secretKey);

    Certificate leafCertificate;
    leafCertificate.commonName = "Duskway Test Application: " + team;
    leafCertificate.organizationalUnit = team;
    leafCertificate.publicKey = leaf.publicKey;
    leafCertificate.markers = {std::string(developerIdApplicationMarker)};
    // The leaf's authority flag stays false, as verifyChain() demands of a leaf with issuers above
    // it.
    leafCertificate = issueCertificate(leafCertificate, intermediate.publicKey, intermediate.secretKey);

    // The anchor is the root's public key; putting it in a TrustStore is what makes this chain
    // acceptable.
    return {root.publicKey, {leaf.secretKey, {leafCertificate, intermediateCertificate, rootCertificate}}};
}

Expected<void, std::string> writePublicKey(const std::filesystem::path& path, const PublicKey& key) {
    return writeFile(path, toHex(key) + "\n", 0644);
}

Expected<PublicKey, std::string> readPublicKey(const std::filesystem::path& path) {
    auto key = fromHex<32>(trimmed(duskway::readFileText(path)));
    if (!key) return unexpected("not a public key file: " + path.string());
    return *key;
}

Expected<void, std::string> writeSigningIdentity(const std::filesystem::path& keyPath,
                                                 const std::filesystem::path& chainPath,
                                                 const SigningIdentity& identity) {
    // The key goes first and alone gets mode 0600; the chain holds only public data. If the key
    // cannot be written, the chain file is left alone.
    if (auto written = writeFile(keyPath, toHex(identity.secretKey) + "\n", 0600); !written) return written;
    codesign::CanonicalWriter out;
    out.text(chainTag);
    out.u32(static_cast<std::uint32_t>(identity.chain.size()));
    for (const auto& certificate : identity.chain) out.bytes(certificate.encode());
    return writeFile(chainPath, out.data(), 0644);
}

Expected<SigningIdentity, std::string> readSigningIdentity(const std::filesystem::path& keyPath,
                                                           const std::filesystem::path& chainPath) {
    SigningIdentity identity;
    // 128 hex digits give the 64 bytes of the secret key; other lengths are refused.
    auto key = fromHex<64>(trimmed(duskway::readFileText(keyPath)));
    if (!key) return unexpected("not a secret key file: " + keyPath.string());
    identity.secretKey = *key;
    const std::string chain = duskway::readFileText(chainPath);
    codesign::CanonicalReader in(chain);
    auto tag = in.text();
    auto count = in.u32();
    // An empty chain is refused here, which the use of chain.front() below relies on.
    if (!tag || *tag != chainTag || !count || *count == 0 || *count > maximumChainLength) {
        return unexpected("not a certificate chain file: " + chainPath.string());
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto bytes = in.bytes(maximumSignatureFileBytes);
        auto certificate = bytes ? Certificate::decode(*bytes) : std::nullopt;
        if (!certificate) return unexpected("not a certificate chain file: " + chainPath.string());
        identity.chain.push_back(std::move(*certificate));
    }
    if (!in.atEnd()) return unexpected("not a certificate chain file: " + chainPath.string());
    // The secret key must belong to the leaf, or every signature would fail later.
    PublicKey derived{};
    // An Ed25519 secret key of 64 bytes holds the seed in its first half and the public key in its
    // second, so the public key can be copied out. This does not check the chain's signatures;
    // that is verifyChain()'s work.
    std::memcpy(derived.data(), identity.secretKey.data() + 32, 32);
    if (derived != identity.chain.front().publicKey) {
        return unexpected("the secret key does not belong to the chain's leaf certificate");
    }
    return identity;
}

Expected<Digest, std::string> signBundle(const SigningRequest& request, const SigningIdentity& identity) {
    // This must stay ahead of the next use of chain.front(), which is undefined on an empty
    // vector.
    if (identity.chain.empty()) return unexpected(std::string("the signing identity has no certificate"));
    if (!isValidSigningIdentifier(request.identifier)) return unexpected("invalid identifier: " + request.identifier);
    const std::string& team = identity.chain.front().organizationalUnit;
    if (!isValidTeamIdentifier(team)) return unexpected("the leaf certificate's team is not valid: " + team);
    if (!isSafeRelativePath(request.mainExecutable)) {
        return unexpected("invalid main executable path: " + request.mainExecutable);
    }
    auto bundle = BundleSeal::open(request.bundle);
    if (!bundle) return unexpected("cannot open the bundle " + request.bundle.string());
    // Entries are collected before anything is written to the bundle, so a bundle that cannot be
    // sealed is left untouched.
    auto entries = BundleSeal::collect(bundle->get());
    if (!entries) {
        return unexpected("cannot seal " + request.bundle.string() + ": " +
                          std::string(codeSigningStatusName(entries.error())));
    }
    Manifest manifest;
    manifest.identifier = request.identifier;
    manifest.team = team;
    manifest.flags = request.hardenedRuntime ? kSecCodeSignatureRuntime : 0;
    manifest.mainExecutable = request.mainExecutable;
    manifest.entitlements = request.entitlements;
    manifest.entries = std::move(*entries);
    const SealedEntry* main = manifest.find(manifest.mainExecutable);
    // Looking the main executable up among the sealed entries, not on disk, makes sure that the
    // manifest names a file it also seals. checkExecutable() later compares the running program
    // with this same entry.
    if (!main || main->kind != SealedKind::file || !main->executable) {
        return unexpected("the main executable is not an executable file: " + request.mainExecutable);
    }
    auto manifestBytes = manifest.encode();
    if (!manifestBytes) return unexpected(std::string("the entitlements hold a value that cannot be sealed"));

    CodeSignature signature;
    signature.manifestBytes = std::move(*manifestBytes);
    signature.chain = identity.chain;
    // The hash is taken after manifestBytes is in its final place; it is both what gets signed and
    // what the caller receives.
    const Digest cdHash = signature.cdHash();
    signature.signature = signMessage(identity.secretKey, codeDirectoryMessage(cdHash));
    const std::string encoded = signature.encode();
    // The limit is the one CodeSignature::decode() applies, so a file that could never be read
    // back is not written.
    if (encoded.size() > maximumSignatureFileBytes) return unexpected(std::string("the signature would be too large"));

    const auto folder = request.bundle / "Contents" / "_CodeSignature";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return unexpected("cannot create " + folder.string() + ": " + error.message());
    // A folder made just now would be unsealed: sealing again includes it.
    if (!manifest.find("Contents/_CodeSignature")) return signBundle(request, identity);
    if (auto written = writeFile(folder / "Signature", encoded, 0644); !written) return unexpected(written.error());
    return cdHash;
}

}  // namespace platform
