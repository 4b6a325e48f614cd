/*
 * Tells whether a listening Unix socket is bound to a given file, by having the kernel list such
 * sockets over netlink and comparing each with the file's inode and its device or path. The file
 * is examined first, so a missing path or one that is no socket is answered without a dump.
 * Otherwise an answer needs the dump read to its end; a timeout, an error or a malformed message
 * gives nothing, which does not mean "no".
 */
#include "Platform/XPC/UnixSocketListing.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace platform {
namespace {

// A machine has a few hundred listening Unix sockets; the dump is read with a
// deadline so that a kernel that never ends it cannot hold the caller.
constexpr int dumpDeadlineMs = 2000;
// Every receive, retries included, uses up one part, which ends the loop even if messages keep
// coming. The deadline above applies to each wait, not to the dump as a whole.
constexpr std::size_t maximumDumpParts = 4096;

// The path is a view of the caller's path and must not outlive it.
struct BoundFile {
    std::uint32_t inode = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string_view path;
};

// The kernel's own encoding of a device number, as unix_diag gives it.
bool sameDevice(std::uint32_t kernelDevice, const BoundFile& file) {
    // The minor number fills the low 20 bits and the major the bits above: major 8, minor 1 is 8 *
    // 1048576 + 1 = 8388609.
    return (kernelDevice >> 20) == file.major && (kernelDevice & 0xfffffU) == file.minor;
}

// Rounds up to a multiple of four: 13 becomes 16, and 16 stays 16.
constexpr std::size_t align4(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

// Copies the record out, since the buffer promises no alignment for it. The caller must have
// checked that the whole record lies within `bytes`.
template <typename Record>
Record recordAt(std::span<const char> bytes, std::size_t offset) {
    Record record{};
    std::memcpy(&record, bytes.data() + offset, sizeof record);
    return record;
}

// Whether one socket of the dump, the payload of its message, is bound to `file`.
bool boundTo(std::span<const char> payload, const BoundFile& file) {
    if (payload.size() < sizeof(unix_diag_msg)) return false;
    // Unix sockets report their state with the TCP numbers.
    if (recordAt<unix_diag_msg>(payload, 0).udiag_state != TCP_LISTEN) return false;
    std::optional<unix_diag_vfs> vfs;
    std::string_view name;
    // The attributes follow the message, each four-byte aligned as rtnetlink's are.
    for (std::size_t at = align4(sizeof(unix_diag_msg)); at + sizeof(nlattr) <= payload.size();) {
        const auto attribute = recordAt<nlattr>(payload, at);
        // A length below the header's could keep the loop from advancing, and one past the payload
        // would read outside it.
        if (attribute.nla_len < sizeof(nlattr) || at + attribute.nla_len > payload.size()) return false;
        const auto value = payload.subspan(at + align4(sizeof(nlattr)), attribute.nla_len - align4(sizeof(nlattr)));
        if (attribute.nla_type == UNIX_DIAG_VFS && value.size() >= sizeof(unix_diag_vfs)) {
            vfs = recordAt<unix_diag_vfs>(value, 0);
        } else if (attribute.nla_type == UNIX_DIAG_NAME) {
            name = std::string_view(value.data(), value.size());
            // The kernel keeps a path's terminator when the binder passed one.
            while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
        }
        at += align4(attribute.nla_len);
    }
    if (!vfs || vfs->udiag_vfs_ino != file.inode) return false;
    // Inode numbers repeat across file systems, so a second match is needed. The path counts only
    // if the socket was bound under the very same spelling; otherwise the device must agree.
    return sameDevice(vfs->udiag_vfs_dev, file) || name == file.path;
}

bool sendDumpRequest(int socket) {
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_UNIX;
    // A mask with one bit for each state, so the state number is shifted into place.
    message.request.udiag_states = 1U << TCP_LISTEN;
    message.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_NAME;
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(socket, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof message);
}

// Reads the dump to its end: whether a socket is bound to `file`, or nothing on failure.
std::optional<bool> readDump(int socket, const BoundFile& file) {
    std::array<char, 32768> buffer{};
    bool found = false;
    for (std::size_t part = 0; part < maximumDumpParts; ++part) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, dumpDeadlineMs) <= 0) return std::nullopt;
        // Does not block if the socket has nothing to read after all; the loop then returns to
        // poll and its deadline.
        const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (received <= 0) return std::nullopt;
        const std::span<const char> bytes(buffer.data(), static_cast<std::size_t>(received));
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= bytes.size();) {
            const auto header = recordAt<nlmsghdr>(bytes, at);
            if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > bytes.size()) return std::nullopt;
            // Only the end marker yields an answer. A match does not stop the reading, so even a
            // "yes" comes from a complete dump.
            if (header.nlmsg_type == NLMSG_DONE) return found;
            if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
            const auto payload =
                bytes.subspan(at + align4(sizeof(nlmsghdr)), header.nlmsg_len - align4(sizeof(nlmsghdr)));
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && boundTo(payload, file)) found = true;
            at += align4(header.nlmsg_len);
        }
    }
    // The parts ran out before the end marker, so the listing is incomplete.
    return std::nullopt;
}

}  // namespace

std::optional<bool> socketListensOnFile(const std::filesystem::path& path) {
    struct stat info {};
    // Looks at the path itself without following a link: a symbolic link to a socket is not a
    // socket here and gives false.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::nullopt;
    }
    if (!S_ISSOCK(info.st_mode)) return false;
    const duskway::UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket || !sendDumpRequest(socket.get())) return std::nullopt;
    // The inode is cut to 32 bits because unix_diag reports it in that width.
    const BoundFile file{static_cast<std::uint32_t>(info.st_ino), ::major(info.st_dev), ::minor(info.st_dev),
                         path.native()};
    return readDump(socket.get(), file);
}

}  // namespace platform
