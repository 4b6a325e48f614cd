/*
 * Looks an account up and, when it is missing, creates it with useradd under a deadline of 30
 * seconds.
 */
#include "tests/support/ServiceAccount.h"

#include <pwd.h>

#include <chrono>

#include "Platform/Process/ChildProcess.h"

namespace duskway::test {

bool ensureServiceAccount(const std::string& name) {
    if (::getpwnam(name.c_str()) != nullptr) return true;
    const auto run = platform::runToEnd(
        "/usr/sbin/useradd",
        {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", name},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    // The second lookup decides, since a finished run alone does not show that the account exists.
    return run && ::getpwnam(name.c_str()) != nullptr;
}

}  // namespace duskway::test
