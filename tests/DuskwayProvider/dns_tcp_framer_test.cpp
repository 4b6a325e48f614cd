/*
 * Feeds length-prefixed DNS messages to a framer in chosen chunks and checks which whole messages
 * come out. The helpers chain: message makes a body, framed puts its length in front, concat joins
 * pieces into one chunk, which append cuts and popMessage hands back oldest first. The retained
 * bytes are followed alongside, since queued bodies and unfinished bytes share one limit. A
 * failure is final: it empties the framer, and later appends report that it has failed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "DuskwayProvider/DNSTCPFramer.h"

using duskway::DNSTCPFramer;
using Bytes = std::vector<std::uint8_t>;
using Failure = DNSTCPFramer::Failure;

namespace dns_tcp_framer_test {

// A message of `length` bytes whose content shows where it came from.
Bytes message(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    // Wraps at 256, so a body longer than that repeats its pattern: seed 250 gives 250 to 255,
    // then 0.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

// Puts the length in front as two bytes, high byte first: 513 becomes 02 01. A body above 65535
// bytes would lose its upper length bits, so callers stay within that.
Bytes framed(const Bytes& body) {
    Bytes bytes{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size() & 0xff)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The default buffer of 131074 bytes is room for two of the largest messages with their prefixes,
// 2 * (65535 + 2). A failed make is reported before value() is reached.
DNSTCPFramer framer(std::size_t maximumMessageBytes = 65535, std::size_t maximumBufferedBytes = 131074) {
    auto made = DNSTCPFramer::make(maximumMessageBytes, maximumBufferedBytes);
    EXPECT_TRUE(made.has_value());
    return std::move(made).value();
}

// Failing must also release what was held, so the flag is checked together with both counts.
void expectEmptyAndFailed(const DNSTCPFramer& f) {
    EXPECT_TRUE(f.isFailed());
    EXPECT_EQ(f.retainedBytes(), 0u);
    EXPECT_EQ(f.queuedMessageCount(), 0u);
}

TEST(DNSTCPFramerLimits, AcceptsOnlyTheDnsRangeAndRoomForTheSmallestMessage) {
    struct Case {
        std::size_t message, buffered;
        bool valid;
    };
    // Each limit is tried at its edge and one past it. The least buffer is 14, a 2-byte prefix and
    // a 12-byte message, and that holds even when the message limit is 512.
    const Case cases[] = {
        {12, 14, true},      {65535, 65537, true},   {65535, 131074, true}, {512, 14, true},
        {11, 131074, false}, {65536, 131074, false}, {0, 131074, false},    {65535, 13, false},
    };
    for (const auto& c : cases) {
        const auto made = DNSTCPFramer::make(c.message, c.buffered);
        EXPECT_EQ(made.has_value(), c.valid) << c.message << "/" << c.buffered;
        if (!c.valid) {
            EXPECT_EQ(made.error(), Failure::invalidLimits());
        }
    }
    const auto defaults = DNSTCPFramer::make();
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->maximumMessageBytes(), 65535u);
    EXPECT_EQ(defaults->maximumBufferedBytes(), 131074u);
}

TEST(DNSTCPFramerCutting, SmallestMessageInOneChunk) {
    auto f = framer();
    const Bytes body = message(12, 1);
    ASSERT_TRUE(f.append(framed(body)).has_value());
    EXPECT_EQ(f.queuedMessageCount(), 1u);
    // The prefix no longer counts once its message is cut: 14 bytes went in, 12 are retained.
    EXPECT_EQ(f.retainedBytes(), 12u);
    EXPECT_EQ(f.frontMessageSize(), 12u);
    EXPECT_EQ(f.popMessage(), body);
    EXPECT_EQ(f.popMessage(), std::nullopt);
    EXPECT_EQ(f.frontMessageSize(), std::nullopt);
    EXPECT_EQ(f.retainedBytes(), 0u);
}

TEST(DNSTCPFramerCutting, PrefixSplitOverTwoAppends) {
    auto f = framer();
    const Bytes body = message(12, 7);
    const Bytes wire = framed(body);
    // One byte is half a prefix, so no length can be read yet; the framer has to keep it and join
    // it to the next chunk.
    ASSERT_TRUE(f.append(Bytes{wire[0]}).has_value());
    EXPECT_EQ(f.queuedMessageCount(), 0u);
    EXPECT_EQ(f.retainedBytes(), 1u);
    ASSERT_TRUE(f.append(Bytes(wire.begin() + 1, wire.end())).has_value());
    EXPECT_EQ(f.popMessage(), body);
}

TEST(DNSTCPFramerCutting, LargestMessageFillsTheFlowBuffer) {
    // 65537 is exactly the largest body and its prefix. The whole chunk has to fit on arrival,
    // before the prefix is dropped.
    auto f = framer(65535, 65537);
    const Bytes body = message(65535, 3);
    ASSERT_TRUE(f.append(framed(body)).has_value());
    EXPECT_EQ(f.retainedBytes(), 65535u);
    EXPECT_EQ(f.popMessage(), body);
}

TEST(DNSTCPFramerCutting, TwoMessagesAndHalfOfAThirdKeepTheRestPartial) {
    auto f = framer();
    const Bytes a = message(12, 1), b = message(40, 2), c = message(30, 3);
    const Bytes third = framed(c);
    // Ten bytes are the prefix and 8 of the 30 body bytes. An unfinished message still counts its
    // prefix, hence 10 partial bytes and 62 retained in all.
    const Bytes half(third.begin(), third.begin() + 10);
    ASSERT_TRUE(f.append(concat({framed(a), framed(b), half})).has_value());
    EXPECT_EQ(f.queuedMessageCount(), 2u);
    EXPECT_EQ(f.partialBytes(), 10u);
    EXPECT_EQ(f.retainedBytes(), 12u + 40u + 10u);

    EXPECT_EQ(f.popMessage(), a);
    EXPECT_EQ(f.popMessage(), b);
    // Popping gives back the 52 bytes of the two whole messages and leaves the unfinished one
    // untouched, ready for its other 22 bytes.
    EXPECT_EQ(f.retainedBytes(), f.partialBytes());
    ASSERT_TRUE(f.append(Bytes(third.begin() + 10, third.end())).has_value());
    EXPECT_EQ(f.popMessage(), c);
    EXPECT_EQ(f.retainedBytes(), 0u);
}

TEST(DNSTCPFramerFailure, InvalidLengthEmptiesTheFramerAndSticks) {
    struct Case {
        std::size_t maximumMessageBytes;
        Bytes prefix;
        int length;
    };
    // One below the least length, zero, and one above a lowered limit: 02 01 is 2 * 256 + 1 = 513
    // against 512.
    const Case cases[] = {
        {65535, {0x00, 0x0B}, 11},
        {65535, {0x00, 0x00}, 0},
        {512, {0x02, 0x01}, 513},
    };
    for (const auto& c : cases) {
        auto f = framer(c.maximumMessageBytes);
        // A message cut earlier in the same chunk is dropped too.
        const auto result = f.append(concat({framed(message(12, 9)), c.prefix}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), Failure::invalidLength(c.length));
        expectEmptyAndFailed(f);
        EXPECT_EQ(f.popMessage(), std::nullopt);
        // A chunk that would be valid on a new framer is refused with failed(), not with the first
        // error again: after a bad length the stream's message boundaries are lost.
        const auto later = f.append(framed(message(12, 1)));
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error(), Failure::failed());
        expectEmptyAndFailed(f);
    }
}

TEST(DNSTCPFramerFailure, LengthIsJudgedBeforeTheBodyArrives) {
    auto f = framer(512);
    // Only the prefix is sent, so the error cannot depend on a body; a framer that waited for
    // 65535 bytes would report success here.
    const auto result = f.append(Bytes{0xFF, 0xFF});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Failure::invalidLength(65535));
}

TEST(DNSTCPFramerFailure, ChunkAboveTheBufferedLimitOverflows) {
    auto f = framer(65535, 14);
    const Bytes wire = framed(message(20, 0));
    ASSERT_TRUE(f.append(Bytes(wire.begin(), wire.begin() + 12)).has_value());
    EXPECT_EQ(f.retainedBytes(), 12u);
    // The limit covers what is held and what arrives together: 12 + 3 = 15 against 14. The
    // announced length of 20 is itself allowed, so the error is the overflow and not the length.
    const auto result = f.append(Bytes(wire.begin() + 12, wire.begin() + 15));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Failure::bufferOverflow());
    expectEmptyAndFailed(f);
    // Even an empty chunk reports the failure, so success never hides a dead framer.
    EXPECT_EQ(f.append(Bytes{}).error(), Failure::failed());
}

TEST(DNSTCPFramerFailure, QueuedMessagesCountAgainstTheBufferedLimit) {
    auto f = framer(65535, 65537);
    ASSERT_TRUE(f.append(framed(message(65000, 0))).has_value());
    // 65,000 retained: exactly 537 more fit (the start of a 600-byte message), 538 do not.
    const Bytes next = framed(message(600, 0));
    ASSERT_TRUE(f.append(Bytes(next.begin(), next.begin() + 537)).has_value());
    EXPECT_EQ(f.retainedBytes(), 65537u);
    EXPECT_EQ(f.append(Bytes(1, 0)).error(), Failure::bufferOverflow());
    expectEmptyAndFailed(f);
}

TEST(DNSTCPFramerProperty, RandomMessagesSplitAtRandomComeOutInOrder) {
    // A fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 random(20261216);
    for (int round = 0; round < 50; ++round) {
        auto f = framer();
        std::vector<Bytes> sent;
        Bytes stream;
        const int count = std::uniform_int_distribution<int>(1, 20)(random);
        for (int i = 0; i < count; ++i) {
            const auto length = std::uniform_int_distribution<std::size_t>(12, 3000)(random);
            sent.push_back(message(length, static_cast<std::uint8_t>(random())));
            const Bytes wire = framed(sent.back());
            stream.insert(stream.end(), wire.begin(), wire.end());
        }
        std::vector<Bytes> received;
        std::size_t offset = 0;
        while (offset < stream.size()) {
            // Chunks of 1 to 4000 bytes against messages of 12 to 3000 cut inside prefixes and
            // bodies and also span several messages. A stream is at most 20 * 3002 = 60040 bytes,
            // so the default buffer cannot overflow.
            const auto size =
                std::min(stream.size() - offset, std::uniform_int_distribution<std::size_t>(1, 4000)(random));
            const Bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                              stream.begin() + static_cast<std::ptrdiff_t>(offset + size));
            ASSERT_TRUE(f.append(chunk).has_value());
            offset += size;
            while (auto next = f.popMessage()) received.push_back(std::move(*next));
        }
        // Comparing the whole lists catches loss, duplication and reordering at once.
        EXPECT_EQ(received, sent);
        EXPECT_EQ(f.retainedBytes(), 0u);
    }
}

}  // namespace dns_tcp_framer_test
