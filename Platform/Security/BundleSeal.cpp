/*
 * Checks a bundle on disk against the manifest its signature carries, or lists the bundle's
 * entries with no manifest at hand. A check first verifies the signature, then a Walker goes
 * through the tree from an open directory descriptor and turns what it finds into path-sorted
 * entries, which validateAt compares with the signed ones in step. A nested bundle goes back
 * through validateAt with its own manifest and appears in the outer list as one entry holding its
 * hash. File contents are hashed through a FileDigests, so a caller can supply one that remembers
 * earlier results. Failures come back as OSStatus values.
 */
#include "Platform/Security/BundleSeal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Security/ChangeTimes.h"
#include "Platform/Security/SigningCrypto.h"

namespace platform {
namespace {

using duskway::Expected;
using duskway::unexpected;

auto fail(CodeSigningStatus status) { return unexpected(statusCode(status)); }

// O_NOFOLLOW makes a symlink in the last place fail to open, so a folder reached this way is a
// real one under `parent`. On failure the result is empty and callers that tell causes apart read
// errno straight away.
UniqueFd openDirectoryAt(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A missing folder or file on the way means the bundle is unsigned; other failures to open a
// folder are I/O failures.
Expected<std::string, OSStatus> readSignatureFile(int bundle) {
    UniqueFd contents = openDirectoryAt(bundle, "Contents");
    if (!contents) return fail(errno == ENOENT ? CodeSigningStatus::notSigned : CodeSigningStatus::ioFailure);
    UniqueFd folder = openDirectoryAt(contents.get(), "_CodeSignature");
    if (!folder) return fail(errno == ENOENT ? CodeSigningStatus::notSigned : CodeSigningStatus::ioFailure);
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the S_ISREG test below then
    // refuses it. A symlink fails with ELOOP and is reported as malformed.
    UniqueFd file(::openat(folder.get(), "Signature", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return fail(CodeSigningStatus::notSigned);
        return fail(errno == ELOOP ? CodeSigningStatus::malformed : CodeSigningStatus::ioFailure);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(CodeSigningStatus::ioFailure);
    if (!S_ISREG(st.st_mode)) return fail(CodeSigningStatus::malformed);
    // Refuses an oversized file before reading; the loop below applies the same limit again to the
    // bytes that arrive.
    if (static_cast<std::uint64_t>(st.st_size) > maximumSignatureFileBytes)
        return fail(CodeSigningStatus::limitExceeded);
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(CodeSigningStatus::ioFailure);
        }
        if (n == 0) break;
        // The file may grow after the fstat; the limit holds for what is read.
        if (data.size() + static_cast<std::size_t>(n) > maximumSignatureFileBytes) {
            return fail(CodeSigningStatus::limitExceeded);
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// A relative link target that, resolved from the link's folder, stays in the bundle.
bool staysInside(std::string_view linkPath, std::string_view target) {
    // An absolute target would depend on where the bundle is installed, so it is refused whatever
    // it points to.
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string_view> parts;
    std::string_view folder =
        linkPath.substr(0, linkPath.rfind('/') == std::string_view::npos ? 0 : linkPath.rfind('/'));
    auto push = [&](std::string_view text) {
        std::size_t start = 0;
        // `<=` lets the last part, or an empty text, take one turn; `start` then lands one past
        // the size and ends the loop. A link at the top of the bundle has an empty folder and so
        // adds no parts.
        while (start <= text.size()) {
            const auto end = std::min(text.find('/', start), text.size());
            const auto part = text.substr(start, end - start);
            if (part == "..") {
                if (parts.empty()) return false;
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            start = end + 1;
        }
        return true;
    };
    // The folder goes first: the target's ".." parts pop what the folder pushed.
    return push(folder) && push(target);
}

// Decides whether a directory is sealed as one nested bundle or walked as a plain folder. The
// signature's contents are not looked at here.
bool hasNestedSignature(int directory) {
    UniqueFd contents = openDirectoryAt(directory, "Contents");
    if (!contents) return false;
    UniqueFd folder = openDirectoryAt(contents.get(), "_CodeSignature");
    if (!folder) return false;
    struct stat st {};
    return ::fstatat(folder.get(), "Signature", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Gathers the entries of one bundle. The count and the entry list run on through the recursion
// into plain folders; a nested bundle that is validated gets a Walker of its own, one nesting
// level up.
class Walker {
public:
    // With anchors, nested bundles are validated; without, only their hash is read.
    // With a manifest, a file it does not list or lists with another size or kind is
    // refused before a byte of it is read, so a check costs what the seal costs.
    Walker(const TrustStore* anchors, int nesting, const FileDigests& digests, const Manifest* sealed = nullptr)
        : anchors_(anchors), nesting_(nesting), digests_(digests), sealed_(sealed) {}

    // `prefix` is the directory's path within the bundle, empty at the top, where `depth` is 0.
    // The first failure ends the whole walk.
    OSStatus walk(int directory, const std::string& prefix, int depth) {
        if (depth > maximumBundleDepth) return statusCode(CodeSigningStatus::limitExceeded);
        std::vector<std::string> names;
        if (OSStatus status = list(directory, names); status != errSecSuccess) return status;
        for (const auto& name : names) {
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            // The signature cannot cover the file that holds it. The full path is compared, so a
            // file of the same name elsewhere is still sealed.
            if (path == signatureFilePath) continue;
            if (++count_ > maximumSealedEntries) return statusCode(CodeSigningStatus::limitExceeded);
            if (OSStatus status = visit(directory, name, path, depth); status != errSecSuccess) return status;
        }
        return errSecSuccess;
    }

    // Walking order is not path order: with a folder "a" and a file "a-b", the walk gives "a",
    // "a/x", "a-b", but '-' sorts before '/', so by path it is "a", "a-b", "a/x". validateAt's
    // comparison needs the latter. The walker's list is moved out, so this is for the end of a
    // walk.
    std::vector<SealedEntry> take() {
        std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return std::move(entries_);
    }

private:
    static OSStatus list(int directory, std::vector<std::string>& names) {
        // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate and
        // the caller's stays open for the openat calls that follow. Both share one read position,
        // hence the rewind.
        const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return statusCode(CodeSigningStatus::ioFailure);
        DIR* dir = ::fdopendir(copy);
        if (!dir) {
            ::close(copy);
            return statusCode(CodeSigningStatus::ioFailure);
        }
        ::rewinddir(dir);
        // readdir returns null both at the end and on an error; only errno tells them apart.
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            // Stops a huge directory while its names are being gathered, before walk starts
            // counting entries.
            if (names.size() >= maximumSealedEntries) {
                ::closedir(dir);
                return statusCode(CodeSigningStatus::limitExceeded);
            }
            names.emplace_back(name);
        }
        const bool failed = errno != 0;
        ::closedir(dir);
        if (failed) return statusCode(CodeSigningStatus::ioFailure);
        std::sort(names.begin(), names.end());
        return errSecSuccess;
    }

    // Adds one entry, and for a plain folder the entries below it. A name that vanishes or changes
    // kind between listing and opening is reported as modified.
    OSStatus visit(int directory, const std::string& name, const std::string& path, int depth) {
        struct stat st {};
        if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return statusCode(CodeSigningStatus::resourceModified);
        }
        SealedEntry entry;
        entry.path = path;
        if (S_ISREG(st.st_mode)) {
            // The name may have been replaced since fstatat looked at it: the device and inode
            // must match, and from here on only the opened file's status counts. O_NONBLOCK covers
            // a FIFO put in its place.
            UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened {};
            if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
                opened.st_dev != st.st_dev) {
                return statusCode(CodeSigningStatus::resourceModified);
            }
            if (OSStatus status = sealedAsFound(path, opened); status != errSecSuccess) return status;
            auto hashed = digests_.digest(file.get(), opened);
            if (!hashed) return hashed.error();
            entry.kind = SealedKind::file;
            entry.executable = (opened.st_mode & S_IXUSR) != 0;
            entry.digest = hashed->first;
            entry.size = hashed->second;
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(directory, name.c_str(), target, sizeof target);
            // readlinkat cuts a long target short without an error, so a completely filled buffer
            // may hold only part of it and is refused. It adds no terminator either, hence the
            // explicit length below.
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
                return statusCode(CodeSigningStatus::resourceModified);
            entry.kind = SealedKind::symlink;
            entry.target.assign(target, static_cast<std::size_t>(n));
            if (!staysInside(path, entry.target)) return statusCode(CodeSigningStatus::resourceNotSealed);
        } else if (S_ISDIR(st.st_mode)) {
            UniqueFd sub = openDirectoryAt(directory, name.c_str());
            if (!sub) return statusCode(CodeSigningStatus::resourceModified);
            if (hasNestedSignature(sub.get())) {
                // The outermost bundle is at level 0, so one at level maximumNestedBundles may not
                // contain another.
                if (nesting_ >= maximumNestedBundles) return statusCode(CodeSigningStatus::limitExceeded);
                entry.kind = SealedKind::nested;
                if (anchors_) {
                    auto nested = validateNested(sub.get());
                    if (!nested) return nested.error();
                    // The outer bundle records only this hash; the nested bundle's files are
                    // checked against its own manifest, not listed here.
                    entry.digest = nested->cdHash;
                } else {
                    auto text = readSignatureFile(sub.get());
                    if (!text) return text.error();
                    auto signature = CodeSignature::decode(*text);
                    if (!signature) return statusCode(CodeSigningStatus::malformed);
                    entry.digest = signature->cdHash();
                }
            } else {
                entry.kind = SealedKind::directory;
                // The folder itself is an entry, so an empty one that was added or removed shows
                // up in the comparison.
                entries_.push_back(entry);
                return walk(sub.get(), path, depth + 1);
            }
        } else {
            // FIFOs, devices and sockets cannot be sealed.
            return statusCode(CodeSigningStatus::resourceNotSealed);
        }
        entries_.push_back(std::move(entry));
        return errSecSuccess;
    }

    Expected<SealedBundle, OSStatus> validateNested(int directory);

    // Lets everything through when there is no manifest, as in collect. Only regular files are
    // asked about here; folders, links and nested bundles are left to validateAt's comparison.
    OSStatus sealedAsFound(const std::string& path, const struct stat& opened) const {
        if (!sealed_) return errSecSuccess;
        const SealedEntry* entry = sealed_->find(path);
        if (!entry) return statusCode(CodeSigningStatus::resourceNotSealed);
        if (entry->kind != SealedKind::file || entry->size != static_cast<std::uint64_t>(opened.st_size)) {
            return statusCode(CodeSigningStatus::resourceModified);
        }
        return errSecSuccess;
    }

    const TrustStore* anchors_;
    int nesting_;
    const FileDigests& digests_;
    const Manifest* sealed_;
    std::size_t count_ = 0;
    std::vector<SealedEntry> entries_;
};

// The signature is verified before the walk because the manifest it yields limits what the walk
// will read. `sealed` must outlive the walker, which keeps a pointer to its manifest.
Expected<SealedBundle, OSStatus> validateAt(int bundle, const TrustStore& anchors, int nesting,
                                            const FileDigests& digests) {
    auto sealed = BundleSeal::readSignature(bundle, anchors);
    if (!sealed) return sealed;
    Walker walker(&anchors, nesting, digests, &sealed->manifest);
    if (OSStatus status = walker.walk(bundle, "", 0); status != errSecSuccess) return unexpected(status);
    const auto found = walker.take();
    const auto& sealedEntries = sealed->manifest.entries;
    // Both lists are sorted by path: the first difference decides.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < found.size() || j < sealedEntries.size()) {
        // With "a", "b", "c" found and "a", "c" sealed, "b" comes before "c" and is an extra file:
        // not sealed. The other way round, "b" is missing from the disk and the next test reports
        // a modification.
        if (j == sealedEntries.size() || (i < found.size() && found[i].path < sealedEntries[j].path)) {
            return fail(CodeSigningStatus::resourceNotSealed);
        }
        if (i == found.size() || sealedEntries[j].path < found[i].path)
            return fail(CodeSigningStatus::resourceModified);
        if (!(found[i] == sealedEntries[j])) return fail(CodeSigningStatus::resourceModified);
        ++i;
        ++j;
    }
    const SealedEntry* main = sealed->manifest.find(sealed->manifest.mainExecutable);
    // Matching lists are not enough: the manifest must also name as its main executable one of its
    // own entries, a regular file marked executable.
    if (!main || main->kind != SealedKind::file || !main->executable) {
        return fail(CodeSigningStatus::mainExecutableInvalid);
    }
    return sealed;
}

// Defined after validateAt because the two call each other, one nesting level further each time.
Expected<SealedBundle, OSStatus> Walker::validateNested(int directory) {
    return validateAt(directory, *anchors_, nesting_ + 1, digests_);
}

class WholeFileDigests final : public FileDigests {
public:
    // No more than the size the caller's status of the file gave: a file that grew
    // since shows as one byte longer, and is not read further.
    Expected<std::pair<Digest, std::uint64_t>, OSStatus> digest(int fd, const struct stat& opened) const override {
        return BundleSeal::hashFile(fd, static_cast<std::uint64_t>(opened.st_size));
    }
};

}  // namespace

const FileDigests& wholeFileDigests() {
    // Never destroyed: a review or peer check still running on another thread while
    // the process exits would otherwise call into an object whose destructor has run.
    static const auto* const digests = new WholeFileDigests;
    return *digests;
}

ReviewDigests::ReviewDigests(const FileDigests& reader, ChangeClock now)
    : reader_(reader), now_(now ? std::move(now) : ChangeClock(coarseRealTime)) {}

// Returns the remembered hash while the file's identity, size and times are unchanged. The lock is
// not held while hashing, so threads do not wait for each other's reads, though two may hash the
// same file at once.
Expected<std::pair<Digest, std::uint64_t>, OSStatus> ReviewDigests::digest(int fd, const struct stat& opened) const {
    const auto keyOf = [](const struct stat& st) {
        // The change time is in the key because a program can set a modification time back after a
        // write, but not the change time.
        return Key{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    };
    const Key key = keyOf(opened);
    {
        std::lock_guard lock(mutex_);
        if (const auto found = known_.find(key); found != known_.end()) return found->second;
    }
    // Taken before the first byte is read, so that a change during the read cannot be dated before
    // it.
    const timespec readAt = now_();
    auto hashed = reader_.digest(fd, opened);
    if (!hashed) return hashed;
    struct stat after {};
    // Remembered only if the file last changed before the reading began and looks the same after
    // it. If both times are equal, a later write within the same clock tick could leave the key as
    // it is, and the old hash would be served for new contents. A result that fails these tests is
    // still returned, just not kept.
    if (earlier(opened.st_ctim, readAt) && ::fstat(fd, &after) == 0 && keyOf(after) == key &&
        hashed->second == static_cast<std::uint64_t>(opened.st_size)) {
        std::lock_guard lock(mutex_);
        known_.emplace(key, *hashed);
    }
    return hashed;
}

Expected<UniqueFd, OSStatus> BundleSeal::open(const std::filesystem::path& bundle) {
    // O_NOFOLLOW applies to the last component only; links higher up in the path are followed.
    UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return fail(errno == ENOENT ? CodeSigningStatus::staticCodeNotFound : CodeSigningStatus::ioFailure);
    }
    return fd;
}

// Goes from the outside in: the certificate chain must lead to `anchors`, the first certificate's
// key must have signed the hash, and only then is the manifest decoded.
Expected<SealedBundle, OSStatus> BundleSeal::readSignature(int bundle, const TrustStore& anchors) {
    auto text = readSignatureFile(bundle);
    if (!text) return unexpected(text.error());
    auto signature = CodeSignature::decode(*text);
    if (!signature) return fail(CodeSigningStatus::malformed);
    if (OSStatus status = verifyChain(signature->chain, anchors); status != errSecSuccess) return unexpected(status);
    const Digest cdHash = signature->cdHash();
    if (!verifyMessage(signature->chain.front().publicKey, codeDirectoryMessage(cdHash), signature->signature)) {
        return fail(CodeSigningStatus::signatureFailed);
    }
    auto manifest = Manifest::decode(signature->manifestBytes);
    if (!manifest) return fail(CodeSigningStatus::malformed);
    // Ties the manifest to its signer: a valid certificate of one team cannot vouch for a manifest
    // that names another.
    if (manifest->team != signature->chain.front().organizationalUnit) return fail(CodeSigningStatus::signatureFailed);
    return SealedBundle{std::move(*signature), std::move(*manifest), cdHash};
}

Expected<SealedBundle, OSStatus> BundleSeal::validate(int bundle, const TrustStore& anchors) {
    return validateAt(bundle, anchors, 0, wholeFileDigests());
}

// With a remembering FileDigests such as ReviewDigests, repeated checks need not read unchanged
// files again. The same one serves nested bundles too.
Expected<SealedBundle, OSStatus> BundleSeal::validate(int bundle, const TrustStore& anchors,
                                                      const FileDigests& digests) {
    return validateAt(bundle, anchors, 0, digests);
}

// Without anchors or a manifest, each file is hashed whatever its size, and a nested bundle's
// signature is decoded for its hash but not verified.
Expected<std::vector<SealedEntry>, OSStatus> BundleSeal::collect(int bundle) {
    Walker walker(nullptr, 0, wholeFileDigests());
    if (OSStatus status = walker.walk(bundle, "", 0); status != errSecSuccess) return unexpected(status);
    return walker.take();
}

Expected<std::pair<Digest, std::uint64_t>, OSStatus> BundleSeal::hashFile(int fd) {
    // One below the maximum, because the result may be limit + 1 and must not wrap round to 0.
    return hashFile(fd, std::numeric_limits<std::uint64_t>::max() - 1);
}

// Hashes at most `limit` bytes. With a limit of 100000, a file of that size takes reads of 65536
// and 34464 and returns 100000; one that has grown returns 100001 with the hash of its first
// 100000 bytes, so the size gives it away. A shorter file returns its real size.
Expected<std::pair<Digest, std::uint64_t>, OSStatus> BundleSeal::hashFile(int fd, std::uint64_t limit) {
    Sha256 hash;
    std::uint64_t size = 0;
    char buffer[65536];
    while (size < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - size));
        // pread leaves the descriptor's own position alone, so the same descriptor can be hashed
        // again from the start.
        const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(CodeSigningStatus::ioFailure);
        }
        if (n == 0) return std::pair{hash.finish(), size};
        hash.update(buffer, static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    // One byte beyond the limit tells a longer file from one of exactly that size.
    char beyond = 0;
    ssize_t n = 0;
    do {
        n = ::pread(fd, &beyond, 1, static_cast<off_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(CodeSigningStatus::ioFailure);
    return std::pair{hash.finish(), size + static_cast<std::uint64_t>(n)};
}

}  // namespace platform
