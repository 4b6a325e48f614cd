#pragma once
// A scripted code-signing layer for tests of the identity review: each bundle path
// answers every call with the status and object the test set, the running code
// answers from its own script, and every call is recorded in order. Used from the
// test's thread only.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Security/CodeSigningApi.h"

namespace duskway::testing {

class FakeCodeSigningApi final : public platform::CodeSigningApi {
public:
    struct Answer {
        platform::OSStatus status = platform::errSecSuccess;
        bool givesObject = true;
    };

    // What one bundle path answers.
    struct Bundle {
        Answer open;
        platform::OSStatus validity = platform::errSecSuccess;
        platform::OSStatus informationStatus = platform::errSecSuccess;
        std::optional<platform::SigningInformation> information;
        Answer designated;
        Answer describe;
        std::string designatedText = "designated requirement text";
    };

    // Keyed by the path as given, trailing separators removed.
    std::map<std::string, Bundle> bundles;
    // Requirement texts whose compile answers other than success with an object.
    std::map<std::string, Answer> compile;
    // Applied to every compile once the running code has been taken (the
    // running-identity stage), instead of `compile`.
    std::optional<Answer> compileAfterSelf;

    Answer self;
    platform::OSStatus selfValidity = platform::errSecSuccess;
    Answer selfStatic;
    // The path whose Bundle answers for the running code's static code.
    std::string selfStaticPath;
    std::filesystem::path mainBundle;

    // "open <path>", "compile <text>", "validate <path> <flags>", "information <path>",
    // "designated <path>", "describe", "self", "self-validate", "self-static".
    mutable std::vector<std::string> calls;

    Bundle& bundle(const std::filesystem::path& path) { return bundles[key(path)]; }
    std::size_t count(std::string_view prefix) const;

    platform::SecResult<platform::SecStaticCodeRef> staticCodeCreateWithPath(const std::filesystem::path& path,
                                                                             platform::SecCSFlags flags) const override;
    platform::SecResult<platform::SecRequirementRef> requirementCreateWithString(
        std::string_view text, platform::SecCSFlags flags) const override;
    platform::OSStatus staticCodeCheckValidity(const platform::SecStaticCode& code, platform::SecCSFlags flags,
                                               const platform::SecRequirement* requirement) const override;
    platform::SecResult<std::optional<platform::SigningInformation>> codeCopySigningInformation(
        const platform::SecStaticCode& code, platform::SecCSFlags flags) const override;
    platform::SecResult<platform::SecRequirementRef> codeCopyDesignatedRequirement(
        const platform::SecStaticCode& code, platform::SecCSFlags flags) const override;
    platform::SecResult<std::optional<std::string>> requirementCopyString(const platform::SecRequirement& requirement,
                                                                          platform::SecCSFlags flags) const override;
    platform::SecResult<platform::SecCodeRef> codeCopySelf(platform::SecCSFlags flags) const override;
    platform::SecResult<platform::SecCodeRef> codeCopyGuestWithPid(pid_t pid,
                                                                   platform::SecCSFlags flags) const override;
    platform::OSStatus codeCheckValidity(const platform::SecCode& code, platform::SecCSFlags flags,
                                         const platform::SecRequirement* requirement) const override;
    platform::SecResult<platform::SecStaticCodeRef> codeCopyStaticCode(const platform::SecCode& code,
                                                                       platform::SecCSFlags flags) const override;
    std::filesystem::path mainBundleURL() const override { return mainBundle; }

    static std::string key(const std::filesystem::path& path);

private:
    const Bundle* find(const platform::SecStaticCode& code) const;
    mutable bool tookSelf_ = false;
};

}  // namespace duskway::testing
