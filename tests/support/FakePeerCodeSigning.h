#pragma once
// A code-signing layer for peer checks over real sockets: a running process passes a
// requirement only when the test allowed that pid for that exact requirement text,
// and looking a process up can be made to fail with a chosen status. Bundle calls
// are refused. The layer's threads call it while the test changes it, so every
// member is guarded by one lock.

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Platform/Security/CodeSigningApi.h"

namespace duskway::testing {

class FakePeerCodeSigning final : public platform::CodeSigningApi {
public:
    void allow(pid_t pid, std::string requirementText);
    // Every process passes `requirementText` (for peers whose pid the test cannot know).
    void allowEveryProcess(std::string requirementText);
    // The status of every process lookup from now on (success by default).
    void setGuestStatus(platform::OSStatus status);
    // How many process checks were made.
    int guestChecks() const;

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
    std::filesystem::path mainBundleURL() const override { return {}; }

private:
    mutable std::mutex lock_;
    std::set<std::pair<pid_t, std::string>> allowed_;
    std::set<std::string> allowedForEvery_;
    platform::OSStatus guestStatus_ = platform::errSecSuccess;
    mutable int guestChecks_ = 0;
};

}  // namespace duskway::testing
