/*
 * Answers HTTP requests on a loopback port, one connection at a time, on a single background
 * thread. The constructor opens the listener and a stop pipe before starting that thread; run()
 * waits on both and passes accepted connections to answer(), which reads a head, records it and
 * sends the response set for its path. The test's thread sets responses and reads the recorded
 * requests meanwhile, so both sides take mutex_ for them.
 */
#include "tests/PlatformUpdater/LoopbackFeedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace duskway::testing {
namespace {

// Tested before a read, not after it, so a head can end up larger: at 16,383 bytes one more read
// may add 2,048.
constexpr std::size_t maximumHead = 16 * 1024;
constexpr int readTimeoutMilliseconds = 5000;

std::string statusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        default: return "Error";
    }
}

// send() may take only part of the data, so this loops until all is gone. A client that hung up
// gives an error instead of a SIGPIPE, which would end the test process; the rest is then dropped
// and the caller isn't told.
void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace

LoopbackFeedServer::LoopbackFeedServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind() picks a free one and getsockname() writes it back into
    // address, where port_ is read from.
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("loopback feed server: no listening socket");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because run() uses the listener and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

LoopbackFeedServer::~LoopbackFeedServer() {
    (void)::write(stopPipe_[1], "x", 1);
    // An answer in progress is finished first. After the join no other thread uses held_ or the
    // descriptors, so they can be closed without the lock.
    thread_.join();
    for (const int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

// Replaces an earlier response for the same path. The path must equal the request's target
// exactly, query included.
void LoopbackFeedServer::serve(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    responses_[path] = std::move(response);
}

std::string LoopbackFeedServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy, so the caller can go through it while the server records more.
std::vector<LoopbackFeedServer::Request> LoopbackFeedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackFeedServer::run() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a connection that is waiting.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) answer(connection);
        }
    }
}

// Takes over the descriptor: it is either closed here or kept in held_ for the destructor.
void LoopbackFeedServer::answer(int connection) {
    std::string head;
    // One deadline covers the whole head: if the first bytes take 3 seconds, 2 remain for the
    // rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMilliseconds);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < maximumHead) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{connection, POLLIN, 0};
        // The test for zero or less comes first because poll() takes a negative timeout as no
        // limit. After a timeout, what has arrived is still parsed and recorded.
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[2048];
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    // "GET /path HTTP/1.1"
    const auto first = head.find(' ');
    // For "GET /feed HTTP/1.1" the spaces are at 3 and 9, so the path is the 5 characters from 4.
    // Without two spaces the path is empty.
    const auto second = first == std::string::npos ? std::string::npos : head.find(' ', first + 1);
    const std::string path = second == std::string::npos ? "" : head.substr(first + 1, second - first - 1);

    Response response{404, "not found", std::nullopt, false, false, {}};
    {
        std::lock_guard lock(mutex_);
        // Recorded before any reply is sent, so a client that has its answer will find its request
        // in requests().
        requests_.push_back(Request{path, head});
        // Copied, so that the lock isn't held during the slow sends below.
        if (auto found = responses_.find(path); found != responses_.end()) response = found->second;
        if (response.hang) {
            held_.push_back(connection);
            return;
        }
    }
    const std::size_t announced = response.announcedLength.value_or(response.body.size());
    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + statusText(response.status) +
                        "\r\nContent-Type: application/octet-stream\r\n";
    if (!response.unannounced) reply += "Content-Length: " + std::to_string(announced) + "\r\n";
    reply += response.headers;
    reply += "Connection: close\r\n\r\n";
    sendAll(connection, reply);
    // With a 10-byte body, announcing 100 sends 10 and then closes early, while announcing 4 sends
    // only 4.
    sendAll(connection, response.body.substr(0, std::min(announced, response.body.size())));
    ::shutdown(connection, SHUT_WR);
    ::close(connection);
}

}  // namespace duskway::testing
