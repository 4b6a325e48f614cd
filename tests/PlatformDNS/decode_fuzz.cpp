// libFuzzer entry over the DNS decoder (built only with clang; see CMakeLists.txt).
#include <cstdlib>
#include <cstdio>

#include "tests/PlatformDNS/decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto broken = dnscheck::checkDecodeRoundTrip(std::span<const std::uint8_t>(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "%s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
