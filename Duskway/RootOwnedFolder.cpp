/*
 * Opens folders for a root helper by descriptor and makes the missing ones. openRootFolderPath()
 * walks down from the root and calls openOwnedFolder() for each component, which opens or makes it
 * below the folder before and has checkOwnedFolder() judge the result. The check reads the open
 * descriptor, so a rename meanwhile cannot change which folder was judged.
 */
#include "Duskway/RootOwnedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace duskway {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called straight after the step that failed.
std::string failure(const fs::path& path, const char* step) {
    return "cannot " + std::string(step) + " " + path.string() + ": " + std::strerror(errno);
}

UniqueFd openFolderAt(int parent, const std::string& name) {
    return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

Expected<void, std::string> checkOwnedFolder(int folder, FolderOwner owner, const std::string& what) {
    struct stat status {};
    if (::fstat(folder, &status) != 0) return unexpected("cannot inspect " + what + ": " + std::strerror(errno));
    if (!S_ISDIR(status.st_mode)) return unexpected(what + " is not a folder");
    if (status.st_uid != owner.uid) {
        return unexpected(what + " belongs to uid " + std::to_string(status.st_uid) + ", not " +
                          std::to_string(owner.uid));
    }
    // Mode 0755 passes; 0775 is refused for its group write bit.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unexpected(what + " may be written by group or others");
    return {};
}

Expected<UniqueFd, std::string> openOwnedFolder(int parent, const std::string& name, mode_t mode, FolderOwner owner,
                                                const fs::path& shownAs) {
    UniqueFd folder = openFolderAt(parent, name);
    if (!folder && errno == ENOENT) {
        // Made private first, so nobody uses it before its mode and owner are set.
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(failure(shownAs, "make"));
        folder = openFolderAt(parent, name);
        if (!folder) return unexpected(failure(shownAs, "open"));
        if (::fchown(folder.get(), owner.uid, owner.gid) != 0) return unexpected(failure(shownAs, "give away"));
        if (::fchmod(folder.get(), mode) != 0) return unexpected(failure(shownAs, "set the mode of"));
    }
    // errno still comes from the first open here, as the branch above either returned or left an
    // open folder.
    if (!folder) {
        if (errno == ELOOP || errno == ENOTDIR) return unexpected(shownAs.string() + " is a link or not a folder");
        return unexpected(failure(shownAs, "open"));
    }
    // A folder that already existed is only checked: its owner and mode are not repaired.
    if (auto checked = checkOwnedFolder(folder.get(), owner, shownAs.string()); !checked) {
        return unexpected(checked.error());
    }
    return folder;
}

Expected<UniqueFd, std::string> openRootFolderPath(const fs::path& root, const fs::path& relative) {
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return unexpected(failure(root, "open"));
    fs::path shown = root;
    // For "usr/lib", usr is opened below the root and lib below usr. `relative` must not start
    // with a slash, because openat ignores the parent for an absolute name.
    for (const auto& component : relative) {
        shown /= component;
        auto next = openOwnedFolder(folder.get(), component.string(), 0755, FolderOwner{}, shown);
        if (!next) return unexpected(next.error());
        folder = std::move(*next);
    }
    return folder;
}

}  // namespace duskway
