#pragma once
// A file reader for the code-signing layer that reads every file in full and counts
// how often each file (by device and inode) was read, so a test sees a file read
// twice. Thread-safe; owned by the test that hands it to the layer.

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <sys/stat.h>

#include "Platform/Security/BundleSeal.h"

namespace duskway::testing {

class CountingFileDigests final : public platform::FileDigests {
public:
    using FileId = std::pair<dev_t, ino_t>;

    Expected<std::pair<platform::Digest, std::uint64_t>, platform::OSStatus> digest(
        int fd, const struct stat& opened) const override;

    std::map<FileId, int> reads() const;
    // Reads of the file now at `file`; -1 when there is none.
    int reads(const std::filesystem::path& file) const;

private:
    mutable std::mutex mutex_;
    mutable std::map<FileId, int> reads_;
};

}  // namespace duskway::testing
