/*
 * Makes UUIDs from kernel randomness, converts them to and from their 36-character text, and
 * hashes them for unordered containers. Text read in lower case is written back in upper case but
 * stands for an equal value, since comparison and hashing use the bytes alone.
 */
#include "Platform/Foundation/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/random.h>

namespace platform {
namespace {

void fillRandom(std::uint8_t* out, std::size_t size) {
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it stopped.
    while (filled < size) {
        const auto got = ::getrandom(out + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Without the kernel's generator no token or challenge would be safe to hand out;
        // carrying on with predictable bytes would be worse than stopping.
        std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
        std::abort();
    }
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDashPosition(std::size_t index) noexcept { return index == 8 || index == 13 || index == 18 || index == 23; }

}  // namespace

Uuid Uuid::random() {
    Bytes bytes{};
    fillRandom(bytes.data(), bytes.size());
    // Only the top four bits change: 0xAB becomes 0x4B, so the third text group starts with 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10: 0xFF turns into 0xBF, and the fourth group starts with 8, 9, A
    // or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Each group has an even length, so a pair never straddles a dash; the last pair starts at
        // 34, which keeps i + 1 inside the 36 characters. The pair 4B gives 4 * 16 + 11 = 75.
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0 || isDashPosition(i + 1)) return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return Uuid(bytes);
}

bool Uuid::isNil() const noexcept {
    for (auto byte : bytes_) {
        if (byte != 0) return false;
    }
    return true;
}

std::string Uuid::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Dashes before these bytes land at text positions 8, 13, 18 and 23, where fromString
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace platform

std::size_t std::hash<platform::Uuid>::operator()(const platform::Uuid& uuid) const noexcept {
    // FNV-1a over the bytes; random UUIDs need no stronger mixing.
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (auto byte : uuid.bytes()) {
        // Mixing in the byte before multiplying makes the result depend on byte order too.
        digest ^= byte;
        digest *= 0x100000001b3ULL;
    }
    return static_cast<std::size_t>(digest);
}
