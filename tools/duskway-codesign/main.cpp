// duskway-codesign: signs and checks Duskway's bundles.
//   gen-test-ca --team TEAM --out DIR
//       a throwaway authority: DIR/anchor.pub, DIR/signing.key (0600), DIR/signing.chain
//   sign --key FILE --chain FILE --entitlements FILE.json BUNDLE
//       seals BUNDLE with the identifier and executable its Contents/Info.json names;
//       sign a nested bundle before the bundle that holds it
//   verify [--anchor FILE] [--requirement TEXT] BUNDLE
//   display [--anchor FILE] BUNDLE
// verify and display use the anchor this tool was built with unless --anchor names
// another; the programs' own reviews have no such option.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Platform/Foundation/PropertyListSerialization.h"
#include "Platform/Security/CodeSigner.h"
#include "Platform/Security/CodeSigningApi.h"
#include "base/file_text.h"

namespace {

namespace fs = std::filesystem;

// Returns 2 so that a command can end with "return usage()" and a script can tell a wrong call
// from work that failed, which gives 1.
int usage() {
    std::cerr << "usage: duskway-codesign gen-test-ca --team TEAM --out DIR\n"
                 "       duskway-codesign sign --key FILE --chain FILE --entitlements FILE BUNDLE\n"
                 "       duskway-codesign verify [--anchor FILE] [--requirement TEXT] BUNDLE\n"
                 "       duskway-codesign display [--anchor FILE] BUNDLE\n";
    return 2;
}

int failure(const std::string& message) {
    std::cerr << "duskway-codesign: " << message << "\n";
    return 1;
}

// Options are keyed by name without the leading dashes; operands keep their command-line order.
// Each command checks for itself which options are required and how many operands it takes.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> operands;
};

// Options are "--name value"; anything after them is an operand.
std::optional<Arguments> parse(int argc, char** argv, const std::vector<std::string>& known) {
    Arguments out;
    // Starts at 2 because argv[1] is the command. Options and operands may be mixed: "verify
    // BUNDLE --anchor FILE" parses like "verify --anchor FILE BUNDLE".
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.starts_with("--")) {
            const std::string name = word.substr(2);
            // An unknown name, a last option with no value after it and a repeated option all
            // refuse the whole command line, so no option is dropped or overridden silently.
            if (std::find(known.begin(), known.end(), name) == known.end() || i + 1 >= argc ||
                out.options.count(name)) {
                return std::nullopt;
            }
            // Takes the next word as the value whatever it looks like, and steps over it: "--team
            // --out" sets team to "--out".
            out.options[name] = argv[++i];
        } else {
            out.operands.push_back(word);
        }
    }
    return out;
}

// A named anchor replaces the built-in store and is not added to it. An empty result means the key
// could not be read and the reason is already printed, so callers just return 1.
std::optional<platform::TrustStore> anchors(const Arguments& arguments) {
    const auto it = arguments.options.find("anchor");
    if (it == arguments.options.end()) return platform::TrustStore::builtIn();
    auto key = platform::readPublicKey(it->second);
    if (!key) {
        std::cerr << "duskway-codesign: " << key.error() << "\n";
        return std::nullopt;
    }
    return platform::TrustStore({*key});
}

int generateTestAuthority(const Arguments& arguments) {
    if (!arguments.options.count("team") || !arguments.options.count("out") || !arguments.operands.empty())
        return usage();
    const std::string& team = arguments.options.at("team");
    // Checked before the folder is made, so a bad team leaves nothing on disk.
    if (!platform::isValidTeamIdentifier(team)) return failure("the team must be 10 upper-case letters or digits");
    const fs::path out = arguments.options.at("out");
    std::error_code error;
    fs::create_directories(out, error);
    if (error) return failure("cannot create " + out.string() + ": " + error.message());
    const auto authority = platform::makeTestCertificateAuthority(team);
    // The files are written one step after another with no rollback: if writing the identity
    // fails, anchor.pub stays behind.
    if (auto written = platform::writePublicKey(out / "anchor.pub", authority.anchor); !written) {
        return failure(written.error());
    }
    if (auto written = platform::writeSigningIdentity(out / "signing.key", out / "signing.chain", authority.identity);
        !written) {
        return failure(written.error());
    }
    std::cout << "anchor " << platform::toHex(authority.anchor) << "\n";
    return 0;
}

// Gathers the whole signing request before signBundle is called, so a missing option, an
// unreadable identity or bad input files end the command before signing starts.
int sign(const Arguments& arguments) {
    for (const char* name : {"key", "chain", "entitlements"}) {
        if (!arguments.options.count(name)) return usage();
    }
    if (arguments.operands.size() != 1) return usage();
    const fs::path bundle = arguments.operands.front();
    auto identity = platform::readSigningIdentity(arguments.options.at("key"), arguments.options.at("chain"));
    if (!identity) return failure(identity.error());
    auto entitlements =
        platform::PropertyListSerialization::propertyList(duskway::readFileText(arguments.options.at("entitlements")));
    // Parsing is not enough: a file holding an array, for example, has no dictionary to pass on as
    // entitlements.
    if (!entitlements || !entitlements->dict()) return failure("the entitlements file is not a JSON object");
    auto info = platform::PropertyListSerialization::propertyList(duskway::readFileText(bundle / "Contents/Info.json"));
    // Both pointers are null when Info.json did not parse or lacks the key, so the one check below
    // covers both cases.
    const platform::PropertyValue* identifier = info ? info->find("CFBundleIdentifier") : nullptr;
    const platform::PropertyValue* executable = info ? info->find("CFBundleExecutable") : nullptr;
    if (!identifier || !identifier->text() || !executable || !executable->text()) {
        return failure("Contents/Info.json must name CFBundleIdentifier and CFBundleExecutable");
    }
    // The executable is given relative to the bundle: a CFBundleExecutable of "Tool" becomes
    // "Contents/MacOS/Tool".
    platform::SigningRequest request{bundle, *identifier->text(), "Contents/MacOS/" + *executable->text(),
                                     *entitlements->dict()};
    auto cdHash = platform::signBundle(request, *identity);
    if (!cdHash) return failure(cdHash.error());
    std::cout << bundle.string() << ": signed, cdhash " << platform::toHex(*cdHash) << "\n";
    return 0;
}

// One status runs through three steps: opening the bundle, compiling the requirement and checking
// validity. Each step runs only if the ones before succeeded, so the status reported at the end is
// that of the first failure.
int verify(const Arguments& arguments) {
    if (arguments.operands.size() != 1) return usage();
    auto store = anchors(arguments);
    if (!store) return 1;
    const platform::SecurityFramework api(std::move(*store));
    auto code = api.staticCodeCreateWithPath(arguments.operands.front(), platform::kSecCSDefaultFlags);
    platform::OSStatus status = code.status;
    // Keeps its default value without --requirement, and the validity check then gets what get()
    // returns for it.
    platform::SecRequirementRef requirement;
    if (status == platform::errSecSuccess && arguments.options.count("requirement")) {
        auto compiled =
            api.requirementCreateWithString(arguments.options.at("requirement"), platform::kSecCSDefaultFlags);
        status = compiled.status;
        requirement = compiled.object;
    }
    if (status == platform::errSecSuccess) {
        // code.object may be dereferenced here only because the status shows that opening the
        // bundle succeeded.
        status = api.staticCodeCheckValidity(
            *code.object, platform::kSecCSStrictValidate | platform::kSecCSNoNetworkAccess, requirement.get());
    }
    if (status != platform::errSecSuccess) {
        return failure(arguments.operands.front() + ": " + std::string(platform::codeSigningStatusName(status)) + " (" +
                       std::to_string(status) + ")");
    }
    std::cout << arguments.operands.front() << ": valid\n";
    return 0;
}

// Prints what the signature says. Unlike verify it makes no staticCodeCheckValidity call, so
// status 0 means that the information could be read, not that verify would pass.
int display(const Arguments& arguments) {
    if (arguments.operands.size() != 1) return usage();
    auto store = anchors(arguments);
    if (!store) return 1;
    const platform::SecurityFramework api(std::move(*store));
    auto code = api.staticCodeCreateWithPath(arguments.operands.front(), platform::kSecCSDefaultFlags);
    if (code.status != platform::errSecSuccess)
        return failure(std::string(platform::codeSigningStatusName(code.status)));
    auto info = api.codeCopySigningInformation(*code.object, platform::kSecCSSigningInformation);
    if (info.status != platform::errSecSuccess)
        return failure(std::string(platform::codeSigningStatusName(info.status)));
    const auto& dict = std::get<platform::SigningDictionary>(*info.object);
    for (const auto& [key, item] : dict) {
        // An entry holds either raw bytes, shown as hex, or a property value, shown in its
        // serialized form.
        if (const auto* bytes = std::get_if<platform::SigningBytes>(&item)) {
            std::cout << key << ": " << platform::toHex(bytes->data(), bytes->size()) << "\n";
        } else {
            // Serializing keeps the quotes around strings, so a line reads: identifier:
            // "io.example.tool". The tests look for exactly that form.
            auto text = platform::PropertyListSerialization::data(std::get<platform::PropertyValue>(item));
            // A value that cannot be serialized shows as "?" and the listing goes on. Trailing
            // newlines are removed below so that no blank lines follow an entry.
            std::string shown = text ? *text : std::string("?");
            while (!shown.empty() && shown.back() == '\n') shown.pop_back();
            std::cout << key << ": " << shown << "\n";
        }
    }
    auto designated = api.codeCopyDesignatedRequirement(*code.object, platform::kSecCSDefaultFlags);
    // A missing designated requirement is not an error: its line is left out and the command still
    // returns 0.
    if (designated.object) {
        auto text = api.requirementCopyString(*designated.object, platform::kSecCSDefaultFlags);
        if (text.object) std::cout << "designated-requirement: " << *text.object << "\n";
    }
    return 0;
}

}  // namespace

// Each command hands parse its own list of options, so one that belongs to another command, such
// as --requirement with display, is refused with the usage text and status 2.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "gen-test-ca") {
        auto arguments = parse(argc, argv, {"team", "out"});
        return arguments ? generateTestAuthority(*arguments) : usage();
    }
    if (command == "sign") {
        auto arguments = parse(argc, argv, {"key", "chain", "entitlements"});
        return arguments ? sign(*arguments) : usage();
    }
    if (command == "verify") {
        auto arguments = parse(argc, argv, {"anchor", "requirement"});
        return arguments ? verify(*arguments) : usage();
    }
    if (command == "display") {
        auto arguments = parse(argc, argv, {"anchor"});
        return arguments ? display(*arguments) : usage();
    }
    return usage();
}
