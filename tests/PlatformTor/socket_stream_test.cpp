#include "Platform/Tor/SocketStream.h"

#include <gtest/gtest.h>

#include <numeric>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "tests/PlatformTor/AsyncTestRun.h"

namespace duskway::torclient {
namespace socket_stream_test {

using Bytes = std::vector<std::uint8_t>;
using Local = asio::local::stream_protocol::socket;

// The stream's reads of `sizes` bytes each, after the peer wrote `sent` in one
// piece and closed: what each read returned (its bytes, or empty at the end).
std::vector<Bytes> readsAfter(const Bytes& sent, const std::vector<std::size_t>& sizes) {
    asio::io_context context;
    Local ours(context);
    Local peer(context);
    asio::local::connect_pair(ours, peer);
    asio::write(peer, asio::buffer(sent));
    peer.close();
    SocketStream<Local> stream(std::move(ours));
    auto reads = test::runUntilDone(context, [&]() -> asio::awaitable<std::vector<Bytes>> {
        std::vector<Bytes> got;
        for (const auto size : sizes) {
            Bytes buffer(size);
            auto n = co_await stream.readSome(buffer);
            buffer.resize(n ? *n : 0);
            got.push_back(std::move(buffer));
        }
        co_return got;
    }());
    return reads ? *reads : std::vector<Bytes>{};
}

Bytes counting(std::size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t size) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + size));
}

TEST(SocketStream, SmallReadsAreServedInOrderFromWhatOneReceiveTook) {
    // Tor's replies and an answer behind its length, arrived together.
    const auto sent = counting(300);
    const auto reads = readsAfter(sent, {2, 4, 18, 2, 400, 8});
    ASSERT_EQ(reads.size(), 6u);
    EXPECT_EQ(reads[0], slice(sent, 0, 2));
    EXPECT_EQ(reads[1], slice(sent, 2, 4));
    EXPECT_EQ(reads[2], slice(sent, 6, 18));
    EXPECT_EQ(reads[3], slice(sent, 24, 2));
    // A read larger than what is left takes only what is left, as a receive would.
    EXPECT_EQ(reads[4], slice(sent, 26, 274));
    EXPECT_TRUE(reads[5].empty()) << "the peer's end";
}

TEST(SocketStream, ALargeReadTakesWhatASmallOneLeftFirstThenTheSocketsBytes) {
    const auto sent = counting(2000);
    const auto reads = readsAfter(sent, {2, 4096, 4096});
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], slice(sent, 0, 2));
    // What the small read took beyond its two bytes comes first, on its own.
    ASSERT_EQ(reads[1].size(), SocketStream<Local>::kReadAhead - 2);
    EXPECT_EQ(reads[1], slice(sent, 2, reads[1].size()));
    EXPECT_EQ(reads[2], slice(sent, SocketStream<Local>::kReadAhead, 2000 - SocketStream<Local>::kReadAhead));
}

}  // namespace socket_stream_test
}  // namespace duskway::torclient
