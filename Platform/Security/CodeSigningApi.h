#pragma once
// The code-signing calls the identity review makes, as one small interface: each
// call returns a platform status and, where the call makes one, an object that may
// be missing even on success (callers must treat that as missing evidence).
// SecurityFramework is the real layer on sealed bundles; tests give fakes.
//
// Objects are opaque handles made by the layer that returns them; a layer refuses
// an object of another layer with invalidObject. Every call may run on any thread at
// the same time and blocks for its file-system and signature work.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "Platform/Foundation/PropertyValue.h"
#include "Platform/Security/BundleSeal.h"
#include "Platform/Security/CodeSigningStatus.h"
#include "Platform/Security/TrustStore.h"

namespace platform {

// Variables that put other code into a process than its executable names: the
// dynamic loader's, and those that make glibc (character-set converters), GTK
// (modules, input methods, the folder its modules are found below), GIO (modules)
// and GdkPixbuf (image loaders) load shared objects from the folders or module
// lists they name. GSETTINGS_BACKEND is not one of them: it picks one of the
// settings back ends that the modules of the system's folders provide, and names
// no file (the host's own tests and desktop session set it to "memory").
inline constexpr std::array<std::string_view, 12> loaderOverrideVariables = {
    "LD_PRELOAD",         "LD_AUDIT",          "LD_LIBRARY_PATH", "GCONV_PATH",
    "GTK_PATH",           "GTK_EXE_PREFIX",    "GTK_MODULES",     "GTK3_MODULES",
    "GTK_IM_MODULE_FILE", "GIO_EXTRA_MODULES", "GIO_MODULE_DIR",  "GDK_PIXBUF_MODULE_FILE"};

class SecStaticCode {
public:
    virtual ~SecStaticCode() = default;
};
class SecCode {
public:
    virtual ~SecCode() = default;
};
class SecRequirement {
public:
    virtual ~SecRequirement() = default;
};
using SecStaticCodeRef = std::shared_ptr<const SecStaticCode>;
using SecCodeRef = std::shared_ptr<const SecCode>;
using SecRequirementRef = std::shared_ptr<const SecRequirement>;

// The signing information: normally a dictionary whose items are property values
// or byte strings (the code-directory hash), but a caller checks that it is one.
using SigningBytes = std::vector<std::uint8_t>;
using SigningItem = std::variant<PropertyValue, SigningBytes>;
using SigningDictionary = std::map<std::string, SigningItem, std::less<>>;
using SigningInformation = std::variant<SigningDictionary, PropertyValue>;

template <typename T>
struct SecResult {
    OSStatus status = errSecSuccess;
    T object{};
};

class CodeSigningApi {
public:
    virtual ~CodeSigningApi() = default;

    virtual SecResult<SecStaticCodeRef> staticCodeCreateWithPath(const std::filesystem::path& path,
                                                                 SecCSFlags flags) const = 0;
    virtual SecResult<SecRequirementRef> requirementCreateWithString(std::string_view text, SecCSFlags flags) const = 0;
    virtual OSStatus staticCodeCheckValidity(const SecStaticCode& code, SecCSFlags flags,
                                             const SecRequirement* requirement) const = 0;
    virtual SecResult<std::optional<SigningInformation>> codeCopySigningInformation(const SecStaticCode& code,
                                                                                    SecCSFlags flags) const = 0;
    virtual SecResult<SecRequirementRef> codeCopyDesignatedRequirement(const SecStaticCode& code,
                                                                       SecCSFlags flags) const = 0;
    virtual SecResult<std::optional<std::string>> requirementCopyString(const SecRequirement& requirement,
                                                                        SecCSFlags flags) const = 0;

    // The running program, and another process by its id.
    virtual SecResult<SecCodeRef> codeCopySelf(SecCSFlags flags) const = 0;
    virtual SecResult<SecCodeRef> codeCopyGuestWithPid(pid_t pid, SecCSFlags flags) const = 0;
    virtual OSStatus codeCheckValidity(const SecCode& code, SecCSFlags flags,
                                       const SecRequirement* requirement) const = 0;
    virtual SecResult<SecStaticCodeRef> codeCopyStaticCode(const SecCode& code, SecCSFlags flags) const = 0;

    // The bundle the running program belongs to (the main bundle).
    virtual std::filesystem::path mainBundleURL() const = 0;

    // A layer for one review, to be dropped when the review ends: its checks read each
    // unchanged file once however often the review looks at it. Nothing when this
    // layer has no such sharing; the caller then uses this layer.
    virtual std::shared_ptr<const CodeSigningApi> beginReview() const { return nullptr; }
};

// The real layer. Static validity is strict and offline: the whole seal of the
// bundle (see BundleSeal). The running program's validity adds that the process
// runs without a loader override (loaderOverrideVariables), that its
// executable (/proc/self/exe) is still the file it started from, and that the
// executable's content is the main executable the seal lists. A peer process is
// checked the same way on /proc/<pid>/exe, with its bundle's signature and
// requirement checked but its other files not hashed again, and without the
// environment check, which another process's environment cannot be trusted for.
//
// A peer's check reads nothing before the cheap tests have passed: its executable
// is a regular file of root's that only root may write, found under the name the
// kernel shows (in the peer's root first, see InstalledFiles) in a chain of folders
// only root may change, and its bundle's signature file is root's alike; then the
// signature is read and the executable's size, type and executable bit compared
// with the seal before its content is hashed. A peer failing any of these is
// refused. A full check that passed is remembered by the executable's identity
// (device, inode, size, modification and change time in nanoseconds) and path, for
// at most verifiedExecutableEntries executables (the least recently used goes), so
// the next check of the same running program costs a status of its executable and
// a lookup; any change of that identity means a full check. An executable changed
// no earlier than the clock's tick when its hashing began, or while it was hashed,
// is not remembered, since its change time could then stay as it was.
//
// File contents come from `reader` (whole files by default); a layer from
// beginReview() reads them through its own ReviewDigests, on `clock` (the coarse
// real-time clock by default), which also dates the remembered checks.
// How many verified peer executables a layer remembers.
inline constexpr std::size_t verifiedExecutableEntries = 8;

class VerifiedExecutables;

class SecurityFramework final : public CodeSigningApi {
public:
    explicit SecurityFramework(TrustStore anchors, std::shared_ptr<const FileDigests> reader = nullptr,
                               ChangeClock clock = nullptr);

    // The program's layer, on the build's pinned anchor.
    static const SecurityFramework& shared();

    SecResult<SecStaticCodeRef> staticCodeCreateWithPath(const std::filesystem::path& path,
                                                         SecCSFlags flags) const override;
    SecResult<SecRequirementRef> requirementCreateWithString(std::string_view text, SecCSFlags flags) const override;
    OSStatus staticCodeCheckValidity(const SecStaticCode& code, SecCSFlags flags,
                                     const SecRequirement* requirement) const override;
    SecResult<std::optional<SigningInformation>> codeCopySigningInformation(const SecStaticCode& code,
                                                                            SecCSFlags flags) const override;
    SecResult<SecRequirementRef> codeCopyDesignatedRequirement(const SecStaticCode& code,
                                                               SecCSFlags flags) const override;
    SecResult<std::optional<std::string>> requirementCopyString(const SecRequirement& requirement,
                                                                SecCSFlags flags) const override;
    SecResult<SecCodeRef> codeCopySelf(SecCSFlags flags) const override;
    SecResult<SecCodeRef> codeCopyGuestWithPid(pid_t pid, SecCSFlags flags) const override;
    OSStatus codeCheckValidity(const SecCode& code, SecCSFlags flags, const SecRequirement* requirement) const override;
    SecResult<SecStaticCodeRef> codeCopyStaticCode(const SecCode& code, SecCSFlags flags) const override;
    std::filesystem::path mainBundleURL() const override;
    std::shared_ptr<const CodeSigningApi> beginReview() const override;

private:
    OSStatus checkGuest(const SecCode& code, const SecRequirement* requirement) const;

    TrustStore anchors_;
    std::shared_ptr<const FileDigests> reader_;
    ChangeClock clock_;
    // Shared with the layers of its reviews.
    std::shared_ptr<VerifiedExecutables> verified_;
    // reader_ itself, or one review's digests over it.
    std::shared_ptr<const FileDigests> digests_;
};

// The bundle of an executable at `executable`: three levels up from
// "<bundle>/Contents/MacOS/<name>", else the executable's own folder.
std::filesystem::path bundleOfExecutable(const std::filesystem::path& executable);

}  // namespace platform
