// The fuzz properties over the seed archives and a fixed set of their mutations, so that
// every build checks them, with or without a fuzzing compiler.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

#include "base/file_text.h"
#include "tests/PlatformFoundation/keyed_archive_fuzz_check.h"

namespace keyed_archive_fuzz_replay_test {

using Bytes = std::vector<std::uint8_t>;

// Reads each file of the corpus folder whole, as raw bytes. The order is the one
// directory_iterator gives, which the standard leaves unspecified.
std::vector<Bytes> seeds() {
    std::vector<Bytes> all;
    for (const auto& entry : std::filesystem::directory_iterator(DUSKWAY_KEYED_ARCHIVE_CORPUS)) {
        const auto text = duskway::readFileText(entry.path());
        all.emplace_back(text.begin(), text.end());
    }
    return all;
}

TEST(KeyedArchiveFuzzReplay, SeedsAreAcceptedAndRoundTrip) {
    const auto all = seeds();
    // With no seeds, both loops in this file would pass without checking anything.
    ASSERT_FALSE(all.empty());
    for (const auto& seed : all) {
        // The shared check also returns true for refused input, so acceptance has to be tested
        // separately.
        EXPECT_TRUE(platform::KeyedUnarchiver::open(seed, "Sample", fuzzcheck::allowedClasses).has_value());
        EXPECT_TRUE(fuzzcheck::keyedArchiveHolds(seed));
    }
}

TEST(KeyedArchiveFuzzReplay, MutationsNeverBreakTheProperties) {
    std::mt19937 random(20261216);  // fixed, so a failure reproduces
    for (const auto& seed : seeds()) {
        for (int round = 0; round < 3000; ++round) {
            Bytes input = seed;
            const int edits = 1 + static_cast<int>(random() % 4);
            // Cutting at position 0 empties the input; the loop then stops, because the remainder
            // by a size of zero is undefined.
            for (int e = 0; e < edits && !input.empty(); ++e) {
                const auto at = random() % input.size();
                switch (random() % 4) {
                    case 0: input[at] = static_cast<std::uint8_t>(random()); break;
                    // Keeps only the bytes before the chosen position.
                    case 1: input.resize(at); break;
                    case 2:
                        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                                     static_cast<std::uint8_t>(random()));
                        break;
                    // Flips a single bit: a shift of 3, for example, gives the mask 8.
                    default: input[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                }
            }
            // Names the seed by its size and the round, to help find the failing input.
            ASSERT_TRUE(fuzzcheck::keyedArchiveHolds(input)) << "seed size " << seed.size() << " round " << round;
        }
    }
}

}  // namespace keyed_archive_fuzz_replay_test
