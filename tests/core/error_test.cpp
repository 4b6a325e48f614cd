/*
 * Pins down the error texts, the numbers of some error kinds and the names of response codes, so a
 * change to one of them shows up here.
 */
#include <gtest/gtest.h>

#include "src/error.h"

using duskway::error::Error;
using namespace std::chrono_literals;

TEST(ErrorDisplay, EveryKindHasItsFixedText) {
    struct Case {
        Error error;
        const char* text;
    };
    // Durations drop a needless fraction, so 5s stays 5s and 1500ms becomes 1.5s. Quoted names are
    // escaped, and unresolved joins its causes with semicolons, leaving none behind when the list
    // is empty.
    const Case cases[] = {
        {Error::noUpstreams(), "no upstream DNS servers configured"},
        {Error::config("bad"), "configuration error: bad"},
        {Error::invalidName("a\"b"), "invalid DNS name: \"a\\\"b\""},
        {Error::invalidMessage("short"), "invalid DNS message: short"},
        {Error::io(std::string("ended early")), "i/o error: ended early"},
        {Error::timeout("tcp-connect", 5s), "tcp-connect timed out after 5s"},
        {Error::requestTimeout(1500ms), "request timed out after 1.5s"},
        {Error::answered("upstream", 2), "upstream answered SERVFAIL"},
        {Error::torcore("boom"), "torcore error: boom"},
        {Error::torNotConnected(), "tor is not connected"},
        {Error::unresolved("x", {"a", "b"}), "could not resolve \"x\"; a; b"},
        {Error::unresolved("x", {}), "could not resolve \"x\""},
        {Error::shutDown(), "resolver is shut down"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ErrorDisplay, IoCarriesTheSystemText) {
    const auto e = Error::io(std::make_error_code(std::errc::connection_refused));
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    // The expected text comes from the same error code, because its wording depends on the
    // platform.
    EXPECT_EQ(e.display(), "i/o error: " + std::make_error_code(std::errc::connection_refused).message());
}

TEST(ErrorKinds, KeepTheirOrder) {
    // A kind inserted before ShutDown would shift its number and fail here.
    EXPECT_EQ(static_cast<int>(Error::Kind::NoUpstreams), 0);
    EXPECT_EQ(static_cast<int>(Error::Kind::Io), 4);
    EXPECT_EQ(static_cast<int>(Error::Kind::ShutDown), 11);
}

TEST(RcodeNames, KnownAndUnassigned) {
    EXPECT_EQ(duskway::error::rcodeName(0), "NOERROR");
    EXPECT_EQ(duskway::error::rcodeName(3), "NXDOMAIN");
    // 4095 is the largest 12-bit code and falls back to its number.
    EXPECT_EQ(duskway::error::rcodeName(4095), "RCODE4095");
}
