/*
 * Turns certificates, manifests and signature files into canonical bytes and back, issues
 * certificates and checks their chain. Writers and readers walk the same fields in the same order,
 * so a field added on one side must be added at the same place on the other. A manifest's encoding
 * becomes CodeSignature::manifestBytes, whose hash is wrapped by codeDirectoryMessage() for the
 * leaf key to sign; CodeSignature::decode() leaves those bytes undecoded for Manifest::decode().
 * The decoders give up at the first broken rule, so a caller gets a complete value or none.
 */
#include "Platform/Security/CodeSignature.h"

#include <algorithm>

#include "Platform/Security/CanonicalEncoding.h"

namespace platform {
namespace {

using codesign::CanonicalReader;
using codesign::CanonicalWriter;

// The first three tags open a record and are compared before its fields are used, so bytes written
// as one kind are refused as another. Changing a tag makes existing files unreadable.
constexpr std::string_view certificateTag = "duskway certificate v1";
constexpr std::string_view manifestTag = "duskway manifest v1";
constexpr std::string_view signatureTag = "duskway signature v1";
constexpr std::string_view codeDirectoryTag = "duskway code directory v1";
constexpr std::size_t maximumMarkers = 16;

// Shared by toBeSigned() and encode(), so the signed bytes are exactly the start of the encoded
// certificate. The marker count goes before the markers to tell decode() how many texts to read.
void writeTbs(CanonicalWriter& out, const Certificate& c) {
    out.text(certificateTag);
    out.text(c.commonName);
    out.text(c.organizationalUnit);
    out.fixed(c.publicKey);
    out.u8(c.authority ? 1 : 0);
    out.u32(static_cast<std::uint32_t>(c.markers.size()));
    for (const auto& marker : c.markers) out.text(marker);
    out.fixed(c.issuerKeyId);
}

}  // namespace

bool isObjectIdentifier(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    // Starting as if after a dot lets one test cover the whole text: in "1..2" the second dot
    // follows a dot and fails.
    char previous = '.';
    for (char c : text) {
        if (c == '.' ? previous == '.' : (c < '0' || c > '9')) return false;
        previous = c;
    }
    return true;
}

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    // For "a/b" the parts are "a" and "b"; the last search finds no slash, so std::min cuts at the
    // length 3 and start becomes 4, which ends the loop. In "a//b" the middle part is empty and
    // the path is refused.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

std::string Certificate::toBeSigned() const {
    CanonicalWriter out;
    writeTbs(out, *this);
    return out.data();
}

std::string Certificate::encode() const {
    CanonicalWriter out;
    writeTbs(out, *this);
    out.fixed(issuerSignature);
    return out.data();
}

std::optional<Certificate> Certificate::decode(std::string_view bytes) {
    CanonicalReader in(bytes);
    Certificate c;
    auto tag = in.text();
    auto cn = in.text();
    auto ou = in.text();
    auto key = in.fixed<32>();
    auto authority = in.u8();
    auto count = in.u32();
    // The tests run left to right, so a value is dereferenced only after it is known to exist.
    // Authority bytes above 1 are refused because two encodings of "true" would break the
    // canonical form.
    if (!tag || *tag != certificateTag || !cn || !ou || !key || !authority || *authority > 1 || !count ||
        *count > maximumMarkers) {
        return std::nullopt;
    }
    c.commonName = std::move(*cn);
    c.organizationalUnit = std::move(*ou);
    c.publicKey = *key;
    c.authority = *authority == 1;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto marker = in.text();
        // Markers must rise strictly, which rules out repeats too. The order is that of text, not
        // of numbers: "1.10" comes before "1.2", just as std::sort leaves them in
        // issueCertificate().
        if (!marker || !isObjectIdentifier(*marker) || (!c.markers.empty() && *marker <= c.markers.back()))
            return std::nullopt;
        c.markers.push_back(std::move(*marker));
    }
    auto issuer = in.fixed<32>();
    auto signature = in.fixed<64>();
    // Trailing bytes are refused, so a certificate cannot carry data that its fields do not show.
    if (!issuer || !signature || !in.atEnd()) return std::nullopt;
    c.issuerKeyId = *issuer;
    c.issuerSignature = *signature;
    return c;
}

bool Certificate::hasMarker(std::string_view oid) const {
    return std::find(markers.begin(), markers.end(), oid) != markers.end();
}

Certificate issueCertificate(Certificate subject, const PublicKey& issuerPublic, const SecretKey& issuerSecret) {
    // Sorting and dropping repeats must come before signing: decode() accepts only strictly rising
    // markers, and changing them afterwards would invalidate the signature.
    std::sort(subject.markers.begin(), subject.markers.end());
    subject.markers.erase(std::unique(subject.markers.begin(), subject.markers.end()), subject.markers.end());
    // The key id is set before toBeSigned() is called because the signed bytes include it.
    subject.issuerKeyId = sha256(std::string_view(reinterpret_cast<const char*>(issuerPublic.data()), 32));
    subject.issuerSignature = signMessage(issuerSecret, subject.toBeSigned());
    return subject;
}

OSStatus verifyChain(const std::vector<Certificate>& chain, const TrustStore& anchors) {
    if (chain.empty() || chain.size() > maximumChainLength) return statusCode(CodeSigningStatus::signatureFailed);
    // A leaf with certificates above it may not be an authority. A chain of one is both leaf and
    // root, so there the flag is left open.
    if (chain.front().authority && chain.size() > 1) return statusCode(CodeSigningStatus::signatureFailed);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const auto& subject = chain[i];
        const bool isRoot = i + 1 == chain.size();
        // In a chain of three, certificate 0 is checked with the key of 1, 1 with the key of 2,
        // and 2 with its own key.
        const auto& issuer = isRoot ? subject : chain[i + 1];
        if (i > 0 && !subject.authority) return statusCode(CodeSigningStatus::signatureFailed);
        // The key id ties the subject to this very issuer key; the signature then proves that the
        // key's holder signed these fields.
        const auto keyId = sha256(std::string_view(reinterpret_cast<const char*>(issuer.publicKey.data()), 32));
        if (keyId != subject.issuerKeyId ||
            !verifyMessage(issuer.publicKey, subject.toBeSigned(), subject.issuerSignature)) {
            return statusCode(CodeSigningStatus::signatureFailed);
        }
    }
    // The root in the file proves nothing by itself: only a pinned key counts.
    if (!anchors.contains(chain.back().publicKey)) return statusCode(CodeSigningStatus::signatureFailed);
    return errSecSuccess;
}

std::optional<std::string> Manifest::encode() const {
    CanonicalWriter out;
    out.text(manifestTag);
    out.text(identifier);
    out.text(team);
    out.u64(static_cast<std::uint64_t>(flags));
    out.text(mainExecutable);
    if (!out.value(PropertyValue(entitlements))) return std::nullopt;
    out.u32(static_cast<std::uint32_t>(entries.size()));
    // Only the fields that belong to the kind are written, so a directory's digest or a symlink's
    // size is lost in encoding. Entries are written as they stand: the caller must have them
    // sorted by path, or decode() refuses the result.
    for (const auto& entry : entries) {
        out.text(entry.path);
        out.u8(static_cast<std::uint8_t>(entry.kind));
        switch (entry.kind) {
            case SealedKind::directory: break;
            case SealedKind::file:
                out.u8(entry.executable ? 1 : 0);
                out.u64(entry.size);
                out.fixed(entry.digest);
                break;
            case SealedKind::symlink: out.text(entry.target); break;
            case SealedKind::nested: out.fixed(entry.digest); break;
        }
    }
    return out.data();
}

std::optional<Manifest> Manifest::decode(std::string_view bytes) {
    CanonicalReader in(bytes);
    Manifest m;
    auto tag = in.text();
    auto identifier = in.text();
    auto team = in.text();
    auto flags = in.u64();
    auto main = in.text();
    if (!tag || *tag != manifestTag || !identifier || !team || !flags || !main || !isSafeRelativePath(*main)) {
        return std::nullopt;
    }
    auto entitlements = in.value();
    // The reader accepts other kinds of value here, but entitlements must be a dictionary.
    if (!entitlements || !entitlements->dict()) return std::nullopt;
    auto count = in.u32();
    // The count is limited before the loop, so a forged number cannot drive it.
    if (!count || *count > maximumSealedEntries) return std::nullopt;
    m.identifier = std::move(*identifier);
    m.team = std::move(*team);
    m.flags = static_cast<std::int64_t>(*flags);
    m.mainExecutable = std::move(*main);
    m.entitlements = *entitlements->dict();
    for (std::uint32_t i = 0; i < *count; ++i) {
        SealedEntry entry;
        auto path = in.text();
        auto kind = in.u8();
        // Strictly rising paths keep the seal free of repeats and are what find() needs for its
        // binary search. The kind is checked against the highest enumerator before the cast, so
        // the switch below meets named kinds only.
        if (!path || !isSafeRelativePath(*path) || (!m.entries.empty() && *path <= m.entries.back().path) || !kind ||
            *kind > static_cast<std::uint8_t>(SealedKind::nested)) {
            return std::nullopt;
        }
        entry.path = std::move(*path);
        entry.kind = static_cast<SealedKind>(*kind);
        switch (entry.kind) {
            case SealedKind::directory: break;
            case SealedKind::file: {
                auto executable = in.u8();
                auto size = in.u64();
                auto digest = in.fixed<32>();
                if (!executable || *executable > 1 || !size || !digest) return std::nullopt;
                entry.executable = *executable == 1;
                entry.size = *size;
                entry.digest = *digest;
                break;
            }
            case SealedKind::symlink: {
                auto target = in.text();
                if (!target || target->empty()) return std::nullopt;
                entry.target = std::move(*target);
                break;
            }
            case SealedKind::nested: {
                auto digest = in.fixed<32>();
                if (!digest) return std::nullopt;
                entry.digest = *digest;
                break;
            }
        }
        m.entries.push_back(std::move(entry));
    }
    if (!in.atEnd()) return std::nullopt;
    return m;
}

const SealedEntry* Manifest::find(std::string_view path) const {
    // lower_bound gives the first entry not below the path, which for a missing path is its
    // successor or the end; hence the equality test. The pointer returned stays valid only while
    // `entries` is unchanged.
    const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                     [](const SealedEntry& e, std::string_view p) { return e.path < p; });
    return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::string CodeSignature::encode() const {
    CanonicalWriter out;
    out.text(signatureTag);
    out.bytes(manifestBytes);
    out.fixed(signature);
    out.u32(static_cast<std::uint32_t>(chain.size()));
    for (const auto& certificate : chain) out.bytes(certificate.encode());
    return out.data();
}

std::optional<CodeSignature> CodeSignature::decode(std::string_view bytes) {
    // The size is checked before parsing, so the work and memory spent on a hostile file stay
    // bounded.
    if (bytes.size() > maximumSignatureFileBytes) return std::nullopt;
    CanonicalReader in(bytes);
    CodeSignature s;
    auto tag = in.text();
    auto manifest = in.bytes(maximumSignatureFileBytes);
    auto signature = in.fixed<64>();
    auto count = in.u32();
    if (!tag || *tag != signatureTag || !manifest || !signature || !count || *count == 0 ||
        *count > maximumChainLength) {
        return std::nullopt;
    }
    // The manifest is kept byte for byte as read, because cdHash() must hash the bytes that were
    // signed and not a new encoding.
    s.manifestBytes = std::move(*manifest);
    s.signature = *signature;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto encoded = in.bytes(codesign::maximumTextBytes * 4);
        if (!encoded) return std::nullopt;
        auto certificate = Certificate::decode(*encoded);
        if (!certificate) return std::nullopt;
        s.chain.push_back(std::move(*certificate));
    }
    if (!in.atEnd()) return std::nullopt;
    return s;
}

std::string codeDirectoryMessage(const Digest& cdHash) {
    // The message is the 25 characters of the tag, a zero byte and the 32 raw hash bytes, 58 in
    // all. Verifying must build it through this same function, or no signature matches.
    std::string message(codeDirectoryTag);
    message.push_back('\0');
    message.append(reinterpret_cast<const char*>(cdHash.data()), cdHash.size());
    return message;
}

}  // namespace platform
