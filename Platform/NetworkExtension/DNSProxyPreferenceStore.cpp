#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_text.h"
#include "base/unique_fd.h"

namespace platform {
namespace {

using duskway::Expected;
using duskway::unexpected;
namespace fs = std::filesystem;
using Kind = DNSProxyPreferenceError::Kind;

using Descriptor = duskway::UniqueFd;

DNSProxyPreferenceError systemFailure(std::string detail, int error = errno) {
    return DNSProxyPreferenceError{Kind::fileAccess, error, std::move(detail)};
}

DNSProxyPreferenceError untrusted(std::string detail) {
    return DNSProxyPreferenceError{Kind::untrusted, 0, std::move(detail)};
}

bool isTrustedOwner(uid_t owner, const std::vector<uid_t>& trusted) {
    for (const auto uid : trusted) {
        if (uid == owner) return true;
    }
    return false;
}

// What makes an entry trustworthy: the expected type, a trusted owner, and no
// write permission for group or others (a sticky bit does not make up for it).
Expected<struct stat, DNSProxyPreferenceError> checkTrust(int fd, bool folder, const std::vector<uid_t>& trusted) {
    const char* what = folder ? "folder" : "file";
    struct stat status {};
    if (::fstat(fd, &status) != 0) return unexpected(systemFailure(fmt::format("{} status", what)));
    const bool rightType = folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    if (!rightType) return unexpected(untrusted(fmt::format("{} is not a plain {}", what, what)));
    if (!isTrustedOwner(status.st_uid, trusted)) {
        return unexpected(untrusted(fmt::format("{} owned by uid {}", what, status.st_uid)));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return unexpected(untrusted(fmt::format("{} writable by group or others", what)));
    }
    return status;
}

// The folder, opened without following a link in its last component; -1 when it does not exist.
Expected<Descriptor, DNSProxyPreferenceError> openFolder(const fs::path& root) {
    Descriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    if (errno == ENOENT) return Descriptor();
    if (errno == ELOOP || errno == ENOTDIR) return unexpected(untrusted("folder is not a plain folder"));
    return unexpected(systemFailure("folder"));
}

Expected<std::string, DNSProxyPreferenceError> readAll(int fd) {
    std::string text;
    char chunk[8192];
    for (;;) {
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unexpected(systemFailure("read"));
        if (got == 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
        if (text.size() > DNSProxyPreferenceStore::maximumBytes) {
            return unexpected(DNSProxyPreferenceError{Kind::tooLarge, 0, {}});
        }
    }
}

// Waits for the exclusive lock on `fd` until the deadline.
Expected<void, DNSProxyPreferenceError> takeLock(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return unexpected(systemFailure("lock"));
        if (std::chrono::steady_clock::now() >= deadline) {
            return unexpected(DNSProxyPreferenceError{Kind::lockTimeout, 0, {}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A lock file only its owner may open: anyone who can open a file can flock it, and
// a descriptor opened while the mode was wider survives a chmod, so a file that
// is not exactly that is replaced, never repaired in place.
bool isPrivateLockFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0 &&
           status.st_nlink == 1;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the lock file in the (trusted) folder, making it or replacing a wrong one;
// nothing when the name is held by something to replace, which is gone on return.
Expected<std::optional<Descriptor>, DNSProxyPreferenceError> openLockFile(int folder) {
    const std::string name(DNSProxyPreferenceStore::lockFileName);
    // flock needs no write access; O_NONBLOCK: a fifo in the lock's place must not hang the writer.
    Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd && errno == EISDIR) return unexpected(untrusted("lock file is a folder"));
    if (!fd && errno != ELOOP && errno != ENXIO) return unexpected(systemFailure("lock file"));
    if (fd) {
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) return unexpected(systemFailure("lock file status"));
        if (isPrivateLockFile(status)) return std::optional<Descriptor>(std::move(fd));
    }
    // A link, a fifo, another owner or a wider mode: only a trusted writer can have
    // put it in this folder, but it could have let others open it first.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        return unexpected(systemFailure("replace lock file"));
    }
    return std::optional<Descriptor>{};
}

// Holds the store's writer lock: a file beside the preference that only the writer's
// user can open, so nobody else can hold writers up. Readers take no lock.
Expected<Descriptor, DNSProxyPreferenceError> lockStore(int folder, double timeoutSeconds) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    const std::string name(DNSProxyPreferenceStore::lockFileName);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto opened = openLockFile(folder);
        if (!opened) return unexpected(opened.error());
        if (!opened->has_value()) continue;
        Descriptor fd = std::move(**opened);
        if (auto locked = takeLock(fd.get(), deadline); !locked) return unexpected(locked.error());
        // Another writer may have replaced the file while this one waited for it.
        struct stat held {};
        struct stat current {};
        if (::fstat(fd.get(), &held) != 0) return unexpected(systemFailure("lock file status"));
        if (::fstatat(folder, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, current)) {
            return fd;
        }
    }
    return unexpected(DNSProxyPreferenceError{Kind::lockTimeout, 0, "lock file keeps changing"});
}

// The folder, made when missing, checked, with the writer lock held for a change.
struct LockedFolder {
    Descriptor folder;
    Descriptor lock;
};

Expected<LockedFolder, DNSProxyPreferenceError> openFolderForChange(const fs::path& root,
                                                                    const std::vector<uid_t>& trusted, bool create,
                                                                    double lockTimeout) {
    auto folder = openFolder(root);
    if (!folder) return unexpected(folder.error());
    if (folder->get() < 0) {
        if (!create) return LockedFolder{};
        const bool made = ::mkdir(root.c_str(), 0755) == 0;
        if (!made && errno != EEXIST) return unexpected(systemFailure("make folder"));
        folder = openFolder(root);
        if (!folder) return unexpected(folder.error());
        if (folder->get() < 0) return unexpected(systemFailure("folder", ENOENT));
        // The extension's user must be able to read what root writes, whatever the writer's umask.
        if (made && ::fchmod(folder->get(), 0755) != 0) return unexpected(systemFailure("folder mode"));
    }
    if (auto trust = checkTrust(folder->get(), true, trusted); !trust) return unexpected(trust.error());
    auto lock = lockStore(folder->get(), lockTimeout);
    if (!lock) return unexpected(lock.error());
    return LockedFolder{std::move(*folder), std::move(*lock)};
}

}  // namespace

fs::path DNSProxyPreferenceStore::systemRoot() {
    const char* value = std::getenv(std::string(systemRootVariable).c_str());
    if (value != nullptr && value[0] == '/') return fs::path(value);
    return fs::path(defaultSystemRoot);
}

std::vector<uid_t> DNSProxyPreferenceStore::defaultTrustedOwners() {
    const uid_t own = ::geteuid();
    if (own == 0) return {0};
    return {0, own};
}

DNSProxyPreferenceStore::DNSProxyPreferenceStore(fs::path root, std::vector<uid_t> trustedOwners,
                                                 double lockTimeoutSeconds)
    : root_(std::move(root)), trustedOwners_(std::move(trustedOwners)), lockTimeoutSeconds_(lockTimeoutSeconds) {}

Expected<std::optional<DNSProxyPreference>, DNSProxyPreferenceError> DNSProxyPreferenceStore::load() const {
    auto saved = loadSaved();
    if (!saved) return unexpected(saved.error());
    if (!saved->has_value()) return std::optional<DNSProxyPreference>{};
    return std::optional<DNSProxyPreference>(std::move((*saved)->preference));
}

Expected<std::optional<DNSProxyPreferenceStore::Saved>, DNSProxyPreferenceError> DNSProxyPreferenceStore::loadSaved()
    const {
    auto folder = openFolder(root_);
    if (!folder) return unexpected(folder.error());
    if (folder->get() < 0) return std::optional<Saved>{};
    if (auto trust = checkTrust(folder->get(), true, trustedOwners_); !trust) return unexpected(trust.error());

    const std::string name(fileName);
    // O_NONBLOCK: a fifo put in place of the file must not hang the reader.
    Descriptor file(::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::optional<Saved>{};
        if (errno == ELOOP) return unexpected(untrusted("file is not a plain file"));
        return unexpected(systemFailure("file"));
    }
    auto status = checkTrust(file.get(), false, trustedOwners_);
    if (!status) return unexpected(status.error());
    auto text = readAll(file.get());
    if (!text) return unexpected(text.error());
    auto preference = DNSProxyPreferenceCoding::decode(*text);
    if (!preference) return unexpected(preference.error());
    const Revision revision{static_cast<std::uint64_t>(status->st_dev), static_cast<std::uint64_t>(status->st_ino),
                            static_cast<std::int64_t>(status->st_mtim.tv_sec),
                            static_cast<std::int64_t>(status->st_mtim.tv_nsec)};
    return std::optional<Saved>(Saved{std::move(*preference), revision});
}

Expected<void, DNSProxyPreferenceError> DNSProxyPreferenceStore::save(const DNSProxyPreference& preference) const {
    auto text = DNSProxyPreferenceCoding::encode(preference);
    if (!text) return unexpected(text.error());
    auto locked = openFolderForChange(root_, trustedOwners_, true, lockTimeoutSeconds_);
    if (!locked) return unexpected(locked.error());

    // Readable by all, whatever the writer's umask: the extension's own user reads it.
    auto replaced = duskway::replaceFileAtomically(locked->folder.get(), fileName, *text, 0644);
    if (!replaced) {
        using Step = duskway::FileReplaceFailure::Step;
        const auto [step, error] = replaced.error();
        const char* detail = step == Step::create   ? "temporary file"
                             : step == Step::write  ? "write"
                             : step == Step::flush  ? "flush"
                             : step == Step::rename ? "rename"
                                                    : "flush folder";
        return unexpected(systemFailure(detail, error));
    }
    return {};
}

Expected<DNSProxyPreferenceStore::WriterLock, DNSProxyPreferenceError> DNSProxyPreferenceStore::lockWriters() const {
    auto locked = openFolderForChange(root_, trustedOwners_, true, lockTimeoutSeconds_);
    if (!locked) return unexpected(locked.error());
    return WriterLock(std::move(locked->folder), std::move(locked->lock));
}

Expected<void, DNSProxyPreferenceError> DNSProxyPreferenceStore::remove() const {
    auto locked = openFolderForChange(root_, trustedOwners_, false, lockTimeoutSeconds_);
    if (!locked) return unexpected(locked.error());
    const int folder = locked->folder.get();
    if (folder < 0) return {};
    const std::string name(fileName);
    if (::unlinkat(folder, name.c_str(), 0) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(systemFailure("remove"));
    }
    if (::fsync(folder) != 0) return unexpected(systemFailure("flush folder"));
    return {};
}

}  // namespace platform
