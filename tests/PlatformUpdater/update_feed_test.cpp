// The feed's checks on their own: versions, the signature, the document's
// syntax and which addresses may be fetched.

#include <gtest/gtest.h>

#include <fstream>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Updater/FeedDownload.h"
#include "Platform/Updater/UpdateFeed.h"

namespace platform {
namespace update_feed_test {

struct VersionCase {
    const char* text;
    bool valid;
};
// The quotes keep the empty text and the one with a leading space readable in a failure message.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FeedVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(FeedVersion, IsDottedNumbers) { EXPECT_EQ(validFeedVersion(GetParam().text), GetParam().valid); }

// The cases stand in pairs around each limit: eight numbers pass and nine fail, and a number of
// nine digits passes where one of ten fails. "-1" and " 1" are there because the C library's
// number parsing would take a sign or leading space. "1/2" is there because '/' comes just before
// '0' in ASCII, where a digit range off by one would let it through.
INSTANTIATE_TEST_SUITE_P(UpdateFeed, FeedVersion,
                         ::testing::Values(VersionCase{"1", true}, VersionCase{"1.4.2", true},
                                           VersionCase{"0.0.0", true}, VersionCase{"1.2.3.4.5.6.7.8", true},
                                           VersionCase{"999999999.1", true}, VersionCase{"", false},
                                           VersionCase{".1", false}, VersionCase{"1.", false},
                                           VersionCase{"1..2", false}, VersionCase{"1.2.3.4.5.6.7.8.9", false},
                                           VersionCase{"1000000000", false}, VersionCase{"1.4b", false},
                                           VersionCase{"-1", false}, VersionCase{" 1", false},
                                           VersionCase{"1/2", false}));

TEST(UpdateFeed, VersionsCompareNumberByNumber) {
    // As text "1.10" sorts before "1.9"; as numbers 10 is above 9, so it is the later version.
    EXPECT_TRUE(compareFeedVersions("1.9", "1.10") < 0);
    EXPECT_TRUE(compareFeedVersions("2", "1.99.99") > 0);
    EXPECT_TRUE(compareFeedVersions("1.2", "1.2.0") == 0);
    EXPECT_TRUE(compareFeedVersions("1.2", "1.2.0.1") < 0);
    EXPECT_TRUE(compareFeedVersions("01.2", "1.2") == 0);
}

// Both pairs are made anew in each run, so no signature can stand in the tables as fixed text;
// signatureOf computes them. The second pair gives signatures that are well formed and fail only
// because the feed is opened with the first pair's public key.
const KeyPair feedKey = generateKeyPair();
const KeyPair otherKey = generateKeyPair();

// The newest item stands in the middle, so picking the first or the last would fail the test, and
// so would comparing as text, which puts 1.9.7 above 1.10.0. Its two version strings differ, which
// shows a mix-up of the fields. In a raw string \n stays two characters, a JSON escape that the
// parser must turn into a line break.
const std::string document = R"({"items": [{"version": "1.4.2", "shortVersion": "1.4.2"},)"
                             R"( {"version": "1.10.0", "shortVersion": "1.10", "notes": "Fixes.\nMore fixes."},)"
                             R"( {"version": "1.9.7", "shortVersion": "1.9.7"}]})";

std::string signatureOf(const std::string& body, const KeyPair& key = feedKey) {
    return toHex(signMessage(key.secretKey, body));
}

TEST(UpdateFeed, ASignedFeedGivesItsNewestItem) {
    // A line break after the signature is accepted, while the SignatureWithSpace case below shows
    // that a space before it is not.
    const auto feed = openFeed(document, signatureOf(document) + "\n", feedKey.publicKey);
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->items.size(), 3u);
    const auto newest = newestItem(*feed);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->versionString, "1.10.0");
    EXPECT_EQ(newest->displayVersionString, "1.10");
    EXPECT_EQ(newest->notes, "Fixes.\nMore fixes.");

    // An empty list is a valid feed that offers nothing, unlike a document without "items", which
    // is malformed.
    const auto empty = openFeed(R"({"items": []})", signatureOf(R"({"items": []})"), feedKey.publicKey);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(newestItem(*empty));
}

// The name also becomes part of the test's name through the lambda at the end of the table, so it
// must be unique there and hold only letters, digits and underscores.
struct RefusedCase {
    const char* name;
    std::string body;
    std::string signature;
    UpdaterErrorCode expected;
};
// Only the name is printed, because a body may be larger than maximumFeedSize.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedFeed : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFeed, IsAnErrorNeverAnOffer) {
    const auto feed = openFeed(GetParam().body, GetParam().signature, feedKey.publicKey);
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error(), GetParam().expected);
}

// Changes one character, so that 1.10.0 becomes 9.10.0. The body is still valid JSON with a valid
// version, which leaves the signature as the only ground for refusal.
std::string tampered() {
    std::string body = document;
    body[body.find("1.10.0")] = '9';
    return body;
}
// Signs the very body it is given, so that a malformed document gets past the signature check and
// is refused for its content.
std::string signedCase(const std::string& body) { return signatureOf(body); }
// The padding alone is as long as the limit, so the text around it takes the body over. It is
// valid JSON and is signed in the table, so only its size is wrong.
const std::string oversized = R"({"items": [], "padding": ")" + std::string(maximumFeedSize, 'x') + R"("})";

// The order of the checks shows in the expected errors. TruncatedBody is broken JSON as well, yet
// must give badSignature: nothing is parsed before the signature holds. SignatureTooLarge consists
// of hex digits throughout, so its length decides. From NotJson on, each body carries its own
// valid signature. InvalidUtf8 is an ordinary literal because a raw string would keep \xff as four
// characters instead of the single byte, which UTF-8 does not allow anywhere.
INSTANTIATE_TEST_SUITE_P(
    UpdateFeed, RefusedFeed,
    ::testing::Values(
        RefusedCase{"OtherKey", document, signatureOf(document, otherKey), UpdaterErrorCode::badSignature},
        RefusedCase{"Tampered", tampered(), signatureOf(document), UpdaterErrorCode::badSignature},
        RefusedCase{"TruncatedBody", document.substr(0, document.size() - 5), signatureOf(document),
                    UpdaterErrorCode::badSignature},
        RefusedCase{"NoSignature", document, "", UpdaterErrorCode::badSignature},
        RefusedCase{"TruncatedSignature", document, signatureOf(document).substr(0, 64),
                    UpdaterErrorCode::badSignature},
        RefusedCase{"SignatureNotHex", document, std::string(128, 'z'), UpdaterErrorCode::badSignature},
        RefusedCase{"SignatureWithSpace", document, " " + signatureOf(document), UpdaterErrorCode::badSignature},
        RefusedCase{"TooLarge", oversized, signatureOf(oversized), UpdaterErrorCode::feedTooLarge},
        RefusedCase{"SignatureTooLarge", document, std::string(maximumSignatureSize + 1, '0'),
                    UpdaterErrorCode::feedTooLarge},
        RefusedCase{"NotJson", "items", signedCase("items"), UpdaterErrorCode::malformedFeed},
        RefusedCase{"NotAnObject", "[]", signedCase("[]"), UpdaterErrorCode::malformedFeed},
        RefusedCase{"NoItems", "{}", signedCase("{}"), UpdaterErrorCode::malformedFeed},
        RefusedCase{"ItemsNotAList", R"({"items": {}})", signedCase(R"({"items": {}})"),
                    UpdaterErrorCode::malformedFeed},
        RefusedCase{"VersionNotText", R"({"items": [{"version": 2, "shortVersion": "2"}]})",
                    signedCase(R"({"items": [{"version": 2, "shortVersion": "2"}]})"), UpdaterErrorCode::malformedFeed},
        RefusedCase{"VersionNotDotted", R"({"items": [{"version": "2.0-beta", "shortVersion": "2"}]})",
                    signedCase(R"({"items": [{"version": "2.0-beta", "shortVersion": "2"}]})"),
                    UpdaterErrorCode::malformedFeed},
        RefusedCase{"NoShortVersion", R"({"items": [{"version": "2.0"}]})",
                    signedCase(R"({"items": [{"version": "2.0"}]})"), UpdaterErrorCode::malformedFeed},
        RefusedCase{"ShortVersionWithControl", R"({"items": [{"version": "2.0", "shortVersion": "2\u001b[1m"}]})",
                    signedCase(R"({"items": [{"version": "2.0", "shortVersion": "2\u001b[1m"}]})"),
                    UpdaterErrorCode::malformedFeed},
        RefusedCase{"NotesWithControl", R"({"items": [{"version": "2.0", "shortVersion": "2", "notes": "a\u0000b"}]})",
                    signedCase(R"({"items": [{"version": "2.0", "shortVersion": "2", "notes": "a\u0000b"}]})"),
                    UpdaterErrorCode::malformedFeed},
        RefusedCase{"InvalidUtf8", "{\"items\": [{\"version\": \"2.0\", \"shortVersion\": \"\xff\"}]}",
                    signedCase("{\"items\": [{\"version\": \"2.0\", \"shortVersion\": \"\xff\"}]}"),
                    UpdaterErrorCode::malformedFeed}),
    [](const auto& test) { return std::string(test.param.name); });

// A signed feed of one item whose notes are `notes`, as JSON string text.
std::string notesFeed(const std::string& notes) {
    // The notes are spliced in as they are, so a quote or backslash in them must already be
    // escaped. The caller signs the result with signatureOf.
    return R"({"items": [{"version": "2.0", "shortVersion": "2.0", "notes": ")" + notes + R"("}]})";
}

struct NotesCase {
    const char* name;
    const char* escaped;  // the character as a JSON escape
};
void PrintTo(const NotesCase& c, std::ostream* os) { *os << c.name; }

class HiddenCharacterInNotes : public ::testing::TestWithParam<NotesCase> {};

// Each could make the announcement show something other than what it says.
TEST_P(HiddenCharacterInNotes, MakesTheFeedMalformed) {
    // The escape goes into the body as plain ASCII and becomes a character only when the JSON is
    // parsed, so the check has to look at the decoded text. With U+202E the notes would be
    // displayed as "Safe update exe.png", since the override shows "gnp.exe" backwards.
    const auto body = notesFeed(std::string("Safe update ") + GetParam().escaped + "gnp.exe");
    const auto feed = openFeed(body, signatureOf(body), feedKey.publicKey);
    // One such character refuses the whole feed; it is not dropped from the notes.
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error(), UpdaterErrorCode::malformedFeed);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateFeed, HiddenCharacterInNotes,
    ::testing::Values(NotesCase{"RightToLeftOverride", "\\u202e"}, NotesCase{"PopDirectionalFormatting", "\\u202c"},
                      NotesCase{"LeftToRightEmbedding", "\\u202a"}, NotesCase{"RightToLeftMark", "\\u200f"},
                      NotesCase{"LeftToRightMark", "\\u200e"}, NotesCase{"ArabicLetterMark", "\\u061c"},
                      NotesCase{"RightToLeftIsolate", "\\u2067"}, NotesCase{"PopDirectionalIsolate", "\\u2069"},
                      NotesCase{"ZeroWidthSpace", "\\u200b"}, NotesCase{"ZeroWidthJoiner", "\\u200d"},
                      NotesCase{"WordJoiner", "\\u2060"}, NotesCase{"ByteOrderMark", "\\ufeff"},
                      NotesCase{"LineSeparator", "\\u2028"}, NotesCase{"ParagraphSeparator", "\\u2029"},
                      NotesCase{"NextLine", "\\u0085"}, NotesCase{"ControlSequenceIntroducer", "\\u009b"},
                      NotesCase{"Delete", "\\u007f"}, NotesCase{"Escape", "\\u001b"},
                      NotesCase{"CarriageReturn", "\\r"}, NotesCase{"SoftHyphen", "\\u00ad"},
                      NotesCase{"InvisibleTimes", "\\u2062"}, NotesCase{"InterlinearAnnotation", "\\ufff9"},
                      NotesCase{"TagSpace", "\\udb40\\udc20"}, NotesCase{"CancelTag", "\\udb40\\udc7f"},
                      NotesCase{"LanguageTag", "\\udb40\\udc01"}, NotesCase{"TagBlockStart", "\\udb40\\udc00"},
                      NotesCase{"PrivateUse", "\\ue000"}, NotesCase{"SupplementaryPrivateUse", "\\udb80\\udc00"},
                      NotesCase{"Unassigned", "\\u0378"}, NotesCase{"Noncharacter", "\\uffff"}),
    [](const auto& each) { return std::string(each.param.name); });

TEST(UpdateFeed, NotesKeepLinesTabsAndAnyVisibleCharacter) {
    const auto body = notesFeed("R\\u00e9sum\\u00e9 \\u2014 na\\u00efve \\u2713 \\ud83d\\ude80\\n\\tIndented line.");
    const auto feed = openFeed(body, signatureOf(body), feedKey.publicKey);
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->items.size(), 1u);
    EXPECT_EQ(feed->items[0].notes, "R\u00e9sum\u00e9 \u2014 na\u00efve \u2713 \U0001F680\n\tIndented line.");
}

struct AddressCase {
    std::string url;
    bool acceptable;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.url; }

// The table the configure step's check is held to as well.
std::vector<AddressCase> addressTable() {
    // A file that cannot be opened gives an empty table and no error here; TheAddressTableIsThere
    // catches that.
    std::ifstream in(DUSKWAY_UPDATE_FEED_ADDRESSES);
    std::vector<AddressCase> cases;
    for (std::string line; std::getline(in, line);) {
        // Both keywords are seven characters long with their space, hence substr(7). Lines that
        // start with neither are skipped.
        if (line.starts_with("accept ")) cases.push_back({line.substr(7), true});
        if (line.starts_with("refuse ")) cases.push_back({line.substr(7), false});
    }
    return cases;
}

// Without this, a missing or emptied file would leave FeedAddress with nothing to check and no
// failure to show for it.
TEST(FeedDownload, TheAddressTableIsThere) { EXPECT_GE(addressTable().size(), 20u); }

class FeedAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(FeedAddress, IsHttpsOrLoopbackHttp) { EXPECT_EQ(acceptableFeedURL(GetParam().url), GetParam().acceptable); }

// Addresses hold characters that a test name may not, so the cases keep GoogleTest's numbers and
// PrintTo shows the address.
INSTANTIATE_TEST_SUITE_P(FeedDownload, FeedAddress, ::testing::ValuesIn(addressTable()));

TEST(FeedDownload, AnEmptyOrOverlongAddressIsRefused) {
    EXPECT_FALSE(acceptableFeedURL(""));
    // The address is otherwise an ordinary https one, so its length of 28 + 4096 characters is
    // what refuses it.
    EXPECT_FALSE(acceptableFeedURL("https://updates.example.org/" + std::string(4096, 'a')));
}

TEST(FeedDownload, TheSignatureLiesBesideTheFeed) {
    EXPECT_EQ(signatureURL("https://updates.example.org/a/feed.json"), "https://updates.example.org/a/feed.json.sig");
    // The suffix belongs to the path, before the query. Added at the very end it would ask for the
    // channel "stable.sig" and fetch the feed's own path again.
    EXPECT_EQ(signatureURL("https://updates.example.org/feed.json?channel=stable"),
              "https://updates.example.org/feed.json.sig?channel=stable");
}

}  // namespace update_feed_test
}  // namespace platform
