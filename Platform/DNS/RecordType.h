#pragma once
// Record types and classes are kept as numbers so that values this codec does not
// know pass through and compare by value; the mnemonic table names the registered ones.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::dns {

struct RecordType {
    std::uint16_t value = 0;
    constexpr bool operator==(const RecordType&) const = default;

    static constexpr std::uint16_t A = 1, NS = 2, MD = 3, MF = 4, CNAME = 5, SOA = 6, MB = 7, MG = 8, MR = 9,
                                   NULL_ = 10, PTR = 12, MINFO = 14, MX = 15, TXT = 16, RP = 17, AFSDB = 18, RT = 21,
                                   SIG = 24, PX = 26, AAAA = 28, NXT = 30, SRV = 33, NAPTR = 35, OPT = 41, ANY = 255;
};

struct RecordClass {
    std::uint16_t value = 0;
    constexpr bool operator==(const RecordClass&) const = default;

    static constexpr std::uint16_t IN = 1, CH = 3, HS = 4, NONE = 254, ANY = 255;
};

// The registered mnemonic of a type ("A", "NSAP-PTR", "ANY", ...), if it has one.
std::optional<std::string_view> recordTypeMnemonic(RecordType type) noexcept;
// The type of a mnemonic, compared without regard to ASCII case.
std::optional<RecordType> recordTypeFromMnemonic(std::string_view mnemonic) noexcept;

}  // namespace platform::dns
