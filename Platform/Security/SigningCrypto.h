#pragma once
// SHA-256 and Ed25519 through libsodium, for seals, certificates and signatures.
// Stateless apart from libsodium's one-time initialisation; callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 64>;
using SignatureBytes = std::array<std::uint8_t, 64>;

Digest sha256(std::string_view data);

// An incremental SHA-256 for file contents read in pieces.
class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    Digest finish();

private:
    alignas(16) unsigned char state_[128];
};

struct KeyPair {
    PublicKey publicKey;
    SecretKey secretKey;
};
KeyPair generateKeyPair();

SignatureBytes signMessage(const SecretKey& key, std::string_view message);
bool verifyMessage(const PublicKey& key, std::string_view message, const SignatureBytes& signature);

// Lower-case hex, and its strict inverse (even length, hex digits only).
std::string toHex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string toHex(const std::array<std::uint8_t, N>& bytes) {
    return toHex(bytes.data(), N);
}
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fromHex(std::string_view text);

}  // namespace platform
