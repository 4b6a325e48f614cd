#include "base/file_text.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace duskway {

namespace {

using Step = FileReplaceFailure::Step;

Unexpected<FileReplaceFailure> failed(Step step, int error) { return unexpected(FileReplaceFailure{step, error}); }

// ".<name>.<16 hex digits>": hidden, and unlikely to be taken by anyone else.
std::string temporaryName(std::string_view name) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return fmt::format(".{}.{:016x}", name, random);
}

// A short write is followed by the write that says why the rest does not fit
// (EFBIG past a file-size limit, ENOSPC); one that writes nothing and says
// nothing is a full disk too, never a reason to try for ever.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return false;
        if (wrote == 0) {
            errno = ENOSPC;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

}  // namespace

std::string readFileText(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Expected<void, FileReplaceFailure> replaceFileAtomically(int folder, std::string_view name, std::string_view text,
                                                         mode_t mode) {
    std::string temporary;
    UniqueFd file;
    // A taken name is someone else's file: try another rather than touch it.
    for (int attempt = 0; attempt < 4 && !file; ++attempt) {
        temporary = temporaryName(name);
        file.reset(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file && errno != EEXIST) break;
    }
    if (!file) return failed(Step::create, errno);
    auto discard = [&](Step step) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return failed(step, error);
    };
    if (::fchmod(file.get(), mode) != 0) return discard(Step::create);
    if (!writeAll(file.get(), text)) return discard(Step::write);
    if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) return discard(Step::flush);
    if (::renameat(folder, temporary.c_str(), folder, std::string(name).c_str()) != 0) return discard(Step::rename);
    if (::fsync(folder) != 0) return failed(Step::flushFolder, errno);
    return {};
}

Expected<void, FileReplaceFailure> replaceFileAtomically(const std::filesystem::path& path, std::string_view text,
                                                         mode_t mode) {
    const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return failed(Step::openFolder, errno);
    return replaceFileAtomically(folder.get(), path.filename().string(), text, mode);
}

}  // namespace duskway
