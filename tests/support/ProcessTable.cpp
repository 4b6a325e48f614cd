/*
 * Finds processes by walking the digit-named entries of /proc and searching each command line for
 * a text.
 */
#include "tests/support/ProcessTable.h"

#include <dirent.h>

#include "base/file_text.h"

namespace duskway::test {

std::vector<pid_t> numericEntries(const std::filesystem::path& folder) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return found;
    while (auto* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Nine digits at most fit a 32-bit pid_t, so neither stol nor the cast can overflow; ".",
        // ".." and names such as "self" are skipped.
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(dir);
    return found;
}

std::vector<pid_t> processesNaming(const std::string& text) {
    std::vector<pid_t> found;
    for (pid_t pid : numericEntries("/proc")) {
        // Arguments in cmdline are separated by NUL bytes, so a text with a space between two
        // arguments does not match.
        if (readFileText("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos) {
            found.push_back(pid);
        }
    }
    return found;
}

}  // namespace duskway::test
