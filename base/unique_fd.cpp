/*
 * Moves and resets leave the descriptor open when it is assigned to itself or already the one
 * held.
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace duskway {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace duskway
