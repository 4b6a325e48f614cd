#include "Duskway/ExtensionInstallerHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "Duskway/ExtensionInstallCommand.h"
#include "Duskway/RootOwnedFolder.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/Foundation/Bundle.h"
#include "Shared/ProviderStatusActivation.h"
#include "Shared/ProviderStatusChannel.h"
#include "base/file_text.h"

namespace duskway {

namespace fs = std::filesystem;

namespace {

using Helper = ExtensionInstallerHelper;
using Deadline = ExtensionServiceSupervisor::Deadline;

constexpr mode_t folderMode = 0755;
constexpr mode_t executableMode = 0755;
constexpr mode_t fileMode = 0644;
constexpr int deepestFolder = 32;
constexpr std::string_view stagingPrefix = ".staging-";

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

struct Stop {
    int status;
    std::string message;
};

Stop failure(std::string why) { return {Helper::statusFailed, std::move(why)}; }

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

UniqueFd openFolderAt(int parent, const std::string& name) {
    return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The extension inside the host bundle, reached without any link: a link on
// that path could make root copy, and so install, whatever it points to.
Expected<UniqueFd, Stop> openSource(const Helper::Layout& layout) {
    UniqueFd folder(::open(layout.hostBundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    fs::path shown = layout.hostBundle;
    for (const auto& component : fs::path(ProviderStatusActivation::embeddedProviderPath)) {
        if (folder) {
            shown /= component;
            folder = openFolderAt(folder.get(), component.string());
        }
    }
    if (folder) return folder;
    if (errno == ELOOP || errno == ENOTDIR) {
        return unexpected(
            Stop{Helper::statusSignatureRefused, shown.string() + " is a link or not a folder; nothing was installed"});
    }
    return unexpected(
        Stop{Helper::statusSourceMissing, "the host bundle holds no extension at " + layout.source().string()});
}

Expected<void, std::string> copyFile(int from, int to, const std::string& name, mode_t mode) {
    const UniqueFd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return unexpected(systemError("cannot read " + name));
    struct stat status {};
    if (::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return unexpected(name + " changed while it was copied");
    }
    const UniqueFd copy(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) return unexpected(systemError("cannot make " + name));
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unexpected(systemError("cannot read " + name));
        if (got == 0) break;
        for (std::size_t written = 0; written < static_cast<std::size_t>(got);) {
            const ssize_t put = ::write(copy.get(), buffer.data() + written, static_cast<std::size_t>(got) - written);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return unexpected(systemError("cannot write " + name));
            written += static_cast<std::size_t>(put);
        }
    }
    if (::fchmod(copy.get(), mode) != 0) return unexpected(systemError("cannot set the mode of " + name));
    return {};
}

// Copies the folder `from` into the empty folder `to`, by descriptor and never
// through a link: folders 0755, files 0644 or 0755 for executables, whatever
// the umask; links stay links (the seal check refuses one that leaves the
// bundle); anything else is refused.
Expected<void, std::string> copyTree(int from, int to, int depth) {
    if (depth > deepestFolder) return unexpected(std::string("the extension's folders nest too deep"));
    UniqueFd listing(::dup(from));
    DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
    if (entries == nullptr) return unexpected(systemError("cannot list the extension"));
    listing.release();  // closedir closes it
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(entries, ::closedir);
    ::rewinddir(entries);
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return unexpected(systemError("cannot inspect " + name));
        }
        if (S_ISDIR(status.st_mode)) {
            if (::mkdirat(to, name.c_str(), 0700) != 0) return unexpected(systemError("cannot make " + name));
            const UniqueFd inner = openFolderAt(from, name);
            const UniqueFd made = openFolderAt(to, name);
            if (!inner || !made) return unexpected(systemError("cannot open " + name));
            if (auto copied = copyTree(inner.get(), made.get(), depth + 1); !copied) return copied;
            if (::fchmod(made.get(), folderMode) != 0) return unexpected(systemError("cannot set the mode of " + name));
        } else if (S_ISREG(status.st_mode)) {
            const mode_t mode = (status.st_mode & S_IXUSR) != 0 ? executableMode : fileMode;
            if (auto copied = copyFile(from, to, name, mode); !copied) return copied;
        } else if (S_ISLNK(status.st_mode)) {
            std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
            const ssize_t length = ::readlinkat(from, name.c_str(), target.data(), target.size());
            if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
                return unexpected("cannot read the link " + name);
            }
            target.resize(static_cast<std::size_t>(length));
            if (::symlinkat(target.c_str(), to, name.c_str()) != 0)
                return unexpected(systemError("cannot make " + name));
        } else {
            return unexpected(name + " is neither a folder, a file nor a link");
        }
    }
    return {};
}

// A folder of the run's own in the extensions folder, removed with whatever it
// holds when the run ends; a run that is killed leaves it to the next one.
class StagingFolder {
public:
    StagingFolder(int parent, const fs::path& parentPath) {
        std::string pattern = (parentPath / stagingPrefix).string() + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        fd_ = openFolderAt(parent, path_.filename().string());
    }
    ~StagingFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    bool made() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }
    std::string name() const { return path_.filename().string(); }

private:
    fs::path path_;
    UniqueFd fd_;
};

// The extensions folder, held by this run: made and checked as root's own, its
// lock taken (one run at a time), and what killed runs left there removed.
class ExtensionsFolder {
public:
    static Expected<ExtensionsFolder, Stop> open(const Helper::Layout& layout, Deadline deadline) {
        auto folder =
            openRootFolderPath(layout.installRoot, layout.extensionsFolder().lexically_relative(layout.installRoot));
        if (!folder) return unexpected(failure(folder.error()));
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + Helper::lockTimeout);
        while (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return unexpected(failure(systemError("cannot lock the extensions")));
            if (std::chrono::steady_clock::now() >= until) {
                return unexpected(failure("another installation holds " + layout.extensionsFolder().string()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ExtensionsFolder held(std::move(*folder), layout.extensionsFolder());
        held.removeLeftovers();
        return held;
    }

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }
    bool holds(const std::string& name) const {
        struct stat status {};
        return ::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    }
    bool move(const std::string& from, const std::string& to, unsigned flags) const {
        return ::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), flags) == 0;
    }

private:
    ExtensionsFolder(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    // Root alone writes this folder, and the lock keeps other runs out: every
    // staging folder in it belongs to a run that died.
    void removeLeftovers() const {
        // Incremented with an error code: a range-for's increment throws when a read fails.
        std::error_code error;
        std::vector<fs::path> left;
        for (fs::directory_iterator entry(path_, error), end; !error && entry != end; entry.increment(error)) {
            if (entry->path().filename().string().starts_with(stagingPrefix)) left.push_back(entry->path());
        }
        for (const auto& path : left) fs::remove_all(path, error);
    }

    UniqueFd fd_;
    fs::path path_;
};

// Refused while the saved preference is Duskway's own and enabled: the
// extension serving the machine's DNS is not swapped or removed under it. A
// file the extension would not trust is no preference, for it as here. The
// writers' lock is held from this reading to the end of the run, so the
// preference cannot be enabled while the extension is swapped and restarted (a
// writer meanwhile fails with its lock timeout).
using PreferenceLock = std::optional<platform::DNSProxyPreferenceStore::WriterLock>;

Expected<PreferenceLock, Stop> interceptionIsOff(const Helper::Layout& layout, std::optional<uid_t> serviceUid) {
    using Kind = platform::DNSProxyPreferenceError::Kind;
    std::vector<uid_t> trusted{0};
    if (serviceUid) trusted.push_back(*serviceUid);
    const platform::DNSProxyPreferenceStore store(layout.systemRoot(), trusted);
    // Root's folder, as the extensions folder inside it, so that the lock has its place.
    if (auto folder =
            openRootFolderPath(layout.installRoot, layout.systemRoot().lexically_relative(layout.installRoot));
        !folder) {
        return unexpected(failure(folder.error()));
    }
    auto lock = store.lockWriters();
    // A folder nobody trusts holds no preference, and no trusted writer can write one there.
    if (!lock && lock.error().kind == Kind::untrusted) return PreferenceLock{};
    if (!lock) {
        return unexpected(
            failure("cannot hold the DNS-proxy preference's writers back: " + platform::describe(lock.error())));
    }
    const auto loaded = store.load();
    if (!loaded) {
        if (loaded.error().kind == Kind::untrusted) return PreferenceLock(std::move(*lock));
        return unexpected(failure("cannot read the saved DNS-proxy preference: " + platform::describe(loaded.error())));
    }
    const bool ours =
        *loaded && (*loaded)->providerProtocol &&
        (*loaded)->providerProtocol->providerBundleIdentifier == ExtensionInstallCommand::extensionIdentifier;
    if (!ours || !(*loaded)->isEnabled) return PreferenceLock(std::move(*lock));
    return unexpected(Stop{Helper::statusInterceptionEnabled,
                           "the saved DNS-proxy preference enables Duskway; disable it before the extension is "
                           "installed, replaced or removed"});
}

std::optional<FolderOwner> serviceAccount(const std::string& user) {
    const passwd* entry = ::getpwnam(user.c_str());
    if (entry == nullptr) return std::nullopt;
    return FolderOwner{entry->pw_uid, entry->pw_gid};
}

// The extension's Tor state folder, which the service's sandbox needs to exist.
Expected<void, Stop> prepareStateFolder(const Helper::Layout& layout, FolderOwner account) {
    const fs::path state = layout.stateFolder();
    auto parent = openRootFolderPath(layout.installRoot, state.parent_path().lexically_relative(layout.installRoot));
    if (!parent) return unexpected(failure(parent.error()));
    auto folder = openOwnedFolder(parent->get(), state.filename().string(), 0700, account, state);
    if (!folder) return unexpected(failure(folder.error()));
    return {};
}

// A staged copy of the source, checked as root will run it.
Expected<void, Stop> stage(const UniqueFd& source, const StagingFolder& staging, const platform::CodeSigningApi& api) {
    const std::string bundle(Helper::bundleName);
    if (::mkdirat(staging.fd(), bundle.c_str(), 0700) != 0) {
        return unexpected(failure(systemError("cannot make a staging copy")));
    }
    const UniqueFd staged = openFolderAt(staging.fd(), bundle);
    if (!staged) return unexpected(failure(systemError("cannot open the staging copy")));
    if (auto copied = copyTree(source.get(), staged.get(), 0); !copied) {
        return unexpected(failure("cannot stage the extension: " + copied.error()));
    }
    if (::fchmod(staged.get(), folderMode) != 0) return unexpected(failure(systemError("cannot set the staged mode")));
    if (!stagedCopyIsGenuine(staging.path() / bundle, api)) {
        return unexpected(
            Stop{Helper::statusSignatureRefused, "the extension is not signed as expected; nothing was installed"});
    }
    return {};
}

// Starts the installed copy; when it does not come up, `undo` puts the previous
// files back and the previous service runs again as it was.
Expected<void, Stop> startOrRollBack(ExtensionServiceSupervisor& supervisor, const Helper::Layout& layout,
                                     const ExtensionServiceSupervisor::Previous& previous, Deadline deadline,
                                     const std::function<bool()>& undo) {
    auto started = supervisor.start(layout.installedExecutable(), deadline - Helper::restoreReserve);
    if (started) return {};
    const bool filesBack = undo();
    auto restored = supervisor.restore(previous, deadline);
    std::string outcome = filesBack && restored
                              ? "; the previous installation was put back as it was"
                              : "; the previous installation could not be put back: " +
                                    (restored ? std::string("its files did not move back") : restored.error());
    return unexpected(failure("the extension did not come up: " + started.error() + outcome));
}

// What a set-up found in the service's place, for its deactivation to put back:
// kept when a set-up replaced a service that was not the installer's own (the
// packaged one); a set-up that found none leaves no record, and so its
// deactivation removes the service. Root's alone, in the extensions folder.
class PreviousServiceRecord {
public:
    static constexpr std::string_view name = "service-before-setup";
    // A unit file is a few KiB; anything near this is not one.
    static constexpr std::uintmax_t largest = 256 * 1024;

    static Expected<void, Stop> keep(const ExtensionsFolder& extensions,
                                     const ExtensionServiceSupervisor::Previous& previous,
                                     const fs::path& installedExecutable) {
        if (!previous.unitText) return forget(extensions);
        if (SystemdExtensionSupervisor::executableOf(*previous.unitText) == installedExecutable) return {};
        const std::string text = std::string(previous.enabled ? "enabled\n" : "disabled\n") +
                                 (previous.active ? "active\n" : "inactive\n") + *previous.unitText;
        if (auto written = replaceFileAtomically(extensions.fd(), name, text, 0600); !written) {
            return unexpected(
                failure("cannot record the service it replaced: " + std::string(std::strerror(written.error().error))));
        }
        return {};
    }

    // The recorded service; none when no record is kept. A record that is not
    // root's plain file of this form counts as none.
    static std::optional<ExtensionServiceSupervisor::Previous> read(const ExtensionsFolder& extensions) {
        struct stat status {};
        const std::string file(name);
        if (::fstatat(extensions.fd(), file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != 0 || static_cast<std::uintmax_t>(status.st_size) > largest) {
            return std::nullopt;
        }
        const std::string text = readFileText(extensions.path() / file);
        const auto first = text.find('\n');
        const auto second = first == std::string::npos ? first : text.find('\n', first + 1);
        if (second == std::string::npos) return std::nullopt;
        const std::string enabled = text.substr(0, first);
        const std::string active = text.substr(first + 1, second - first - 1);
        if ((enabled != "enabled" && enabled != "disabled") || (active != "active" && active != "inactive")) {
            return std::nullopt;
        }
        return ExtensionServiceSupervisor::Previous{text.substr(second + 1), enabled == "enabled", active == "active"};
    }

    static Expected<void, Stop> forget(const ExtensionsFolder& extensions) {
        if (::unlinkat(extensions.fd(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
            return unexpected(failure(systemError("cannot remove the record of the service it replaced")));
        }
        return {};
    }
};

// Swaps the staged copy in and starts it, or puts everything back.
Expected<void, Stop> swapAndStart(const Helper::Layout& layout, const ExtensionsFolder& extensions,
                                  const StagingFolder& staging, bool installed, bool same,
                                  ExtensionServiceSupervisor& supervisor,
                                  const ExtensionServiceSupervisor::Previous& previous, Deadline deadline) {
    const std::string bundle(Helper::bundleName);
    const std::string stagedName = staging.name() + "/" + bundle;
    if (!installed) {
        if (!extensions.move(stagedName, bundle, RENAME_NOREPLACE)) {
            return unexpected(failure(systemError("cannot install the extension")));
        }
        return startOrRollBack(supervisor, layout, previous, deadline,
                               [&] { return extensions.move(bundle, stagedName, RENAME_NOREPLACE); });
    }
    if (same) return startOrRollBack(supervisor, layout, previous, deadline, [] { return true; });
    // The previous copy goes with the staging folder once the new one serves.
    if (!extensions.move(stagedName, bundle, RENAME_EXCHANGE)) {
        return unexpected(failure(systemError("cannot replace the extension")));
    }
    return startOrRollBack(supervisor, layout, previous, deadline,
                           [&] { return extensions.move(stagedName, bundle, RENAME_EXCHANGE); });
}

Expected<void, Stop> activate(const Helper::Layout& layout, bool mayReplace, const platform::CodeSigningApi& api,
                              ExtensionServiceSupervisor& supervisor, Deadline deadline) {
    auto source = openSource(layout);
    if (!source) return unexpected(source.error());
    const auto account = serviceAccount(layout.serviceUser);
    if (!account) return unexpected(failure("there is no service user " + layout.serviceUser));
    const auto preferenceLock = interceptionIsOff(layout, account->uid);
    if (!preferenceLock) return unexpected(preferenceLock.error());
    if (auto made = prepareStateFolder(layout, *account); !made) return made;
    auto extensions = ExtensionsFolder::open(layout, deadline);
    if (!extensions) return unexpected(extensions.error());
    const StagingFolder staging(extensions->fd(), extensions->path());
    if (!staging.made()) return unexpected(failure(systemError("cannot make a staging folder")));
    if (auto staged = stage(*source, staging, api); !staged) return staged;

    const std::string bundle(Helper::bundleName);
    const bool installed = extensions->holds(bundle);
    const bool same = installed && Helper::sameCode(layout.installedCopy(), staging.path() / bundle, api);
    if (installed && !same && !mayReplace) {
        return unexpected(Stop{Helper::statusReplacementNeeded, "another copy of the extension is installed"});
    }
    auto previous = supervisor.snapshot(deadline);
    if (!previous) return unexpected(failure("cannot read the service's state: " + previous.error()));
    // Recorded before anything is swapped, so that no end of this run loses it.
    if (auto kept = PreviousServiceRecord::keep(*extensions, *previous, layout.installedExecutable()); !kept) {
        return kept;
    }
    if (auto held = supervisor.hold(deadline - Helper::restoreReserve); !held) {
        auto released = supervisor.release(deadline);
        return unexpected(failure("cannot hold the service's own restarts back: " + held.error() +
                                  (released ? "" : "; " + released.error())));
    }
    auto done = swapAndStart(layout, *extensions, staging, installed, same, supervisor, *previous, deadline);
    // A first set-up that was rolled back has replaced nothing.
    if (!done && !installed) (void)PreviousServiceRecord::forget(*extensions);
    // Handed back to the service manager in every case, the rollback's too.
    if (auto released = supervisor.release(deadline); !released) {
        const std::string why = "the service's own restarts could not be turned back on: " + released.error();
        return unexpected(failure(done ? why : done.error().message + "; " + why));
    }
    return done;
}

// Puts back what the set-up found: the recorded service (running again when it
// ran and its program is still there), or no service when there was none. A
// service that is not the installer's own and was not replaced by it is the
// administrator's, and stays.
Expected<void, std::string> putBackPreviousService(const Helper::Layout& layout, const ExtensionsFolder& extensions,
                                                   ExtensionServiceSupervisor& supervisor, Deadline deadline) {
    auto recorded = PreviousServiceRecord::read(extensions);
    if (!recorded) {
        auto current = supervisor.snapshot(deadline);
        if (!current) return unexpected(current.error());
        const bool own = current->unitText &&
                         SystemdExtensionSupervisor::executableOf(*current->unitText) == layout.installedExecutable();
        return own ? supervisor.remove(deadline) : Expected<void, std::string>{};
    }
    std::error_code error;
    const fs::path program = SystemdExtensionSupervisor::executableOf(*recorded->unitText);
    recorded->active = recorded->active && !program.empty() && fs::exists(program, error);
    return supervisor.restore(*recorded, deadline);
}

Expected<void, Stop> deactivate(const Helper::Layout& layout, ExtensionServiceSupervisor& supervisor,
                                Deadline deadline) {
    const auto account = serviceAccount(layout.serviceUser);
    const auto preferenceLock = interceptionIsOff(layout, account ? std::optional<uid_t>(account->uid) : std::nullopt);
    if (!preferenceLock) return unexpected(preferenceLock.error());
    auto extensions = ExtensionsFolder::open(layout, deadline);
    if (!extensions) return unexpected(extensions.error());
    const std::string bundle(Helper::bundleName);
    if (!extensions->holds(bundle)) {
        // What an interrupted removal left goes too.
        if (auto back = putBackPreviousService(layout, *extensions, supervisor, deadline); !back) {
            return unexpected(failure(back.error()));
        }
        if (auto forgotten = PreviousServiceRecord::forget(*extensions); !forgotten) return forgotten;
        return unexpected(Stop{Helper::statusNotFound, "no extension is installed"});
    }
    if (auto back = putBackPreviousService(layout, *extensions, supervisor, deadline); !back) {
        return unexpected(failure("cannot stop the extension: " + back.error()));
    }
    // Moved aside first, so a half-removed copy is never left where it runs from.
    const StagingFolder staging(extensions->fd(), extensions->path());
    if (!staging.made()) return unexpected(failure(systemError("cannot make a staging folder")));
    if (!extensions->move(bundle, staging.name() + "/" + bundle, RENAME_NOREPLACE)) {
        return unexpected(failure(systemError("cannot remove the extension")));
    }
    return PreviousServiceRecord::forget(*extensions);
}

int outcome(Expected<void, Stop> done, std::string& message) {
    if (done) return Helper::statusDone;
    message = std::move(done.error().message);
    return done.error().status;
}

}  // namespace

fs::path Helper::Layout::source() const { return ProviderStatusActivation::provider(hostBundle); }
fs::path Helper::Layout::extensionsFolder() const { return installRoot / "var/lib/duskway/SystemExtensions"; }
fs::path Helper::Layout::installedCopy() const { return extensionsFolder() / bundleName; }
fs::path Helper::Layout::installedExecutable() const { return installedCopy() / "Contents/MacOS/DuskwayProvider"; }
fs::path Helper::Layout::stateFolder() const { return installRoot / "var/lib/duskway-provider"; }
fs::path Helper::Layout::systemRoot() const { return installRoot / "var/lib/duskway"; }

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
                ExtensionServiceSupervisor& supervisor, ExtensionServiceSupervisor::Deadline deadline,
                std::string& message) {
    if (arguments.size() != 1) {
        message = "usage: activate | replace | deactivate";
        return statusUsage;
    }
    const std::string& command = arguments[0];
    if (command == "activate") return outcome(activate(layout, false, api, supervisor, deadline), message);
    if (command == "replace") return outcome(activate(layout, true, api, supervisor, deadline), message);
    if (command == "deactivate") return outcome(deactivate(layout, supervisor, deadline), message);
    message = "usage: activate | replace | deactivate";
    return statusUsage;
}

}  // namespace duskway
