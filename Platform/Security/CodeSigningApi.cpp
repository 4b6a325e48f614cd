/*
 * Answers whether a bundle or a running process carries an acceptable signature and meets a
 * requirement. Callers create a code object, optionally compile a requirement, run a validity
 * check and then ask for signing information; a successful check stores its seal in the object,
 * and later questions are answered from that seal. The running program is checked with its whole
 * bundle. Another process is checked through its signature and main executable, under the
 * condition that only root could have changed them, and a passed check may be remembered.
 * SecurityFramework holds the anchors, the digest reader and that memory, which review layers
 * share.
 */
#include "Platform/Security/CodeSigningApi.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Security/BundleSeal.h"
#include "Platform/Security/ChangeTimes.h"
#include "Platform/Security/CodeRequirement.h"
#include "Platform/Security/InstalledFiles.h"

namespace platform {
namespace {

// Both validity checks accept these flags and refuse others. Beyond that the flags do not alter
// the check.
constexpr SecCSFlags validityFlags = kSecCSCheckAllArchitectures | kSecCSStrictValidate | kSecCSNoNetworkAccess;
constexpr std::string_view deletedSuffix = " (deleted)";

OSStatus status(CodeSigningStatus value) { return statusCode(value); }

// The seal a validity check accepted. The signing information describes it, so a
// file swapped after the check cannot change what the caller is told. Objects are
// shared between threads, so the seal is kept under a lock.
class ValidatedSeal {
public:
    // An empty seal means that no check has succeeded on this object yet.
    explicit ValidatedSeal(std::optional<SealedBundle> sealed = std::nullopt) : sealed_(std::move(sealed)) {}

    // Returns a copy made under the lock, so the caller's seal stays whole while another thread
    // stores a new one.
    std::optional<SealedBundle> validated() const {
        std::lock_guard lock(mutex_);
        return sealed_;
    }
    // Const because the checks receive their code objects as const; the mutable members make that
    // possible. Call it only after the last test has passed, since readers take the stored seal as
    // accepted.
    void setValidated(SealedBundle sealed) const {
        std::lock_guard lock(mutex_);
        sealed_ = std::move(sealed);
    }

private:
    mutable std::mutex mutex_;
    mutable std::optional<SealedBundle> sealed_;
};

// A bundle on disk, held by a descriptor opened at creation. Checks and signature reads go through
// the descriptor, so renaming the folder or putting another at its path does not change which
// bundle is examined.
class BundleStaticCode final : public SecStaticCode, public ValidatedSeal {
public:
    BundleStaticCode(std::filesystem::path path, UniqueFd fd, std::optional<SealedBundle> validated)
        : ValidatedSeal(std::move(validated)), path_(std::move(path)), fd_(std::move(fd)) {}

    int fd() const noexcept { return fd_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

// The API hands requirements around as SecRequirement; the functions here cast back to this type
// and answer invalidObject for a foreign one.
class CompiledRequirement final : public SecRequirement {
public:
    explicit CompiledRequirement(CodeRequirement requirement) : requirement_(std::move(requirement)) {}
    const CodeRequirement& requirement() const noexcept { return requirement_; }

private:
    CodeRequirement requirement_;
};

// A process, held by a descriptor of its executable and the path the kernel gave for it. The
// descriptor pins the file, while the path leads to the bundle; checkExecutable() brings the two
// together.
class ProcessCode final : public SecCode, public ValidatedSeal {
public:
    // `pid` 0 is the running program itself.
    ProcessCode(pid_t pid, UniqueFd executable, std::string executablePath)
        : pid_(pid), executable_(std::move(executable)), executablePath_(std::move(executablePath)) {}

    bool isSelf() const noexcept { return pid_ == 0; }
    pid_t pid() const noexcept { return pid_; }
    int executable() const noexcept { return executable_.get(); }
    const std::string& executablePath() const noexcept { return executablePath_; }

private:
    pid_t pid_;
    UniqueFd executable_;
    std::string executablePath_;
};

// True if no bit lies outside `allowed`: with 0110 allowed, 0100 leaves nothing over and passes,
// while 1000 remains and fails.
bool knownFlags(SecCSFlags flags, SecCSFlags allowed) { return (flags & ~allowed) == 0; }

SecResult<SecCodeRef> openProcess(const std::string& procEntry, pid_t pid) {
    // Opening the /proc entry reaches the file being executed even if its name now belongs to
    // another file. Holding it open also keeps its inode number from being reused while the object
    // lives.
    UniqueFd fd(::open(procEntry.c_str(), O_RDONLY | O_CLOEXEC));
    // ENOENT and ESRCH mean there is no such process or it has no executable to show. Other
    // errors, such as a refused permission, are reported as failures of the read.
    if (!fd)
        return {status(errno == ENOENT || errno == ESRCH ? CodeSigningStatus::staticCodeNotFound
                                                         : CodeSigningStatus::ioFailure),
                nullptr};
    char target[PATH_MAX];
    const ssize_t n = ::readlink(procEntry.c_str(), target, sizeof target);
    // readlink neither terminates the text nor reports truncation. A result that fills the buffer
    // may have been cut, so it is refused, and the string is built from the returned length.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {status(CodeSigningStatus::ioFailure), nullptr};
    return {errSecSuccess,
            std::make_shared<ProcessCode>(pid, std::move(fd), std::string(target, static_cast<std::size_t>(n)))};
}

// Everything is taken from the seal, nothing from the disk. The code-directory hash goes in as raw
// bytes, the other values as property values.
SigningDictionary signingDictionary(const SealedBundle& sealed) {
    SigningDictionary info;
    info.emplace(std::string(kSecCodeInfoIdentifier), PropertyValue(sealed.manifest.identifier));
    info.emplace(std::string(kSecCodeInfoTeamIdentifier), PropertyValue(sealed.manifest.team));
    info.emplace(std::string(kSecCodeInfoUnique), SigningBytes(sealed.cdHash.begin(), sealed.cdHash.end()));
    info.emplace(std::string(kSecCodeInfoEntitlementsDict), PropertyValue(sealed.manifest.entitlements));
    info.emplace(std::string(kSecCodeInfoFlags), PropertyValue(sealed.manifest.flags));
    info.emplace(std::string(kSecCodeInfoMainExecutable), PropertyValue(sealed.manifest.mainExecutable));
    return info;
}

// No requirement counts as met. Otherwise the compiled requirement is tested against the signed
// identifier and the certificate chain.
OSStatus checkRequirement(const SealedBundle& sealed, const SecRequirement* requirement) {
    if (!requirement) return errSecSuccess;
    const auto* compiled = dynamic_cast<const CompiledRequirement*>(requirement);
    if (!compiled) return status(CodeSigningStatus::invalidObject);
    if (!compiled->requirement().isSatisfiedBy(sealed.manifest.identifier, sealed.signature.chain)) {
        return status(CodeSigningStatus::requirementFailed);
    }
    return errSecSuccess;
}

// Presence is enough: a variable set to an empty text counts too. The name is copied into a
// std::string because getenv needs a terminated text.
bool hasLoaderOverride() {
    for (auto name : loaderOverrideVariables) {
        if (std::getenv(std::string(name).c_str()) != nullptr) return true;
    }
    return false;
}

// The main executable's place in the bundle and its content against the seal. Its
// type, size and executable bit are compared with the sealed entry before a byte is
// read, and no more than the sealed size is read: checking a process costs what its
// sealed executable costs, whatever file the process runs.
OSStatus checkExecutable(const ProcessCode& code, const std::filesystem::path& bundle, const SealedBundle& sealed,
                         const FileDigests& digests) {
    // For "/opt/A.app/Contents/MacOS/run" in "/opt/A.app" this gives "Contents/MacOS/run", which
    // must equal the signed main executable. Another program in the same bundle is refused even if
    // it is sealed. The comparison works on text and touches no file.
    const auto relative = std::filesystem::path(code.executablePath()).lexically_relative(bundle);
    if (relative.generic_string() != sealed.manifest.mainExecutable) return status(CodeSigningStatus::codeReplaced);
    const SealedEntry* entry = sealed.manifest.find(sealed.manifest.mainExecutable);
    // A signed manifest can still name a main executable that it does not seal as a file, so the
    // lookup is tested.
    if (!entry || entry->kind != SealedKind::file) return status(CodeSigningStatus::mainExecutableInvalid);
    struct stat st {};
    // fstat looks at the descriptor of the running file, not at the path, so a file swapped in
    // under the name plays no part.
    if (::fstat(code.executable(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != entry->size || ((st.st_mode & S_IXUSR) != 0) != entry->executable) {
        return status(CodeSigningStatus::codeReplaced);
    }
    auto hashed = digests.digest(code.executable(), st);
    if (!hashed) return hashed.error();
    // The size returned with the digest is compared as well, since the file may have changed after
    // fstat.
    if (hashed->first != entry->digest || hashed->second != entry->size) return status(CodeSigningStatus::codeReplaced);
    return errSecSuccess;
}

// The folder of a peer's executable, found again under the name the kernel shows,
// and its bundle's folder, both opened below the peer's root or this process's.
struct PeerPlace {
    UniqueFd folder;
    UniqueFd bundle;
};

std::optional<PeerPlace> findPeerPlace(pid_t pid, const std::filesystem::path& executable, const struct stat& opened) {
    PeerPlace place;
    // The identity of the file opened through /proc goes along, so that the folder is accepted for
    // this very file and not for a namesake.
    place.folder = openPeerFolder(pid, executable.parent_path(), executable.filename(), identityOf(opened));
    if (!place.folder) return std::nullopt;
    // The same levels bundleOfExecutable goes up, taken from the folder found.
    const bool nested = bundleOfExecutable(executable) != executable.parent_path();
    // For "/opt/A.app/Contents/MacOS/run" the folder is MacOS and "../.." leads to A.app; for
    // "/opt/tool/run" the folder is itself the bundle. Starting from the open folder avoids
    // walking the whole path again, where a component might have been exchanged. O_PATH is enough,
    // as the descriptor only serves as a starting point.
    place.bundle = UniqueFd(::openat(place.folder.get(), nested ? "../.." : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!place.bundle) return std::nullopt;
    return place;
}

// The signature's folder and file, where they exist, are root's and only root may
// change them; a missing one is left for the signature's reading to report.
bool signatureProtected(int bundle) {
    struct stat folder {};
    struct stat file {};
    // Links are not followed, so a link is judged as itself. Only ENOENT passes as missing; other
    // errors count as unprotected.
    if (::fstatat(bundle, "Contents/_CodeSignature", &folder, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!onlyRootMayWrite(folder)) return false;
    if (::fstatat(bundle, signatureFilePath.data(), &file, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // Requiring a regular file refuses a symlink here, whose target could lie where others may
    // write.
    return S_ISREG(file.st_mode) && onlyRootMayWrite(file);
}

}  // namespace

// Peer executables whose full check passed, by identity and path, each with the
// seal it was checked against; the least recently used goes first. Thread-safe.
class VerifiedExecutables {
public:
    using Key = std::tuple<dev_t, ino_t, off_t, std::time_t, long, std::time_t, long, std::string>;

    // Writing to a file or changing its owner or mode updates its change time, so a changed file
    // gets a new key and is checked afresh. The path is included because the same inode under
    // another name may belong to another bundle.
    static Key keyOf(const struct stat& st, const std::string& path) {
        return Key{st.st_dev,          st.st_ino,         st.st_size,         st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, path};
    }

    // Returns a copy, so the result outlives a later eviction. A hit raises the entry's `used` to
    // the newest number.
    std::optional<SealedBundle> find(const Key& key) {
        std::lock_guard lock(mutex_);
        for (auto& entry : entries_) {
            if (entry.key != key) continue;
            entry.used = ++uses_;
            return entry.sealed;
        }
        return std::nullopt;
    }

    void remember(Key key, const SealedBundle& sealed) {
        std::lock_guard lock(mutex_);
        for (auto& entry : entries_) {
            // Two threads may check the same executable at once and both arrive here; the first
            // entry stays and the second is dropped.
            if (entry.key == key) return;
        }
        Entry fresh{std::move(key), sealed, ++uses_};
        // When the table is full, the entry with the smallest `used` is overwritten: with 7, 3 and
        // 9 the one with 3 goes. The table therefore never grows beyond verifiedExecutableEntries.
        if (entries_.size() < verifiedExecutableEntries) {
            entries_.push_back(std::move(fresh));
            return;
        }
        *std::min_element(entries_.begin(), entries_.end(),
                          [](const Entry& a, const Entry& b) { return a.used < b.used; }) = std::move(fresh);
    }

private:
    struct Entry {
        Key key;
        SealedBundle sealed;
        std::uint64_t used = 0;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    // Counts uses and serves as a clock for the entries; it changes only under the lock, so no two
    // uses get the same number.
    std::uint64_t uses_ = 0;
};

// The switch has no default, so a compiler can warn about an enumerator without a name; other
// numbers reach "unknown".
std::string_view codeSigningStatusName(OSStatus value) noexcept {
    switch (static_cast<CodeSigningStatus>(value)) {
        case CodeSigningStatus::success: return "success";
        case CodeSigningStatus::notSigned: return "not signed";
        case CodeSigningStatus::signatureFailed: return "signature failed";
        case CodeSigningStatus::requirementFailed: return "requirement not met";
        case CodeSigningStatus::resourceModified: return "sealed resource modified or missing";
        case CodeSigningStatus::resourceNotSealed: return "resource not sealed";
        case CodeSigningStatus::ioFailure: return "input/output failure";
        case CodeSigningStatus::malformed: return "malformed signature";
        case CodeSigningStatus::requirementInvalid: return "invalid requirement";
        case CodeSigningStatus::invalidObject: return "invalid object";
        case CodeSigningStatus::invalidFlags: return "invalid flags";
        case CodeSigningStatus::unsafeEnvironment: return "loader override in the environment";
        case CodeSigningStatus::codeReplaced: return "running code replaced";
        case CodeSigningStatus::limitExceeded: return "limit exceeded";
        case CodeSigningStatus::mainExecutableInvalid: return "main executable invalid";
        case CodeSigningStatus::staticCodeNotFound: return "no bundle at the path";
        case CodeSigningStatus::unprotectedCode: return "code others could change";
    }
    return "unknown";
}

// Works on the text of the path alone. "/opt/A.app/Contents/MacOS/run" gives "/opt/A.app", and
// "/opt/tool/run" gives "/opt/tool". findPeerPlace() goes up by the same rule, so the two must
// change together.
std::filesystem::path bundleOfExecutable(const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        return folder.parent_path().parent_path();
    }
    return folder;
}

// Without a reader the process-wide digests are used, through a pointer whose deleter does nothing
// because this object does not own them. Until beginReview() sets others, digests_ is the reader
// itself.
SecurityFramework::SecurityFramework(TrustStore anchors, std::shared_ptr<const FileDigests> reader, ChangeClock clock)
    : anchors_(std::move(anchors)),
      reader_(reader ? std::move(reader) : std::shared_ptr<const FileDigests>(&wholeFileDigests(), [](auto*) {})),
      clock_(std::move(clock)),
      verified_(std::make_shared<VerifiedExecutables>()),
      digests_(reader_) {}

std::shared_ptr<const CodeSigningApi> SecurityFramework::beginReview() const {
    auto layer = std::make_shared<SecurityFramework>(anchors_, reader_, clock_);
    // The memory of checked peers is shared with the parent, so a peer accepted in one review need
    // not be hashed again in the next. The digests set below belong to this review alone.
    layer->verified_ = verified_;
    // The review's digests read through the shared reader, which the layer keeps alive.
    layer->digests_ = std::make_shared<ReviewDigests>(*layer->reader_, clock_);
    return layer;
}

const SecurityFramework& SecurityFramework::shared() {
    // Never destroyed, for the same reason as the whole-file digests it reads through:
    // checks on other threads may outlive the exit's static destructors.
    static const auto* const framework = new SecurityFramework(TrustStore::builtIn());
    return *framework;
}

SecResult<SecStaticCodeRef> SecurityFramework::staticCodeCreateWithPath(const std::filesystem::path& path,
                                                                        SecCSFlags flags) const {
    if (flags != kSecCSDefaultFlags) return {status(CodeSigningStatus::invalidFlags), nullptr};
    // Creation only opens the bundle; an unsigned or altered one gets an object too and is found
    // out by the validity check.
    auto fd = BundleSeal::open(path);
    if (!fd) return {fd.error(), nullptr};
    return {errSecSuccess, std::make_shared<BundleStaticCode>(path, std::move(*fd), std::nullopt)};
}

SecResult<SecRequirementRef> SecurityFramework::requirementCreateWithString(std::string_view text,
                                                                            SecCSFlags flags) const {
    if (flags != kSecCSDefaultFlags) return {status(CodeSigningStatus::invalidFlags), nullptr};
    auto compiled = CodeRequirement::compile(text);
    if (!compiled) return {compiled.error(), nullptr};
    return {errSecSuccess, std::make_shared<CompiledRequirement>(std::move(*compiled))};
}

OSStatus SecurityFramework::staticCodeCheckValidity(const SecStaticCode& code, SecCSFlags flags,
                                                    const SecRequirement* requirement) const {
    if (!knownFlags(flags, validityFlags)) return status(CodeSigningStatus::invalidFlags);
    const auto* bundle = dynamic_cast<const BundleStaticCode*>(&code);
    if (!bundle) return status(CodeSigningStatus::invalidObject);
    // Validation runs first, so the requirement is tested against an identifier and chain that
    // have already been verified. A failure at either step leaves an earlier accepted seal in
    // place.
    auto sealed = BundleSeal::validate(bundle->fd(), anchors_, *digests_);
    if (!sealed) return sealed.error();
    if (OSStatus result = checkRequirement(*sealed, requirement); result != errSecSuccess) return result;
    bundle->setValidated(std::move(*sealed));
    return errSecSuccess;
}

SecResult<std::optional<SigningInformation>> SecurityFramework::codeCopySigningInformation(const SecStaticCode& code,
                                                                                           SecCSFlags flags) const {
    if (!knownFlags(flags, kSecCSSigningInformation)) return {status(CodeSigningStatus::invalidFlags), std::nullopt};
    const auto* bundle = dynamic_cast<const BundleStaticCode*>(&code);
    if (!bundle) return {status(CodeSigningStatus::invalidObject), std::nullopt};
    auto sealed = bundle->validated();
    // Without an earlier successful check the signature is read now. That seal answers this call
    // only and is not stored, since the bundle's contents have not been checked against it.
    if (!sealed) {
        auto read = BundleSeal::readSignature(bundle->fd(), anchors_);
        if (!read) return {read.error(), std::nullopt};
        sealed = std::move(*read);
    }
    SecResult<std::optional<SigningInformation>> result;
    result.object.emplace(std::in_place_type<SigningDictionary>, signingDictionary(*sealed));
    return result;
}

SecResult<SecRequirementRef> SecurityFramework::codeCopyDesignatedRequirement(const SecStaticCode& code,
                                                                              SecCSFlags flags) const {
    if (flags != kSecCSDefaultFlags) return {status(CodeSigningStatus::invalidFlags), nullptr};
    const auto* bundle = dynamic_cast<const BundleStaticCode*>(&code);
    if (!bundle) return {status(CodeSigningStatus::invalidObject), nullptr};
    // As with the signing information, the seal a check accepted takes precedence over what is on
    // disk now.
    auto sealed = bundle->validated();
    if (!sealed) {
        auto read = BundleSeal::readSignature(bundle->fd(), anchors_);
        if (!read) return {read.error(), nullptr};
        sealed = std::move(*read);
    }
    return {errSecSuccess, std::make_shared<CompiledRequirement>(
                               CodeRequirement::designatedFor(sealed->manifest.identifier, sealed->signature.chain))};
}

SecResult<std::optional<std::string>> SecurityFramework::requirementCopyString(const SecRequirement& requirement,
                                                                               SecCSFlags flags) const {
    if (flags != kSecCSDefaultFlags) return {status(CodeSigningStatus::invalidFlags), std::nullopt};
    const auto* compiled = dynamic_cast<const CompiledRequirement*>(&requirement);
    if (!compiled) return {status(CodeSigningStatus::invalidObject), std::nullopt};
    // The text comes from the compiled requirement, not from a copy of the caller's string.
    return {errSecSuccess, compiled->requirement().text()};
}

SecResult<SecCodeRef> SecurityFramework::codeCopySelf(SecCSFlags flags) const {
    if (flags != kSecCSDefaultFlags) return {status(CodeSigningStatus::invalidFlags), nullptr};
    // The 0 passed here is what isSelf() recognises, and it selects the check of the whole bundle.
    return openProcess("/proc/self/exe", 0);
}

SecResult<SecCodeRef> SecurityFramework::codeCopyGuestWithPid(pid_t pid, SecCSFlags flags) const {
    if (flags != kSecCSDefaultFlags) return {status(CodeSigningStatus::invalidFlags), nullptr};
    // Zero must be refused: ProcessCode would take it for the running program and choose the wrong
    // kind of check.
    if (pid <= 0) return {status(CodeSigningStatus::staticCodeNotFound), nullptr};
    return openProcess("/proc/" + std::to_string(pid) + "/exe", pid);
}

OSStatus SecurityFramework::codeCheckValidity(const SecCode& code, SecCSFlags flags,
                                              const SecRequirement* requirement) const {
    if (!knownFlags(flags, validityFlags)) return status(CodeSigningStatus::invalidFlags);
    const auto* process = dynamic_cast<const ProcessCode*>(&code);
    if (!process) return status(CodeSigningStatus::invalidObject);
    // getenv sees only this process's environment, so the test makes sense for the running program
    // alone.
    if (process->isSelf() && hasLoaderOverride()) return status(CodeSigningStatus::unsafeEnvironment);
    // The path must be absolute, because the bundle's folder is derived from it and a relative one
    // would depend on the working directory.
    const std::string& path = process->executablePath();
    // The kernel marks an executable that was removed or replaced since exec.
    if (path.empty() || path.front() != '/' || path.ends_with(deletedSuffix))
        return status(CodeSigningStatus::codeReplaced);
    // Peers take their own route, and the flags and path have been checked by now, so checkGuest()
    // does not repeat that.
    if (!process->isSelf()) return checkGuest(*process, requirement);
    const auto bundlePath = bundleOfExecutable(path);
    auto fd = BundleSeal::open(bundlePath);
    if (!fd) return fd.error();
    auto sealed = BundleSeal::validate(fd->get(), anchors_, *digests_);
    if (!sealed) return sealed.error();
    if (OSStatus result = checkRequirement(*sealed, requirement); result != errSecSuccess) return result;
    // A valid bundle at the path is not enough: it may have been installed after this program
    // started. This step ties the file being executed to the seal just accepted.
    if (OSStatus result = checkExecutable(*process, bundlePath, *sealed, *digests_); result != errSecSuccess)
        return result;
    process->setValidated(std::move(*sealed));
    return errSecSuccess;
}

OSStatus SecurityFramework::checkGuest(const SecCode& code, const SecRequirement* requirement) const {
    // codeCheckValidity() has established the type with a dynamic_cast, so a static one suffices.
    const auto& process = static_cast<const ProcessCode&>(code);
    const std::string& path = process.executablePath();
    struct stat opened {};
    if (::fstat(process.executable(), &opened) != 0) return status(CodeSigningStatus::ioFailure);
    // A link count of zero means the file's last name is gone, so there is no installed file left
    // to compare it with.
    if (!S_ISREG(opened.st_mode) || opened.st_nlink == 0) return status(CodeSigningStatus::codeReplaced);
    if (!onlyRootMayWrite(opened)) return status(CodeSigningStatus::unprotectedCode);
    // The key is taken before the checks and compared again after them, so a change in between is
    // noticed.
    auto key = VerifiedExecutables::keyOf(opened, path);
    // A hit skips finding the folder, reading the signature and hashing. The requirement is still
    // tested, since this caller may ask for a different one than the caller whose check was
    // remembered.
    if (auto known = verified_->find(key)) {
        if (OSStatus result = checkRequirement(*known, requirement); result != errSecSuccess) return result;
        process.setValidated(std::move(*known));
        return errSecSuccess;
    }

    const auto place = findPeerPlace(process.pid(), path, opened);
    if (!place) return status(CodeSigningStatus::codeReplaced);
    // The protection of the folders and the signature is established before the signature is read,
    // so what is read next cannot be exchanged by an ordinary user.
    if (!folderChainOnlyRoot(place->folder.get()) || !signatureProtected(place->bundle.get())) {
        return status(CodeSigningStatus::unprotectedCode);
    }
    auto sealed = BundleSeal::readSignature(place->bundle.get(), anchors_);
    if (!sealed) return sealed.error();
    if (OSStatus result = checkRequirement(*sealed, requirement); result != errSecSuccess) return result;
    // The time must be taken before hashing starts; a later one could make a change during the
    // hashing look old.
    const timespec hashedAt = clock_ ? clock_() : coarseRealTime();
    if (OSStatus result = checkExecutable(process, bundleOfExecutable(path), *sealed, *digests_);
        result != errSecSuccess) {
        return result;
    }
    struct stat after {};
    // Remembered only if the file last changed strictly before the hashing began and its key is
    // still the same. Time stamps advance in steps, so a write within the same step could leave
    // the key unchanged: with a change at 100.004 and hashing at 100.004 the result is not kept,
    // with hashing at 100.008 it is. Not remembering is no failure; the next check just hashes
    // again.
    if (earlier(opened.st_ctim, hashedAt) && ::fstat(process.executable(), &after) == 0 &&
        VerifiedExecutables::keyOf(after, path) == key) {
        verified_->remember(std::move(key), *sealed);
    }
    process.setValidated(std::move(*sealed));
    return errSecSuccess;
}

SecResult<SecStaticCodeRef> SecurityFramework::codeCopyStaticCode(const SecCode& code, SecCSFlags flags) const {
    if (flags != kSecCSDefaultFlags) return {status(CodeSigningStatus::invalidFlags), nullptr};
    const auto* process = dynamic_cast<const ProcessCode*>(&code);
    if (!process) return {status(CodeSigningStatus::invalidObject), nullptr};
    const auto bundlePath = bundleOfExecutable(process->executablePath());
    auto fd = BundleSeal::open(bundlePath);
    if (!fd) return {fd.error(), nullptr};
    // The process's accepted seal goes along, so signing information asked of the new object
    // describes what was checked for the process. Without such a check it is empty and the
    // signature is read from the bundle on demand.
    return {errSecSuccess, std::make_shared<BundleStaticCode>(bundlePath, std::move(*fd), process->validated())};
}

std::filesystem::path SecurityFramework::mainBundleURL() const {
    char target[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
    // An unreadable or possibly truncated link gives an empty path, which callers must test for.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
    return bundleOfExecutable(std::string(target, static_cast<std::size_t>(n)));
}

}  // namespace platform
