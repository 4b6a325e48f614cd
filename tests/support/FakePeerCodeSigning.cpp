/*
 * Decides peer checks by exact text: compiling a requirement wraps its text, looking up a process
 * wraps its pid, and codeCheckValidity compares the two with what the test has allowed.
 * Permissions only add up; none can be withdrawn. Methods that use this shared state take the
 * lock, and the fixed refusals need none.
 */
#include "tests/support/FakePeerCodeSigning.h"

namespace duskway::testing {
namespace {

using platform::CodeSigningStatus;
using platform::statusCode;

// Holds the pid that was asked for, with no look at whether such a process exists.
struct Guest final : platform::SecCode {
    explicit Guest(pid_t guestPid) : pid(guestPid) {}
    pid_t pid;
};

struct Text final : platform::SecRequirement {
    explicit Text(std::string_view source) : text(source) {}
    std::string text;
};

}  // namespace

// One pid may be allowed several texts; allowing the same pair again changes nothing.
void FakePeerCodeSigning::allow(pid_t pid, std::string requirementText) {
    std::lock_guard guard(lock_);
    allowed_.emplace(pid, std::move(requirementText));
}

void FakePeerCodeSigning::allowEveryProcess(std::string requirementText) {
    std::lock_guard guard(lock_);
    allowedForEvery_.insert(std::move(requirementText));
}

// Affects lookups only: an object handed out earlier can still pass codeCheckValidity.
void FakePeerCodeSigning::setGuestStatus(platform::OSStatus status) {
    std::lock_guard guard(lock_);
    guestStatus_ = status;
}

int FakePeerCodeSigning::guestChecks() const {
    std::lock_guard guard(lock_);
    return guestChecks_;
}

platform::SecResult<platform::SecStaticCodeRef> FakePeerCodeSigning::staticCodeCreateWithPath(
    const std::filesystem::path&, platform::SecCSFlags) const {
    return {statusCode(CodeSigningStatus::staticCodeNotFound), nullptr};
}

// Any text compiles, even a malformed one, so a wrong requirement shows up only later, as
// requirementFailed.
platform::SecResult<platform::SecRequirementRef> FakePeerCodeSigning::requirementCreateWithString(
    std::string_view text, platform::SecCSFlags) const {
    return {platform::errSecSuccess, std::make_shared<Text>(text)};
}

platform::OSStatus FakePeerCodeSigning::staticCodeCheckValidity(const platform::SecStaticCode&, platform::SecCSFlags,
                                                                const platform::SecRequirement*) const {
    return statusCode(CodeSigningStatus::invalidObject);
}

platform::SecResult<std::optional<platform::SigningInformation>> FakePeerCodeSigning::codeCopySigningInformation(
    const platform::SecStaticCode&, platform::SecCSFlags) const {
    return {statusCode(CodeSigningStatus::invalidObject), std::nullopt};
}

platform::SecResult<platform::SecRequirementRef> FakePeerCodeSigning::codeCopyDesignatedRequirement(
    const platform::SecStaticCode&, platform::SecCSFlags) const {
    return {statusCode(CodeSigningStatus::invalidObject), nullptr};
}

platform::SecResult<std::optional<std::string>> FakePeerCodeSigning::requirementCopyString(
    const platform::SecRequirement& requirement, platform::SecCSFlags) const {
    const auto* text = dynamic_cast<const Text*>(&requirement);
    if (!text) return {statusCode(CodeSigningStatus::invalidObject), std::nullopt};
    return {platform::errSecSuccess, text->text};
}

platform::SecResult<platform::SecCodeRef> FakePeerCodeSigning::codeCopySelf(platform::SecCSFlags) const {
    return {statusCode(CodeSigningStatus::invalidObject), nullptr};
}

platform::SecResult<platform::SecCodeRef> FakePeerCodeSigning::codeCopyGuestWithPid(pid_t pid,
                                                                                    platform::SecCSFlags) const {
    std::lock_guard guard(lock_);
    // Counted before the scripted status applies, so failed lookups count too, while
    // codeCheckValidity calls do not.
    ++guestChecks_;
    if (guestStatus_ != platform::errSecSuccess) return {guestStatus_, nullptr};
    return {platform::errSecSuccess, std::make_shared<Guest>(pid)};
}

platform::OSStatus FakePeerCodeSigning::codeCheckValidity(const platform::SecCode& code, platform::SecCSFlags,
                                                          const platform::SecRequirement* requirement) const {
    const auto* guest = dynamic_cast<const Guest*>(&code);
    const auto* text = dynamic_cast<const Text*>(requirement);
    // A null requirement is refused as an invalid object rather than read as "no requirement",
    // which keeps misuse apart from a peer that merely fails.
    if (!guest || !text) return statusCode(CodeSigningStatus::invalidObject);
    std::lock_guard guard(lock_);
    // After allow(42, "A"), pid 42 passes "A" but not "B", and pid 43 passes neither. The sets are
    // read at this moment, so a permission added after the lookup still counts.
    const bool passes = allowedForEvery_.contains(text->text) || allowed_.contains({guest->pid, text->text});
    return passes ? platform::errSecSuccess : statusCode(CodeSigningStatus::requirementFailed);
}

platform::SecResult<platform::SecStaticCodeRef> FakePeerCodeSigning::codeCopyStaticCode(const platform::SecCode&,
                                                                                        platform::SecCSFlags) const {
    return {statusCode(CodeSigningStatus::invalidObject), nullptr};
}

}  // namespace duskway::testing
