/*
 * Wraps libsodium's SHA-256, Ed25519 and hex routines in functions over fixed-size arrays. The
 * free hashing, key and signing functions each make sure libsodium is initialised before they call
 * it, while the hex helpers do without. Sha256 does so in its constructor and then carries the
 * hash state in its own bytes through update() to finish().
 */
#include "Platform/Security/SigningCrypto.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sodium.h>

namespace platform {
namespace {

// Threads that arrive during the first call wait until it is done. sodium_init() returns 1 when
// the library was already initialised, so only a negative result counts as failure.
void initialiseSodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Without a working libsodium no signature can be checked; refusing to run
        // is the only safe answer.
        if (sodium_init() < 0) std::abort();
    });
}

// The header reserves 128 raw bytes so that it need not include sodium.h; a larger state must stop
// the build, not overrun them.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);
// libsodium gets bare pointers for keys and signatures and assumes these lengths, so the header's
// array sizes have to match.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == 64);

}  // namespace

Digest sha256(std::string_view data) {
    initialiseSodium();
    Digest digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return digest;
}

Sha256::Sha256() {
    initialiseSodium();
    crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256::update(const void* data, std::size_t size) {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                              static_cast<const unsigned char*>(data), size);
}

// Ends the hash: neither update() nor a second finish() may follow, and another hash needs a new
// object.
Digest Sha256::finish() {
    Digest digest{};
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), digest.data());
    return digest;
}

KeyPair generateKeyPair() {
    initialiseSodium();
    KeyPair pair{};
    crypto_sign_keypair(pair.publicKey.data(), pair.secretKey.data());
    return pair;
}

SignatureBytes signMessage(const SecretKey& key, std::string_view message) {
    initialiseSodium();
    SignatureBytes signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key.data());
    return signature;
}

bool verifyMessage(const PublicKey& key, std::string_view message, const SignatureBytes& signature) {
    initialiseSodium();
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
    // sodium_bin2hex writes the terminating NUL too, into the string's own.
    std::string text(size * 2, '0');
    // For 2 bytes the text has 4 characters and the call is told 5, because libsodium aborts when
    // the NUL has no room.
    sodium_bin2hex(text.data(), text.size() + 1, data, size);
    return text;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fromHex(std::string_view text) {
    // For N = 32 only a text of 64 characters goes on to decoding.
    if (text.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    std::size_t decoded = 0;
    const char* end = nullptr;
    // No characters are ignored, so every one of them must be a hex digit.
    if (sodium_hex2bin(bytes.data(), N, text.data(), text.size(), nullptr, &decoded, &end) != 0) return std::nullopt;
    // Given an end pointer, sodium_hex2bin may stop at a bad character and still return 0. With N
    // = 32 and a 'g' at index 10 it reports 5 bytes, which this test refuses.
    if (decoded != N || end != text.data() + text.size()) return std::nullopt;
    return bytes;
}

// The template's body is visible only here, so a caller that needs another size must add its
// instantiation.
template std::optional<std::array<std::uint8_t, 32>> fromHex<32>(std::string_view);
template std::optional<std::array<std::uint8_t, 64>> fromHex<64>(std::string_view);

}  // namespace platform
