/*
 * Counts each digest request under the opened file's device and inode, then returns the hash
 * computed by BundleSeal from the same descriptor, so two paths to one file share a count.
 */
#include "tests/support/CountingFileDigests.h"

namespace duskway::testing {

Expected<std::pair<platform::Digest, std::uint64_t>, platform::OSStatus> CountingFileDigests::digest(
    int fd, const struct stat& opened) const {
    {
        std::lock_guard lock(mutex_);
        ++reads_[{opened.st_dev, opened.st_ino}];
    }
    return platform::BundleSeal::hashFile(fd);
}

std::map<CountingFileDigests::FileId, int> CountingFileDigests::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

int CountingFileDigests::reads(const std::filesystem::path& file) const {
    struct stat st {};
    // stat follows symbolic links, so a link is looked up as its target.
    if (::stat(file.c_str(), &st) != 0) return -1;
    std::lock_guard lock(mutex_);
    const auto found = reads_.find({st.st_dev, st.st_ino});
    return found == reads_.end() ? 0 : found->second;
}

}  // namespace duskway::testing
