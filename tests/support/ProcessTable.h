#pragma once
// What tests look up of other processes in /proc. Any of them can end while it is
// read; readFileText (support/file_text.h) takes that as the end of its file.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace duskway::test {

// The numeric entries of a folder: the pids of /proc, the thread ids of /proc/<pid>/task.
std::vector<pid_t> numericEntries(const std::filesystem::path& folder);

// Processes whose command line contains `text` (a tor daemon names its DataDirectory).
std::vector<pid_t> processesNaming(const std::string& text);

}  // namespace duskway::test
