#pragma once
// DNS messages as the resolver core reads and builds them, and their wire codec.
// The decoder takes bytes from any process on the machine and from the network:
// it bounds every length and count, follows compression pointers only backwards,
// and fails with a description instead of reading past the input or looping.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/DNS/Name.h"
#include "Platform/DNS/RecordType.h"
#include "base/expected.h"
#include "base/limits.h"

namespace platform::dns {

// A message is at least its fixed header and at most what a 16-bit length prefix counts.
inline constexpr std::size_t kHeaderLength = duskway::limits::dnsHeaderBytes;
inline constexpr std::size_t kMaxMessageLength = duskway::limits::dnsMessageBytes;

struct Question {
    Name name;
    RecordType type;
    RecordClass recordClass;
    bool operator==(const Question&) const = default;
};

// RDATA is kept as bytes; for the types whose RDATA may hold compressed names
// (NS, CNAME, SOA, PTR, MX, SRV and the rest of that family) the names in it are
// stored decompressed, so the bytes stay valid in any other message.
struct Record {
    Name name;
    RecordType type;
    RecordClass recordClass;
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> rdata;
    bool operator==(const Record&) const = default;
};

struct EdnsOption {
    std::uint16_t code = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const EdnsOption&) const = default;
};

// The OPT pseudo-record (EDNS(0)); its owner is always the root.
struct Edns {
    std::uint16_t payloadSize = 1232;
    std::uint8_t extendedRcode = 0;  // the upper eight bits of the response code
    std::uint8_t version = 0;
    bool dnssecOk = false;
    std::uint16_t flags = 0;  // the remaining fifteen flag bits, kept as they came
    std::vector<EdnsOption> options;
    bool operator==(const Edns&) const = default;
};

struct Message {
    std::uint16_t id = 0;
    bool response = false;            // QR
    std::uint8_t opcode = 0;          // four bits, kept by value
    bool authoritative = false;       // AA
    bool truncated = false;           // TC
    bool recursionDesired = false;    // RD
    bool recursionAvailable = false;  // RA
    bool zero = false;                // Z, kept as it came
    bool authenticData = false;       // AD
    bool checkingDisabled = false;    // CD
    std::uint8_t rcode = 0;           // the header's four bits; EDNS holds the rest
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authority;
    std::vector<Record> additional;  // without the OPT record, which is `edns`
    std::optional<Edns> edns;
    bool operator==(const Message&) const = default;
};

enum class Compression { On, Off };

duskway::Expected<Message, std::string> decode(std::span<const std::uint8_t> bytes);

// A message read in place: the header and the questions, without building names or
// sections. Only `view` makes one, after checking the whole message exactly as
// `decode` does. It borrows the bytes.
class MessageView {
public:
    std::uint16_t id() const noexcept;
    bool response() const noexcept;
    std::uint8_t opcode() const noexcept;
    std::size_t questionCount() const noexcept;
    // Whether the questions equal `questions`, in order, as Question's == compares them.
    bool sameQuestions(const std::vector<Question>& questions) const noexcept;
    // Whether both messages ask the same questions, in order: names compared on the wire
    // label by label without regard to ASCII case (compression followed in each), type
    // and class by value. Nothing is built.
    bool sameQuestions(const MessageView& other) const noexcept;
    // The UDP payload size of the message's EDNS record, when it has one.
    std::optional<std::uint16_t> ednsPayloadSize() const noexcept;

private:
    friend duskway::Expected<MessageView, std::string> view(std::span<const std::uint8_t> bytes);
    MessageView(std::span<const std::uint8_t> bytes, std::size_t questionsEnd, bool compressedQuestions)
        : bytes_(bytes), questionsEnd_(questionsEnd), compressedQuestions_(compressedQuestions) {}
    std::span<const std::uint8_t> bytes_;
    std::size_t questionsEnd_;  // the offset just past the question section
    bool compressedQuestions_;  // whether a question's name uses a compression pointer
};

// The view of a message that `decode` would accept, or the fault `decode` would give.
duskway::Expected<MessageView, std::string> view(std::span<const std::uint8_t> bytes);
duskway::Expected<std::vector<std::uint8_t>, std::string> encode(const Message& message,
                                                                 Compression compression = Compression::On);

// The reply cut down for a client that cannot take it whole: TC set, the questions
// and EDNS kept, the answer, authority and additional sections emptied.
Message truncated(const Message& reply);

// The MINIMUM field of an SOA record's RDATA, when the record is a well-formed SOA.
std::optional<std::uint32_t> soaMinimum(const Record& record);

}  // namespace platform::dns
