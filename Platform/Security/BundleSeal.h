#pragma once
// Reading and checking a bundle's seal on disk. Every path is opened below the
// bundle's directory descriptor with O_NOFOLLOW, one component at a time, and files
// are hashed through the descriptor that was checked, so a link swapped in between
// cannot redirect a check. Strict: an entry the manifest does not list, a listed one
// that is missing or different, a link that leaves the bundle, a FIFO, device or
// socket, or a main executable that is not an executable file all fail. A nested
// bundle is validated in full and compared by its code-directory hash.
// BundleSeal is stateless; a ReviewDigests belongs to one review and is dropped with
// it. Callable from any thread. A call blocks for its file-system work.

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "Platform/Security/CodeSignature.h"
#include "Platform/Security/CodeSigningStatus.h"
#include "Platform/Security/TrustStore.h"
#include "base/expected.h"
#include "base/unique_fd.h"

namespace platform {

constexpr int maximumBundleDepth = 32;
constexpr int maximumNestedBundles = 4;

using duskway::UniqueFd;

// How a check learns a sealed file's content: SHA-256 and size of an open regular
// file whose status `opened` the check took through the same descriptor.
class FileDigests {
public:
    virtual ~FileDigests() = default;
    virtual duskway::Expected<std::pair<Digest, std::uint64_t>, OSStatus> digest(int fd,
                                                                                 const struct stat& opened) const = 0;
};

// Reads every file in full, every time.
const FileDigests& wholeFileDigests();

// The real-time clock a file's change time is compared with.
using ChangeClock = std::function<timespec()>;

// One review's digests: a file is read once and its digest reused while the same
// file (device and inode) keeps its size, modification and change time. A file
// changed no earlier than the clock's tick when it was read is not reused, since a
// change in that tick could leave its change time as it was; nor is one that
// changed while it was read. Owned by the review that made it; thread-safe.
class ReviewDigests final : public FileDigests {
public:
    explicit ReviewDigests(const FileDigests& reader, ChangeClock now = nullptr);

    duskway::Expected<std::pair<Digest, std::uint64_t>, OSStatus> digest(int fd,
                                                                         const struct stat& opened) const override;

private:
    using Key = std::tuple<dev_t, ino_t, off_t, std::time_t, long, std::time_t, long>;

    const FileDigests& reader_;
    ChangeClock now_;
    mutable std::mutex mutex_;
    mutable std::map<Key, std::pair<Digest, std::uint64_t>> known_;
};

struct SealedBundle {
    CodeSignature signature;
    Manifest manifest;
    Digest cdHash{};
};

class BundleSeal {
public:
    // The bundle's directory, refusing a link as its last component.
    static duskway::Expected<UniqueFd, OSStatus> open(const std::filesystem::path& bundle);

    // The signature file, verified: the chain ends at an anchor, the leaf signed the
    // manifest and the manifest's team is the leaf's organisational unit. The bundle's
    // files are not looked at.
    static duskway::Expected<SealedBundle, OSStatus> readSignature(int bundle, const TrustStore& anchors);

    // readSignature, then every entry on disk against the manifest.
    static duskway::Expected<SealedBundle, OSStatus> validate(int bundle, const TrustStore& anchors);
    static duskway::Expected<SealedBundle, OSStatus> validate(int bundle, const TrustStore& anchors,
                                                              const FileDigests& digests);

    // The entries on disk now, sorted, for signing; a nested bundle by the hash of
    // its signature's manifest.
    static duskway::Expected<std::vector<SealedEntry>, OSStatus> collect(int bundle);

    // SHA-256 and size of an open regular file, read from its start.
    static duskway::Expected<std::pair<Digest, std::uint64_t>, OSStatus> hashFile(int fd);
    // The same over at most `limit` bytes; a file longer than that gives the digest of
    // its first `limit` bytes with the size limit + 1, and is read no further.
    static duskway::Expected<std::pair<Digest, std::uint64_t>, OSStatus> hashFile(int fd, std::uint64_t limit);
};

}  // namespace platform
