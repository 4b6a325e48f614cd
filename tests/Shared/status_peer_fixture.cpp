// A status-channel peer for the listener's process test, run from a signed bundle or
// on its own: argv[1] is the listener's socket, argv[2] the mode, argv[3] (optional)
// the reply deadline in milliseconds, ten seconds by default. "read" sends one
// status call and prints "snapshot" once the reply is a snapshot for its challenge;
// "readiness" does the same and prints "proxy <n>", the snapshot's proxy readiness
// as its raw value; "garbage" sends a frame of an unknown kind. Otherwise it prints
// "closed" when the listener ends the connection or refuses it (a full backlog
// included, as the host's client sees it), or "timeout" after its deadline.
// "hold" (argv[3] the number of connections) opens that many connections one after
// another, each with one status call, prints "held <k>" with the number that got
// their snapshot, and keeps them until its standard input closes (at most a minute).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/XPC/XPCFrame.h"
#include "Shared/ProviderStatusReading.h"

namespace {

constexpr int defaultDeadlineMs = 10000;
constexpr int holdDeadlineMs = 60000;

int connectTo(const char* path) {
    // Non-blocking, as the host's client connects: a full backlog refuses at once.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(path) >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path, std::strlen(path));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send(int fd, const platform::XPCFrame& frame) {
    const auto bytes = frame.encoded();
    return bytes && ::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes->size());
}

// What came back for the call `challenge` on `fd`, as the line to print.
std::string awaitReply(int fd, const platform::Uuid& challenge, std::string_view mode, int deadlineMs) {
    const auto interface = duskway::providerStatusInterface();
    const auto& classes = interface.classes(duskway::ProviderStatusReading::readStatusSelector, 0, true);
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, deadlineMs) <= 0) return "timeout";
        std::vector<std::uint8_t> packet(platform::XPCFrame::maximumBytes);
        const ssize_t n = ::recv(fd, packet.data(), packet.size(), 0);
        if (n <= 0) return "closed";
        packet.resize(static_cast<std::size_t>(n));
        auto frame = platform::decodeXPCFrame(packet);
        if (!frame || frame->kind != platform::XPCFrameKind::reply || frame->requestId != 7) continue;
        auto snapshot = duskway::ProviderStatusSnapshot::unarchive(frame->payload, classes);
        if (!snapshot || snapshot->challenge() != challenge) continue;
        if (mode == "readiness") return "proxy " + std::to_string(duskway::rawValue(snapshot->proxy()));
        return "snapshot";
    }
}

int hold(const char* socket, int count) {
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(socket);
        if (fd < 0) continue;
        const auto challenge = platform::Uuid::random();
        if (send(fd, platform::XPCFrame::call(7, challenge)) &&
            awaitReply(fd, challenge, "read", defaultDeadlineMs) == "snapshot") {
            held.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    std::printf("held %zu\n", held.size());
    std::fflush(stdout);
    pollfd released{STDIN_FILENO, POLLIN, 0};
    ::poll(&released, 1, holdDeadlineMs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const std::string_view mode = argv[2];
    const int number = argc == 4 ? std::atoi(argv[3]) : 0;
    if (mode == "hold") return hold(argv[1], number);
    const int deadlineMs = number > 0 ? number : defaultDeadlineMs;
    const int fd = connectTo(argv[1]);
    if (fd < 0) {
        std::puts("closed");
        return 0;
    }
    const auto challenge = platform::Uuid::random();
    if (mode == "read" || mode == "readiness") {
        send(fd, platform::XPCFrame::call(7, challenge));
    } else if (mode == "garbage") {
        const std::vector<std::uint8_t> unknown{0x7f, 0, 0, 0, 0, 0, 0, 0, 1};
        [[maybe_unused]] const auto sent = ::send(fd, unknown.data(), unknown.size(), MSG_NOSIGNAL);
    } else {
        return 2;
    }
    std::puts(awaitReply(fd, challenge, mode, deadlineMs).c_str());
    return 0;
}
