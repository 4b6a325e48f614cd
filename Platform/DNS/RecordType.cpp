/*
 * Translates between record type numbers and their mnemonics through one constant table, which
 * both lookups scan from the start. A number or a mnemonic without an entry gives an empty
 * optional and no error, so the caller decides how to present or refuse it.
 */
#include "Platform/DNS/RecordType.h"

#include <array>
#include <utility>

#include "Platform/DNS/Name.h"

namespace platform::dns {
namespace {

// The resource-record TYPE registry, meta and query types included.
constexpr std::pair<std::uint16_t, std::string_view> kMnemonics[] = {
    {1, "A"},      {2, "NS"},      {3, "MD"},          {4, "MF"},        {5, "CNAME"},     {6, "SOA"},
    {7, "MB"},     {8, "MG"},      {9, "MR"},          {10, "NULL"},     {11, "WKS"},      {12, "PTR"},
    {13, "HINFO"}, {14, "MINFO"},  {15, "MX"},         {16, "TXT"},      {17, "RP"},       {18, "AFSDB"},
    {19, "X25"},   {20, "ISDN"},   {21, "RT"},         {22, "NSAP"},     {23, "NSAP-PTR"}, {24, "SIG"},
    {25, "KEY"},   {26, "PX"},     {27, "GPOS"},       {28, "AAAA"},     {29, "LOC"},      {30, "NXT"},
    {31, "EID"},   {32, "NIMLOC"}, {33, "SRV"},        {34, "ATMA"},     {35, "NAPTR"},    {36, "KX"},
    {37, "CERT"},  {38, "A6"},     {39, "DNAME"},      {40, "SINK"},     {41, "OPT"},      {42, "APL"},
    {43, "DS"},    {44, "SSHFP"},  {45, "IPSECKEY"},   {46, "RRSIG"},    {47, "NSEC"},     {48, "DNSKEY"},
    {49, "DHCID"}, {50, "NSEC3"},  {51, "NSEC3PARAM"}, {52, "TLSA"},     {53, "SMIMEA"},   {55, "HIP"},
    {56, "NINFO"}, {57, "RKEY"},   {58, "TALINK"},     {59, "CDS"},      {60, "CDNSKEY"},  {61, "OPENPGPKEY"},
    {62, "CSYNC"}, {63, "ZONEMD"}, {64, "SVCB"},       {65, "HTTPS"},    {99, "SPF"},      {100, "UINFO"},
    {101, "UID"},  {102, "GID"},   {103, "UNSPEC"},    {104, "NID"},     {105, "L32"},     {106, "L64"},
    {107, "LP"},   {108, "EUI48"}, {109, "EUI64"},     {249, "TKEY"},    {250, "TSIG"},    {251, "IXFR"},
    {252, "AXFR"}, {253, "MAILB"}, {254, "MAILA"},     {255, "ANY"},     {256, "URI"},     {257, "CAA"},
    {258, "AVC"},  {259, "DOA"},   {260, "AMTRELAY"},  {261, "RESINFO"}, {32768, "TA"},    {32769, "DLV"},
};

}  // namespace

std::optional<std::string_view> recordTypeMnemonic(RecordType type) noexcept {
    for (const auto& [value, name] : kMnemonics) {
        // The view points at a string literal in the table, so it stays valid for the whole run of
        // the program.
        if (value == type.value) return name;
    }
    return std::nullopt;
}

std::optional<RecordType> recordTypeFromMnemonic(std::string_view mnemonic) noexcept {
    for (const auto& [value, name] : kMnemonics) {
        // Borrows the label comparison from the name code, which checks lengths first: nsap
        // matches NSAP and gives 22, and is not taken for a prefix of NSAP-PTR, which is 23.
        // Numeric spellings are not parsed, so TYPE65 finds nothing although 65 is in the table as
        // HTTPS.
        if (labelsEqual(name, mnemonic)) return RecordType{value};
    }
    return std::nullopt;
}

}  // namespace platform::dns
