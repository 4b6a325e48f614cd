#pragma once
// What tests read of other processes in /proc. Any of them can end while it is
// read: a file of a process that is gone reads as empty, never as an error.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace duskway::test {

// The whole file, or what was read before it failed; empty when it cannot be opened.
std::string readProcessFile(const std::filesystem::path& path);

// The numeric entries of a folder: the pids of /proc, the thread ids of /proc/<pid>/task.
std::vector<pid_t> numericEntries(const std::filesystem::path& folder);

// Processes whose command line contains `text` (a tor daemon names its DataDirectory).
std::vector<pid_t> processesNaming(const std::string& text);

}  // namespace duskway::test
