#include "tests/support/TemporaryFolder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace duskway::testing {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder(std::string_view label) {
    std::string pattern = (fs::temp_directory_path() / ("duskway-" + std::string(label) + "-XXXXXX")).string();
    // mkdtemp's 0700 is narrowed by the umask; the mode is set again so that it is exact.
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0700) != 0) {
        std::fprintf(stderr, "no temporary folder %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
}

}  // namespace duskway::testing
