// Whose person a uid is: the subordinate ranges of /etc/subuid, as a test's own file
// gives them, and the file read again only when it has changed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "Platform/XPC/SubordinateUsers.h"
#include "tests/support/TemporaryFolder.h"

namespace subordinate_users_test {

using platform::PersonKey;
using platform::SubordinateUsers;

constexpr PersonKey unknownOwner = PersonKey{1} << 32;

class Subordinates : public ::testing::Test {
protected:
    void write(const std::string& text) {
        std::ofstream(file_, std::ios::trunc) << text;
        // A second write within the clock's tick still shows as a change.
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(++stamp_), 0}};
        ::utimensat(AT_FDCWD, file_.c_str(), times, 0);
    }
    SubordinateUsers users() {
        return SubordinateUsers(file_, [this](std::string_view owner) -> std::optional<uid_t> {
            ++resolved_;
            if (owner == "alice") return 1000;
            if (owner == "bob") return 1001;
            if (owner == "1002") return 1002;
            return std::nullopt;
        });
    }

    duskway::testing::TemporaryFolder scratch_{"subuid"};
    std::filesystem::path file_ = scratch_.path() / "subuid";
    int resolved_ = 0;
    long stamp_ = 1'700'000'000;
};

TEST_F(Subordinates, EachUidCountsAsTheOwnerOfItsRangeOrAsItself) {
    write("alice:100000:65536\n"
          "bob:165536:65536\n"
          "1002:231072:10\n"
          "gone:300000:100\n"
          "gone:400000:100\n"
          "broken line\n"
          ":500000:10\n"
          "carol:600000:0\n"
          "alice:100100:10\n");  // inside alice's range already
    auto table = users();
    const struct {
        uid_t uid;
        PersonKey person;
    } cases[] = {
        {1000, 1000},                     // alice herself
        {100000, 1000},                   // the first of her range
        {165535, 1000},                   // its last
        {165536, 1001},                   // bob's first
        {231072 + 9, 1002},               // an owner given by number
        {231072 + 10, 231072 + 10},       // just past it: in no range
        {300050, unknownOwner + 300000},  // an owner this system does not know: one person per range
        {400000, unknownOwner + 400000},
        {500005, 500005},  // a line without an owner lists nothing
        {600000, 600000},  // nor an empty range
        {65534, 65534},
    };
    for (const auto& c : cases) EXPECT_EQ(table.personOf(c.uid), c.person) << c.uid;
}

TEST_F(Subordinates, TheFileIsReadAgainOnlyWhenItChanges) {
    write("alice:100000:10\n");
    auto table = users();
    EXPECT_EQ(table.personOf(100001), 1000u);
    EXPECT_EQ(table.personOf(100002), 1000u);
    EXPECT_EQ(resolved_, 1) << "one read for both lookups";

    write("bob:100000:10\n");
    EXPECT_EQ(table.personOf(100001), 1001u);
    EXPECT_EQ(resolved_, 2);

    std::filesystem::remove(file_);
    EXPECT_EQ(table.personOf(100001), 100001u) << "no file, no ranges";
    write("alice:100000:10\n");
    EXPECT_EQ(table.personOf(100001), 1000u);
}

TEST_F(Subordinates, AFileBeyondItsBoundListsNoRanges) {
    std::string text = "alice:100000:10\n";
    text.resize(SubordinateUsers::maximumFileBytes + 1, '\n');
    write(text);
    auto table = users();
    EXPECT_EQ(table.personOf(100001), 100001u);
    EXPECT_EQ(resolved_, 0);
}

}  // namespace subordinate_users_test
