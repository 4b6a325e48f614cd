#pragma once
// Whether a file of code could have been changed by anyone but root, judged on
// opened files, and how a path the kernel shows for another process is found
// again. A file is known by the identity of its opened descriptor (fstat's device
// and inode), which every file system reports the same way for one file whatever
// path opened it; the device of a /proc/<pid>/maps line is its file system's,
// which on btrfs differs from the subvolume's that stat() gives, and its inode
// numbers repeat from one subvolume to the next.
//
// A path the kernel shows for another process (its /proc/<pid>/exe or maps) is
// relative to the reader's root when that reaches it, else to the root of the
// process's own mount namespace; so it is looked up in the process's root first,
// then in this process's, and a folder found is used only when it holds the very
// file the process has open. Stateless; callable from any thread.

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "base/unique_fd.h"

namespace platform {

// How many folders a chain from a file up to its root may hold.
inline constexpr int maximumFolderChain = 64;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identityOf(const struct stat& st);

// Owned by root, and writable by neither its group nor others.
bool onlyRootMayWrite(const struct stat& st);

// A folder of root's in which nobody else may put, rename or remove an entry of
// root's: writable by neither group nor others, or sticky (as /tmp is), where
// only an entry's owner may rename or remove it.
bool onlyRootMayReplaceEntries(const struct stat& folder);

// Every folder from `folder` up to the top of its tree (where ".." leads back to
// itself) passes onlyRootMayReplaceEntries; a longer chain than
// maximumFolderChain fails.
bool folderChainOnlyRoot(int folder);

// The folder `folder` (an absolute path the kernel showed for process `pid`) that
// holds `name` as the file of `identity`, opened as a directory; none when
// neither the process's root nor this process's holds it there.
duskway::UniqueFd openPeerFolder(pid_t pid, const std::filesystem::path& folder, const std::string& name,
                                 FileIdentity identity);

}  // namespace platform
