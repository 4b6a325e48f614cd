#pragma once
// DNS messages as the resolver core builds and reads them: queries with EDNS(0),
// identifiers, decoding and encoding with the core's error type, and the texts
// of names and record types.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/DNS/Message.h"
#include "src/error.h"

namespace duskway::dns {

using Message = platform::dns::Message;
using Name = platform::dns::Name;
using Question = platform::dns::Question;
using Record = platform::dns::Record;
using Edns = platform::dns::Edns;
using RecordType = platform::dns::RecordType;
using RecordClass = platform::dns::RecordClass;

// The UDP payload size the core announces in the messages it builds itself.
inline constexpr std::uint16_t kEdnsPayloadSize = 1232;

// A standard query with RD set, one question and an EDNS(0) record (payload 1232,
// version 0, DO clear, no options). A name the codec refuses is InvalidMessage.
error::Result<Message> query(std::uint16_t id, std::string_view name, RecordType type, RecordClass recordClass);

// A uniformly random identifier from the operating system's generator.
std::uint16_t fresh_id();

error::Result<Message> decode(std::span<const std::uint8_t> bytes);
error::Result<std::vector<std::uint8_t>> encode(const Message& message);

// Presentation text without its one trailing dot; the root gives "".
std::string name_text(const Name& name);

// "A", "NS", "CNAME", "SOA", "PTR", "MX", "TXT", "AAAA", "SRV", "OPT", "ANY"; "TYPE{n}" otherwise.
std::string record_type_text(RecordType type);

// "TYPE{n}" (n 0 to 65535, one optional "+") or a registered mnemonic, ignoring
// surrounding white space and ASCII case.
error::Result<RecordType> parse_record_type(std::string_view text);

}  // namespace duskway::dns
