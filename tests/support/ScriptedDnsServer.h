#pragma once
// A DNS server for tests on 127.0.0.1 and ::1, UDP and TCP (two-byte length prefix)
// on one port, answering from a script: per name and type an answer (records, a
// response code, truncation), silence, or bytes a test builds itself. It records
// every query. Runs on a thread of its own until it is destroyed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/expected.h"

namespace duskway::test {

class ScriptedDnsServer {
public:
    struct Record {
        std::uint16_t type = 1;
        std::uint32_t ttl = 60;
        std::vector<std::uint8_t> data;
        static Record a(const std::string& ipv4, std::uint32_t ttl = 60);
        static Record aaaa(const std::string& ipv6, std::uint32_t ttl = 60);
        static Record cname(const std::string& target, std::uint32_t ttl = 60);
        static Record mx(std::uint16_t preference, const std::string& exchange, std::uint32_t ttl = 60);
        // One character-string: at most 255 bytes.
        static Record txt(const std::string& text, std::uint32_t ttl = 60);
    };
    struct Answer {
        std::uint8_t rcode = 0;
        std::vector<Record> records;
        bool truncated = false;
    };
    // No reply: a UDP query is dropped, a TCP connection is held open without an answer.
    struct Silence {};
    // A TCP connection is closed at once; a UDP query is dropped.
    struct Close {};
    // The answer, sent only once `after` has passed; other queries are served meanwhile.
    struct Late {
        std::chrono::milliseconds after{0};
        Answer answer;
    };
    struct Query {
        std::string name;  // lower case, no final dot
        std::uint16_t type = 0;
        bool tcp = false;
        std::vector<std::uint8_t> message;
    };
    // Builds the whole reply from the query (no length prefix); nullopt sends nothing.
    using Custom = std::function<std::optional<std::vector<std::uint8_t>>(const Query&)>;
    using Response = std::variant<Answer, Silence, Close, Custom, Late>;

    static Expected<std::unique_ptr<ScriptedDnsServer>, std::string> start();
    ~ScriptedDnsServer();
    ScriptedDnsServer(const ScriptedDnsServer&) = delete;
    ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    bool hasIpv6() const noexcept { return hasIpv6_; }

    // Names are matched without regard to case and a final dot.
    void script(const std::string& name, std::uint16_t type, Response response);
    // For queries the script does not name; NXDOMAIN unless set.
    void scriptDefault(Response response);
    // For queries of `type` the script does not name; before the default above.
    void scriptDefault(std::uint16_t type, Response response);
    std::vector<Query> queries() const;
    std::size_t countFor(const std::string& name) const;

    // The reply bytes for `query` under the script (no length prefix), for tests of the server itself.
    std::optional<std::vector<std::uint8_t>> replyTo(const Query& query, bool& close) const;

private:
    ScriptedDnsServer() = default;
    struct Sockets;
    static std::string normalName(std::string name);
    Response responseTo(const Query& query) const;
    static asio::awaitable<void> lateReply(asio::ip::udp::socket& socket, asio::ip::udp::endpoint peer,
                                           std::vector<std::uint8_t> reply, std::chrono::milliseconds after);
    static asio::awaitable<void> udpLoop(ScriptedDnsServer* self, asio::ip::udp::socket& socket);
    static asio::awaitable<void> tcpLoop(ScriptedDnsServer* self, asio::ip::tcp::acceptor& acceptor);
    static asio::awaitable<void> tcpSession(ScriptedDnsServer* self, asio::ip::tcp::socket socket);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::uint16_t>, Response> script_;
    std::map<std::uint16_t, Response> typeDefaults_;
    Response default_ = Answer{3, {}, false};
    std::vector<Query> queries_;

    std::uint16_t port_ = 0;
    bool hasIpv6_ = false;
    asio::io_context context_;
    std::unique_ptr<Sockets> sockets_;
    std::thread thread_;
};

// A name in wire form, uncompressed, with the root label at its end.
std::vector<std::uint8_t> encodeDnsName(const std::string& name);

// A recursive query for `name` and `type`, class IN, with the id `id`.
std::vector<std::uint8_t> dnsQuery(const std::string& name, std::uint16_t type, std::uint16_t id);

// Parses the question of a DNS message: name (lower case, no final dot) and type.
std::optional<std::pair<std::string, std::uint16_t>> parseDnsQuestion(std::span<const std::uint8_t> message);

}  // namespace duskway::test
