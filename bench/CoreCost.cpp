#include "bench/CoreCost.h"

#include <cstdio>

namespace duskway::bench {

#ifndef DUSKWAY_BENCH_HAS_CORE
int runCoreCost(std::uint16_t, std::size_t) {
    std::fprintf(stderr, "bench: this build has no resolver core C interface\n");
    return 1;
}

std::string measureCoreCost(const std::filesystem::path&, std::uint16_t) {
    return "core cost per query: not measured (this build has no resolver core C interface)\n";
}
#endif

}  // namespace duskway::bench
