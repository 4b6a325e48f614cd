#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests: it serves the
// responses a test sets per path (404 for any other), one request per
// connection, and records every request it read. A response may announce more
// bytes than it sends (a cut-off body), announce no length at all, or never
// come (a server that hangs).
//
// Made and destroyed by the test on its main thread; it answers on a thread
// of its own, which the destructor stops and joins.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace duskway::testing {

class LoopbackFeedServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        // Content-Length to announce; the body's size when not given.
        std::optional<std::size_t> announcedLength;
        // Read the request and never answer.
        bool hang = false;
        // Send no Content-Length: the body ends when the connection closes.
        bool unannounced = false;
        // Further header lines, each ending in "\r\n".
        std::string headers = {};
    };
    struct Request {
        std::string path;
        std::string head;  // request line and headers as received
    };

    LoopbackFeedServer();
    ~LoopbackFeedServer();
    LoopbackFeedServer(const LoopbackFeedServer&) = delete;
    LoopbackFeedServer& operator=(const LoopbackFeedServer&) = delete;

    void serve(const std::string& path, Response response);
    std::string url(std::string_view path) const;
    std::vector<Request> requests() const;

private:
    void run();
    void answer(int connection);

    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Response> responses_;
    std::vector<Request> requests_;
    std::vector<int> held_;  // connections of hanging responses, closed at the end
    std::thread thread_;
};

}  // namespace duskway::testing
