#pragma once
// A folder of one test's own below the temporary directory, named "duskway-",
// the label, "-" and six random characters, with mode 0700. It goes with all it
// holds when the object does, also after the test has taken its owner's
// permissions from it.

#include <filesystem>
#include <string_view>

namespace duskway::testing {

class TemporaryFolder {
public:
    // Aborts when no folder can be made: no test can go on without it.
    explicit TemporaryFolder(std::string_view label);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace duskway::testing
