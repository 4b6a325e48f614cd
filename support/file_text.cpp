/*
 * Reads a file to its end with plain POSIX calls and keeps whatever arrived before a failure.
 */
#include "support/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace duskway {

std::string readFileText(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered data, so it is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace duskway
