/*
 * Turns a path into an opened folder only once the entry in it matches a known identity, then can
 * climb from such a descriptor, testing each folder by fstat. A failed system call never counts as
 * a pass.
 */
#include "Platform/Security/InstalledFiles.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

using duskway::UniqueFd;

UniqueFd openFolder(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool holds(int folder, const std::string& name, FileIdentity identity) {
    struct stat entry {};
    // A symbolic link is compared as itself, so a link to the wanted file does not match.
    return ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && identityOf(entry) == identity;
}

}  // namespace

FileIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool onlyRootMayWrite(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool onlyRootMayReplaceEntries(const struct stat& folder) {
    // Mode 1777 passes through its sticky bit; 0777 fails.
    return S_ISDIR(folder.st_mode) && folder.st_uid == 0 &&
           ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0);
}

bool folderChainOnlyRoot(int folder) {
    // The walk closes each descriptor it leaves, so it starts from a duplicate and the caller's
    // stays open.
    UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; current && depth < maximumFolderChain; ++depth) {
        struct stat here {};
        if (::fstat(current.get(), &here) != 0 || !onlyRootMayReplaceEntries(here)) return false;
        UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent || ::fstat(parent.get(), &above) != 0) return false;
        // Compared after `here` has passed, so the top folder is tested too.
        if (identityOf(above) == identityOf(here)) return true;
        current = std::move(parent);
    }
    return false;
}

UniqueFd openPeerFolder(pid_t pid, const std::filesystem::path& folder, const std::string& name,
                        FileIdentity identity) {
    if (!folder.is_absolute() || name.empty() || name.find('/') != std::string::npos) return {};
    // For pid 42 and /usr/bin this tries /proc/42/root/usr/bin, then /usr/bin.
    for (const std::string& root : {"/proc/" + std::to_string(pid) + "/root", std::string()}) {
        UniqueFd found = openFolder(root + folder.string());
        if (found && holds(found.get(), name, identity)) return found;
    }
    return {};
}

}  // namespace platform
