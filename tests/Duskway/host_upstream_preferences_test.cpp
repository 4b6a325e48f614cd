/*
 * Takes the host's upstream server settings through a defaults file and back. One group of tests
 * plants raw values under the storage key and checks how load classifies them; another goes
 * through save, for a single server or a Tor list, and compares the error and the raw value left
 * behind. Tests of refused input save a good value first, since only an unchanged value shows that
 * nothing was written. The last test is about shortening a quoted entry and needs no defaults.
 */
#include "Duskway/HostUpstreamPreferences.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Tor/TorClient.h"

namespace host_upstream_preferences_test {

using duskway::DuskwayConfiguration;
using duskway::HostUpstreamPreferences;
using platform::PropertyValue;
using Kind = HostUpstreamPreferences::Load::Kind;
using ValidationError = DuskwayConfiguration::ValidationError;
using RoutingMode = DuskwayConfiguration::RoutingMode;

class UpstreamPreferencesTest : public ::testing::Test {
protected:
    // Reads the raw value past load(), so a test sees the exact keys and types that were written.
    std::optional<PropertyValue> stored() const { return defaults.object(HostUpstreamPreferences::storageKey); }
    // Returns void because ASSERT_TRUE needs it. A failure here ends only this function, and the
    // calling test runs on.
    void store(PropertyValue value) {
        ASSERT_TRUE(defaults.set(HostUpstreamPreferences::storageKey, std::move(value)));
    }
    // Nothing comes back both for a successful save and for an error of another type. Comparing
    // the result with a particular ValidationError fails in either case, so the tests need no
    // separate check.
    static std::optional<ValidationError> validation(
        const duskway::Expected<void, HostUpstreamPreferences::SaveError>& r) {
        if (r) return std::nullopt;
        const auto* error = std::get_if<ValidationError>(&r.error());
        return error ? std::optional(*error) : std::nullopt;
    }

    std::shared_ptr<duskway::torclient::TemporaryFolder> temporary =
        *duskway::torclient::TemporaryFolder::create("duskway-upstream");
    // The order of these fields matters: the file lies in the folder above, and the preferences
    // below work on these same defaults.
    platform::UserDefaults defaults{temporary->path() / "defaults.json"};
    HostUpstreamPreferences preferences{defaults};
};

// A value planted as it is, including ones save() would never write, and the kind load() must
// report for it.
struct StoredCase {
    const char* name;
    PropertyValue value;
    Kind expected;
};

class UpstreamStoredValueTest : public UpstreamPreferencesTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(UpstreamStoredValueTest, LoadAcceptsOnlyTheThreeFormsTheParserTakes) {
    store(GetParam().value);
    EXPECT_EQ(preferences.load().kind, GetParam().expected);
    EXPECT_EQ(stored(), GetParam().value);  // never repaired
}

using Dict = PropertyValue::Dict;
using List = PropertyValue::List;

// Most of the dictionaries are a valid form with one thing changed. A port must be stored as an
// integer, so "53", 53.0 and true are refused; a single server takes no routing mode; a direct
// host needs its port; and the mode "enabled" needs a direct server. The valid ones are the single
// server, the strict list, and the enabled list with a direct server.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamStoredValueTest,
    ::testing::Values(
        StoredCase{"text", "192.0.2.9:53", Kind::invalid}, StoredCase{"number", 53, Kind::invalid},
        StoredCase{"list", List{"192.0.2.9", 53}, Kind::invalid},
        StoredCase{"singleServer", Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", 53}}, Kind::valid},
        StoredCase{"singleServerWithRoutingMode",
                   Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", 53}, {"routingMode", "strict"}}, Kind::invalid},
        StoredCase{"portAsText", Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", "53"}}, Kind::invalid},
        StoredCase{"portAsReal", Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", 53.0}}, Kind::invalid},
        StoredCase{"portAsBoolean", Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", true}}, Kind::invalid},
        StoredCase{"loopbackHost", Dict{{"upstreamHost", "127.0.0.1"}, {"upstreamPort", 53}}, Kind::invalid},
        StoredCase{"linkLocalHost", Dict{{"upstreamHost", "fe80::1"}, {"upstreamPort", 53}}, Kind::invalid},
        StoredCase{"linkLocalDirectHost",
                   Dict{{"torUpstreams", List{"192.0.2.9:53"}},
                        {"routingMode", "enabled"},
                        {"directUpstreamHost", "169.254.7.7"},
                        {"directUpstreamPort", 53}},
                   Kind::invalid},
        StoredCase{"torList", Dict{{"torUpstreams", List{"192.0.2.9:53"}}, {"routingMode", "strict"}}, Kind::valid},
        StoredCase{"torListWithDirect",
                   Dict{{"torUpstreams", List{"192.0.2.9:53"}},
                        {"routingMode", "enabled"},
                        {"directUpstreamHost", "198.51.100.1"},
                        {"directUpstreamPort", 53}},
                   Kind::valid},
        StoredCase{"torListWithDirectHostOnly",
                   Dict{{"torUpstreams", List{"192.0.2.9:53"}},
                        {"routingMode", "strict"},
                        {"directUpstreamHost", "198.51.100.1"}},
                   Kind::invalid},
        StoredCase{"torListEnabledWithoutDirect",
                   Dict{{"torUpstreams", List{"192.0.2.9:53"}}, {"routingMode", "enabled"}}, Kind::invalid}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(UpstreamPreferencesTest, NothingStoredIsAbsent) {
    EXPECT_EQ(preferences.load(), HostUpstreamPreferences::Load::absent());
}

TEST_F(UpstreamPreferencesTest, AnUnreadableDefaultsFileIsInvalidNotAbsent) {
    // Written after the fixture built its objects, so load() has to notice the state of the file
    // now. Reporting it as absent would make damaged settings look like a first launch.
    std::ofstream(defaults.file()) << "{ not json";
    EXPECT_EQ(preferences.load().kind, Kind::invalid);
}

TEST_F(UpstreamPreferencesTest, SavedIPv6ServerLoadsAsEnabledWithTheSameTorAndDirectServer) {
    ASSERT_TRUE(preferences.save("2001:db8::1", "53"));
    // The port goes in as text and is stored as an integer, the only type load() accepts for it.
    EXPECT_EQ(stored(), PropertyValue(Dict{{"upstreamHost", "2001:db8::1"}, {"upstreamPort", 53}}));
    const auto loaded = preferences.load();
    ASSERT_EQ(loaded.kind, Kind::valid);
    // The single-server form stores no routing mode; loading it yields enabled, with the one
    // server in both roles.
    EXPECT_EQ(loaded.configuration->routingMode(), RoutingMode::enabled);
    // The stored host has no brackets. They are added when host and port are joined, where an IPv6
    // address would otherwise run into the port.
    EXPECT_EQ(loaded.configuration->torUpstreams(), std::vector<std::string>{"[2001:db8::1]:53"});
    EXPECT_EQ(loaded.configuration->directUpstream(), "[2001:db8::1]:53");
}

struct PortTextCase {
    const char* text;
    std::optional<std::int64_t> stored;  // nothing: invalidPort
};

// Leading zeros are fine, so "053" becomes 53, but a sign, a space or a non-ASCII byte is not. The
// long row of nines does not fit in 64 bits and must be refused, not wrapped into range.
TEST_F(UpstreamPreferencesTest, PortTextIsDigitsOnlyFromOneTo65535) {
    for (const auto& c : std::vector<PortTextCase>{{"053", 53},
                                                   {"65535", 65535},
                                                   {"1", 1},
                                                   {"+53", {}},
                                                   {" 53", {}},
                                                   {"53 ", {}},
                                                   {"", {}},
                                                   {"0", {}},
                                                   {"65536", {}},
                                                   {"-1", {}},
                                                   {"99999999999999999999", {}},
                                                   {"5\xd9\xa3", {}}}) {
        // Puts port 9 back before each case, so that a refused text must leave 9 and a value from
        // the case before cannot pass for this one's.
        ASSERT_TRUE(preferences.save("192.0.2.9", "9"));
        const auto result = preferences.save("192.0.2.9", c.text);
        if (c.stored) {
            EXPECT_TRUE(result) << c.text;
            EXPECT_EQ(stored(), PropertyValue(Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", *c.stored}}))
                << c.text;
        } else {
            EXPECT_EQ(validation(result), ValidationError::invalidPort) << c.text;
            EXPECT_EQ(stored(), PropertyValue(Dict{{"upstreamHost", "192.0.2.9"}, {"upstreamPort", 9}})) << c.text;
        }
    }
}

TEST_F(UpstreamPreferencesTest, ARefusedHostStoresNothingAndThePreviousValueStillLoads) {
    ASSERT_TRUE(preferences.save("192.0.2.9", 53));
    // Besides loopback and names, this takes in both ends of the IPv6 link-local range fe80::/10,
    // as febf:ffff::1 still belongs to it, and a link-local IPv4 address in its IPv6-mapped form.
    // Brackets are refused too: this field takes a bare address.
    for (const char* host : {"127.0.0.1", "::1", "[2001:db8::1]", "fe80::1%eth0", "dns.example", "", "fe80::1",
                             "febf:ffff::1", "169.254.1.1", "169.254.0.0", "::ffff:169.254.9.9"}) {
        EXPECT_EQ(validation(preferences.save(host, "53")), ValidationError::invalidHost) << host;
        // The same host as the direct server of an otherwise valid list, so only the host can be
        // the reason for the refusal.
        EXPECT_EQ(validation(preferences.save("192.0.2.1:53", host, "53", DuskwayConfiguration::RoutingMode::enabled)),
                  ValidationError::invalidHost)
            << host << " as the list's direct server";
    }
    // Next to the link-local ranges, and a link-local Tor server (the fallback rule's alone).
    for (const char* host : {"fec0::1", "169.253.255.255", "169.255.0.1"}) {
        EXPECT_TRUE(preferences.save(host, "53")) << host;
    }
    // The accepted hosts above replaced the stored value, so a known one is saved again before the
    // last refusal.
    ASSERT_TRUE(preferences.save("192.0.2.9", 53));
    // The overload that takes a number checks the range as well: 70000 is above 65535.
    EXPECT_EQ(validation(preferences.save("192.0.2.9", 70000)), ValidationError::invalidPort);
    const auto loaded = preferences.load();
    ASSERT_EQ(loaded.kind, Kind::valid);
    EXPECT_EQ(loaded.configuration->upstreamHost(), "192.0.2.9");
}

TEST_F(UpstreamPreferencesTest, TorListSaveStoresTheCanonicalListAndDirectKeysOnlyWhenGiven) {
    // The mode is left to its default, which is stored as "strict". The empty direct fields leave
    // their keys out altogether instead of storing empty texts.
    ASSERT_TRUE(preferences.save("192.0.2.9:53, 198.51.100.112:53", "", ""));
    EXPECT_EQ(stored(), PropertyValue(Dict{{"torUpstreams", List{"192.0.2.9:53", "198.51.100.112:53"}},
                                           {"routingMode", "strict"}}));
    EXPECT_EQ(preferences.load().kind, Kind::valid);

    // A line break separates entries as well as a comma does, and the direct port follows the same
    // text rule: "053" is stored as the integer 53.
    ASSERT_TRUE(preferences.save("[2001:db8::1]:53\n9.9.9.9:53", "198.51.100.1", "053", RoutingMode::enabled));
    const auto value = stored();
    // Stops the test here if nothing was stored, because the lines below dereference what they
    // find.
    ASSERT_TRUE(value && value->dict());
    EXPECT_EQ(value->find("directUpstreamPort")->kind(), PropertyValue::Kind::integer);
    EXPECT_EQ(*value->find("directUpstreamPort")->integer(), 53);
    EXPECT_EQ(*value->find("directUpstreamHost")->text(), "198.51.100.1");
    EXPECT_EQ(preferences.load().kind, Kind::valid);
}

TEST_F(UpstreamPreferencesTest, RefusedTorListSavesStoreNothing) {
    ASSERT_TRUE(preferences.save("192.0.2.9", 53));
    const auto before = stored();
    // Each save breaks one rule: enabled without a direct server, a list of separators only, the
    // same server twice, and a direct host without its port. The value saved at the start must
    // outlast all four.
    EXPECT_EQ(validation(preferences.save("192.0.2.9:53, 198.51.100.112:53", "", "", RoutingMode::enabled)),
              ValidationError::missingDirectUpstream);
    EXPECT_EQ(validation(preferences.save(" , ", "", "")), ValidationError::invalidTorUpstreams);
    EXPECT_EQ(validation(preferences.save("192.0.2.9:53 192.0.2.9:53", "", "")), ValidationError::invalidTorUpstreams);
    EXPECT_EQ(validation(preferences.save("192.0.2.9:53", "198.51.100.1", "")), ValidationError::invalidPort);
    EXPECT_EQ(stored(), before);
}

TEST_F(UpstreamPreferencesTest, ADefaultsFileThatCannotBeWrittenFailsTheSave) {
    std::ofstream(defaults.file()) << "{ not json";  // the defaults refuse to overwrite what they cannot read
    const auto result = preferences.save("192.0.2.9", "53");
    ASSERT_FALSE(result);
    // A failed write is the other kind of SaveError, not a validation error: the input was fine,
    // and only the file stood in the way.
    EXPECT_TRUE(std::holds_alternative<platform::FoundationError>(result.error()));
}

}  // namespace host_upstream_preferences_test

namespace duskway::host_upstream_preferences_test {

TEST(UpstreamPreferencesQuotedEntry, IsEscapedAndCutAfterAShortPrefix) {
    // Exactly as long as the limit. This text must come back whole, while one more character is
    // cut off and replaced by an ellipsis.
    const std::string forty(HostUpstreamPreferences::quotedEntryCharacters, 'a');
    EXPECT_EQ(HostUpstreamPreferences::quotedEntry("bad_name!"), "bad_name!");
    EXPECT_EQ(HostUpstreamPreferences::quotedEntry(forty), forty);
    EXPECT_EQ(HostUpstreamPreferences::quotedEntry(forty + "b"), forty + "\u2026");
    EXPECT_EQ(HostUpstreamPreferences::quotedEntry(std::string(700, 'x')),
              std::string(HostUpstreamPreferences::quotedEntryCharacters, 'x') + "\u2026");
    // Cut between characters, never inside one.
    std::string accents;
    // Each accented letter takes two bytes in UTF-8, so these 50 letters are 100 bytes. Counting
    // bytes instead of characters would keep half as many letters as the text built below.
    for (int i = 0; i < 50; ++i) accents += "\u00e9";
    std::string kept;
    for (std::size_t i = 0; i < HostUpstreamPreferences::quotedEntryCharacters; ++i) kept += "\u00e9";
    EXPECT_EQ(HostUpstreamPreferences::quotedEntry(accents), kept + "\u2026");
}

}  // namespace duskway::host_upstream_preferences_test
