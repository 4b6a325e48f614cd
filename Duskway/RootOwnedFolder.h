#pragma once
// The folders a root helper creates and writes into. Whoever may write such a
// folder can swap what root installs or later runs from it, so each one is
// opened a component at a time relative to the one above, never through a
// link; one made here gets its mode and owner by descriptor, whatever the
// caller's umask; and one that is no real folder, has another owner, or may be
// written by group or others is refused before anything is written into it.
//
// Blocking file-system calls only; any thread; no state.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace duskway {

struct FolderOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Refused unless `folder` is an open real folder of `owner` that neither group
// nor others may write; `what` names it in the reason.
Expected<void, std::string> checkOwnedFolder(int folder, FolderOwner owner, const std::string& what);

// The folder `name` in the open folder `parent`, made with exactly `mode` and
// `owner` when it is missing, then checked as above.
Expected<UniqueFd, std::string> openOwnedFolder(int parent, const std::string& name, mode_t mode, FolderOwner owner,
                                                const std::filesystem::path& shownAs);

// `relative` below the folder `root`, each component opened (or made, mode
// 0755) as a folder of root by openOwnedFolder. `root` itself is the caller's
// to trust ("/" in production).
Expected<UniqueFd, std::string> openRootFolderPath(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative);

}  // namespace duskway
