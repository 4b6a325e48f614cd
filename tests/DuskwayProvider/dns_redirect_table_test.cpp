// The redirection table in nftables itself, inside a network namespace of the
// test's own (root only): replaced whole however often it is installed, gone after
// removal, and gone with the process that owns it, a SIGKILL included.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "DuskwayProvider/DNSRedirectTable.h"
#include "Platform/Process/ChildProcess.h"

namespace dns_redirect_table_test {

using duskway::DNSRedirectTable;

// `nft list table inet duskway`: its output, or nothing when nft fails.
std::optional<std::string> listedTable() {
    auto run = platform::runToEnd("/usr/sbin/nft", {"list", "table", "inet", "duskway"}, {},
                                  std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (!run || run->ended != platform::exitText(CLD_EXITED, 0)) return std::nullopt;
    return run->output;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

TEST(DNSRedirectTable, IsReplacedWholeRemovedAndGoesWithItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: nftables rules need CAP_NET_ADMIN";
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is missing (Debian package nftables)";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own";

    auto table = DNSRedirectTable::open(5353, 4242);
    ASSERT_TRUE(table) << table.error();
    ASSERT_TRUE(table->remove()) << "removing a table that is not there succeeds";
    ASSERT_TRUE(table->install());
    auto again = table->install();  // as after a failed stop: replaced, not added to
    ASSERT_TRUE(again) << again.error();
    const auto listed = listedTable();
    ASSERT_TRUE(listed);
    EXPECT_EQ(count(*listed, "flags owner"), 1u) << *listed;
    EXPECT_EQ(count(*listed, "chain output"), 1u) << *listed;
    EXPECT_EQ(count(*listed, "meta skuid 4242 return"), 1u) << *listed;
    EXPECT_EQ(count(*listed, "udp dport 53 redirect to :5353"), 1u) << *listed;
    EXPECT_EQ(count(*listed, "tcp dport 53 redirect to :5353"), 1u) << *listed;
    EXPECT_EQ(count(*listed, "redirect"), 2u) << *listed;
    // Nobody else may change it while its owner lives.
    auto other = DNSRedirectTable::open(5354, 4242);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->install());
    EXPECT_TRUE(listedTable());

    ASSERT_TRUE(table->remove());
    EXPECT_FALSE(listedTable());

    // However its owner ends, the table goes with it.
    ASSERT_TRUE(table->install());
    *table = std::move(*other);
    EXPECT_FALSE(listedTable()) << "the owner's socket closed with it";
    int installed[2];
    ASSERT_EQ(::pipe(installed), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        auto own = DNSRedirectTable::open(5355, 4242);
        const bool done = own && own->install();
        [[maybe_unused]] const auto written = ::write(installed[1], done ? "y" : "n", 1);
        for (;;) ::pause();
    }
    ::close(installed[1]);
    char done = 0;
    EXPECT_EQ(::read(installed[0], &done, 1), 1);
    ::close(installed[0]);
    EXPECT_EQ(done, 'y');
    EXPECT_TRUE(listedTable());
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    EXPECT_FALSE(listedTable());
}

}  // namespace dns_redirect_table_test
