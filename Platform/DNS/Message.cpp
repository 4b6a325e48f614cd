/*
 * Converts DNS messages between wire bytes and the Message structure, and checks received bytes
 * without building one. Decoding and checking share the reader, the name walk and the RDATA
 * layouts, so both apply the same limits. MessageView's methods walk again over bytes that `view`
 * has checked. Encoding goes through a writer that can replace a repeated name suffix with a
 * pointer. The reading steps report a fixed text or null, which decode and view turn into an error
 * string.
 */
#include "Platform/DNS/Message.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace platform::dns {
namespace {

using Fault = std::string;
template <typename T>
using Result = duskway::Expected<T, Fault>;

constexpr int kMaxPointerHops = 127;

Result<void> fail(std::string_view text) { return duskway::unexpected(Fault(text)); }

// The text of a fault while reading, nullptr when there is none: every fault is a fixed
// text, so the reading steps pass it on without building a string until the end.
using Problem = const char*;

// The labels of the name at `pos`, one at a time. Every compression pointer must go
// below all that was read of the name, at most kMaxPointerHops of them, and the name
// fits 255 bytes in wire form; nothing is read outside `data`.
class NameWalk {
public:
    NameWalk(std::span<const std::uint8_t> data, std::size_t pos) noexcept
        : data_(data), p_(pos), lowest_(pos), after_(pos) {}

    // Sets `label` to the next label, empty at the root that ends the name; gives the
    // fault instead when the name breaks a limit.
    const char* next(std::string_view& label) noexcept {
        for (;;) {
            if (p_ >= data_.size()) return "name runs past the end of the message";
            const std::uint8_t length = data_[p_];
            // The top two bits of the byte tell its kind: 11 starts a two-byte pointer and 00 a
            // plain label of at most 63 bytes; 01 and 10 are refused further down.
            if ((length & 0xC0) == 0xC0) {
                if (p_ + 1 >= data_.size()) return "name runs past the end of the message";
                // The low six bits are the high part of a 14-bit offset from the start of the
                // message: bytes C1 02 give (1 << 8) | 2 = 258.
                const std::size_t target = (std::size_t{length & 0x3Fu} << 8) | data_[p_ + 1];
                // Only the first pointer fixes where the name's own bytes end. What follows it
                // lies elsewhere in the message, and the caller must go on right behind those two
                // bytes.
                if (!jumped_) after_ = p_ + 2;
                jumped_ = true;
                // Equality is refused too, so a pointer to the name's own start cannot loop. For a
                // name at 40, a pointer to 12 is taken and lowers the bound to 12; the next
                // pointer must then go below 12.
                if (target >= lowest_) return "compression pointer does not point backwards";
                // Falling targets alone would end the walk; the limit keeps a long chain of
                // pointers from making one name costly.
                if (++hops_ > kMaxPointerHops) return "too many compression pointers";
                lowest_ = target;
                p_ = target;
                continue;
            }
            if ((length & 0xC0) != 0) return "unsupported label type";
            if (length == 0) {
                if (!jumped_) after_ = p_ + 1;
                label = {};
                return nullptr;
            }
            if (p_ + 1 + length > data_.size()) return "name runs past the end of the message";
            wireLength_ += 1 + length;
            // The count starts at 1 for the root byte. Three labels of 63 bytes bring it to 193; a
            // fourth of 61 makes 255 and is taken, one of 62 makes 256 and is refused.
            if (wireLength_ > kMaxNameLength) return "name longer than 255 bytes";
            // The label is a view into the message bytes, so it must not be kept longer than they
            // are.
            label = std::string_view(reinterpret_cast<const char*>(data_.data() + p_ + 1), length);
            p_ += 1 + length;
            return nullptr;
        }
    }

    // Where the name's own bytes end, once `next` has reached the root.
    std::size_t after() const noexcept { return after_; }
    // Whether the walk followed a compression pointer.
    bool jumped() const noexcept { return jumped_; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t p_;
    std::size_t lowest_;  // every pointer must go below all that was read of this name
    std::size_t after_;
    bool jumped_ = false;
    int hops_ = 0;
    std::size_t wireLength_ = 1;
};

// A cursor over big-endian fields. The integer and name reads leave the position where it was when
// they fail. `seek` checks nothing, so its caller answers for the range.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t pos() const noexcept { return pos_; }
    std::size_t size() const noexcept { return data_.size(); }
    std::span<const std::uint8_t> data() const noexcept { return data_; }
    void seek(std::size_t pos) noexcept { pos_ = pos; }

    bool u8(std::uint8_t& out) {
        if (pos_ + 1 > data_.size()) return false;
        out = data_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& out) {
        if (pos_ + 2 > data_.size()) return false;
        out = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& out) {
        if (pos_ + 4 > data_.size()) return false;
        // Each byte is widened to unsigned before its shift; as a signed int, a top byte of 0x80
        // or more would reach the sign bit.
        out = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
              (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
        pos_ += 4;
        return true;
    }

    // A name starting at the current position; the position moves past its inline part.
    Problem name(Name& out) {
        std::vector<std::string> labels;
        std::size_t count = 0;
        if (Problem fault =
                walkName([&](const std::uint8_t* label,
                             std::size_t length) { labels.emplace_back(reinterpret_cast<const char*>(label), length); },
                         count)) {
            return fault;
        }
        // Set only once the whole name has been read, so a fault leaves `out` as it was.
        out = Name(std::move(labels), true);
        return nullptr;
    }

    // The same checks and the same move as `name`, keeping only the number of labels.
    Problem skipName(std::size_t& labels) {
        return walkName([](const std::uint8_t*, std::size_t) {}, labels);
    }

    // Follows the name at the current position, handing each label to `onLabel`;
    // sets `labels` to their number.
    template <typename OnLabel>
    Problem walkName(OnLabel&& onLabel, std::size_t& labels) {
        NameWalk walk(data_, pos_);
        labels = 0;
        for (;;) {
            std::string_view label;
            // On a fault the position stays at the start of the name, though `onLabel` may already
            // have been given some labels.
            if (Problem fault = walk.next(label)) return fault;
            if (label.empty()) break;
            onLabel(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
            ++labels;
        }
        pos_ = walk.after();
        return nullptr;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// High byte first, as DNS orders its fields: 300 goes out as 01 2C.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}
// Writes no pointers, so the result can be read apart from any message. Each label must be
// non-empty and fit its one-byte length, which holds for names taken from the reader.
void putNameUncompressed(std::vector<std::uint8_t>& out, const Name& name) {
    for (const auto& label : name.labels()) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

// The layout of RDATA that may carry compressed names: names, fixed fields,
// character-strings, and an opaque tail.
enum class Field : std::uint8_t { Name, Fixed2, Fixed4, Fixed6, Fixed18, Fixed20, CharString, Rest };

// Gives the fields of RDATA in wire order. An empty layout makes readRdata copy the bytes as they
// stand, so a type whose names may be compressed has to be listed here: otherwise its record would
// keep pointers that mean nothing outside the message.
std::span<const Field> layoutOf(std::uint16_t type) {
    // Static storage lets the returned spans outlive the call.
    static constexpr Field kName[] = {Field::Name};
    static constexpr Field kSoa[] = {Field::Name, Field::Name, Field::Fixed20};
    static constexpr Field kTwoNames[] = {Field::Name, Field::Name};
    static constexpr Field kPrefName[] = {Field::Fixed2, Field::Name};
    static constexpr Field kPx[] = {Field::Fixed2, Field::Name, Field::Name};
    static constexpr Field kSrv[] = {Field::Fixed6, Field::Name};
    static constexpr Field kNaptr[] = {Field::Fixed4, Field::CharString, Field::CharString, Field::CharString,
                                       Field::Name};
    static constexpr Field kSig[] = {Field::Fixed18, Field::Name, Field::Rest};
    static constexpr Field kNxt[] = {Field::Name, Field::Rest};
    switch (type) {
        case RecordType::NS:
        case RecordType::MD:
        case RecordType::MF:
        case RecordType::CNAME:
        case RecordType::MB:
        case RecordType::MG:
        case RecordType::MR:
        case RecordType::PTR: return kName;
        case RecordType::SOA: return kSoa;
        case RecordType::MINFO:
        case RecordType::RP: return kTwoNames;
        case RecordType::MX:
        case RecordType::AFSDB:
        case RecordType::RT: return kPrefName;
        case RecordType::PX: return kPx;
        case RecordType::SRV: return kSrv;
        case RecordType::NAPTR: return kNaptr;
        case RecordType::SIG: return kSig;
        case RecordType::NXT: return kNxt;
        default: return {};
    }
}

// Serves the fixed fields only. readRdata measures names, character-strings and the tail itself
// and does not ask for them here.
std::size_t fixedLength(Field f) {
    switch (f) {
        case Field::Fixed2: return 2;
        case Field::Fixed4: return 4;
        case Field::Fixed6: return 6;
        case Field::Fixed18: return 18;
        case Field::Fixed20: return 20;
        default: return 0;
    }
}

// Checks RDATA at the reader's position, `length` bytes long, and moves past it; with
// `out`, rebuilds it there with its names decompressed.
Problem readRdata(Reader& in, std::uint16_t type, std::size_t length, std::vector<std::uint8_t>* out) {
    const std::size_t start = in.pos();
    // The caller must have checked that `length` bytes remain in the message, as readFields does;
    // the subspan below does not check it.
    const std::size_t end = start + length;
    const auto layout = layoutOf(type);
    if (layout.empty()) {
        auto bytes = in.data().subspan(start, length);
        in.seek(end);
        if (out) out->assign(bytes.begin(), bytes.end());
        return nullptr;
    }
    for (const Field field : layout) {
        if (field == Field::Name) {
            if (out) {
                Name name;
                if (Problem fault = in.name(name)) return fault;
                // The name is read against the whole message because its pointers may lead to
                // earlier records, so its inline part has to be held against the record's end
                // afterwards.
                if (in.pos() > end) return "name runs past its record data";
                // The rebuilt data can be longer than `length`: a two-byte pointer to example.com
                // becomes 13 bytes.
                putNameUncompressed(*out, name);
            } else {
                std::size_t labels = 0;
                if (Problem fault = in.skipName(labels)) return fault;
                if (in.pos() > end) return "name runs past its record data";
            }
            continue;
        }
        std::size_t n = 0;
        if (field == Field::Rest) {
            // This cannot wrap below zero, since each earlier field was checked to stop at or
            // before `end`.
            n = end - in.pos();
        } else if (field == Field::CharString) {
            if (in.pos() >= end) return "record data too short for its type";
            // The length byte counts only what follows it, and it is copied as well: a byte of 5
            // makes n 6, and an empty string makes n 1.
            n = 1 + std::size_t{in.data()[in.pos()]};
        } else {
            n = fixedLength(field);
        }
        if (in.pos() + n > end) return "record data too short for its type";
        if (out) {
            auto bytes = in.data().subspan(in.pos(), n);
            out->insert(out->end(), bytes.begin(), bytes.end());
        }
        in.seek(in.pos() + n);
    }
    // A layout without a tail must use up the data exactly: an MX record of length 10 whose number
    // and name take 9 bytes is refused.
    if (in.pos() != end) return "record data longer than its type allows";
    return nullptr;
}

// The options of an OPT record's RDATA; with `out`, kept there.
Problem readOptions(std::span<const std::uint8_t> rdata, std::vector<EdnsOption>* out) {
    // A reader over the record's data alone keeps an option from running on into the next record.
    Reader in(rdata);
    while (in.pos() < in.size()) {
        std::uint16_t code = 0;
        std::uint16_t length = 0;
        // An option of length 0 passes with empty data. One to three bytes left at the end are a
        // fault, being too few for a code and a length.
        if (!in.u16(code) || !in.u16(length) || in.pos() + length > in.size()) {
            return "EDNS option runs past the OPT record";
        }
        if (out) {
            auto data = in.data().subspan(in.pos(), length);
            out->push_back(EdnsOption{code, std::vector<std::uint8_t>(data.begin(), data.end())});
        }
        in.seek(in.pos() + length);
    }
    return nullptr;
}

// An OPT record reuses the ordinary fields: the class is the payload size, and the TTL holds, from
// the top, eight bits of extended response code, eight of version, the DNSSEC bit and fifteen more
// flags. A TTL of 0x01008000 gives extended code 1, version 0 and dnssecOk true.
Result<Edns> ednsOf(const Record& opt) {
    if (!opt.name.isRoot()) return duskway::unexpected(Fault("OPT record with an owner other than the root"));
    Edns edns;
    edns.payloadSize = opt.recordClass.value;
    edns.extendedRcode = static_cast<std::uint8_t>(opt.ttl >> 24);
    edns.version = static_cast<std::uint8_t>(opt.ttl >> 16);
    edns.dnssecOk = (opt.ttl & 0x8000u) != 0;
    edns.flags = static_cast<std::uint16_t>(opt.ttl & 0x7FFFu);
    if (Problem fault = readOptions(opt.rdata, &edns.options)) return duskway::unexpected(Fault(fault));
    return edns;
}

// The fixed fields that follow a record's owner name.
struct RecordFields {
    RecordType type;
    RecordClass recordClass;
    std::uint32_t ttl = 0;
    std::uint16_t length = 0;
};

// On success the reader stands at the RDATA and all of it lies within the message, which readRdata
// and the callers that seek past it rely on.
Problem readFields(Reader& in, RecordFields& f) {
    if (!in.u16(f.type.value) || !in.u16(f.recordClass.value) || !in.u32(f.ttl) || !in.u16(f.length)) {
        return "record runs past the end of the message";
    }
    if (in.pos() + f.length > in.size()) return "record data runs past the end of the message";
    return nullptr;
}

// Names in the owner and the listed RDATA layouts come out in full, so the size of `rdata` may
// differ from the length field on the wire.
Result<Record> readRecord(Reader& in) {
    Record record;
    if (Problem fault = in.name(record.name)) return duskway::unexpected(Fault(fault));
    RecordFields fields;
    if (Problem fault = readFields(in, fields)) return duskway::unexpected(Fault(fault));
    record.type = fields.type;
    record.recordClass = fields.recordClass;
    record.ttl = fields.ttl;
    if (Problem fault = readRdata(in, record.type.value, fields.length, &record.rdata))
        return duskway::unexpected(Fault(fault));
    return record;
}

// `readRecord` and, for the additional section, what `decode` checks of an OPT record,
// without keeping anything. `sawOpt` tells whether an OPT record came before.
Problem skipRecord(Reader& in, bool additional, bool& sawOpt) {
    std::size_t ownerLabels = 0;
    if (Problem fault = in.skipName(ownerLabels)) return fault;
    RecordFields fields;
    if (Problem fault = readFields(in, fields)) return fault;
    // Kept because readRdata moves past the data, which the option check at the end goes over once
    // more.
    const std::size_t start = in.pos();
    if (Problem fault = readRdata(in, fields.type.value, fields.length, nullptr)) return fault;
    // Outside the additional section an OPT record gets no special treatment, just as in `decode`.
    if (!additional || fields.type.value != RecordType::OPT) return nullptr;
    // These checks follow the order used in `decode`, so a record with several faults gets the
    // same text from both.
    if (sawOpt) return "more than one OPT record";
    if (ownerLabels != 0) return "OPT record with an owner other than the root";
    sawOpt = true;
    return readOptions(in.data().subspan(start, fields.length), nullptr);
}

// Appends names and records to one buffer. `offsets_` remembers where each name suffix begins,
// counted from the start of the buffer, so the header must be written into the same buffer first
// and nothing may be inserted or removed later. RDATA goes out as given: its names are neither
// compressed nor used as targets.
class Writer {
public:
    explicit Writer(Compression compression) : compress_(compression == Compression::On) {}
    std::vector<std::uint8_t>& bytes() noexcept { return out_; }

    Result<void> name(const Name& name) {
        // Checked before anything is written, so a refused name adds no bytes.
        if (auto fault = name.checkLimits(); !fault.empty()) return fail(fault);
        const auto& labels = name.labels();
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (compress_) {
                auto key = suffixKey(labels, i);
                if (auto it = offsets_.find(key); it != offsets_.end()) {
                    put16(out_, static_cast<std::uint16_t>(0xC000u | it->second));
                    // A pointer ends the name, so no root byte follows it.
                    return {};
                }
                // Recorded before the label is appended, while the buffer's size is still the
                // label's offset. A pointer holds 14 bits, so suffixes from 0x4000 on cannot be
                // targets and are left out.
                if (out_.size() < 0x4000) offsets_.emplace(std::move(key), static_cast<std::uint16_t>(out_.size()));
            }
            out_.push_back(static_cast<std::uint8_t>(labels[i].size()));
            out_.insert(out_.end(), labels[i].begin(), labels[i].end());
        }
        out_.push_back(0);
        return {};
    }

    Result<void> record(const Record& r) {
        if (auto ok = name(r.name); !ok) return ok;
        // The owner name is already in the buffer at this point; encode gives up the whole buffer
        // on a fault, so the partial record goes nowhere.
        if (r.rdata.size() > 0xFFFF) return fail("record data longer than 65535 bytes");
        put16(out_, r.type.value);
        put16(out_, r.recordClass.value);
        put32(out_, r.ttl);
        put16(out_, static_cast<std::uint16_t>(r.rdata.size()));
        out_.insert(out_.end(), r.rdata.begin(), r.rdata.end());
        return {};
    }

private:
    // Length bytes keep label borders apart: the labels a and b give 1 a 1 b, while the single
    // label a.b gives 3 a . b. ASCII letters are lowered so that names differing only in case
    // share a suffix; the later one then takes on the letter case of the first.
    static std::string suffixKey(const std::vector<std::string>& labels, std::size_t from) {
        std::string key;
        for (std::size_t i = from; i < labels.size(); ++i) {
            key.push_back(static_cast<char>(labels[i].size()));
            for (char c : labels[i]) key.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        }
        return key;
    }

    bool compress_;
    std::vector<std::uint8_t> out_;
    std::unordered_map<std::string, std::uint16_t> offsets_;
};

Result<Record> optRecord(const Edns& edns) {
    Record opt;
    opt.name = Name::root();
    opt.type = RecordType{RecordType::OPT};
    opt.recordClass = RecordClass{edns.payloadSize};
    // The reverse of the split in ednsOf. Masking the flags with 0x7FFF keeps their top bit from
    // setting the DNSSEC bit.
    opt.ttl = (std::uint32_t{edns.extendedRcode} << 24) | (std::uint32_t{edns.version} << 16) |
              (edns.dnssecOk ? 0x8000u : 0u) | (edns.flags & 0x7FFFu);
    for (const auto& option : edns.options) {
        // This bounds a single option; Writer::record checks their total as the size of the
        // record's data.
        if (option.data.size() > 0xFFFF) return duskway::unexpected(Fault("EDNS option longer than 65535 bytes"));
        put16(opt.rdata, option.code);
        put16(opt.rdata, static_cast<std::uint16_t>(option.data.size()));
        opt.rdata.insert(opt.rdata.end(), option.data.begin(), option.data.end());
    }
    return opt;
}

}  // namespace

// Gives the whole message or the first fault. Entries are read strictly in wire order, because
// each one starts where the last ended. The EDNS record ends up in `edns` and not in `additional`,
// and bytes after the last counted record are not read.
duskway::Expected<Message, std::string> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderLength) return duskway::unexpected(Fault("message shorter than a DNS header"));
    Reader in(bytes);
    Message m;
    std::uint8_t flags1 = 0, flags2 = 0;
    std::uint16_t counts[4] = {};
    (void)in.u16(m.id);
    (void)in.u8(flags1);
    (void)in.u8(flags2);
    // The length check above covers the header, so none of these reads can fail and their results
    // are dropped.
    for (auto& c : counts) (void)in.u16(c);
    m.response = (flags1 & 0x80) != 0;
    // The code sits in four bits below the response bit: flags of 0x28 give (0x28 >> 3) & 0x0F =
    // 5.
    m.opcode = static_cast<std::uint8_t>((flags1 >> 3) & 0x0F);
    m.authoritative = (flags1 & 0x04) != 0;
    m.truncated = (flags1 & 0x02) != 0;
    m.recursionDesired = (flags1 & 0x01) != 0;
    m.recursionAvailable = (flags2 & 0x80) != 0;
    m.zero = (flags2 & 0x40) != 0;
    m.authenticData = (flags2 & 0x20) != 0;
    m.checkingDisabled = (flags2 & 0x10) != 0;
    m.rcode = static_cast<std::uint8_t>(flags2 & 0x0F);

    // The counts are only what the message claims. Nothing is reserved from them, so a large count
    // on a short message ends at the first read past the end.
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        if (Problem fault = in.name(q.name)) return duskway::unexpected(Fault(fault));
        if (!in.u16(q.type.value) || !in.u16(q.recordClass.value)) {
            return duskway::unexpected(Fault("question runs past the end of the message"));
        }
        m.questions.push_back(std::move(q));
    }
    std::vector<Record>* sections[3] = {&m.answers, &m.authority, &m.additional};
    for (int s = 0; s < 3; ++s) {
        // counts[0] belongs to the questions, so section s takes counts[s + 1].
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            auto record = readRecord(in);
            if (!record) return duskway::unexpected(std::move(record).error());
            if (s == 2 && record->type.value == RecordType::OPT) {
                if (m.edns) return duskway::unexpected(Fault("more than one OPT record"));
                auto edns = ednsOf(*record);
                if (!edns) return duskway::unexpected(std::move(edns).error());
                m.edns = std::move(*edns);
                continue;
            }
            sections[s]->push_back(std::move(*record));
        }
    }
    return m;
}

// Runs the checks of `decode` without storing names or records. What it keeps is where the
// questions end and whether one of their names used a pointer, both needed by sameQuestions to
// compare raw bytes.
duskway::Expected<MessageView, std::string> view(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderLength) return duskway::unexpected(Fault("message shorter than a DNS header"));
    Reader in(bytes);
    std::uint16_t counts[4] = {};
    in.seek(4);
    for (auto& c : counts) (void)in.u16(c);
    bool compressed = false;
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        // Walks the name directly instead of calling skipName, since it must also learn whether a
        // pointer was followed.
        NameWalk walk(bytes, in.pos());
        std::string_view label;
        do {
            if (Problem fault = walk.next(label)) return duskway::unexpected(Fault(fault));
        } while (!label.empty());
        compressed = compressed || walk.jumped();
        in.seek(walk.after());
        if (in.pos() + 4 > in.size()) return duskway::unexpected(Fault("question runs past the end of the message"));
        in.seek(in.pos() + 4);
    }
    const std::size_t questionsEnd = in.pos();
    bool sawOpt = false;
    for (int s = 0; s < 3; ++s) {
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            if (Problem fault = skipRecord(in, s == 2, sawOpt)) return duskway::unexpected(Fault(fault));
        }
    }
    return MessageView(bytes, questionsEnd, compressed);
}

// The header accessors index without a check and rely on `view` having refused bytes shorter than
// a header.
std::uint16_t MessageView::id() const noexcept { return static_cast<std::uint16_t>((bytes_[0] << 8) | bytes_[1]); }

bool MessageView::response() const noexcept { return (bytes_[2] & 0x80) != 0; }

std::uint8_t MessageView::opcode() const noexcept { return static_cast<std::uint8_t>((bytes_[2] >> 3) & 0x0F); }

std::size_t MessageView::questionCount() const noexcept { return (std::size_t{bytes_[4]} << 8) | bytes_[5]; }

// Questions must match in number and order. The names are compared in place, without building a
// Name for each one in the message.
bool MessageView::sameQuestions(const std::vector<Question>& questions) const noexcept {
    if (questions.size() != questionCount()) return false;
    Reader in(bytes_);
    in.seek(kHeaderLength);
    for (const auto& question : questions) {
        const auto& labels = question.name.labels();
        // A name on the wire ends at the root, so one that is not fully qualified matches nothing.
        bool same = question.name.isFullyQualified();
        std::size_t index = 0;
        std::size_t walked = 0;
        const Problem fault = in.walkName(
            [&](const std::uint8_t* label, std::size_t length) {
                // The name in the message may have more labels than the one compared; the index
                // check stops reading past them, and the label count below settles the mismatch.
                if (same && index < labels.size()) {
                    same = labelsEqual(labels[index], std::string_view(reinterpret_cast<const char*>(label), length));
                }
                ++index;
            },
            walked);
        RecordType type;
        RecordClass recordClass;
        if (fault != nullptr || !in.u16(type.value) || !in.u16(recordClass.value)) return false;
        if (!same || walked != labels.size() || type != question.type || recordClass != question.recordClass)
            return false;
    }
    return true;
}

bool MessageView::sameQuestions(const MessageView& other) const noexcept {
    const std::size_t count = questionCount();
    if (count != other.questionCount()) return false;
    // Questions written out in full that are the same bytes are the same questions: the
    // usual answer repeats its query's question section as it came.
    if (!compressedQuestions_ && !other.compressedQuestions_ && questionsEnd_ == other.questionsEnd_ &&
        std::memcmp(bytes_.data() + kHeaderLength, other.bytes_.data() + kHeaderLength,
                    questionsEnd_ - kHeaderLength) == 0) {
        return true;
    }
    // A pointer can spell the same name in different bytes, so the names are walked label by label
    // and each message keeps a position of its own.
    std::size_t mine = kHeaderLength;
    std::size_t theirs = kHeaderLength;
    for (std::size_t i = 0; i < count; ++i) {
        NameWalk a(bytes_, mine);
        NameWalk b(other.bytes_, theirs);
        for (;;) {
            std::string_view ours;
            std::string_view others;
            if (a.next(ours) != nullptr || b.next(others) != nullptr || !labelsEqual(ours, others)) return false;
            // The labels were equal, so both names have reached their root here.
            if (ours.empty()) break;
        }
        mine = a.after();
        theirs = b.after();
        // Type and class, compared as they are.
        if (mine + 4 > bytes_.size() || theirs + 4 > other.bytes_.size()) return false;
        if (std::memcmp(bytes_.data() + mine, other.bytes_.data() + theirs, 4) != 0) return false;
        mine += 4;
        theirs += 4;
    }
    return true;
}

std::optional<std::uint16_t> MessageView::ednsPayloadSize() const noexcept {
    // `view` has checked every name and length, so the walk cannot fail or run past the end.
    Reader in(bytes_);
    std::uint16_t counts[4] = {};
    in.seek(4);
    for (auto& c : counts) (void)in.u16(c);
    std::size_t labels = 0;
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        if (in.skipName(labels) != nullptr) return std::nullopt;
        in.seek(in.pos() + 4);
    }
    // The three sections are walked as one run. Their sum can pass 65535, so the index below is
    // wider than the 16-bit ones used for a single section.
    const std::size_t records = std::size_t{counts[1]} + counts[2] + counts[3];
    for (std::size_t i = 0; i < records; ++i) {
        if (in.skipName(labels) != nullptr) return std::nullopt;
        RecordFields fields;
        if (readFields(in, fields) != nullptr) return std::nullopt;
        // Indexes from counts[1] + counts[2] on are the additional section: with 2 answers and 1
        // authority record, it starts at 3. For OPT the class field holds the payload size.
        if (i >= std::size_t{counts[1]} + counts[2] && fields.type.value == RecordType::OPT) {
            return fields.recordClass.value;
        }
        in.seek(in.pos() + fields.length);
    }
    return std::nullopt;
}

duskway::Expected<std::vector<std::uint8_t>, std::string> encode(const Message& m, Compression compression) {
    // A larger value would spill into neighbouring bits: 16 << 3 is 0x80, the response bit.
    if (m.opcode > 0x0F) return duskway::unexpected(Fault("operation code out of range"));
    if (m.rcode > 0x0F) return duskway::unexpected(Fault("response code out of range for the header"));
    // The EDNS record is written last from its own field, but the header must already count it.
    const std::size_t additional = m.additional.size() + (m.edns ? 1 : 0);
    if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authority.size() > 0xFFFF ||
        additional > 0xFFFF) {
        return duskway::unexpected(Fault("too many entries in a section"));
    }
    Writer w(compression);
    auto& out = w.bytes();
    put16(out, m.id);
    out.push_back(static_cast<std::uint8_t>((m.response ? 0x80 : 0) | (m.opcode << 3) | (m.authoritative ? 0x04 : 0) |
                                            (m.truncated ? 0x02 : 0) | (m.recursionDesired ? 0x01 : 0)));
    out.push_back(static_cast<std::uint8_t>((m.recursionAvailable ? 0x80 : 0) | (m.zero ? 0x40 : 0) |
                                            (m.authenticData ? 0x20 : 0) | (m.checkingDisabled ? 0x10 : 0) | m.rcode));
    put16(out, static_cast<std::uint16_t>(m.questions.size()));
    put16(out, static_cast<std::uint16_t>(m.answers.size()));
    put16(out, static_cast<std::uint16_t>(m.authority.size()));
    put16(out, static_cast<std::uint16_t>(additional));
    for (const auto& q : m.questions) {
        if (auto ok = w.name(q.name); !ok) return duskway::unexpected(std::move(ok).error());
        put16(out, q.type.value);
        put16(out, q.recordClass.value);
        // Stops a message that is already too long from growing further; the check before the
        // return turns it into a fault.
        if (out.size() > kMaxMessageLength) break;
    }
    for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
        for (const auto& r : *section) {
            if (auto ok = w.record(r); !ok) return duskway::unexpected(std::move(ok).error());
            // Leaves this section only. A later one adds at most one record before it stops too,
            // and the final size check refuses the message.
            if (out.size() > kMaxMessageLength) break;
        }
    }
    if (m.edns) {
        auto opt = optRecord(*m.edns);
        if (!opt) return duskway::unexpected(std::move(opt).error());
        if (auto ok = w.record(*opt); !ok) return duskway::unexpected(std::move(ok).error());
    }
    if (out.size() > kMaxMessageLength) return duskway::unexpected(Fault("message longer than 65535 bytes"));
    // `out` is a reference to the writer's buffer, so without the move the bytes would be copied.
    return std::move(out);
}

// Keeps the header fields, the questions and `edns`, which is held apart from `additional`, so the
// cut reply still matches its query. The truncated bit tells the receiver to ask again over TCP.
Message truncated(const Message& reply) {
    Message cut = reply;
    cut.truncated = true;
    cut.answers.clear();
    cut.authority.clear();
    cut.additional.clear();
    return cut;
}

std::optional<std::uint32_t> soaMinimum(const Record& record) {
    if (record.type.value != RecordType::SOA) return std::nullopt;
    // The reader sees only the record's data, so the names in it must be written out in full, as
    // readRdata leaves them; a pointer would be followed within the wrong bytes.
    Reader in(record.rdata);
    std::size_t labels = 0;
    for (int i = 0; i < 2; ++i) {
        if (in.skipName(labels) != nullptr) return std::nullopt;
    }
    // After the two names come exactly five 32-bit numbers, 20 bytes; the minimum is the last, 16
    // bytes in.
    if (in.pos() + 20 != in.size()) return std::nullopt;
    in.seek(in.pos() + 16);
    std::uint32_t minimum = 0;
    if (!in.u32(minimum)) return std::nullopt;
    return minimum;
}

}  // namespace platform::dns
