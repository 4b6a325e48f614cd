#include "Duskway/ExtensionInstallerHelper.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <system_error>

#include "Duskway/ExtensionInstallCommand.h"
#include "Platform/Foundation/Bundle.h"
#include "Shared/ProviderStatusActivation.h"
#include "Shared/ProviderStatusChannel.h"

namespace duskway {

namespace fs = std::filesystem;

namespace {

using Helper = ExtensionInstallerHelper;

constexpr fs::perms installedFolderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec;

std::string text(const platform::PropertyValue* value) {
    if (value == nullptr || !value->text()) return {};
    return *value->text();
}

// The staged copy as root will run it: the team's sealed extension under the
// pinned anchor, and the extension's own pin.
bool stagedCopyIsGenuine(const fs::path& staged, const platform::CodeSigningApi& api) {
    platform::OSSystemExtensionProperties properties;
    properties.bundleIdentifier = std::string(ExtensionInstallCommand::extensionIdentifier);
    properties.bundleURL = staged;
    if (!ExtensionInstallCommand::hasExpectedSignature(properties, api)) return false;
    const auto code = api.staticCodeCreateWithPath(staged, platform::kSecCSDefaultFlags);
    const auto pin =
        api.requirementCreateWithString(ProviderStatusChannel::providerRequirement(), platform::kSecCSDefaultFlags);
    if (code.status != platform::errSecSuccess || !code.object || pin.status != platform::errSecSuccess ||
        !pin.object) {
        return false;
    }
    return api.staticCodeCheckValidity(*code.object, ProviderStatusChannel::offlineValidationFlags, pin.object.get()) ==
           platform::errSecSuccess;
}

// A copy of the source that nobody but root can change: links stay links (the
// seal check refuses one that leaves the bundle), nothing is group or world writable.
Expected<void, std::string> stage(const fs::path& source, const fs::path& staged) {
    std::error_code error;
    fs::copy(source, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) return unexpected("cannot stage the extension: " + error.message());
    for (auto it = fs::recursive_directory_iterator(staged, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_symlink()) continue;
        fs::permissions(it->path(),
                        fs::perms::group_write | fs::perms::others_write | fs::perms::set_uid | fs::perms::set_gid,
                        fs::perm_options::remove, error);
        if (error) break;
    }
    if (!error) fs::permissions(staged, installedFolderMode, error);
    if (error) return unexpected("cannot stage the extension: " + error.message());
    return {};
}

class StagingFolder {
public:
    explicit StagingFolder(const fs::path& parent) {
        std::string pattern = (parent / ".staging-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~StagingFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool exchange(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

int failed(std::string& message, std::string why) {
    message = std::move(why);
    return Helper::statusFailed;
}

int activate(const Helper::Layout& layout, bool mayReplace, const platform::CodeSigningApi& api,
             ExtensionServiceSupervisor& supervisor, std::string& message) {
    std::error_code error;
    if (!fs::is_directory(layout.source(), error)) {
        message = "the host bundle holds no extension at " + layout.source().string();
        return Helper::statusSourceMissing;
    }
    fs::create_directories(layout.extensionsFolder(), error);
    if (error) return failed(message, "cannot make " + layout.extensionsFolder().string() + ": " + error.message());
    const StagingFolder staging(layout.extensionsFolder());
    if (staging.path().empty()) return failed(message, "cannot make a staging folder");
    const fs::path staged = staging.path() / Helper::bundleName;
    if (auto done = stage(layout.source(), staged); !done) return failed(message, done.error());
    if (!stagedCopyIsGenuine(staged, api)) {
        message = "the extension is not signed as expected; nothing was installed";
        return Helper::statusSignatureRefused;
    }

    const fs::path installed = layout.installedCopy();
    const fs::path executable = installed / "Contents/MacOS" / "DuskwayProvider";
    if (!fs::exists(installed, error)) {
        fs::rename(staged, installed, error);
        if (error) return failed(message, "cannot install the extension: " + error.message());
        if (auto started = supervisor.restart(executable); !started) {
            // Nothing ran before: leave nothing behind.
            (void)supervisor.remove();
            fs::rename(installed, staged, error);
            return failed(message, "cannot start the extension: " + started.error());
        }
        return Helper::statusDone;
    }
    if (Helper::sameCode(installed, staged, api)) {
        if (auto started = supervisor.restart(executable); !started) {
            return failed(message, "cannot start the extension: " + started.error());
        }
        return Helper::statusDone;
    }
    if (!mayReplace) {
        message = "another copy of the extension is installed";
        return Helper::statusReplacementNeeded;
    }
    if (!exchange(staged, installed)) return failed(message, "cannot replace the extension");
    if (auto started = supervisor.restart(executable); !started) {
        // Put the previous copy back and run it again.
        const bool restored = exchange(staged, installed) && supervisor.restart(executable).has_value();
        return failed(message, "cannot start the new extension: " + started.error() +
                                   (restored ? "; the previous one runs again" : "; the previous one did not restart"));
    }
    return Helper::statusDone;  // the previous copy goes with the staging folder
}

int deactivate(const Helper::Layout& layout, ExtensionServiceSupervisor& supervisor, std::string& message) {
    std::error_code error;
    const fs::path installed = layout.installedCopy();
    if (!fs::exists(fs::symlink_status(installed, error))) {
        // A service left behind by an interrupted removal goes too.
        if (auto removed = supervisor.remove(); !removed) return failed(message, removed.error());
        message = "no extension is installed";
        return Helper::statusNotFound;
    }
    if (auto removed = supervisor.remove(); !removed) {
        return failed(message, "cannot stop the extension: " + removed.error());
    }
    // Moved aside first, so a half-removed copy is never left where it runs from.
    const StagingFolder staging(layout.extensionsFolder());
    if (staging.path().empty()) return failed(message, "cannot make a staging folder");
    fs::rename(installed, staging.path() / Helper::bundleName, error);
    if (error) return failed(message, "cannot remove the extension: " + error.message());
    return Helper::statusDone;
}

}  // namespace

fs::path Helper::Layout::source() const { return ProviderStatusActivation::provider(hostBundle); }
fs::path Helper::Layout::extensionsFolder() const { return installRoot / "var/lib/duskway/SystemExtensions"; }
fs::path Helper::Layout::installedCopy() const { return extensionsFolder() / bundleName; }

std::optional<platform::OSSystemExtensionProperties> Helper::properties(const fs::path& bundle,
                                                                        const platform::CodeSigningApi& api) {
    std::error_code error;
    if (!fs::is_directory(bundle, error)) return std::nullopt;
    const auto info = platform::Bundle::forExecutable(bundle / "Contents/MacOS/DuskwayProvider");
    platform::OSSystemExtensionProperties properties;
    properties.bundleIdentifier = info.bundleIdentifier().value_or("");
    properties.bundleURL = bundle;
    properties.bundleVersion = info.version().value_or("");
    properties.bundleShortVersion = text(info.object("CFBundleShortVersionString"));
    properties.signatureValid = ExtensionInstallCommand::hasExpectedSignature(properties, api);
    return properties;
}

bool Helper::sameCode(const fs::path& a, const fs::path& b, const platform::CodeSigningApi& api) {
    auto hash = [&api](const fs::path& bundle) -> std::optional<platform::SigningBytes> {
        const auto code = api.staticCodeCreateWithPath(bundle, platform::kSecCSDefaultFlags);
        if (code.status != platform::errSecSuccess || !code.object) return std::nullopt;
        if (api.staticCodeCheckValidity(*code.object, platform::kSecCSStrictValidate, nullptr) !=
            platform::errSecSuccess) {
            return std::nullopt;
        }
        const auto info = api.codeCopySigningInformation(*code.object, platform::kSecCSSigningInformation);
        if (info.status != platform::errSecSuccess || !info.object) return std::nullopt;
        const auto* dict = std::get_if<platform::SigningDictionary>(&*info.object);
        if (dict == nullptr) return std::nullopt;
        const auto item = dict->find(platform::kSecCodeInfoUnique);
        if (item == dict->end()) return std::nullopt;
        const auto* bytes = std::get_if<platform::SigningBytes>(&item->second);
        if (bytes == nullptr || bytes->empty()) return std::nullopt;
        return *bytes;
    };
    const auto first = hash(a);
    return first && first == hash(b);
}

fs::path Helper::installRoot(const char* pkexecUid, const char* environmentRoot) {
    if (pkexecUid == nullptr && environmentRoot != nullptr && *environmentRoot != '\0') return environmentRoot;
    return "/";
}

int Helper::run(const std::vector<std::string>& arguments, const Layout& layout, const platform::CodeSigningApi& api,
                ExtensionServiceSupervisor& supervisor, std::string& message) {
    if (arguments.size() != 1) {
        message = "usage: activate | replace | deactivate";
        return statusUsage;
    }
    if (arguments[0] == "activate") return activate(layout, false, api, supervisor, message);
    if (arguments[0] == "replace") return activate(layout, true, api, supervisor, message);
    if (arguments[0] == "deactivate") return deactivate(layout, supervisor, message);
    message = "usage: activate | replace | deactivate";
    return statusUsage;
}

}  // namespace duskway
