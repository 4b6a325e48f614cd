#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace duskway {

void setCurrentThreadName(std::string_view name) noexcept {
    constexpr std::size_t kLinuxLimit = 15;
    auto length = std::min(name.size(), kLinuxLimit);
    // Step back over continuation bytes so a cut never splits a code point.
    if (length < name.size()) {
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    try {
        const std::string cut(name.substr(0, length));
        (void)pthread_setname_np(pthread_self(), cut.c_str());
    } catch (...) {
        // Naming is a courtesy to debuggers; nothing depends on it.
    }
}

}  // namespace duskway
