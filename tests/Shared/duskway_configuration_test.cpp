/*
 * Checks how a dictionary of loosely typed property values becomes either a validated
 * configuration or one specific error. Most tests build a Dict with single() or torList(), pass
 * its address to DuskwayConfiguration::make and compare the accessors or the error, so the order
 * in which faults are reported is pinned as well. Two input shapes are covered: one upstream host
 * with its port, and a list of Tor endpoints with a separate direct upstream that strict mode can
 * do without. The last tests pin the text forms of modes and errors and the rule for managing an
 * existing proxy entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/DuskwayConfiguration.h"
#include "Shared/DuskwayProxyOwnership.h"
#include "Shared/DuskwaySafetyPolicy.h"

namespace duskway_configuration_test {

using duskway::DuskwayConfiguration;
using duskway::DuskwayProxyOwnership;
using platform::PropertyValue;
using Dict = PropertyValue::Dict;
using List = PropertyValue::List;
using Error = DuskwayConfiguration::ValidationError;
using Mode = DuskwayConfiguration::RoutingMode;

// Takes PropertyValue rather than text and number so that tests can pass a wrong kind, such as
// true or a list, through the same two keys. No routingMode is set, so the default mode, enabled,
// applies.
Dict single(PropertyValue host, PropertyValue port) { return Dict{{"upstreamHost", host}, {"upstreamPort", port}}; }

// Strict is the default here because that mode accepts a Tor list without a direct upstream. The
// same dictionary with "enabled" stops at missingDirectUpstream before its list is looked at.
Dict torList(List entries, std::string mode = "strict") {
    return Dict{{"routingMode", mode}, {"torUpstreams", std::move(entries)}};
}

// Text for failure messages. error() is read only when there is no value.
std::string describe(const duskway::Expected<DuskwayConfiguration, Error>& result) {
    return result ? "a configuration" : std::string(rawValue(result.error()));
}

// Holds the dictionary by value, so its address stays valid while make() reads it in
// expectFailures().
struct FailureCase {
    const char* name;
    Dict dictionary;
    Error error;
};

// Each row must fail with exactly its own error. The ASSERT leaves this helper, not the calling
// test: a row that unexpectedly succeeds has no error to compare, so the remaining rows are
// skipped and the caller carries on.
void expectFailures(const std::vector<FailureCase>& cases) {
    for (const auto& c : cases) {
        const auto result = DuskwayConfiguration::make(&c.dictionary);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name << ": got " << describe(result);
    }
}

// A null pointer and an empty optional both mean that no configuration was given. An empty
// dictionary does count as given: without torUpstreams it is read as the single upstream form, and
// the absent host is the first fault found.
TEST(DuskwayConfiguration, MissingDictionaryAndEmptyDictionary) {
    EXPECT_EQ(DuskwayConfiguration::make(nullptr).error(), Error::missingConfiguration);
    EXPECT_EQ(DuskwayConfiguration::make(std::optional<Dict>{}).error(), Error::missingConfiguration);
    const Dict empty;
    EXPECT_EQ(DuskwayConfiguration::make(&empty).error(), Error::invalidHost);
}

// Pins the order of the checks: routing mode, presence of a direct upstream, direct host, direct
// port, kind of the list, its entries, and duplicates last. Moving a check changes which error is
// returned for input with several faults.
TEST(DuskwayConfiguration, TheFirstFailingStepDecides) {
    // Both entries are bad and would give invalidTorUpstreams by themselves, so any other error in
    // the rows using this list shows that an earlier step decided.
    const List broken{"[::1]53", 7};
    // One direct key is enough to get past missingDirectUpstream: with only the port the host is
    // at fault, with only the host the port is. In the duplicates row a.example:53 appears twice,
    // yet the port 0 of the third entry is reported, because entries are compared with one another
    // only after all of them have parsed.
    expectFailures({
        {"mode Strict beats every other fault",
         Dict{{"routingMode", "Strict"}, {"torUpstreams", 5}, {"directUpstreamHost", 1}}, Error::invalidRoutingMode},
        {"empty mode text", Dict{{"routingMode", ""}}, Error::invalidRoutingMode},
        {"mode as a number", Dict{{"routingMode", 1}, {"upstreamHost", "::1"}}, Error::invalidRoutingMode},
        {"enabled Tor list without direct keys, broken list", torList(broken, "enabled"), Error::missingDirectUpstream},
        {"no mode means enabled", Dict{{"torUpstreams", broken}}, Error::missingDirectUpstream},
        {"only the direct port", Dict{{"torUpstreams", broken}, {"directUpstreamPort", 53}}, Error::invalidHost},
        {"only the direct host", Dict{{"torUpstreams", broken}, {"directUpstreamHost", "192.0.2.1"}},
         Error::invalidPort},
        {"direct host before direct port",
         Dict{{"torUpstreams", broken}, {"directUpstreamHost", "::1"}, {"directUpstreamPort", 0}}, Error::invalidHost},
        {"list kind after the direct upstream",
         Dict{{"torUpstreams", "a.example:53"}, {"directUpstreamHost", "192.0.2.1"}, {"directUpstreamPort", 53}},
         Error::invalidTorUpstreams},
        {"duplicates are judged after every entry", torList(List{"a.example:53", "a.example:53", "b.example:0"}),
         Error::invalidPort},
        {"port text before a malformed host", torList(List{"bad_host:+53"}), Error::invalidPort},
        {"single form host before port", single("localhost", true), Error::invalidHost},
    });
}

// The single form checks the host but does not rewrite it, so upper case survives here, whereas
// entries of a Tor list are put into canonical form.
TEST(DuskwayConfiguration, SingleUpstreamFormKeepsTheHostAsGiven) {
    const auto dictionary = single("2001:DB8::1", 53);
    const auto configuration = DuskwayConfiguration::make(&dictionary);
    ASSERT_TRUE(configuration.has_value()) << describe(configuration);
    EXPECT_EQ(configuration->upstreamHost(), "2001:DB8::1");
    EXPECT_EQ(configuration->upstreamPort(), 53);
    // The one upstream fills both roles, as the sole Tor entry and as the direct upstream. An IPv6
    // host gets brackets in the joined form so that its own colons cannot be confused with the one
    // before the port.
    EXPECT_EQ(configuration->torUpstreams(), std::vector<std::string>{"[2001:DB8::1]:53"});
    EXPECT_EQ(configuration->directUpstream(), "[2001:DB8::1]:53");
    EXPECT_EQ(configuration->routingMode(), Mode::enabled);
}

TEST(DuskwayConfiguration, TorListFormWithAndWithoutDirectUpstream) {
    // Three kinds of entry in one list: the IPv6 address is shortened and lower-cased, the name is
    // lower-cased, and the port 053 becomes 53. The order of the list is kept.
    const Dict strict = torList(List{"[2001:DB8::0001]:053", "Dns.Example.NET:53", "192.0.2.7:853"});
    const auto withoutDirect = DuskwayConfiguration::make(&strict);
    ASSERT_TRUE(withoutDirect.has_value()) << describe(withoutDirect);
    EXPECT_EQ(withoutDirect->routingMode(), Mode::strict);
    EXPECT_EQ(withoutDirect->upstreamHost(), "");
    // Port 0 cannot come from valid input, so it can stand for no direct upstream.
    // directUpstream() expresses the same thing as an empty optional.
    EXPECT_EQ(withoutDirect->upstreamPort(), 0);
    EXPECT_FALSE(withoutDirect->directUpstream().has_value());
    EXPECT_EQ(withoutDirect->torUpstreams(),
              (std::vector<std::string>{"[2001:db8::1]:53", "dns.example.net:53", "192.0.2.7:853"}));

    Dict enabled = torList(List{"a.example:53"}, "enabled");
    enabled.insert_or_assign("directUpstreamHost", "192.0.2.1");
    enabled.insert_or_assign("directUpstreamPort", 5353);
    // With torUpstreams present the direct upstream comes from the two direct keys. This text
    // would fail the host rule if it were read, so success shows that the key is ignored.
    enabled.insert_or_assign("upstreamHost", "not even looked at");
    const auto withDirect = DuskwayConfiguration::make(&enabled);
    ASSERT_TRUE(withDirect.has_value()) << describe(withDirect);
    EXPECT_EQ(withDirect->upstreamHost(), "192.0.2.1");
    EXPECT_EQ(withDirect->upstreamPort(), 5353);
    EXPECT_EQ(withDirect->directUpstream(), "192.0.2.1:5353");
    EXPECT_EQ(withDirect->torUpstreams(), std::vector<std::string>{"a.example:53"});
    EXPECT_NE(*withDirect, *withoutDirect);
    // Two configurations made separately from one dictionary compare equal, so equality goes by
    // content.
    EXPECT_EQ(*withDirect, *DuskwayConfiguration::make(&enabled));
}

// The single form's host must be a plain numeric address that is neither loopback, multicast nor
// unspecified. Names, brackets, scopes, shortened IPv4 forms and octets with leading zeros are
// refused.
TEST(DuskwayConfiguration, NumericHostRule) {
    for (const char* host : {"0.1.2.3",
                             "127.0.0.53",
                             "224.0.0.1",
                             "239.1.2.3",
                             "255.255.255.255",
                             "::",
                             "::1",
                             "ff02::1",
                             "::ffff:127.0.0.1",
                             "::ffff:0.0.0.1",
                             "::ffff:240.0.0.1",
                             "[::1]",
                             "fe80::1%eth0",
                             "localhost",
                             "192.0.2.256",
                             "192.0.2.01",
                             "1.2.3",
                             "",
                             " 192.0.2.1",
                             "0x7f.0.0.1"}) {
        const auto dictionary = single(host, 53);
        EXPECT_EQ(DuskwayConfiguration::make(&dictionary).error(), Error::invalidHost) << host;
    }
    for (const char* host :
         {"240.0.0.1", "192.0.2.1", "fe80::1", "::2", "::ffff:192.0.2.1", "2001:db8::1", "fd00::1", "::0.0.1.2"}) {
        const auto dictionary = single(host, 53);
        EXPECT_TRUE(DuskwayConfiguration::make(&dictionary).has_value()) << host;
    }
    // A value of the wrong kind gives the same error as a bad address, and a list is not unwrapped
    // even when it holds one valid host.
    for (const PropertyValue& host : {PropertyValue(1), PropertyValue(List{"192.0.2.1"})}) {
        const auto dictionary = single(host, 53);
        EXPECT_EQ(DuskwayConfiguration::make(&dictionary).error(), Error::invalidHost);
    }
}

TEST(DuskwayConfiguration, PortRuleTakesOnlyIntegerNumbers) {
    // 65589 is 65536 + 53 and would turn into 53 if it were cut to 16 bits before the range check.
    // 53.0 is refused for being a floating-point value, and true must not pass as 1.
    for (const PropertyValue& port :
         {PropertyValue("53"), PropertyValue(true), PropertyValue(53.0), PropertyValue(0), PropertyValue(-53),
          PropertyValue(65536), PropertyValue(65589), PropertyValue(List{53})}) {
        const auto dictionary = single("192.0.2.1", port);
        EXPECT_EQ(DuskwayConfiguration::make(&dictionary).error(), Error::invalidPort);
    }
    const auto dictionary = single("192.0.2.1", 65535);
    EXPECT_EQ(DuskwayConfiguration::make(&dictionary)->upstreamPort(), 65535);
    // A missing port gives the same error as a port of the wrong kind or range.
    const Dict missing{{"upstreamHost", "192.0.2.1"}};
    EXPECT_EQ(DuskwayConfiguration::make(&missing).error(), Error::invalidPort);
}

// Ports inside endpoint text follow a different rule from dictionary ports: decimal digits with
// any number of leading zeros, but no sign, space or other character.
TEST(DuskwayConfiguration, TextPort) {
    struct Case {
        const char* text;
        std::uint16_t port;  // 0: refused
    };
    // 18446744073709551669 is 2^64 + 53, which would wrap round to 53 in an unchecked 64-bit sum.
    // The long run of zeros before 1 shows that the value is limited, not the number of digits.
    // The last text is two bytes outside ASCII and does not count as a digit.
    for (const auto& c :
         {Case{"53", 53}, Case{"053", 53}, Case{"65535", 65535}, Case{"0000000000000000000001", 1}, Case{"", 0},
          Case{"0", 0}, Case{"000", 0}, Case{"65536", 0}, Case{"99999", 0}, Case{"18446744073709551669", 0},
          Case{"+53", 0}, Case{"-1", 0}, Case{" 53", 0}, Case{"53 ", 0}, Case{"5a", 0}, Case{"\xd9\xa5", 0}}) {
        const auto port = DuskwayConfiguration::textPort(c.text);
        // Zero can mark refusal in the table because no accepted text yields port 0.
        if (c.port == 0) {
            ASSERT_FALSE(port.has_value()) << c.text;
            EXPECT_EQ(port.error(), Error::invalidPort) << c.text;
        } else {
            EXPECT_EQ(port.value(), c.port) << c.text;
        }
    }
}

// Covers one entry at a time: how it is split into host and port, which error a fault gives, and
// the canonical text of an accepted entry.
TEST(DuskwayConfiguration, TorEntryShapesAndCanonicalForms) {
    const std::string onion56(56, 'a');
    // Kept in a named string because a row below stores its c_str(), which must stay valid until
    // the loop has finished.
    const std::string onion56Canonical = onion56 + ".onion:53";
    struct Case {
        std::string entry;
        const char* canonical;  // nullptr: refused with `error`
        // Compared only for refused rows; accepted rows carry a filler value.
        Error error;
    };
    const std::vector<Case> cases{
        {"[2001:DB8::0001]:053", "[2001:db8::1]:53", Error::invalidTorUpstreams},
        {"Dns.Example.NET:53", "dns.example.net:53", Error::invalidTorUpstreams},
        {"[2001:DB8:0::1]:53", "[2001:db8::1]:53", Error::invalidTorUpstreams},
        {"192.0.2.1:53", "192.0.2.1:53", Error::invalidTorUpstreams},
        {onion56 + ".onion:53", onion56Canonical.c_str(), Error::invalidTorUpstreams},
        {onion56 + "7.onion:53", nullptr, Error::invalidTorUpstreams},
        {std::string(56, '8') + ".onion:53", nullptr, Error::invalidTorUpstreams},
        {"2001:db8::1:53", nullptr, Error::invalidTorUpstreams},
        {"[1.2.3.4]:53", nullptr, Error::invalidTorUpstreams},
        {"[1.2.3.4]:0", nullptr, Error::invalidTorUpstreams},
        {"[dns.example]:53", nullptr, Error::invalidTorUpstreams},
        {"[::1]53", nullptr, Error::invalidTorUpstreams},
        {"[2001:db8::1]", nullptr, Error::invalidTorUpstreams},
        {"[2001:db8::1:53", nullptr, Error::invalidTorUpstreams},
        {"a:b:53", nullptr, Error::invalidTorUpstreams},
        {"a::53", nullptr, Error::invalidTorUpstreams},
        {"name.:53", nullptr, Error::invalidTorUpstreams},
        {".name:53", nullptr, Error::invalidTorUpstreams},
        {"a..b:53", nullptr, Error::invalidTorUpstreams},
        {"-a.example:53", nullptr, Error::invalidTorUpstreams},
        {"a-.example:53", nullptr, Error::invalidTorUpstreams},
        {"a_b.example:53", nullptr, Error::invalidTorUpstreams},
        {"1.2.3.999:53", nullptr, Error::invalidTorUpstreams},
        {"\xe2\x84\xaa.example:53", nullptr, Error::invalidTorUpstreams},  // Kelvin sign
        {std::string(64, 'a') + ".example:53", nullptr, Error::invalidTorUpstreams},
        {":53", nullptr, Error::invalidTorUpstreams},
        {"127.0.0.1:53", nullptr, Error::invalidHost},
        {"[::1]:53", nullptr, Error::invalidHost},
        {"[::ffff:127.0.0.1]:53", nullptr, Error::invalidHost},
        {"dns.example:0", nullptr, Error::invalidPort},
        {"dns.example:+53", nullptr, Error::invalidPort},
        {"dns.example:99999", nullptr, Error::invalidPort},
        {"dns.example:", nullptr, Error::invalidPort},
        {"bad_host:0", nullptr, Error::invalidPort},
    };
    for (const auto& c : cases) {
        // Every entry gets a list of its own, so no other entry can cause the error or hide it.
        const auto dictionary = torList(List{c.entry});
        const auto result = DuskwayConfiguration::make(&dictionary);
        if (c.canonical) {
            ASSERT_TRUE(result.has_value()) << c.entry << ": " << describe(result);
            EXPECT_EQ(result->torUpstreams().front(), c.canonical) << c.entry;
        } else {
            ASSERT_FALSE(result.has_value()) << c.entry;
            EXPECT_EQ(result.error(), c.error) << c.entry << ": got " << describe(result);
        }
    }
}

TEST(DuskwayConfiguration, OnionNamesAndNameLength) {
    // Uses the whole onion alphabet: 26 letters, the 6 digits 2 to 7, then a to x again, which
    // makes 26 + 6 + 24 = 56 characters.
    const std::string base32 = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx";
    ASSERT_EQ(base32.size(), 56u);
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a label of 61 make 189 + 3 + 61 = 253, the longest
    // accepted name. Adding one b gives 254 while the last label, at 62, is still allowed, so the
    // total length alone causes the refusal.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string host;
        bool accepted;
    };
    // substr(1) leaves 55 characters, and putting "1" in front restores the length with a
    // character outside the alphabet, so length and alphabet are tested apart. A label in front of
    // an onion name is refused too.
    for (const auto& c :
         {Case{base32 + ".onion", true}, Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVWX.ONION", true},
          Case{base32.substr(1) + ".onion", false}, Case{"1" + base32.substr(1) + ".onion", false},
          Case{"www." + base32 + ".onion", false}, Case{"onion", false}, Case{name253, true},
          Case{name253 + "b", false}}) {
        const auto dictionary = torList(List{c.host + ":53"});
        EXPECT_EQ(DuskwayConfiguration::make(&dictionary).has_value(), c.accepted) << c.host;
    }
}

TEST(DuskwayConfiguration, ListSizeKindAndDuplicates) {
    List sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back("dns" + std::to_string(i) + ".example:53");
    auto dictionary = torList(sixteen);
    EXPECT_EQ(DuskwayConfiguration::make(&dictionary)->torUpstreams().size(), 16u);
    // The seventeenth entry is valid and distinct, so the count is the only possible fault.
    List seventeen = sixteen;
    seventeen.push_back("dns16.example:53");
    // Duplicates are found after entries are put into canonical form: HOST.example:53 and
    // host.example:053 both become host.example:53.
    expectFailures({
        {"17 entries", torList(seventeen), Error::invalidTorUpstreams},
        {"empty list", torList(List{}), Error::invalidTorUpstreams},
        {"list of numbers", torList(List{53}), Error::invalidTorUpstreams},
        {"case and leading zeros", torList(List{"HOST.example:53", "host.example:053"}), Error::invalidTorUpstreams},
        {"IPv6 spellings", torList(List{"[2001:db8::1]:53", "[2001:DB8:0:0::1]:53"}), Error::invalidTorUpstreams},
    });
}

TEST(DuskwayConfiguration, RawValuesAndMessages) {
    EXPECT_EQ(rawValue(Mode::enabled), "enabled");
    EXPECT_EQ(rawValue(Mode::strict), "strict");
    EXPECT_EQ(duskway::routingModeFromRawValue("strict"), Mode::strict);
    // Parsing is case-sensitive, for modes here and for error names at the end of this test.
    EXPECT_FALSE(duskway::routingModeFromRawValue("Enabled").has_value());
    struct Case {
        Error error;
        const char* raw;
        const char* message;
    };
    // Each listed error is checked in both directions, to its name and back, so renaming one side
    // alone fails. The messages are compared word for word.
    for (const auto& c : {
             Case{Error::missingConfiguration, "missingConfiguration", "Missing DNS proxy providerConfiguration"},
             Case{Error::invalidHost, "invalidHost",
                  "Direct upstream must be a non-loopback unicast numeric IP address, without brackets or scope"},
             Case{Error::invalidPort, "invalidPort", "Port must be an integer from 1 through 65535"},
             Case{Error::invalidRoutingMode, "invalidRoutingMode", "routingMode must be enabled or strict"},
             Case{Error::invalidTorUpstreams, "invalidTorUpstreams",
                  "Provide 1 through 16 unique Tor host:port endpoints (bracket IPv6)"},
             Case{Error::missingDirectUpstream, "missingDirectUpstream",
                  "Enabled routing requires an explicit numeric direct upstream"},
         }) {
        EXPECT_EQ(rawValue(c.error), c.raw);
        EXPECT_EQ(errorDescription(c.error), c.message);
        EXPECT_EQ(duskway::validationErrorFromRawValue(c.raw), c.error);
    }
    EXPECT_FALSE(duskway::validationErrorFromRawValue("InvalidHost").has_value());
}

TEST(DuskwayProxyOwnership, MayManage) {
    constexpr std::string_view ours = "io.ombrix.duskway.dnsproxy";
    struct Case {
        std::optional<std::string_view> providerID;
        bool enabled;
        bool expected;
    };
    // With no provider ID, managing is allowed only while the entry is disabled. Our own ID is
    // enough whether enabled or not, and a foreign ID is refused even when disabled. The
    // upper-case row shows that IDs must match exactly.
    for (const auto& c : {Case{std::nullopt, false, true}, Case{std::nullopt, true, false}, Case{ours, true, true},
                          Case{ours, false, true}, Case{"IO.OMBRIX.DUSKWAY.DNSPROXY", false, false},
                          Case{"com.example.other", false, false}, Case{"", false, false}}) {
        EXPECT_EQ(DuskwayProxyOwnership::mayManage(c.providerID, c.enabled, ours), c.expected)
            << c.providerID.value_or("(none)") << " enabled=" << c.enabled;
    }
    // Checked when the test is compiled, so a policy with this flag off stops the build instead of
    // failing a run.
    static_assert(duskway::DuskwaySafetyPolicy::testForwardingAllowed);
}

}  // namespace duskway_configuration_test
