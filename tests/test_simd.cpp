// Tests of the process-wide vector switch and the shared vector helpers.
// labels: vector
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/simd_private.h"
#include "core/simd_testing.h"

using namespace greylib;

namespace {

// Runs first in this program, before any test sets a level: the switch starts from the
// environment (CTest runs this program once without GREYLIB_NOVECTOR and once with it set to 1).
TEST(Simd, StartsFromTheEnvironment) {
    const char *v = std::getenv("GREYLIB_NOVECTOR");
    const bool off = v && v[0] && std::strcmp(v, "0") != 0;
    EXPECT_EQ(simdTestingLevel(), off ? SIMD_TESTING_SCALAR : SIMD_TESTING_ALL);
    EXPECT_EQ(vectorEnabled(), !off);
    if (off) {
        EXPECT_FALSE(vectorHasAvx2());
        EXPECT_FALSE(vectorHasAvx512());
    }
}

TEST(Simd, LevelsSetWhatTheKernelsAsk) {
    const int before = simdTestingLevel();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    const struct Case {
        const char *label;
        int set, level;
        bool enabled, wide, widest;
        // clang-format off
    } cases[] = {
        {"scalar", SIMD_TESTING_SCALAR, SIMD_TESTING_SCALAR, false, false, false},
        {"4 lanes", SIMD_TESTING_4LANE, SIMD_TESTING_4LANE, true, false, false},
        {"8 lanes", SIMD_TESTING_8LANE, SIMD_TESTING_8LANE, true, avx2, false},
        {"all", SIMD_TESTING_ALL, SIMD_TESTING_ALL, true, avx2, avx512},
        {"unknown value means all", 7, SIMD_TESTING_ALL, true, avx2, avx512},
        {"negative means all", -1, SIMD_TESTING_ALL, true, avx2, avx512},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        simdTestingSetLevel(c.set);
        EXPECT_EQ(simdTestingLevel(), c.level);
        EXPECT_EQ(vectorEnabled(), c.enabled);
        EXPECT_EQ(vectorHasAvx2(), c.wide);
        EXPECT_EQ(vectorHasAvx512(), c.widest);
    }
    simdTestingSetLevel(before);
}

TEST(Simd, TransposeSwapsRowsAndColumns) {
    float in[16], out[16];
    for (int i = 0; i < 16; ++i) in[i] = (float)i;
    Float4 a = vectorLoad<Float4>(in), b = vectorLoad<Float4>(in + 4), c = vectorLoad<Float4>(in + 8),
           d = vectorLoad<Float4>(in + 12);
    vectorTranspose4(a, b, c, d);
    vectorStore(out, a), vectorStore(out + 4, b), vectorStore(out + 8, c), vectorStore(out + 12, d);
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col) EXPECT_EQ(out[4 * r + col], in[4 * col + r]) << r << "," << col;
}

}  // namespace
