// A status-channel peer for the listener's process test, run from a signed bundle or
// on its own: argv[1] is the listener's socket, argv[2] the mode. "read" sends one
// status call and prints "snapshot" once the reply is a snapshot for its challenge;
// "readiness" does the same and prints "proxy <n>", the snapshot's proxy readiness
// as its raw value; "garbage" sends a frame of an unknown kind. Otherwise it prints "closed" when the
// listener ends the connection, or "timeout" after its deadline.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/XPC/XPCFrame.h"
#include "Shared/ProviderStatusReading.h"

namespace {

constexpr int answerDeadlineMs = 10000;

int connectTo(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(path) >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path, std::strlen(path));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

bool send(int fd, const platform::XPCFrame& frame) {
    const auto bytes = frame.encoded();
    return bytes && ::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes->size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string_view mode = argv[2];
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
    const auto interface = duskway::providerStatusInterface();
    const auto& classes = interface.classes(duskway::ProviderStatusReading::readStatusSelector, 0, true);
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, answerDeadlineMs) <= 0) {
            std::puts("timeout");
            return 0;
        }
        std::vector<std::uint8_t> packet(platform::XPCFrame::maximumBytes);
        const ssize_t n = ::recv(fd, packet.data(), packet.size(), 0);
        if (n <= 0) {
            std::puts("closed");
            return 0;
        }
        packet.resize(static_cast<std::size_t>(n));
        auto frame = platform::decodeXPCFrame(packet);
        if (!frame || frame->kind != platform::XPCFrameKind::reply || frame->requestId != 7) continue;
        auto snapshot = duskway::ProviderStatusSnapshot::unarchive(frame->payload, classes);
        if (snapshot && snapshot->challenge() == challenge) {
            if (mode == "readiness") {
                std::printf("proxy %lld\n", static_cast<long long>(duskway::rawValue(snapshot->proxy())));
            } else {
                std::puts("snapshot");
            }
            return 0;
        }
    }
}
