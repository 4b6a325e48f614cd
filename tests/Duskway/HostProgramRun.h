#pragma once
// Running the built host program as a subprocess, with its standard output and
// standard error kept apart, as a script would see them. Blocks the calling
// thread until the program ends or the deadline passes (then it is killed).

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/expected.h"

namespace duskway::testing {

struct HostProgramRun {
    int exitStatus = -1;  // -1 when it did not exit normally
    std::string standardOutput;
    std::string standardError;
};

struct HostProgramOptions {
    std::vector<std::string> environment;  // the whole environment, NAME=value
    std::chrono::seconds limit{60};
    // Run in a mount namespace of its own whose /run is empty (needs root), so
    // that no status channel of a service running on this machine is reached.
    bool emptyRun = false;
};

// The command words that run what follows them with an empty /run, as emptyRun does.
std::vector<std::string> emptyRunCommand();

Expected<HostProgramRun, std::string> runHostProgram(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments,
                                                     const HostProgramOptions& options);

}  // namespace duskway::testing
