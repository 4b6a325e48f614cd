#pragma once
// Whether a Unix socket listens on a file, asked of the kernel's socket table
// (NETLINK_SOCK_DIAG, the listening Unix sockets of this network namespace with
// the file each is bound to) instead of by connecting: a connection to a status
// socket would cost its service a whole peer check. Callable from any thread.

#include <filesystem>
#include <optional>

namespace platform {

// True when a listening socket is bound to the file at `path` (the same inode, and
// the same device or the same bound name), false when none is or the path holds no
// socket; nothing when the kernel could not be asked.
std::optional<bool> socketListensOnFile(const std::filesystem::path& path);

}  // namespace platform
