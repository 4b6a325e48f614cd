/*
 * Answers code-signing calls from scripts keyed by bundle path and records a call before deciding
 * its answer. The objects handed out carry little more than a path or a requirement text; later
 * calls cast the object back and look its path up again, so a script changed between two calls
 * takes effect at the second. A designated requirement carries its bundle's path inside its text,
 * which is how its description finds the same script. Taking the running code flips a lasting
 * switch that can change how requirements compile.
 */
#include "tests/support/FakeCodeSigningApi.h"

#include <algorithm>

namespace duskway::testing {
namespace {

using platform::errSecSuccess;

struct FakeStaticCode final : platform::SecStaticCode {
    explicit FakeStaticCode(std::string p) : path(std::move(p)) {}
    std::string path;
};
struct FakeRequirement final : platform::SecRequirement {
    explicit FakeRequirement(std::string t) : text(std::move(t)) {}
    std::string text;
};
struct FakeCode final : platform::SecCode {};

// A status the real layer never gives, for objects the fake did not make.
constexpr platform::OSStatus foreignObject = -999;

}  // namespace

// Turns "/Apps/A.app//" into "/Apps/A.app", while "/" stays whole because the last character is
// kept. bundle() and the open call both go through here, so either spelling meets the same script.
std::string FakeCodeSigningApi::key(const std::filesystem::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Matches by prefix, so count("self") also takes in "self-validate" and "self-static", and
// count("open /a") also takes in "open /ab".
std::size_t FakeCodeSigningApi::count(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& call) { return call.starts_with(prefix); }));
}

// Null both for an object this fake did not make and for a path without a script. The pointer
// leads into `bundles`, so it is good only while that entry stays in the map.
const FakeCodeSigningApi::Bundle* FakeCodeSigningApi::find(const platform::SecStaticCode& code) const {
    const auto* fake = dynamic_cast<const FakeStaticCode*>(&code);
    if (!fake) return nullptr;
    const auto it = bundles.find(fake->path);
    return it == bundles.end() ? nullptr : &it->second;
}

platform::SecResult<platform::SecStaticCodeRef> FakeCodeSigningApi::staticCodeCreateWithPath(
    const std::filesystem::path& path, platform::SecCSFlags) const {
    calls.push_back("open " + key(path));
    const auto it = bundles.find(key(path));
    if (it == bundles.end()) return {platform::statusCode(platform::CodeSigningStatus::staticCodeNotFound), nullptr};
    // A success status with givesObject false answers success and a null object, which lets a test
    // try a caller on that pairing. The other scripted answers follow the same rule.
    if (it->second.open.status != errSecSuccess || !it->second.open.givesObject)
        return {it->second.open.status, nullptr};
    return {errSecSuccess, std::make_shared<FakeStaticCode>(key(path))};
}

platform::SecResult<platform::SecRequirementRef> FakeCodeSigningApi::requirementCreateWithString(
    std::string_view text, platform::SecCSFlags) const {
    calls.push_back("compile " + std::string(text));
    Answer answer;
    // Once codeCopySelf has been called, compileAfterSelf wins over any answer set for this
    // particular text. With neither in play, the default Answer compiles the text successfully.
    if (tookSelf_ && compileAfterSelf) {
        answer = *compileAfterSelf;
    } else if (const auto it = compile.find(std::string(text)); it != compile.end()) {
        answer = it->second;
    }
    if (answer.status != errSecSuccess || !answer.givesObject) return {answer.status, nullptr};
    return {errSecSuccess, std::make_shared<FakeRequirement>(std::string(text))};
}

platform::OSStatus FakeCodeSigningApi::staticCodeCheckValidity(const platform::SecStaticCode& code,
                                                               platform::SecCSFlags flags,
                                                               const platform::SecRequirement* requirement) const {
    // A null requirement casts to null and is recorded as "?", just like a foreign one. Neither
    // the flags nor the requirement affects the result, so a test has to check them in `calls`.
    const auto* fake = dynamic_cast<const FakeStaticCode*>(&code);
    const auto* pin = dynamic_cast<const FakeRequirement*>(requirement);
    calls.push_back("validate " + (fake ? fake->path : "?") + " " + std::to_string(flags) + " " +
                    (pin ? pin->text : "?"));
    const Bundle* bundle = find(code);
    return bundle ? bundle->validity : foreignObject;
}

platform::SecResult<std::optional<platform::SigningInformation>> FakeCodeSigningApi::codeCopySigningInformation(
    const platform::SecStaticCode& code, platform::SecCSFlags flags) const {
    const auto* fake = dynamic_cast<const FakeStaticCode*>(&code);
    calls.push_back("information " + (fake ? fake->path : "?") + " " + std::to_string(flags));
    const Bundle* bundle = find(code);
    if (!bundle) return {foreignObject, std::nullopt};
    // On success the information may still be empty, when the test set none for this bundle.
    if (bundle->informationStatus != errSecSuccess) return {bundle->informationStatus, std::nullopt};
    return {errSecSuccess, bundle->information};
}

platform::SecResult<platform::SecRequirementRef> FakeCodeSigningApi::codeCopyDesignatedRequirement(
    const platform::SecStaticCode& code, platform::SecCSFlags) const {
    const auto* fake = dynamic_cast<const FakeStaticCode*>(&code);
    calls.push_back("designated " + (fake ? fake->path : "?"));
    const Bundle* bundle = find(code);
    // find() makes the same cast, so past this check `fake` is not null and its path can be used
    // below.
    if (!bundle) return {foreignObject, nullptr};
    if (bundle->designated.status != errSecSuccess || !bundle->designated.givesObject) {
        return {bundle->designated.status, nullptr};
    }
    // The description answers from the same bundle's script.
    return {errSecSuccess, std::make_shared<FakeRequirement>("designated:" + fake->path)};
}

platform::SecResult<std::optional<std::string>> FakeCodeSigningApi::requirementCopyString(
    const platform::SecRequirement& requirement, platform::SecCSFlags) const {
    calls.push_back("describe");
    const auto* fake = dynamic_cast<const FakeRequirement*>(&requirement);
    // The text after the prefix is the bundle's path: "designated:/a" leads to the script of "/a".
    // A compiled requirement without that prefix cannot be described and gets foreignObject.
    if (!fake || !fake->text.starts_with("designated:")) return {foreignObject, std::nullopt};
    const auto it = bundles.find(fake->text.substr(std::string_view("designated:").size()));
    if (it == bundles.end()) return {foreignObject, std::nullopt};
    if (it->second.describe.status != errSecSuccess || !it->second.describe.givesObject) {
        return {it->second.describe.status, std::nullopt};
    }
    return {errSecSuccess, it->second.designatedText};
}

platform::SecResult<platform::SecCodeRef> FakeCodeSigningApi::codeCopySelf(platform::SecCSFlags) const {
    calls.push_back("self");
    // Set before the scripted status is looked at, so a failed attempt also starts the
    // compileAfterSelf stage. Nothing sets it back; a fresh stage needs a fresh fake.
    tookSelf_ = true;
    if (self.status != errSecSuccess || !self.givesObject) return {self.status, nullptr};
    return {errSecSuccess, std::make_shared<FakeCode>()};
}

// Looking up other processes is not scripted here: the call is recorded and refused.
platform::SecResult<platform::SecCodeRef> FakeCodeSigningApi::codeCopyGuestWithPid(pid_t, platform::SecCSFlags) const {
    calls.push_back("guest");
    return {foreignObject, nullptr};
}

platform::OSStatus FakeCodeSigningApi::codeCheckValidity(const platform::SecCode& code, platform::SecCSFlags flags,
                                                         const platform::SecRequirement* requirement) const {
    const auto* pin = dynamic_cast<const FakeRequirement*>(requirement);
    calls.push_back("self-validate " + std::to_string(flags) + " " + (pin ? pin->text : "?"));
    if (!dynamic_cast<const FakeCode*>(&code)) return foreignObject;
    return selfValidity;
}

platform::SecResult<platform::SecStaticCodeRef> FakeCodeSigningApi::codeCopyStaticCode(const platform::SecCode& code,
                                                                                       platform::SecCSFlags) const {
    calls.push_back("self-static");
    if (!dynamic_cast<const FakeCode*>(&code)) return {foreignObject, nullptr};
    if (selfStatic.status != errSecSuccess || !selfStatic.givesObject) return {selfStatic.status, nullptr};
    // selfStaticPath is used as set, without key(), so it must already match a key of `bundles`,
    // with no trailing slash. Otherwise later calls on this object answer foreignObject.
    return {errSecSuccess, std::make_shared<FakeStaticCode>(selfStaticPath)};
}

}  // namespace duskway::testing
