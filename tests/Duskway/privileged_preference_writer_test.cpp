// How the privileged writer reads pkexec's answer: a dismissed prompt or a
// refusal by polkit comes back as `notAuthorized` (nothing ran as root), so the
// application can name it; a missing helper stays a file-access failure.
//
// A script stands in for pkexec: it prints what pkexec prints and exits with
// its status, without running the helper.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "Duskway/PrivilegedPreferenceWriter.h"
#include "Platform/NetworkExtension/NEDNSProxyManager.h"
#include "tests/support/TemporaryFolder.h"

namespace privileged_preference_writer_test {

using duskway::PrivilegedPreferenceWriter;
using Kind = platform::DNSProxyPreferenceError::Kind;

std::filesystem::path launcher(const std::filesystem::path& folder, int status, std::string_view message) {
    const auto path = folder / ("pkexec-" + std::to_string(status));
    std::ofstream(path) << "#!/bin/sh\necho '" << message << "' >&2\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(PrivilegedPreferenceWriterTest, PkexecRefusalsAreNamedNotAuthorized) {
    duskway::testing::TemporaryFolder folder("pkexec");
    const auto helper = folder.path() / "duskway-preference-writer";
    std::ofstream(helper) << "";
    struct Case {
        const char* name;
        int status;
        const char* message;
        std::filesystem::path helper;
        Kind kind;
    };
    const std::vector<Case> cases{
        {"dismissed or refused", 126, "Error executing command as another user: Request dismissed", helper,
         Kind::notAuthorized},
        {"not authorized", 127, "Error executing command as another user: Not authorized", helper, Kind::notAuthorized},
        {"helper missing", 127, "Cannot run program: No such file or directory", folder.path() / "missing",
         Kind::fileAccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PrivilegedPreferenceWriter writer(launcher(folder.path(), c.status, c.message), c.helper, 30.0);
        const auto removed = writer.remove();
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, c.kind) << describe(removed.error());
        EXPECT_EQ(platform::NEDNSProxyManager::isNotAuthorized(platform::makeNSError(removed.error())),
                  c.kind == Kind::notAuthorized);
    }
}

}  // namespace privileged_preference_writer_test
