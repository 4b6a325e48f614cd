/*
 * Checks the DNS message codec from both ends: wire bytes are decoded into a Message or read in
 * place through a view, and a Message is encoded back into bytes. One hand-laid response feeds the
 * decode, round-trip, view and truncation tests, while small byte builders put together the
 * malformed inputs. Faults are compared by their exact text, so rewording one in the codec fails
 * these tests. Round trips compare decoded messages rather than bytes, since one message can have
 * several valid byte forms.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DNS/Message.h"

using namespace platform::dns;
using Bytes = std::vector<std::uint8_t>;

namespace message_test {

// A response for www.example.com A whose answers point back into the question:
// a CNAME to "web" + pointer, an A record, an MX in the authority section and an
// SOA, all with compressed names, and an OPT record with one option.
Bytes sampleResponse() {
    // Pointers hold offsets from the start of the message, so adding or removing a byte before
    // offset 45 means recomputing them, and the record lengths and section counts must be kept in
    // step by hand. For example, answer 1 starts at 33 and spends 12 bytes on owner, type, class,
    // TTL and length, so its data starts at 45, the 0x2D in answer 2's pointer.
    return Bytes{
        0x12,
        0x34,
        0x81,
        0x80,
        0x00,
        0x01,
        0x00,
        0x02,
        0x00,
        0x02,
        0x00,
        0x01,
        // question at 12: www.example.com A IN
        3,
        'w',
        'w',
        'w',
        7,
        'e',
        'x',
        'a',
        'm',
        'p',
        'l',
        'e',
        3,
        'c',
        'o',
        'm',
        0,
        0x00,
        0x01,
        0x00,
        0x01,
        // answer 1 at 33: www.example.com (ptr 12) CNAME, rdata web + ptr to example.com (16)
        0xC0,
        0x0C,
        0x00,
        0x05,
        0x00,
        0x01,
        0x00,
        0x00,
        0x0E,
        0x10,
        0x00,
        0x06,
        3,
        'w',
        'e',
        'b',
        0xC0,
        0x10,
        // answer 2 at 51: web.example.com (ptr 45) A 192.0.2.1
        0xC0,
        0x2D,
        0x00,
        0x01,
        0x00,
        0x01,
        0x00,
        0x00,
        0x00,
        0x3C,
        0x00,
        0x04,
        192,
        0,
        2,
        1,
        // authority 1: example.com MX 10 mail + ptr
        0xC0,
        0x10,
        0x00,
        0x0F,
        0x00,
        0x01,
        0x00,
        0x00,
        0x00,
        0x3C,
        0x00,
        0x09,
        0x00,
        0x0A,
        4,
        'm',
        'a',
        'i',
        'l',
        0xC0,
        0x10,
        // authority 2: example.com SOA ns (ptr) host (ptr) serial.. minimum 900
        0xC0,
        0x10,
        0x00,
        0x06,
        0x00,
        0x01,
        0x00,
        0x00,
        0x0E,
        0x10,
        0x00,
        0x1B,
        2,
        'n',
        's',
        0xC0,
        0x10,
        0xC0,
        0x10,
        0,
        0,
        0,
        1,
        0,
        0,
        0,
        2,
        0,
        0,
        0,
        3,
        0,
        0,
        0,
        4,
        0,
        0,
        0x03,
        0x84,
        // OPT: root, payload 4096, ext rcode 0, version 0, DO, option 10 of 2 bytes
        0x00,
        0x00,
        0x29,
        0x10,
        0x00,
        0x00,
        0x00,
        0x80,
        0x00,
        0x00,
        0x06,
        0x00,
        0x0A,
        0x00,
        0x02,
        0xAB,
        0xCD,
    };
}

// Writes each label as a length byte and its characters, then the zero byte of the root: {"a"}
// gives 1, 'a', 0. Lengths are not checked, and a label of 64 bytes or more would spill into the
// top two bits, which mark other label types.
Bytes uncompressedName(std::initializer_list<std::string> labels) {
    Bytes out;
    for (const auto& l : labels) {
        out.push_back(static_cast<std::uint8_t>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return out;
}

// Fixes the id at 1 and the flags at a plain successful response, and writes the four counts high
// byte first. The counts are not tied to what follows, which lets a test announce a question or
// record that is not there.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
    return Bytes{0,
                 1,
                 0x81,
                 0x80,
                 static_cast<std::uint8_t>(qd >> 8),
                 static_cast<std::uint8_t>(qd),
                 static_cast<std::uint8_t>(an >> 8),
                 static_cast<std::uint8_t>(an),
                 static_cast<std::uint8_t>(ns >> 8),
                 static_cast<std::uint8_t>(ns),
                 static_cast<std::uint8_t>(ar >> 8),
                 static_cast<std::uint8_t>(ar)};
}

// Joins the parts in argument order, so an offset inside a part is the sum of the sizes before it.
// After a header, the next part always begins at offset 12.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Names inside record data are expected written out in full, because a pointer copied out of the
// message would refer to bytes the record no longer has beside it.
TEST(Decode, ReadsEverySectionAndDecompressesNamesInRecordData) {
    auto m = decode(sampleResponse());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->id, 0x1234);
    EXPECT_TRUE(m->response);
    EXPECT_TRUE(m->recursionDesired);
    EXPECT_TRUE(m->recursionAvailable);
    EXPECT_FALSE(m->truncated);
    EXPECT_EQ(m->rcode, 0);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0].name.text(), "www.example.com.");
    ASSERT_EQ(m->answers.size(), 2u);
    // Six bytes on the wire, "web" and a pointer, become 17 once the name is spelled out.
    EXPECT_EQ(m->answers[0].rdata, uncompressedName({"web", "example", "com"}));
    EXPECT_EQ(m->answers[1].name.text(), "web.example.com.");
    EXPECT_EQ(m->answers[1].rdata, (Bytes{192, 0, 2, 1}));
    ASSERT_EQ(m->authority.size(), 2u);
    // The two preference bytes stay in front unchanged; only the name after them is expanded.
    EXPECT_EQ(m->authority[0].rdata, concat({Bytes{0, 10}, uncompressedName({"mail", "example", "com"})}));
    // The last four data bytes, 0, 0, 0x03, 0x84, make 3 * 256 + 132 = 900. The A record also has
    // four data bytes, but must give no value rather than its address read as a number.
    EXPECT_EQ(soaMinimum(m->authority[1]), 900u);
    EXPECT_EQ(soaMinimum(m->answers[1]), std::nullopt);
    // The header counts one additional record, but that is the OPT record, which decoding moves
    // into edns instead of leaving it in the list.
    EXPECT_TRUE(m->additional.empty());
    ASSERT_TRUE(m->edns);
    // An OPT record reuses the class field for the payload size, here 0x10, 0x00, and the TTL
    // field for flags, whose 0x80 byte carries the DNSSEC bit.
    EXPECT_EQ(m->edns->payloadSize, 4096);
    EXPECT_TRUE(m->edns->dnssecOk);
    ASSERT_EQ(m->edns->options.size(), 1u);
    EXPECT_EQ(m->edns->options[0].code, 10);
    EXPECT_EQ(m->edns->options[0].data, (Bytes{0xAB, 0xCD}));
}

TEST(Encode, RoundTripsWithAndWithoutCompression) {
    auto m = decode(sampleResponse());
    ASSERT_TRUE(m);
    // Both modes must decode to the same message, so compression may change the bytes but not the
    // meaning.
    for (auto mode : {Compression::On, Compression::Off}) {
        auto bytes = encode(*m, mode);
        ASSERT_TRUE(bytes) << bytes.error();
        auto again = decode(*bytes);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *m);
    }
    auto compressed = encode(*m, Compression::On);
    auto plain = encode(*m, Compression::Off);
    // The sample repeats example.com in many names, so compression has to save bytes; equal sizes
    // would mean the mode was ignored.
    EXPECT_LT(compressed->size(), plain->size());
    // Record data of other types stays exactly as it came, even bytes that look like pointers.
    Message opaque;
    // Read as a name, 0xC0, 0x0C would be a pointer to offset 12. The codec has no layout for type
    // 65280, so expanding or rewriting these bytes would corrupt data it does not understand.
    opaque.answers.push_back(Record{Name::root(), RecordType{65280}, RecordClass{1}, 5, Bytes{0xC0, 0x0C, 0xFF}});
    auto decoded = decode(*encode(opaque));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->answers[0].rdata, (Bytes{0xC0, 0x0C, 0xFF}));
}

TEST(Decode, RefusesHostileOrBrokenInput) {
    // Seven bytes: three for the name, two each for type and class. Behind a header it fills
    // offsets 12 to 18, so whatever follows starts at 19.
    const Bytes question = concat({uncompressedName({"a"}), Bytes{0, 1, 0, 1}});
    // A record whose owner points at offset `target` from offset 12+len(question).
    auto ownerPointer = [&](std::uint8_t target) {
        // The owner pointer itself sits at offset 19, so target 12 + 7 points at itself, and 200
        // lies ahead of it, even beyond the end of the message.
        return concat({header(1, 1), question, Bytes{0xC0, target, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}});
    };
    std::string tooLongName;
    Bytes longChain = header(1, 0);
    // Four 63-byte labels ending in the root: 257 bytes on the wire.
    for (int i = 0; i < 4; ++i) {
        longChain.push_back(63);
        longChain.insert(longChain.end(), 63, 'x');
    }
    // The root byte is followed by a complete type and class, so the length of the name is the
    // only thing wrong with this message.
    longChain.insert(longChain.end(), {0, 0, 1, 0, 1});

    struct Case {
        const char* what;
        Bytes bytes;
        std::string fault;
    };
    // Each input is meant to reach one particular check. In the loop case the second question
    // starts at 19 with label "b" and a pointer back to 19: the target precedes the pointer, yet
    // following it would meet the same pointer again for ever. In the case of a name leaving its
    // record data, the length says 2 while the label needs 4 bytes that do exist in the message,
    // so only the record's own boundary can stop the read. A count of 65535 must fail at the first
    // missing record.
    const Case cases[] = {
        {"short header", Bytes(11, 0), "message shorter than a DNS header"},
        {"question count without question", header(1, 0), "name runs past the end of the message"},
        {"pointer to itself", ownerPointer(12 + 7), "compression pointer does not point backwards"},
        {"forward pointer", ownerPointer(200), "compression pointer does not point backwards"},
        {"loop through an earlier pointer", concat({header(2, 0), question, Bytes{1, 'b', 0xC0, 19, 0, 1, 0, 1}}),
         "compression pointer does not point backwards"},
        {"label type 0x40", concat({header(1, 0), Bytes{0x41, 'a', 0, 0, 1, 0, 1}}), "unsupported label type"},
        {"label type 0x80", concat({header(1, 0), Bytes{0x81, 'a', 0, 0, 1, 0, 1}}), "unsupported label type"},
        {"label past the end", concat({header(1, 0), Bytes{5, 'a', 'b'}}), "name runs past the end of the message"},
        {"name over 255 bytes", longChain, "name longer than 255 bytes"},
        {"question without type", concat({header(1, 0), uncompressedName({"a"}), Bytes{0}}),
         "question runs past the end of the message"},
        {"record data past the end", concat({header(1, 1), question, Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1}}),
         "record data runs past the end of the message"},
        {"answer count beyond the data", concat({header(1, 65535), question}), "name runs past the end of the message"},
        {"name in record data leaves it",
         concat({header(1, 1), question, Bytes{0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 3, 'a', 'b', 'c', 0}}),
         "name runs past its record data"},
        {"record data longer than its type",
         concat({header(1, 1), question, Bytes{0xC0, 12, 0, 2, 0, 1, 0, 0, 0, 0, 0, 3, 0xC0, 12, 7}}),
         "record data longer than its type allows"},
        {"short MX", concat({header(1, 1), question, Bytes{0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 0, 0, 1, 0}}),
         "record data too short for its type"},
        {"two OPT records",
         concat({header(0, 0, 0, 2), Bytes{0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0}, Bytes{0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0}}),
         "more than one OPT record"},
        {"OPT not at the root", concat({header(1, 0, 0, 1), question, Bytes{0xC0, 12, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0}}),
         "OPT record with an owner other than the root"},
        {"EDNS option overrun", concat({header(0, 0, 0, 1), Bytes{0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 9, 0}}),
         "EDNS option runs past the OPT record"},
    };
    for (const auto& c : cases) {
        auto m = decode(c.bytes);
        // A failed assertion ends the whole test, so the error is read only from a refused
        // message, and later cases do not run after a wrong acceptance.
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.fault) << c.what;
        // The in-place view refuses the same input with the same fault.
        auto v = view(c.bytes);
        ASSERT_FALSE(v) << c.what;
        EXPECT_EQ(v.error(), c.fault) << c.what;
    }
}

// The view compares questions without building Name objects, so it could drift from the equality
// of decoded questions. Each case holds both to the same expected answer.
TEST(View, ComparesQuestionsInPlaceAsDecodedQuestionsCompare) {
    // Kept in a named local because the view reads these bytes in place and they must outlive it.
    const Bytes response = sampleResponse();
    auto v = view(response);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->id(), 0x1234);
    EXPECT_TRUE(v->response());
    EXPECT_EQ(v->opcode(), 0);
    ASSERT_EQ(v->questionCount(), 1u);

    // ASSERT macros need a function returning void, so this lambda uses EXPECT and falls back to
    // an empty name to still return a question.
    auto question = [](const char* name, std::uint16_t type, std::uint16_t recordClass) {
        auto parsed = Name::parse(name);
        EXPECT_TRUE(parsed) << name;
        return Question{parsed.value_or(Name()), RecordType{type}, RecordClass{recordClass}};
    };
    struct Case {
        const char* what;
        std::vector<Question> questions;
        bool same;
    };
    // Names on the wire end at the root and so count as fully qualified, which is why the text
    // without a final dot differs. The number of questions must match as well: neither an empty
    // list nor one with a matching first entry is enough.
    const Case cases[] = {
        {"the same question", {question("www.example.com.", 1, 1)}, true},
        {"another letter case", {question("WWW.Example.COM.", 1, 1)}, true},
        {"not fully qualified", {question("www.example.com", 1, 1)}, false},
        {"one label fewer", {question("example.com.", 1, 1)}, false},
        {"one label more", {question("a.www.example.com.", 1, 1)}, false},
        {"another label", {question("www.example.org.", 1, 1)}, false},
        {"another type", {question("www.example.com.", 28, 1)}, false},
        {"another class", {question("www.example.com.", 1, 3)}, false},
        {"no question", {}, false},
        {"an extra question", {question("www.example.com.", 1, 1), question("www.example.com.", 1, 1)}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(v->sameQuestions(c.questions), c.same) << c.what;
        auto decoded = decode(response);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->questions == c.questions, c.same) << c.what;
    }
}

TEST(Encode, RefusesWhatTheWireCannotCarry) {
    Message m;
    // The Name constructor accepts a label that is too long, so encode has to check lengths itself
    // and cannot rely on names having come through Name::parse.
    m.questions.push_back(Question{Name({std::string(64, 'a')}, true), RecordType{1}, RecordClass{1}});
    auto bytes = encode(m);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "name label longer than 63 bytes");

    Message big;
    for (int i = 0; i < 300; ++i) {
        // Each record takes 1 byte of owner, 10 of fixed fields and 250 of data. With the header,
        // 300 of them make 300 * 261 + 12 = 78312 bytes, over the limit, while the count still
        // fits its 16 bits.
        big.answers.push_back(Record{Name::root(), RecordType{16}, RecordClass{1}, 0, Bytes(250, 'x')});
    }
    auto tooBig = encode(big);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error(), "message longer than 65535 bytes");

    Message opcode;
    // The opcode has four bits in the header, so 15 is the largest and 16 is the first value that
    // would spill into neighbouring flags.
    opcode.opcode = 16;
    EXPECT_FALSE(encode(opcode));
}

TEST(Truncated, KeepsHeaderQuestionsAndEdnsOnly) {
    auto m = decode(sampleResponse());
    ASSERT_TRUE(m);
    // The sample's additional list is empty after decoding, so without this record the check that
    // truncation clears it would prove nothing.
    m->additional.push_back(m->answers[1]);
    auto cut = truncated(*m);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.id, m->id);
    EXPECT_EQ(cut.questions, m->questions);
    EXPECT_EQ(cut.edns, m->edns);
    EXPECT_TRUE(cut.answers.empty());
    EXPECT_TRUE(cut.authority.empty());
    EXPECT_TRUE(cut.additional.empty());
    auto bytes = encode(cut);
    ASSERT_TRUE(bytes);
    // The third header byte holds the truncation flag in bit 0x02, next to the opcode and
    // recursion-desired bits, so it is masked out before comparing.
    EXPECT_EQ((*bytes)[2] & 0x02, 0x02);
    EXPECT_EQ((*bytes)[11], 1);  // only the OPT record is left in the additional count
}

}  // namespace message_test

namespace message_test {

TEST(View, ReadsThePayloadSizeOfTheEDNSRecordOnly) {
    // Builds a query through encode. The optional payload decides whether an OPT record is
    // present, and extraRecord adds an ordinary record to the same section, so the view has to
    // tell the two apart.
    auto queryWith = [](std::optional<std::uint16_t> payload, bool extraRecord) {
        Message m;
        m.id = 7;
        m.questions.push_back(Question{Name({"example", "com"}, true), RecordType{1}, RecordClass{1}});
        // An A record keeps its class where OPT keeps its payload size; a reader that did not
        // check the type would report 1 here.
        if (extraRecord)
            m.additional.push_back(
                Record{Name({"example", "com"}, true), RecordType{1}, RecordClass{1}, 60, {1, 2, 3, 4}});
        if (payload) {
            Edns edns;
            edns.payloadSize = *payload;
            edns.options.push_back(EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}});
            m.edns = edns;
        }
        return encode(m).value();
    };
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<std::uint16_t> payload;
    };
    // Without an OPT record the answer is no value, not some default size. The last case takes its
    // expectation from decode, so view and decoder must agree on the sample.
    const Case cases[] = {
        {"no EDNS", queryWith(std::nullopt, false), std::nullopt},
        {"EDNS 4096 with a cookie", queryWith(4096, false), 4096},
        {"EDNS behind another additional record", queryWith(1232, true), 1232},
        {"an A record in the additional section only", queryWith(std::nullopt, true), std::nullopt},
        {"the sample response", sampleResponse(), decode(sampleResponse())->edns->payloadSize},
    };
    for (const auto& c : cases) {
        auto v = view(c.bytes);
        ASSERT_TRUE(v) << c.what;
        EXPECT_EQ(v->ednsPayloadSize(), c.payload) << c.what;
    }
}

}  // namespace message_test
