// The frames of an XPC connection: what decodes, and what counts as a violation.
#include <gtest/gtest.h>

#include <vector>

#include "Platform/XPC/XPCFrame.h"

namespace xpc_frame_test {

using platform::XPCFrame;
using platform::XPCFrameError;

TEST(XPCFrame, CallAndReplyRoundTrip) {
    const auto argument = platform::Uuid::random();
    // Each byte of the number differs, so that any change of their order shows.
    const auto call = XPCFrame::call(0x0102030405060708ULL, argument);
    const auto bytes = call.encoded();
    ASSERT_TRUE(bytes.has_value());
    // The layout is pinned here: the kind, 1 for a call, then the number in eight bytes, highest
    // first. The round trip alone would still pass if encoder and decoder changed their byte order
    // together.
    EXPECT_EQ((std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 9)),
              (std::vector<std::uint8_t>{1, 1, 2, 3, 4, 5, 6, 7, 8}));
    auto decoded = platform::decodeXPCFrame(*bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, call);
    EXPECT_EQ(platform::callArgument(*decoded), argument);

    // A payload of exactly the maximum must pass both ways; one byte more, below, gives no
    // encoding at all.
    const auto reply = XPCFrame::reply(9, std::vector<std::uint8_t>(XPCFrame::maximumPayloadBytes, 0xab));
    auto decodedReply = platform::decodeXPCFrame(*reply.encoded());
    ASSERT_TRUE(decodedReply.has_value());
    EXPECT_EQ(*decodedReply, reply);
    EXPECT_FALSE(XPCFrame::reply(9, std::vector<std::uint8_t>(XPCFrame::maximumPayloadBytes + 1)).encoded());
}

TEST(XPCFrame, MalformedPacketsAreRefused) {
    // Builds the nine header bytes, with the number left at zero, and a payload of zeros.
    auto header = [](std::uint8_t kind, std::size_t payload) {
        std::vector<std::uint8_t> bytes(9 + payload, 0);
        bytes[0] = kind;
        return bytes;
    };
    // Each packet is wrong in one respect. Eight bytes are one short of a header. Kinds 0 and 3
    // lie just outside the known 1 and 2 and carry 16 bytes, a call's proper payload, so that only
    // the kind can be at fault. A call with 15 or 17 bytes misses that size by one on either side.
    const struct {
        const char* name;
        std::vector<std::uint8_t> packet;
        XPCFrameError error;
    } cases[] = {
        {"empty", {}, XPCFrameError::badSize},
        {"short header", std::vector<std::uint8_t>(8, 1), XPCFrameError::badSize},
        {"over a frame", header(2, XPCFrame::maximumPayloadBytes + 1), XPCFrameError::badSize},
        {"kind 0", header(0, 16), XPCFrameError::unknownKind},
        {"kind 3", header(3, 16), XPCFrameError::unknownKind},
        {"call without argument", header(1, 0), XPCFrameError::badArgument},
        {"call with 15 bytes", header(1, 15), XPCFrameError::badArgument},
        {"call with 17 bytes", header(1, 17), XPCFrameError::badArgument},
    };
    for (const auto& c : cases) {
        auto decoded = platform::decodeXPCFrame(c.packet);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
}

}  // namespace xpc_frame_test
