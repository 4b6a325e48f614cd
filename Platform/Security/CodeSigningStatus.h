#pragma once
// The status codes, flags and signing-information keys of the code-signing layer.
// Every call of the layer returns one of these statuses as a signed 32-bit value;
// callers keep it unchanged, so it is defined once here and used by name.

#include <cstdint>
#include <string_view>

namespace platform {

using OSStatus = std::int32_t;
using SecCSFlags = std::uint32_t;

enum class CodeSigningStatus : OSStatus {
    success = 0,
    notSigned = -1,           // the bundle has no signature file
    signatureFailed = -2,     // a signature or certificate does not verify, or no pinned anchor
    requirementFailed = -3,   // valid code that does not satisfy the requirement
    resourceModified = -4,    // a sealed entry changed, moved or is missing
    resourceNotSealed = -5,   // an entry the seal does not list
    ioFailure = -6,           // a file could not be opened or read
    malformed = -7,           // the signature file or a certificate cannot be decoded
    requirementInvalid = -8,  // requirement text outside the language
    invalidObject = -9,       // an object that this layer did not make
    invalidFlags = -10,       // a flag this layer does not know
    unsafeEnvironment = -11,  // the process runs with a loader override
    codeReplaced = -12,       // the running executable is not the sealed one
    limitExceeded = -13,      // a size, depth or count limit of the layer
    mainExecutableInvalid = -14,
    staticCodeNotFound = -15,  // no bundle directory at the path
    unprotectedCode = -16,     // someone other than root could change the code or a folder above it
};

constexpr OSStatus errSecSuccess = 0;
constexpr OSStatus statusCode(CodeSigningStatus status) noexcept { return static_cast<OSStatus>(status); }

// The status's name, "unknown" for a value outside the list.
std::string_view codeSigningStatusName(OSStatus status) noexcept;

constexpr SecCSFlags kSecCSDefaultFlags = 0;
// Meaningless here, where a build has one architecture; accepted so that callers
// can ask for it.
constexpr SecCSFlags kSecCSCheckAllArchitectures = 1;
constexpr SecCSFlags kSecCSSigningInformation = 2;
// Validation is always strict and never uses the network; both flags are accepted.
constexpr SecCSFlags kSecCSStrictValidate = 16;
constexpr SecCSFlags kSecCSNoNetworkAccess = 1u << 29;

// Keys of the signing information.
constexpr std::string_view kSecCodeInfoIdentifier = "identifier";
constexpr std::string_view kSecCodeInfoTeamIdentifier = "teamid";
constexpr std::string_view kSecCodeInfoUnique = "unique";  // the code-directory hash, bytes
constexpr std::string_view kSecCodeInfoEntitlementsDict = "entitlements-dict";
constexpr std::string_view kSecCodeInfoFlags = "flags";
constexpr std::string_view kSecCodeInfoMainExecutable = "main-executable";

// The signature flag for the hardened runtime, in kSecCodeInfoFlags.
constexpr std::int64_t kSecCodeSignatureRuntime = 0x10000;

}  // namespace platform
