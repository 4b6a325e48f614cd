// Deterministic mutation of valid messages fed to the decoder: every mutant must
// decode or fail cleanly (ASan and UBSan watch the reads), and what decodes must
// round-trip. The seed is fixed, so a failure reproduces.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/PlatformDNS/decode_check.h"

using Bytes = std::vector<std::uint8_t>;

namespace decoder_mutation_test {

std::vector<Bytes> seeds() {
    return {
        // A query with EDNS.
        {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1,  7,    'e',  'x', 'a', 'm', 'p', 'l', 'e',
         3,    'c',  'o',  'm',  0, 0, 1, 0, 1, 0, 0, 41, 0x04, 0xD0, 0,   0,   0,   0,   0,   0},
        // A response with compressed CNAME, A, MX, SOA and an option.
        {0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 3,    'w',  'w',  'w',  7,    'e',
         'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01, 0xC0, 0x0C, 0x00,
         0x05, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x06, 3,    'w',  'e',  'b',  0xC0, 0x10, 0xC0, 0x2D, 0x00,
         0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 192,  0,    2,    1,    0xC0, 0x10, 0x00, 0x0F, 0x00,
         0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x09, 0x00, 0x0A, 4,    'm',  'a',  'i',  'l',  0xC0, 0x10, 0xC0, 0x10,
         0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x1B, 2,    'n',  's',  0xC0, 0x10, 0xC0, 0x10, 0,
         0,    0,    1,    0,    0,    0,    2,    0,    0,    0,    3,    0,    0,    0,    4,    0,    0,    0x03,
         0x84, 0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x06, 0x00, 0x0A, 0x00, 0x02, 0xAB, 0xCD},
        // SRV and NAPTR answers with pointers, and an unknown type.
        {0,    7,    0x81, 0x80, 0,    1,  0,    3,    0, 0, 0, 0, 1,  's', 0, 0, 33,   0,    1,
         0xC0, 12,   0,    33,   0,    1,  0,    0,    0, 1, 0, 8, 0,  1,   0, 2, 0,    3,    0xC0,
         12,   0xC0, 12,   0,    35,   0,  1,    0,    0, 0, 1, 0, 10, 0,   1, 0, 2,    1,    'u',
         0,    0,    0xC0, 12,   0xC0, 12, 0xFF, 0x00, 0, 1, 0, 0, 0,  1,   0, 3, 0xC0, 0x0C, 0xEE},
    };
}

void mutate(Bytes& b, std::mt19937& rng) {
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const int steps = 1 + static_cast<int>(pick(4));
    for (int s = 0; s < steps; ++s) {
        switch (pick(7)) {
            case 0:  // flip a bit
                if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1:  // set a byte to a boundary value
                if (!b.empty()) {
                    static constexpr std::uint8_t kValues[] = {0x00, 0x01, 0x3F, 0x40, 0x7F, 0x80, 0xC0, 0xFF};
                    b[pick(b.size())] = kValues[pick(8)];
                }
                break;
            case 2:  // plant a compression pointer
                if (b.size() > 2) {
                    const auto at = pick(b.size() - 1);
                    b[at] = static_cast<std::uint8_t>(0xC0 | pick(2));
                    b[at + 1] = static_cast<std::uint8_t>(pick(256));
                }
                break;
            case 3:  // cut the tail
                if (!b.empty()) b.resize(pick(b.size()));
                break;
            case 4:  // insert bytes
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), pick(4) + 1,
                         static_cast<std::uint8_t>(pick(256)));
                break;
            case 5:  // erase bytes
                if (b.size() > 1) {
                    const auto at = pick(b.size());
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                            b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + pick(4) + 1)));
                }
                break;
            default:  // raise a count in the header
                if (b.size() >= 12) b[4 + 2 * pick(4) + 1] = static_cast<std::uint8_t>(pick(256));
                break;
        }
    }
}

// 60,000 mutants in six programs' runs of 10,000, each from its own seed, so that
// ctest runs them side by side and none takes most of a test's time limit on a busy
// machine (one run of all took 100 s beside eight busy cores under the sanitizers).
constexpr int kShards = 6;
constexpr int kMutantsPerShard = 10000;

class DecoderMutation : public ::testing::TestWithParam<int> {};

TEST_P(DecoderMutation, EveryMutantDecodesCleanlyOrFailsAndWhatDecodesRoundTrips) {
    const int shard = GetParam();
    std::mt19937 rng(0x5eed + static_cast<unsigned>(shard));
    const auto corpus = seeds();
    for (const auto& seed : corpus) ASSERT_EQ(dnscheck::checkDecodeRoundTrip(seed), "");
    int decoded = 0;
    int sameQuestions = 0;
    int otherQuestions = 0;
    for (int i = shard * kMutantsPerShard; i < (shard + 1) * kMutantsPerShard; ++i) {
        const Bytes& seed = corpus[static_cast<std::size_t>(i) % corpus.size()];
        Bytes b = seed;
        mutate(b, rng);
        // Each mutant is checked from its own exact-size copy so that any over-read is outside the allocation.
        auto broken = dnscheck::checkDecodeRoundTrip(b);
        ASSERT_EQ(broken, "") << "mutant " << i << " of shard " << shard;
        auto mutant = platform::dns::decode(b);
        if (!mutant) continue;
        ++decoded;
        // In place, the mutant's questions compare with its seed's as the decoded questions do.
        const bool same = mutant->questions == platform::dns::decode(seed)->questions;
        EXPECT_EQ(platform::dns::view(b)->sameQuestions(*platform::dns::view(seed)), same)
            << "mutant " << i << " of shard " << shard;
        ++(same ? sameQuestions : otherQuestions);
    }
    // The mutants reach past the first checks often enough to exercise the rest, and
    // both ways of comparing questions.
    EXPECT_GT(decoded * kShards, 1000);
    EXPECT_GT(sameQuestions, 0);
    EXPECT_GT(otherQuestions, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, DecoderMutation, ::testing::Range(0, kShards));

}  // namespace decoder_mutation_test
