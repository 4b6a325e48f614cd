/*
 * Pins how configuration is read from text, built up and validated. Direct upstreams parse to an
 * IP socket with a protocol, Tor upstreams to a host and port, and both fail with exact errors
 * that the tables spell out. Builder calls return changed copies, so the tests branch several
 * variants off one base. The validation table then combines route order, Tor source and upstream
 * lists to fix which rule is reported first. Nothing connects to a network.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/config.h"

using namespace duskway;
using config::Config;
using config::RouteOrder;
using config::TorUpstream;
using config::Upstream;
using error::Error;
using namespace std::chrono_literals;

namespace {

// A published v3 onion identifier (its key is the first RFC 8032 test key).
const std::string kOnion = "25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkenl5sid";
// Another published one, with a different key.
const std::string kOtherOnion = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd";

// Fills the stream slot of a configuration. Its connect, if awaited, finishes at once with the
// not-connected error.
class NoStreams : public tor::TorStreams {
public:
    asio::awaitable<error::Result<tor::AsyncStreamPtr>> connect(std::string, tor::Deadline) override {
        co_return unexpected(Error::torNotConnected());
    }
};

// Each call wraps a new object, so two results can be told apart by pointer.
config::SharedStreams someStreams() { return config::SharedStreams(std::make_shared<NoStreams>()); }

// Expects text that already has its quotes and escapes, as the error message shows it.
std::string notAnIp(const std::string& quotedText) {
    return "configuration error: " + quotedText + " is not an IP address; direct upstreams must be IPs";
}

}  // namespace

TEST(UpstreamParse, AcceptsTheNumericForms) {
    struct Case {
        std::string text;
        std::string url;
    };
    const Case cases[] = {
        {"udp://192.0.2.1", "udp://192.0.2.1:53"},
        {"tcp://[2001:db8::1]:853", "tcp://[2001:db8::1]:853"},
        {"192.0.2.1:5353", "udp://192.0.2.1:5353"},
        {"\u00A0 udp://127.0.0.1:53\n", "udp://127.0.0.1:53"},
        // A port follows an IPv6 address only inside brackets.
        {"2001:db8::1:53", "udp://[2001:db8::1:53]:53"},
        {"::1", "udp://[::1]:53"},
        {"[::1]", "udp://[::1]:53"},
        {"[[::1]]", "udp://[::1]:53"},
        {"tcp://[127.0.0.1]:53", "tcp://127.0.0.1:53"},
        {"[127.0.0.1]", "udp://127.0.0.1:53"},
        {"127.0.0.1:+53", "udp://127.0.0.1:53"},
        {"[::1]:+853", "udp://[::1]:853"},
        {"127.0.0.1:00053", "udp://127.0.0.1:53"},
        {"127.0.0.1:65535", "udp://127.0.0.1:65535"},
        {"127.0.0.1:0", "udp://127.0.0.1:0"},  // refused later, by the provider
        {"::ffff:192.0.2.1", "udp://[::ffff:192.0.2.1]:53"},
    };
    for (const auto& c : cases) {
        const auto upstream = Upstream::parse(c.text);
        // Ends the test at the first row that fails to parse, since the lines below dereference
        // the result.
        ASSERT_TRUE(upstream) << c.text << ": " << upstream.error().display();
        EXPECT_EQ(upstream->url(), c.url) << c.text;
        EXPECT_EQ(upstream->display(), c.url);
    }
}

TEST(UpstreamParse, RefusesAnythingButAnIpAndQuotesTheSocketText) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"UDP://127.0.0.1", "\"UDP://127.0.0.1\""},  // the prefix is exact-case
        {"udp://", "\"\""},
        {"tcp://dns.example:53", "\"dns.example:53\""},
        {"dns.example", "\"dns.example\""},
        {"udp:// 127.0.0.1", "\" 127.0.0.1\""},
        {"127.0.0.1:65536", "\"127.0.0.1:65536\""},
        {"127.0.0.1:", "\"127.0.0.1:\""},
        {"127.0.0.1:+", "\"127.0.0.1:+\""},
        {"127.0.0.1:-53", "\"127.0.0.1:-53\""},
        {"127.0.0.1:000053", "\"127.0.0.1:000053\""},
        {"127.0.0.1:5x", "\"127.0.0.1:5x\""},
        {"01.2.3.4", "\"01.2.3.4\""},
        {"[::1]x", "\"[::1]x\""},
        {"[::1]:", "\"[::1]:\""},
        {"[dns.example]:53", "\"[dns.example]:53\""},
        {"fe80::1%eth0", "\"fe80::1%eth0\""},
        {"127.0.0.1\n:53", "\"127.0.0.1\\n:53\""},
    };
    for (const auto& c : cases) {
        const auto upstream = Upstream::parse(c.text);
        ASSERT_FALSE(upstream) << c.text;
        EXPECT_EQ(upstream.error().kind(), Error::Kind::Config);
        EXPECT_EQ(upstream.error().display(), notAnIp(c.quoted)) << c.text;
    }
}

TEST(UpstreamParse, KeepsKindAndAddress) {
    const auto upstream = Upstream::parse("tcp://[::1]:853");
    ASSERT_TRUE(upstream);
    EXPECT_EQ(upstream->kind, Upstream::Kind::Tcp);
    EXPECT_TRUE(upstream->address.address.isV6());
    EXPECT_EQ(upstream->address.port, 853);
    // The debug form names the kind and leaves out the URL scheme.
    EXPECT_EQ(upstream->debug(), "Tcp([::1]:853)");
}

TEST(TorUpstreamParse, AcceptsNamesAddressesAndPorts) {
    struct Case {
        std::string text;
        std::uint16_t defaultPort;
        std::string host;
        std::uint16_t port;
        std::string authority;
    };
    // The host is stored without brackets and keeps its letter case; authority puts the brackets
    // back for IPv6. In 2001:db8::1:853 the whole text is a valid address, so 853 belongs to the
    // host and the default port 53 applies.
    const Case cases[] = {
        {"dns.example", 53, "dns.example", 53, "dns.example:53"},
        {"dns.example", 853, "dns.example", 853, "dns.example:853"},
        {"dns.example:5353", 53, "dns.example", 5353, "dns.example:5353"},
        {" Dns.Example:+53\t", 53, "Dns.Example", 53, "Dns.Example:53"},
        {"::1", 53, "::1", 53, "[::1]:53"},
        {"[::1]:853", 53, "::1", 853, "[::1]:853"},
        {"[::1]", 853, "::1", 853, "[::1]:853"},
        {"2001:db8::1:853", 53, "2001:db8::1:853", 53, "[2001:db8::1:853]:53"},
        {"127.0.0.1", 53, "127.0.0.1", 53, "127.0.0.1:53"},
        {"127.0.0.1:853", 53, "127.0.0.1", 853, "127.0.0.1:853"},
    };
    for (const auto& c : cases) {
        const auto upstream = TorUpstream::parse(c.text, c.defaultPort);
        ASSERT_TRUE(upstream) << c.text << ": " << upstream.error().display();
        EXPECT_EQ(upstream->host, c.host) << c.text;
        EXPECT_EQ(upstream->port, c.port) << c.text;
        EXPECT_EQ(upstream->authority(), c.authority) << c.text;
    }
}

// Outer Unicode white space is removed before parsing, so the error carries the trimmed text,
// which is empty for a blank input.
TEST(TorUpstreamParse, SyntaxFailuresQuoteTheTrimmedText) {
    struct Case {
        std::string text;
        std::string payload;
    };
    const Case cases[] = {
        {"", ""},
        {" \u3000 ", ""},
        {"a:b:53", "a:b:53"},
        {" :53", ":53"},
        {"dns.example:", "dns.example:"},
        {"dns.example:65536", "dns.example:65536"},
        {"dns.example:x", "dns.example:x"},
        {"[::1]x", "[::1]x"},
        {"[::1]:", "[::1]:"},
        {"[::1]:x", "[::1]:x"},
        {"[::1", "[::1"},
        {"[dns.example]:53", "[dns.example]:53"},
        {"[127.0.0.1]:53", "[127.0.0.1]:53"},
    };
    for (const auto& c : cases) {
        const auto upstream = TorUpstream::parse(c.text, 53);
        ASSERT_FALSE(upstream) << c.text;
        // Compares the whole error value, so the kind has to match as well as the text.
        EXPECT_EQ(upstream.error(), Error::invalidName(c.payload)) << c.text;
    }
}

// A v3 identifier is 56 base32 characters, or 35 bytes: a 32-byte key, a 2-byte checksum and the
// version byte 3. Only the label right before .onion has to be one, so subdomains in front are
// fine, and the suffix is recognised in either letter case.
TEST(TorUpstreamCheck, OnionHostsMustCarryAValidV3Identifier) {
    struct Case {
        std::string host;
        bool accepted;
    };
    // The last character holds the low five bits of the version byte: d stands for 3, so putting e
    // in its place makes it 4.
    const Case cases[] = {
        {kOnion + ".onion", true},
        {kOtherOnion + ".onion", true},
        {"www." + kOnion + ".onion", true},
        {"a.b." + kOnion + ".onion", true},
        {"PG6MMJIYJMCRSSLVYKFWNNTLARU7P5SVN6Y2YMMJU6NUBXNDF4PSCRYD.ONION", true},
        {kOnion + ".OnIon", true},
        {kOnion.substr(1) + ".onion", false},                                       // 55 characters
        {kOnion + "a.onion", false},                                                // 57 characters
        {kOnion.substr(0, 55) + "e.onion", false},                                  // version byte 4
        {"25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkenj73qe.onion", false},  // version 4, own checksum
        {kOnion.substr(0, 50) + "aaaaaa.onion", false},                             // checksum mismatch
        {kOnion.substr(0, 55) + "1.onion", false},                                  // not base32
        {"dns.onion", false},
        {".onion", false},
        {"onion", true},  // not an onion host at all
        {"dns.example", true},
    };
    for (const auto& c : cases) {
        // Takes a host and port that are already split, so this test reaches the host rules
        // without going through the text parser.
        const auto upstream = TorUpstream::checked(c.host, 853);
        EXPECT_EQ(upstream.has_value(), c.accepted) << c.host;
        if (upstream) {
            EXPECT_EQ(upstream->host, c.host);  // letter case is kept
        } else {
            // The payload is put together from host and port, so the port shows up although the
            // host is what was refused.
            EXPECT_EQ(upstream.error(), Error::invalidName(c.host + ":853"));
        }
    }
}

TEST(TorUpstreamCheck, FailuresFromParseNameHostAndPort) {
    // The text splits without trouble and fails only at the host check, where dns is no
    // identifier. The error carries the trimmed text.
    const auto onion = TorUpstream::parse(" dns.ONION:853 ", 53);
    ASSERT_FALSE(onion);
    EXPECT_EQ(onion.error(), Error::invalidName("dns.ONION:853"));
    EXPECT_EQ(onion.error().display(), "invalid DNS name: \"dns.ONION:853\"");

    // The limit is 255 characters: 256 are refused here, and 255 pass below.
    const std::string longHost(256, 'a');
    const auto tooLong = TorUpstream::parse(longHost, 53);
    ASSERT_FALSE(tooLong);
    // The default port appears in the error although the input had none, unlike a syntax failure,
    // which quotes only what was given.
    EXPECT_EQ(tooLong.error(), Error::invalidName(longHost + ":53"));
    EXPECT_TRUE(TorUpstream::parse(std::string(255, 'a'), 53));

    // The length 3 keeps the NUL inside the string; the literal alone would end after the first
    // letter and be a valid host.
    EXPECT_FALSE(TorUpstream::checked(std::string("a\0b", 3), 53));
    EXPECT_FALSE(TorUpstream::checked("", 53));
}

TEST(TorUpstream, DebugFormNamesTheFields) {
    EXPECT_EQ((TorUpstream{"dns.example", 53}.debug()), "TorUpstream { host: \"dns.example\", port: 53 }");
}

TEST(RouteOrder, TextsAndDebugNames) {
    struct Case {
        RouteOrder order;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {RouteOrder::TorThenDirect, "tor-then-direct", "TorThenDirect"},
        {RouteOrder::DirectThenTor, "direct-then-tor", "DirectThenTor"},
        {RouteOrder::TorOnly, "tor-only", "TorOnly"},
        {RouteOrder::DirectOnly, "direct-only", "DirectOnly"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::display(c.order), c.text);
        EXPECT_EQ(config::debug(c.order), c.debug);
    }
    // Pins the number of the last route order, so inserting another one ahead of it is noticed.
    EXPECT_EQ(static_cast<int>(RouteOrder::DirectOnly), 3);
}

TEST(ConfigDefaults, NewStartsEmptyWithTorDisabled) {
    const auto config = Config::new_();
    EXPECT_TRUE(config.upstreams.empty());
    EXPECT_TRUE(config.tor_upstreams.empty());
    EXPECT_EQ(config.tor_settings, tor::TorSettings::disabled());
    EXPECT_EQ(config.attempt_timeout, 5s);
    EXPECT_EQ(config.tor_route_budget, 3s);
    EXPECT_EQ(config.request_timeout, 10s);
    EXPECT_EQ(config.attempts_per_route, 2u);
    EXPECT_EQ(config.cache_capacity, 1024u);
    EXPECT_FALSE(config.tor_streams.has_value());
    EXPECT_EQ(config.cache_max_ttl, 3600u);
    EXPECT_EQ(config.route_order, RouteOrder::TorThenDirect);
    // Tor counts as available through the mode or through injected streams, and a new
    // configuration has neither.
    EXPECT_FALSE(config.tor_available());
    // A value-initialised configuration has to equal the one from new_, so a default changed in
    // one of them must hold for both.
    EXPECT_EQ(Config{}, config);
}

// Ties the presets together: default_ equals torcore, and disabled differs from them in nothing
// but its mode. A changed interval or backoff therefore has to be the same in all three.
TEST(ConfigDefaults, TorSettingsPresets) {
    const auto settings = tor::TorSettings::default_();
    EXPECT_EQ(settings, tor::TorSettings::torcore());
    ASSERT_EQ(settings.probe_targets.size(), 1u);
    EXPECT_EQ(settings.probe_targets[0].port, 53);
    EXPECT_FALSE(net::parse_ip(settings.probe_targets[0].host).has_value());  // a host name
    // The pointer is null unless the mode is torcore, so it is asserted before the dereferences
    // that follow.
    ASSERT_NE(settings.mode.torcore_settings(), nullptr);
    EXPECT_EQ(*settings.mode.torcore_settings(), tor::TorcoreSettings{});
    EXPECT_FALSE(settings.mode.torcore_settings()->state_dir.has_value());
    EXPECT_EQ(settings.mode.torcore_settings()->bootstrap_timeout, 120s);
    EXPECT_EQ(settings.probe_interval, 30s);
    EXPECT_EQ(settings.probe_timeout, 10s);
    EXPECT_EQ(settings.initial_backoff, 1s);
    EXPECT_EQ(settings.max_backoff, 60s);
    EXPECT_EQ(settings.failures_before_renewal, 1u);

    auto disabled = tor::TorSettings::disabled();
    EXPECT_TRUE(disabled.mode.is_disabled());
    disabled.mode = tor::TorMode::torcore();
    EXPECT_EQ(disabled, settings);  // only the mode differs

    const auto config = Config::default_();
    EXPECT_EQ(config.tor_settings, settings);
    ASSERT_EQ(config.tor_upstreams.size(), 1u);
    EXPECT_EQ(config.tor_upstreams[0].port, 53);
    EXPECT_TRUE(config.tor_available());
    ASSERT_EQ(config.upstreams.size(), 2u);
    // The addresses themselves are not pinned, only that they are two different IPv4 servers over
    // UDP on port 53.
    for (const auto& upstream : config.upstreams) {
        EXPECT_EQ(upstream.kind, Upstream::Kind::Udp);
        EXPECT_TRUE(upstream.address.address.isV4());
        EXPECT_EQ(upstream.address.port, 53);
    }
    EXPECT_NE(config.upstreams[0], config.upstreams[1]);
}

// The builders are chained and branched from shared bases, which works because each returns a new
// configuration and leaves the one it was called on as it was.
TEST(ConfigBuilders, ChangeOneFieldEach) {
    auto parsed = Config::new_().with_tor_upstream("[::1]:853");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->tor_upstreams, (std::vector<TorUpstream>{{"::1", 853}}));
    // This builder parses text and so returns a result that can fail, unlike the others, which
    // take finished values.
    const auto failed = parsed->with_tor_upstream("a:b:c");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error::invalidName("a:b:c"));

    const auto direct = Upstream::parse("127.0.0.1");
    ASSERT_TRUE(direct);
    // Upstreams are appended without a check for duplicates, so the same one twice gives two
    // entries. An attempt count of 0 is raised to 1.
    const auto config = parsed->with_upstream(*direct).with_upstream(*direct).with_attempts_per_route(0);
    EXPECT_EQ(config.upstreams.size(), 2u);
    EXPECT_EQ(config.attempts_per_route, 1u);
    EXPECT_EQ(config.with_attempts_per_route(4).attempts_per_route, 4u);

    // These differ from the default settings, so the equality below shows that the given ones were
    // taken over.
    tor::TorcoreSettings folders{"/state", "/cache", 7s};
    const auto torcore = config.with_torcore(folders);
    ASSERT_NE(torcore.tor_settings.mode.torcore_settings(), nullptr);
    EXPECT_EQ(*torcore.tor_settings.mode.torcore_settings(), folders);
    EXPECT_EQ(torcore.tor_settings.probe_interval, 30s);  // the rest of the settings stay

    auto settings = tor::TorSettings::default_();
    settings.failures_before_renewal = 5;
    EXPECT_EQ(config.with_tor_settings(settings).tor_settings, settings);

    const auto first = someStreams();
    const auto second = someStreams();
    // A second injection replaces the first, which the pointer comparison below confirms.
    const auto injected = config.with_tor_streams(first).with_tor_streams(second);
    ASSERT_TRUE(injected.tor_streams.has_value());
    EXPECT_EQ(injected.tor_streams->get(), second.get());
    EXPECT_EQ(injected.tor_streams->debug(), "SharedStreams(..)");
    // The mode of this configuration is still disabled; the injected streams alone make Tor
    // available.
    EXPECT_TRUE(injected.tor_available());
}

// The rules apply in a fixed order: no upstream at all, then tor-only with Tor disabled, then a
// missing Tor upstream, then a missing direct one. For example, tor-only with Tor disabled and
// just a direct upstream breaks two rules, and the error names the disabled Tor.
TEST(ConfigValidate, AppliesTheRouteRulesInOrder) {
    const auto direct = Upstream::parse("127.0.0.1");
    ASSERT_TRUE(direct);
    const TorUpstream torUpstream{"dns.example", 53};
    // Injected leaves the mode disabled and supplies streams instead, so it shows that validation
    // accepts either source of Tor.
    enum class Tor { Disabled, Torcore, Injected };
    struct Case {
        RouteOrder order;
        Tor tor;
        bool withDirect;
        bool withTor;
        std::string error;  // empty when valid
    };
    const std::string noTorUpstream =
        "configuration error: route {} routes through Tor, but no Tor upstream is configured";
    const std::string noDirect =
        "configuration error: route {} falls back to direct lookups, but no direct upstream is configured";
    const std::string torDisabled = "configuration error: route tor-only needs Tor, but Tor is disabled";
    // Takes the template by value, so the shared text stays intact for the next row. The text must
    // contain {}, since replace throws when find comes back empty-handed.
    const auto with = [](std::string text, const char* order) { return text.replace(text.find("{}"), 2, order); };
    // Tor-then-direct is valid with Tor disabled and only a direct upstream, because the Tor part
    // is then not required. With only a Tor upstream it fails whether Tor is on or off, since the
    // direct fallback has nowhere to go.
    const Case cases[] = {
        {RouteOrder::TorOnly, Tor::Disabled, false, false, "no upstream DNS servers configured"},
        {RouteOrder::TorThenDirect, Tor::Torcore, false, false, "no upstream DNS servers configured"},
        {RouteOrder::TorThenDirect, Tor::Torcore, false, true, with(noDirect, "tor-then-direct")},
        {RouteOrder::TorOnly, Tor::Disabled, false, true, torDisabled},
        {RouteOrder::TorOnly, Tor::Disabled, true, false, torDisabled},
        {RouteOrder::TorOnly, Tor::Injected, true, false, with(noTorUpstream, "tor-only")},
        {RouteOrder::DirectThenTor, Tor::Torcore, true, false, with(noTorUpstream, "direct-then-tor")},
        {RouteOrder::DirectOnly, Tor::Torcore, false, true, with(noDirect, "direct-only")},
        {RouteOrder::DirectOnly, Tor::Disabled, false, true, with(noDirect, "direct-only")},
        {RouteOrder::TorThenDirect, Tor::Disabled, false, true, with(noDirect, "tor-then-direct")},
        {RouteOrder::TorThenDirect, Tor::Torcore, true, true, ""},
        {RouteOrder::TorThenDirect, Tor::Disabled, true, false, ""},
        {RouteOrder::DirectOnly, Tor::Torcore, true, false, ""},
        {RouteOrder::TorOnly, Tor::Injected, false, true, ""},
        {RouteOrder::TorOnly, Tor::Torcore, false, true, ""},
    };
    for (const auto& c : cases) {
        // Starts with Tor disabled and both lists empty, so the Disabled rows need no branch and
        // each flag only adds something.
        auto config = Config::new_();
        config.route_order = c.order;
        if (c.tor == Tor::Torcore) config = config.with_torcore({});
        if (c.tor == Tor::Injected) config = config.with_tor_streams(someStreams());
        if (c.withDirect) config.upstreams.push_back(*direct);
        if (c.withTor) config.tor_upstreams.push_back(torUpstream);
        const auto result = config.validate();
        // The rows carry no name, so the label spells out the whole combination for the failure
        // message.
        const auto label = std::string(config::display(c.order)) + " tor=" + std::to_string(static_cast<int>(c.tor)) +
                           " direct=" + std::to_string(c.withDirect) + " torUpstream=" + std::to_string(c.withTor);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error is not
            // called on a valid result.
            EXPECT_TRUE(result) << label << ": " << result.error().display();
        } else {
            ASSERT_FALSE(result) << label;
            EXPECT_EQ(result.error().display(), c.error) << label;
        }
    }
}
