#include "DuskwayProvider/ProductionStorage.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace duskway {

namespace {

using Failure = ProductionStorage::Failure;
using Code = Failure::Code;

constexpr mode_t privateMode = 0700;
constexpr const char* folderNames[] = {"DuskwayProvider", "state", "cache"};

// An open directory, closed when it goes out of scope.
using Descriptor = UniqueFd;

Unexpected<Failure> fail(Code code) { return unexpected(Failure{code}); }

Expected<std::string, Failure> resolve(const std::string& supportPath) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(supportPath.c_str(), nullptr), &std::free);
    if (!resolved) return fail(Code::unresolvedSupportPath);
    return std::string(resolved.get());
}

bool isPrivateToUs(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Makes or checks one folder inside `parent` and returns it opened. Everything is
// done relative to the parent's descriptor and without following links, so the
// folder checked is the folder opened, and the mode set after our own creation
// can never land on something another user swapped in.
Expected<Descriptor, Failure> prepare(const Descriptor& parent, const char* name) {
    struct stat examined {};
    bool created = false;
    if (::fstatat(parent.get(), name, &examined, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(Code::unavailable);
        // A folder that appears between the look and the creation is not ours: EEXIST fails too.
        if (::mkdirat(parent.get(), name, privateMode) != 0) return fail(Code::unavailable);
        if (::fstatat(parent.get(), name, &examined, AT_SYMLINK_NOFOLLOW) != 0) return fail(Code::unavailable);
        created = true;
    }
    // A symbolic link or any other kind of entry is refused as it is.
    if (!S_ISDIR(examined.st_mode)) return fail(Code::rejected);

    Descriptor folder(::openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return fail(Code::unavailable);
    struct stat opened {};
    if (::fstat(folder.get(), &opened) != 0) return fail(Code::unavailable);
    if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) return fail(Code::unavailable);

    // The umask can only narrow 0700, to a folder the Tor client cannot use.
    // Setting the mode on a folder we have just made ourselves repairs nothing.
    if (created) {
        if (::fchmod(folder.get(), privateMode) != 0) return fail(Code::unavailable);
        if (::fstat(folder.get(), &opened) != 0) return fail(Code::unavailable);
    }
    if (!isPrivateToUs(opened)) return fail(Code::rejected);
    return folder;
}

}  // namespace

ProductionStorage::Paths ProductionStorage::paths(std::string_view resolvedSupportPath) {
    std::string root(resolvedSupportPath);
    if (root != "/") root += '/';
    root += folderNames[0];
    return Paths{root, root + "/" + folderNames[1], root + "/" + folderNames[2]};
}

Expected<ProductionStorage, ProductionStorage::Failure> ProductionStorage::make(const std::string& supportPath) {
    const auto resolved = resolve(supportPath);
    if (!resolved) return unexpected(resolved.error());

    Descriptor support(::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!support) return fail(errno == ENOENT ? Code::unresolvedSupportPath : Code::unavailable);

    auto root = prepare(support, folderNames[0]);
    if (!root) return unexpected(root.error());
    for (const char* name : {folderNames[1], folderNames[2]}) {
        const auto folder = prepare(*root, name);
        if (!folder) return unexpected(folder.error());
    }
    const Paths made = paths(*resolved);
    return ProductionStorage{made.state, made.cache};
}

}  // namespace duskway
