#pragma once
// The ways a query travels in the benchmark, each as one "resolve" that sends a
// query and waits for its answer, bounded by its own deadline:
//   direct    length-prefixed DNS over a fresh TCP connection to the DNS server;
//   raw Tor   a minimal SOCKS5 client over the tor client's SOCKS socket, one
//             stream per query, the query sent after tor's reply to the CONNECT
//             (or, "early", as soon as tor has read the CONNECT, before its reply:
//             the way the Tor client layer sends it);
//   DNSPort   one UDP datagram to the tor client's DNSPort.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "bench/DnsQuery.h"

namespace duskway::bench {

inline constexpr auto kQueryDeadline = std::chrono::seconds(10);

class QueryPath {
public:
    virtual ~QueryPath() = default;
    // True when the matching answer arrived before the deadline.
    virtual asio::awaitable<bool> resolve(const DnsQuery& query) = 0;
};

class DirectPath final : public QueryPath {
public:
    explicit DirectPath(asio::ip::tcp::endpoint server) : server_(server) {}
    asio::awaitable<bool> resolve(const DnsQuery& query) override;

private:
    asio::ip::tcp::endpoint server_;
};

class SocksPath final : public QueryPath {
public:
    SocksPath(std::filesystem::path socksPath, std::string target, bool early)
        : socksPath_(std::move(socksPath)), target_(std::move(target)), early_(early) {}
    asio::awaitable<bool> resolve(const DnsQuery& query) override;

private:
    asio::awaitable<bool> exchange(const DnsQuery& query);
    std::filesystem::path socksPath_;
    std::string target_;
    bool early_;
};

class DnsPortPath final : public QueryPath {
public:
    explicit DnsPortPath(asio::ip::udp::endpoint dnsPort) : dnsPort_(dnsPort) {}
    asio::awaitable<bool> resolve(const DnsQuery& query) override;

private:
    asio::ip::udp::endpoint dnsPort_;
};

// Runs `task`, or gives false when the deadline comes first.
asio::awaitable<bool> boundedBy(asio::awaitable<bool> task, std::chrono::steady_clock::duration limit);

}  // namespace duskway::bench
