// simd: the process-wide switch for vector paths (GREYLIB_NOVECTOR)
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/simd_private.h"
#include "core/simd_testing.h"

namespace {

// One of the SIMD_TESTING_ levels, or -1 before the environment has been read.
std::atomic<int> level{-1};

int from_environment() {
    const char *v = std::getenv("GREYLIB_NOVECTOR");
    return v && v[0] && std::strcmp(v, "0") != 0 ? SIMD_TESTING_SCALAR : SIMD_TESTING_ALL;
}

int current() {
    int now = level.load(std::memory_order_relaxed);
    if (now < 0) {
        // Concurrent first reads find the same value; a level set by a test meanwhile wins.
        const int found = from_environment();
        if (level.compare_exchange_strong(now, found, std::memory_order_relaxed)) now = found;
    }
    return now;
}

}  // namespace

bool greylib::vectorEnabled() { return current() >= SIMD_TESTING_4LANE; }

bool greylib::vectorHasAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && current() >= SIMD_TESTING_8LANE;
}

bool greylib::vectorHasAvx512() {
    static const bool avx512 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                               __builtin_cpu_supports("avx512vl");
    return avx512 && current() >= SIMD_TESTING_ALL;
}

extern "C" void simdTestingSetLevel(int to) {
    level.store(
        to == SIMD_TESTING_SCALAR || to == SIMD_TESTING_4LANE || to == SIMD_TESTING_8LANE ? to : SIMD_TESTING_ALL,
        std::memory_order_relaxed);
}

extern "C" int simdTestingLevel(void) { return current(); }
