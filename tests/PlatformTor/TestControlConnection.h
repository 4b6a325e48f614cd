/*
 * Connects and authenticates in the constructor, then exchanges one command and reply at a time.
 * command sends a line and gathers what readLine returns up to the reply's last line, and getinfo
 * strips the protocol framing from such a reply. Bytes received beyond a line wait in buffer_ for
 * the next call. Callers check authenticated() first, because a failed connection otherwise looks
 * like an empty reply.
 */
#pragma once
// A blocking control connection of the test's own to a daemon, to look at what the
// layer set up (options, circuits). Every read is bounded by a receive timeout.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Tor/ControlProtocol.h"
#include "base/file_text.h"

namespace duskway::test {

class TestControlConnection {
public:
    TestControlConnection(const std::filesystem::path& socketPath, const std::filesystem::path& cookiePath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The 10 s apply to each recv, so a reply that arrives in pieces may take longer in total.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and one byte is held back, so the path stays null-terminated.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const auto text = readFileText(cookiePath);
        const std::vector<std::uint8_t> cookie(text.begin(), text.end());
        auto reply = command("AUTHENTICATE " + torclient::hexText(cookie));
        authenticated_ = !reply.empty() && reply.back() == "250 OK";
    }
    ~TestControlConnection() { ::close(fd_); }

    bool authenticated() const { return authenticated_; }

    // The reply's lines; empty when the connection ended or timed out.
    std::vector<std::string> command(const std::string& line) {
        std::string out = line + "\r\n";
        // MSG_NOSIGNAL makes writing to a daemon that has gone an error instead of a SIGPIPE,
        // which would end the test program.
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
        std::vector<std::string> reply;
        for (;;) {
            auto next = readLine();
            if (!next) return {};
            // Asynchronous events have status 650 and may arrive ahead of the reply.
            if (next->starts_with("650")) continue;
            reply.push_back(*next);
            // A space after the status code marks the last line; "250-" and "250+" announce more.
            if (next->size() >= 4 && (*next)[3] == ' ') return reply;
        }
    }

    // The value of one GETINFO key, data blocks included.
    std::string getinfo(const std::string& key) {
        auto reply = command("GETINFO " + key);
        std::string value;
        for (const auto& line : reply) {
            // The prefix is four characters, the key and an equals sign: for net/listeners/socks
            // (19 characters) the value starts at 24.
            if (line.starts_with("250-" + key + "="))
                value += line.substr(5 + key.size());
            else if (line.starts_with("250+" + key + "="))
                value += line.substr(5 + key.size());
            else if (!line.starts_with("250"))
                value += line + "\n";
        }
        return value;
    }

private:
    std::optional<std::string> readLine() {
        for (;;) {
            // The buffer comes first because one recv may bring several lines. Searching it from
            // the start also finds a line end split between two chunks.
            if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    bool authenticated_ = false;
    std::string buffer_;
};

}  // namespace duskway::test
