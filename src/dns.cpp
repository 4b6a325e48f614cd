/*
 * Builds queries, draws their identifiers and adapts the platform DNS codec to the core's error
 * type. Name parsing, decoding and encoding fail alike: the codec's error is moved into an
 * InvalidMessage error. The text helpers turn names and record types into text and read record
 * types back.
 */
#include "src/dns.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/text.h"

namespace duskway::dns {
namespace {

// The word alone also matches; it is refused later because no digits follow it.
bool startsWithTypeWord(std::string_view text) {
    return text.size() >= 4 && platform::dns::labelsEqual(text.substr(0, 4), "TYPE");
}

// "n" or "+n" with n a decimal number up to 65535.
std::optional<std::uint16_t> typeNumber(std::string_view digits) {
    // Only one sign is dropped, so "++1" fails at the second plus. Leading zeros are accepted:
    // "0028" gives 28.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the sum from overflowing: value enters a step at 65535
        // or less and leaves it at 655359 at most.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

error::Result<Message> query(std::uint16_t id, std::string_view name, RecordType type, RecordClass recordClass) {
    auto parsed = Name::parse(name);
    if (!parsed) return unexpected(error::Error::invalidMessage(std::move(parsed).error()));
    Message message;
    message.id = id;
    message.recursionDesired = true;
    message.questions.push_back(Question{std::move(*parsed), type, recordClass});
    message.edns = Edns{kEdnsPayloadSize, 0, 0, false, 0, {}};
    return message;
}

std::uint16_t fresh_id() {
    std::uint32_t draw = 0;
    for (;;) {
        const auto n = ::getrandom(&draw, sizeof draw, 0);
        // Only a full draw counts, and its low 16 bits become the identifier. An interrupted call
        // is repeated; any other result goes on to the next generator.
        if (n == static_cast<ssize_t>(sizeof draw)) return static_cast<std::uint16_t>(draw);
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Without getrandom (very old kernels) the crypto library's generator serves.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) == 1) return static_cast<std::uint16_t>(draw);
    // Last resort when both generators fail. The standard lets this device throw, and such an
    // exception reaches the caller.
    std::random_device device;
    return static_cast<std::uint16_t>(device());
}

error::Result<Message> decode(std::span<const std::uint8_t> bytes) {
    auto message = platform::dns::decode(bytes);
    if (!message) return unexpected(error::Error::invalidMessage(std::move(message).error()));
    return std::move(*message);
}

error::Result<std::vector<std::uint8_t>> encode(const Message& message) {
    auto bytes = platform::dns::encode(message, platform::dns::Compression::On);
    if (!bytes) return unexpected(error::Error::invalidMessage(std::move(bytes).error()));
    return std::move(*bytes);
}

std::string name_text(const Name& name) {
    std::string text = name.text();
    // "example.com." becomes "example.com". A name that is not fully qualified keeps its text
    // unchanged.
    if (name.isFullyQualified() && !text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string record_type_text(RecordType type) {
    switch (type.value) {
        case 1: return "A";
        case 2: return "NS";
        case 5: return "CNAME";
        case 6: return "SOA";
        case 12: return "PTR";
        case 15: return "MX";
        case 16: return "TXT";
        case 28: return "AAAA";
        case 33: return "SRV";
        case 41: return "OPT";
        case 255: return "ANY";
        // parse_record_type reads this form back: 65 gives "TYPE65", which gives 65 again.
        default: return fmt::format("TYPE{}", type.value);
    }
}

error::Result<RecordType> parse_record_type(std::string_view text) {
    const auto trimmed = duskway::text::trimUnicodeWhiteSpace(text);
    // A text that starts with the type word never reaches the mnemonic lookup, so "TYPE70000" is
    // refused here.
    if (startsWithTypeWord(trimmed)) {
        if (auto number = typeNumber(trimmed.substr(4))) return RecordType{*number};
    } else if (auto type = platform::dns::recordTypeFromMnemonic(trimmed)) {
        return *type;
    }
    // The message quotes the text as given, before trimming.
    return unexpected(
        error::Error::invalidMessage(fmt::format("{} is not a record type", duskway::text::quoted(text))));
}

}  // namespace duskway::dns
