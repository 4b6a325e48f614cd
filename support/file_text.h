#pragma once

#include <filesystem>
#include <string>

namespace duskway {

// The whole of a file, read with read(2). An istreambuf_iterator throws when a
// read fails part way, and a /proc file of a process that has just ended fails
// with ESRCH; here a failed read ends the text instead. Empty when the file
// cannot be opened.
std::string readFileText(const std::filesystem::path& path);

}  // namespace duskway
