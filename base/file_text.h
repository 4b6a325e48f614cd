#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace duskway {

// The whole of a file, read with read(2). An istreambuf_iterator throws when a
// read fails part way, and a /proc file of a process that has just ended fails
// with ESRCH; here a failed read ends the text instead. Empty when the file
// cannot be opened.
std::string readFileText(const std::filesystem::path& path);

// The step of a file replacement that failed, and its errno.
struct FileReplaceFailure {
    enum class Step { openFolder, create, write, flush, rename, flushFolder };
    Step step;
    int error;
};

// Replaces the file `name` in the open folder `folder` by one that holds `text`,
// with permissions `mode` whatever the umask: the text goes to a fresh temporary
// file beside it, is flushed and renamed over the old file, then the folder is
// flushed, so that a crash leaves the old file or the whole new one. No temporary
// file outlives a failure; after a failed folder flush the new file is in place.
Expected<void, FileReplaceFailure> replaceFileAtomically(int folder, std::string_view name, std::string_view text,
                                                         mode_t mode);
// The same for the file at `path`, in its folder (which must exist).
Expected<void, FileReplaceFailure> replaceFileAtomically(const std::filesystem::path& path, std::string_view text,
                                                         mode_t mode);

}  // namespace duskway
