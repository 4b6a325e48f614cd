// libFuzzer target over the keyed unarchiver (built with clang when it is installed).
#include <cstdlib>

#include "tests/PlatformFoundation/keyed_archive_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzzcheck::keyedArchiveHolds(std::span<const std::uint8_t>(data, size))) std::abort();
    return 0;
}
