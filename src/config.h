#pragma once
// The resolver's configuration: DNS upstreams reached directly or through Tor,
// the route order, time limits, and the settings of the Tor runtime manager.
//
// `new` and `default` are C++ keywords, so the two starting points are called
// Config::new_() and Config::default_() (and TorSettings::default_()).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/net.h"
#include "src/error.h"
#include "src/tor_streams.h"

namespace duskway::config {

using Duration = std::chrono::nanoseconds;

enum class RouteOrder : std::uint8_t { TorThenDirect, DirectThenTor, TorOnly, DirectOnly };

// "tor-then-direct", "direct-then-tor", "tor-only", "direct-only".
std::string_view display(RouteOrder order) noexcept;
// The variant name: "TorThenDirect", …
std::string_view debug(RouteOrder order) noexcept;

// A DNS server reached directly, by its numeric socket address.
struct Upstream {
    enum class Kind : std::uint8_t { Udp, Tcp };

    Kind kind = Kind::Udp;
    net::SocketAddress address;

    static Upstream Udp(net::SocketAddress address) { return {Kind::Udp, address}; }
    static Upstream Tcp(net::SocketAddress address) { return {Kind::Tcp, address}; }

    // An optional exact-case "udp://" or "tcp://" prefix (UDP without one), then a socket text.
    static error::Result<Upstream> parse(std::string_view text);

    // "udp://192.0.2.1:53", "tcp://[2001:db8::1]:853"; also the display form.
    std::string url() const;
    std::string display() const { return url(); }
    // "Udp(192.0.2.1:53)".
    std::string debug() const;

    bool operator==(const Upstream&) const = default;
};

// A numeric socket address with the lenient forms operators write: a bare
// address gets port 53, IPv4 may sit in brackets, the port may carry a "+".
error::Result<net::SocketAddress> parse_socket(std::string_view text);

// A DNS server reached through a Tor stream: a host name, an onion-service
// address or an IP address (IPv6 without brackets), with letter case as written.
struct TorUpstream {
    std::string host;
    std::uint16_t port = 53;

    static error::Result<TorUpstream> parse(std::string_view text, std::uint16_t default_port);
    // Refuses hosts the Tor client cannot take as a stream target and malformed onion names.
    static error::Result<TorUpstream> checked(std::string host, std::uint16_t port);

    // The stream target: "[host]:port" when the host holds ":", else "host:port"; also the display form.
    std::string authority() const;
    std::string display() const { return authority(); }
    // TorUpstream { host: "dns.example", port: 53 }
    std::string debug() const;

    bool operator==(const TorUpstream&) const = default;
};

// A Tor stream opener injected by a caller, used instead of the Tor client.
class SharedStreams {
public:
    explicit SharedStreams(std::shared_ptr<tor::TorStreams> streams) : streams_(std::move(streams)) {}

    tor::TorStreams& operator*() const noexcept { return *streams_; }
    tor::TorStreams* operator->() const noexcept { return streams_.get(); }
    const std::shared_ptr<tor::TorStreams>& get() const noexcept { return streams_; }

    std::string debug() const { return "SharedStreams(..)"; }

    // The same opener, not an equal one.
    bool operator==(const SharedStreams&) const = default;

private:
    std::shared_ptr<tor::TorStreams> streams_;
};

}  // namespace duskway::config

namespace duskway::tor {

struct TorcoreSettings {
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> cache_dir;
    config::Duration bootstrap_timeout = std::chrono::seconds(120);

    bool operator==(const TorcoreSettings&) const = default;
};

// Whether and how the Tor client runs: Disabled, or Torcore with its settings.
class TorMode {
public:
    struct Disabled {
        bool operator==(const Disabled&) const = default;
    };

    static TorMode disabled() { return TorMode(Disabled{}); }
    static TorMode torcore(TorcoreSettings settings = {}) { return TorMode(std::move(settings)); }

    bool is_disabled() const noexcept { return std::holds_alternative<Disabled>(value_); }
    // The Tor client's settings, or nullptr when disabled.
    const TorcoreSettings* torcore_settings() const noexcept { return std::get_if<TorcoreSettings>(&value_); }

    bool operator==(const TorMode&) const = default;

private:
    explicit TorMode(std::variant<Disabled, TorcoreSettings> value) : value_(std::move(value)) {}

    std::variant<Disabled, TorcoreSettings> value_;
};

// The Tor runtime manager's settings: a plain value the manager copies.
struct TorSettings {
    std::vector<config::TorUpstream> probe_targets;
    TorMode mode = TorMode::torcore();
    config::Duration probe_interval = std::chrono::seconds(30);
    config::Duration probe_timeout = std::chrono::seconds(10);
    config::Duration initial_backoff = std::chrono::seconds(1);
    config::Duration max_backoff = std::chrono::seconds(60);
    // 0 counts as 1.
    std::uint32_t failures_before_renewal = 1;

    // The Tor client without folders and a 120 s bootstrap bound, probing one public resolver.
    static TorSettings default_();
    static TorSettings torcore() { return default_(); }
    // The same values with the Tor client switched off.
    static TorSettings disabled();

    bool operator==(const TorSettings&) const = default;
};

}  // namespace duskway::tor

namespace duskway::config {

struct Config {
    std::vector<Upstream> upstreams;
    std::vector<TorUpstream> tor_upstreams;
    tor::TorSettings tor_settings = tor::TorSettings::disabled();
    Duration attempt_timeout = std::chrono::seconds(5);
    Duration tor_route_budget = std::chrono::seconds(3);
    Duration request_timeout = std::chrono::seconds(10);
    std::size_t attempts_per_route = 2;
    std::size_t cache_capacity = 1024;
    std::optional<SharedStreams> tor_streams;
    std::uint32_t cache_max_ttl = 3600;  // seconds
    RouteOrder route_order = RouteOrder::TorThenDirect;

    // No upstreams, Tor disabled, the limits above.
    static Config new_() { return Config{}; }
    // As new_(), with a public resolver's two IPv4 addresses as direct upstreams
    // over UDP, its host name over Tor and the Tor client switched on.
    static Config default_();

    Config with_upstream(Upstream upstream) const;
    // Parses the text with TorUpstream::parse(text, 53).
    error::Result<Config> with_tor_upstream(std::string_view text) const;
    Config with_tor_settings(tor::TorSettings settings) const;
    Config with_torcore(tor::TorcoreSettings settings) const;
    Config with_tor_streams(SharedStreams streams) const;
    // 0 stores 1.
    Config with_attempts_per_route(std::size_t attempts) const;

    // Tor can carry queries unless it is disabled and no opener is injected.
    bool tor_available() const noexcept;
    error::Result<void> validate() const;

    bool operator==(const Config&) const = default;
};

}  // namespace duskway::config
