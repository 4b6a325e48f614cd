// The redirection table in nftables itself, inside a network namespace of the
// test's own (root only): replaced whole however often it is installed, and gone
// after removal.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "DuskwayProvider/DNSRedirectTable.h"
#include "Platform/Tor/ChildProcess.h"

namespace DNSRedirectTable_test {

using duskway::DNSRedirectTable;

// `nft list table inet duskway`: its output, or nothing when nft fails.
std::optional<std::string> listedTable() {
    auto run = duskway::torclient::runToEnd("/usr/sbin/nft", {"list", "table", "inet", "duskway"}, {},
                                            std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (!run || run->ended != duskway::torclient::exitText(CLD_EXITED, 0)) return std::nullopt;
    return run->output;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

TEST(DNSRedirectTable, IsReplacedWholeAndRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: nftables rules need CAP_NET_ADMIN";
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is missing (Debian package nftables)";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own";

    const DNSRedirectTable table(5353, 4242);
    ASSERT_TRUE(table.remove()) << "removing a table that is not there succeeds";
    ASSERT_TRUE(table.install());
    const DNSRedirectTable other(5354, 4242);
    ASSERT_TRUE(other.install());  // as after a crash: the old one is replaced, not added to
    const auto listed = listedTable();
    ASSERT_TRUE(listed);
    EXPECT_EQ(count(*listed, "chain output"), 1u) << *listed;
    EXPECT_EQ(count(*listed, "meta skuid 4242 return"), 1u) << *listed;
    EXPECT_EQ(count(*listed, "udp dport 53 redirect to :5354"), 1u) << *listed;
    EXPECT_EQ(count(*listed, "tcp dport 53 redirect to :5354"), 1u) << *listed;
    EXPECT_EQ(count(*listed, "redirect"), 2u) << *listed;

    ASSERT_TRUE(table.remove());
    EXPECT_FALSE(listedTable());
}

}  // namespace DNSRedirectTable_test
