// Tests of the Canny edge detector and its noise estimate.
// labels: threads vector
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/lasterror.h"
#include "core/simd_testing.h"
#include "core/threads.h"
#include "edges/canny.h"
#include "edges/canny_testing.h"
#include "filters/gradient.h"

using namespace greylib;

namespace {

using Grid = std::vector<std::vector<float>>;  // [row][column]

OwnedImage<FloatImage> image_of(const Grid &g, int xbase = 0, int ybase = 0) {
    const int h = (int)g.size(), w = (int)g[0].size();
    auto im = newImage<FloatImage>(w, h, xbase, ybase);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pixels(im.get())[y * w + x] = g[y][x];
    return im;
}

// The 10x10 step: columns 0-3 hold 0, column 4 holds 3, columns 5-9 hold 10.
OwnedImage<FloatImage> step_image() {
    Grid g(10, std::vector<float>(10));
    for (auto &row : g)
        for (int x = 0; x < 10; ++x) row[x] = x < 4 ? 0.0f : x == 4 ? 3.0f : 10.0f;
    return image_of(g);
}

signed char at(BinaryImage e, int x, int y) { return pixels(e)[y * e->header->width + x]; }

std::vector<signed char> marks(BinaryImage e) {
    const signed char *p = pixels(e);
    return std::vector<signed char>(p, p + imPixelCount(e));
}

// Gradient images given directly: dx = 1 and dy = 0 everywhere (so every
// pixel compares with its left and right neighbours only) and the squared
// magnitudes in `m`.
struct Given {
    FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
    Given(const Grid &m) {
        const int h = (int)m.size(), w = (int)m[0].size();
        dx = (FloatImage)imNew(IMAGE_FLOAT, w, h, 0, 0);
        dy = (FloatImage)imNew(IMAGE_FLOAT, w, h, 0, 0);
        mag = (FloatImage)imNew(IMAGE_FLOAT, w, h, 0, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                pixels(dx)[y * w + x] = 1.0f;
                pixels(mag)[y * w + x] = m[y][x];
            }
    }
    ~Given() { imFree(dx), imFree(dy), imFree(mag); }
};

// Marks with the given gradient images; the input only lends its size.
OwnedImage<BinaryImage> detect_given(Given &g, float t1, float t2) {
    auto input = newImage<FloatImage>(g.mag->header->width, g.mag->header->height);
    // clang-format off
    return OwnedImage<BinaryImage>(cannyEdges(input.get(), t1, t2, dx: &g.dx, dy: &g.dy, mag: &g.mag));
    // clang-format on
}

// A row pattern whose pixel x is a horizontal maximum of value v: left
// neighbour 0, right neighbour tiny (below every threshold), so the two
// sides differ.
void put_peak(Grid &m, int x, int y, float v) {
    m[y][x - 1] = 0.0f;
    m[y][x] = v;
    m[y][x + 1] = std::min(v, 1e-6f);
}

// ---------------------------------------------------------------------------
// A slow reference of the marking, written from its definition.
std::vector<signed char> reference_marking(const float *dx, const float *dy, const float *M, int w, int h, float low,
                                           float high, bool hysteresis) {
    std::vector<signed char> e((size_t)w * h, 0);
    const int o1[5][2] = {{0, 1}, {-1, 1}, {1, 0}, {1, 1}, {0, 1}};
    const int o2[5][2] = {{-1, 1}, {-1, 0}, {1, 1}, {0, 1}, {-1, 1}};
    auto Mat = [&](int x, int y) { return M[(size_t)y * w + x]; };
    std::vector<int> strong;
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const size_t p = (size_t)y * w + x;
            const float m = M[p];
            if (m < low) continue;
            float d = 0.0f;
            if (dx[p] != 0.0f) d = (float)((std::atan((double)(dy[p] / dx[p])) / std::numbers::pi + 0.5) * 4.0);
            if (std::isnan(d)) continue;
            const int k = (int)d;
            const float f = d - (float)k;
            const float A = (1.0f - f) * Mat(x + o1[k][0], y + o1[k][1]) + f * Mat(x + o2[k][0], y + o2[k][1]);
            const float B = (1.0f - f) * Mat(x - o1[k][0], y - o1[k][1]) + f * Mat(x - o2[k][0], y - o2[k][1]);
            if (!(m >= A && m >= B && A != B)) continue;
            if (!hysteresis) {
                e[p] = 1;
            } else if (m >= high) {
                e[p] = 1;
                strong.push_back((int)p);
            } else {
                e[p] = 2;
            }
        }
    while (!strong.empty()) {
        const int q = strong.back();
        strong.pop_back();
        for (int o : {-w - 1, -w, -w + 1, 1, -1, w - 1, w, w + 1})
            if (e[q + o] == 2) e[q + o] = 1, strong.push_back(q + o);
    }
    for (auto &v : e)
        if (v == 2) v = 0;
    return e;
}

// The reference marking for absolute thresholds t1, t2 given to the detector: its working
// thresholds (4 t^2, floored at 1e-5, a negative t2 for one threshold, the larger one strong).
std::vector<signed char> absolute_reference(FloatImage dx, FloatImage dy, FloatImage mag, int w, int h, float t1,
                                            float t2) {
    float low = (float)(4.0 * (double)(t1 * t1)), high = (float)(4.0 * (double)(t2 * t2));
    if (t2 < 0) high = -high;
    if (low <= 0) low = 1e-5f;
    if (high == 0) high = 1e-5f;
    const bool two = high >= 0;
    if (two && low > high) std::swap(low, high);
    return reference_marking(pixels(dx), pixels(dy), pixels(mag), w, h, low, high, two);
}

// Random images: smooth floats (few ties) or small integers (many ties,
// directions exactly on the sector boundaries).
OwnedImage<FloatImage> random_image(int w, int h, unsigned seed, bool integers) {
    std::mt19937 rng(seed);
    auto im = newImage<FloatImage>(w, h);
    float *p = pixels(im.get());
    if (integers) {
        std::uniform_int_distribution<int> d(0, 3);
        for (size_t i = 0; i < (size_t)w * h; ++i) p[i] = (float)d(rng);
        return im;
    }
    std::uniform_real_distribution<float> d(0.0f, 100.0f);
    std::vector<float> raw((size_t)w * h);
    for (auto &v : raw) v = d(rng);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float s = 0.0f;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i)
                    s += raw[(size_t)std::clamp(y + j, 0, h - 1) * w + std::clamp(x + i, 0, w - 1)];
            p[(size_t)y * w + x] = s / 9.0f;
        }
    return im;
}

// Makes the calling thread's Canny allocations for any of `what` (CANNY_ALLOC_ bits) fail; 0
// lets every allocation go ahead again.
thread_local unsigned failing_allocations = 0;

void fail_allocations(unsigned what) {
    failing_allocations = what;
    CannyAllocationHook hook = [](unsigned w) { return (w & failing_allocations) ? 0 : 1; };
    cannyTestingSetAllocationHook(what ? hook : nullptr);
}

class Canny : public ::testing::Test {
protected:
    void TearDown() override { fail_allocations(0); }
};

}  // namespace

TEST_F(Canny, StepImageMarksColumnFourAndMutateHandsBackHalfRootMagnitudes) {
    auto in = step_image();
    FloatImage mag = nullptr;
    // clang-format off
    OwnedImage<BinaryImage> e(cannyEdges(in.get(), 1.0f, -1.0f, mutate: 1, mag: &mag));
    // clang-format on
    ASSERT_TRUE(e);
    OwnedImage<FloatImage> owned_mag(mag);
    ASSERT_TRUE(mag);
    EXPECT_EQ(e->header->type, IMAGE_BINARY);
    EXPECT_EQ(e->header->xbase, 0);
    EXPECT_EQ(CannyThreshold1, 1.0f);
    EXPECT_EQ(CannyThreshold2, -1.0f);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool edge = x == 4 && y >= 1 && y <= 8;
            EXPECT_EQ(at(e.get(), x, y), edge ? 1 : 0) << x << "," << y;
            EXPECT_EQ(pixels(mag)[y * 10 + x], edge ? 7.0f : 0.0f) << x << "," << y;
        }

    // Without mutate the handed-back magnitudes are the squared ones.
    FloatImage sq = nullptr;
    // clang-format off
    OwnedImage<BinaryImage> e2(cannyEdges(in.get(), 1.0f, -1.0f, mag: &sq));
    // clang-format on
    OwnedImage<FloatImage> owned_sq(sq);
    EXPECT_EQ(pixels(sq)[5 * 10 + 3], 36.0f);
    EXPECT_EQ(pixels(sq)[5 * 10 + 4], 196.0f);
    EXPECT_EQ(marks(e2.get()), marks(e.get()));
}

TEST_F(Canny, EqualInterpolatedNeighboursAndFlatImagesGiveNoEdges) {
    Grid ridge(10, std::vector<float>(10));
    for (auto &row : ridge)
        for (int x = 5; x < 10; ++x) row[x] = 10.0f;
    Grid flat(10, std::vector<float>(10, 42.0f));
    for (const Grid *g : {&ridge, &flat}) {
        auto in = image_of(*g);
        FloatImage mag = nullptr;
        // clang-format off
        OwnedImage<BinaryImage> e(cannyEdges(in.get(), 0.0f, -1.0f, mag: &mag));
        // clang-format on
        OwnedImage<FloatImage> owned(mag);
        ASSERT_TRUE(e);
        if (g == &ridge) {
            EXPECT_EQ(pixels(mag)[3 * 10 + 4], 400.0f);
        }
        EXPECT_EQ(marks(e.get()), std::vector<signed char>(100, 0));
        OwnedImage<BinaryImage> e2(cannyEdges(in.get(), 0.0f, 0.0f));
        EXPECT_EQ(marks(e2.get()), std::vector<signed char>(100, 0));
    }
}

TEST_F(Canny, WorkingThresholdsAreAdjustedAndExchanged) {
    // Isolated horizontal maxima in rows 2, 4, 6 and 8, one value each.
    struct Case {
        const char *label;
        float t1, t2;
        float value;
        bool marked;
        // clang-format off
    } cases[] = {
        {"t1 = 0 floors T1 at 1e-5: above", 0.0f, -1.0f, 2e-5f, true},
        {"t1 = 0 floors T1 at 1e-5: below", 0.0f, -1.0f, 5e-6f, false},
        {"negative t1 floors T1 too", -3.0f, -1.0f, 2e-5f, true},
        {"single threshold T1 = 4: equal", 1.0f, -1.0f, 4.0f, true},
        {"single threshold T1 = 4: below", 1.0f, -1.0f, 3.99f, false},
        {"t2 = 0 gives high 1e-5, low 4 exchanged", 1.0f, 0.0f, 4.0f, true},
        {"t2 = 0: 3.9 only weak", 1.0f, 0.0f, 3.9f, false},
        {"t2 = 0: 2e-5 only weak", 1.0f, 0.0f, 2e-5f, false},
        {"3, 2 exchanged: strong at 36", 3.0f, 2.0f, 36.0f, true},
        {"3, 2 exchanged: weak alone at 16", 3.0f, 2.0f, 16.0f, false},
        {"3, 2 exchanged: weak alone at 35.9", 3.0f, 2.0f, 35.9f, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Grid m(10, std::vector<float>(10, 0.0f));
        for (int y : {2, 4, 6, 8}) put_peak(m, 4, y, c.value);
        Given g(m);
        auto e = detect_given(g, c.t1, c.t2);
        ASSERT_TRUE(e);
        for (int y : {2, 4, 6, 8}) EXPECT_EQ(at(e.get(), 4, y), c.marked ? 1 : 0);
        int total = 0;
        for (signed char v : marks(e.get())) total += v;
        EXPECT_EQ(total, c.marked ? 4 : 0);
    }
    // Weak maxima next to a strong one show where low and high ended up.
    struct Linked {
        const char *label;
        float t1, t2, weak, strong, cut;
        // clang-format off
    } linked[] = {
        {"t1 = 1, t2 = 0: low 1e-5, high 4", 1.0f, 0.0f, 1e-5f, 4.0f, 9.9e-6f},
        {"t1 = 3, t2 = 2: low 16, high 36", 3.0f, 2.0f, 16.0f, 36.0f, 15.99f},
    };
    // clang-format on
    for (const Linked &c : linked) {
        SCOPED_TRACE(c.label);
        Grid m(10, std::vector<float>(10, 0.0f));
        put_peak(m, 4, 4, c.strong);
        put_peak(m, 4, 5, c.weak);
        put_peak(m, 4, 6, c.cut);  // below low: cuts the chain
        put_peak(m, 4, 7, c.weak);
        Given g(m);
        auto e = detect_given(g, c.t1, c.t2);
        EXPECT_EQ(at(e.get(), 4, 4), 1);
        EXPECT_EQ(at(e.get(), 4, 5), 1);
        EXPECT_EQ(at(e.get(), 4, 6), 0);
        EXPECT_EQ(at(e.get(), 4, 7), 0);
    }
}

TEST_F(Canny, WeakMaximaSurviveOnlyWhenLinkedToAStrongOne) {
    // low 16, high 36 (t1 = 2, t2 = 3).  Column 3: a diagonal-linked chain
    // of weak maxima ending next to a strong one; column 8: a weak chain with
    // no strong member; (13, 10) a weak one two columns from a strong one.
    Grid m(14, std::vector<float>(18, 0.0f));
    put_peak(m, 3, 2, 20.0f);
    put_peak(m, 3, 3, 20.0f);
    put_peak(m, 4, 4, 20.0f);  // diagonal step keeps 8-connectivity
    put_peak(m, 4, 5, 40.0f);  // strong
    put_peak(m, 8, 2, 30.0f);
    put_peak(m, 8, 3, 30.0f);
    put_peak(m, 8, 4, 30.0f);
    put_peak(m, 11, 10, 50.0f);  // strong
    put_peak(m, 14, 10, 20.0f);  // weak, not adjacent (columns 12, 13 between)
    put_peak(m, 13, 12, 20.0f);  // weak, not adjacent (row 11 between)
    Given g(m);
    auto e = detect_given(g, 2.0f, 3.0f);
    ASSERT_TRUE(e);
    std::vector<signed char> want(14 * 18, 0);
    for (auto [x, y] : {std::pair{3, 2}, {3, 3}, {4, 4}, {4, 5}, {11, 10}}) want[y * 18 + x] = 1;
    EXPECT_EQ(marks(e.get()), want);
}

TEST_F(Canny, MatchesTheReferenceMarkingBitForBit) {
    struct Case {
        const char *label;
        int w, h;
        bool integers;
        float t1, t2;
        // clang-format off
    } cases[] = {
        {"smooth, two thresholds", 61, 47, false, 3.0f, 6.0f},
        {"smooth, single threshold", 61, 47, false, 4.0f, -1.0f},
        {"smooth, everything a candidate", 40, 33, false, 0.0f, 0.5f},
        {"integers, two thresholds", 53, 41, true, 0.5f, 1.5f},
        {"integers, single threshold", 53, 41, true, 0.0f, -2.0f},
        {"tiny 3x3", 3, 3, true, 0.0f, 1.0f},
        {"one row", 9, 1, false, 0.0f, 1.0f},
        {"2x2", 2, 2, true, 0.0f, 1.0f},
    };
    // clang-format on
    const int before = simdTestingLevel();
    for (int level : {SIMD_TESTING_ALL, SIMD_TESTING_8LANE, SIMD_TESTING_4LANE, SIMD_TESTING_SCALAR}) {
        simdTestingSetLevel(level);
        SCOPED_TRACE("level " + std::to_string(level));
        unsigned seed = 1;
        for (const Case &c : cases) {
            for (int round = 0; round < 4; ++round) {
                SCOPED_TRACE(std::string(c.label) + " round " + std::to_string(round));
                auto in = random_image(c.w, c.h, seed++, c.integers);
                FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
                // clang-format off
                OwnedImage<BinaryImage> e(cannyEdges(in.get(), c.t1, c.t2, dx: &dx, dy: &dy, mag: &mag));
                // clang-format on
                ASSERT_TRUE(e);
                OwnedImage<FloatImage> a(dx), b(dy), d(mag);
                EXPECT_EQ(marks(e.get()), absolute_reference(dx, dy, mag, c.w, c.h, c.t1, c.t2));
            }
        }
    }
    simdTestingSetLevel(before);
}

// A call that neither lends nor takes gradient images makes the gradient row by row (and its
// noise estimate from those rows); it must mark, and estimate, exactly as a call that takes the
// whole gradient images, at every vector level and around every lane width.
TEST_F(Canny, RollingGradientRowsMatchWholeGradientImages) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *label;
        int w, h;
        bool integers;
        float t1, t2;
        bool relative;
        bool non_finite;
        // clang-format off
    } cases[] = {
        {"1x1", 1, 1, false, 0.0f, 1.0f, false, false},
        {"one column", 1, 7, false, 0.0f, 1.0f, true, false},
        {"one row", 7, 1, false, 0.0f, 1.0f, true, false},
        {"2x2", 2, 2, true, 0.0f, 1.0f, false, false},
        {"3x3 relative", 3, 3, true, 0.5f, 1.0f, true, false},
        {"9 wide, single threshold", 9, 6, false, 2.0f, -1.0f, false, false},
        {"10 wide, everything a candidate", 10, 7, false, 0.0f, 0.5f, false, false},
        {"17 wide relative", 17, 9, false, 1.0f, 2.0f, true, false},
        {"33 wide integers", 33, 12, true, 0.5f, 1.5f, false, false},
        {"smooth relative", 61, 47, false, 2.0f, 4.0f, true, false},
        {"integers relative single", 53, 41, true, 1.0f, -1.0f, true, false},
        {"NaN and infinities", 23, 11, false, 1.0f, 3.0f, false, true},
        {"NaN and infinities relative", 23, 11, false, 1.0f, 3.0f, true, true},
    };
    // clang-format on
    const int before = simdTestingLevel();
    unsigned seed = 500;
    for (const Case &c : cases) {
        for (int round = 0; round < 3; ++round) {
            auto in = random_image(c.w, c.h, seed++, c.integers);
            if (c.non_finite) {
                float *p = pixels(in.get());
                p[c.w + 3] = nan;
                p[3 * c.w + 7] = inf;
                p[5 * c.w + 12] = -inf;
            }
            std::vector<signed char> first;
            for (int level : {SIMD_TESTING_SCALAR, SIMD_TESTING_4LANE, SIMD_TESTING_8LANE, SIMD_TESTING_ALL}) {
                SCOPED_TRACE(std::string(c.label) + " round " + std::to_string(round) + " level " +
                             std::to_string(level));
                simdTestingSetLevel(level);
                FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
                OwnedImage<BinaryImage> whole(
                    c.relative ? cannyEdges(in.get(), c.t1, c.t2, .relative = 1, .dx = &dx, .dy = &dy, .mag = &mag)
                               : cannyEdges(in.get(), c.t1, c.t2, .dx = &dx, .dy = &dy, .mag = &mag));
                OwnedImage<FloatImage> a(dx), b(dy), d(mag);
                ASSERT_TRUE(whole);
                const float whole_t1 = CannyThreshold1, whole_t2 = CannyThreshold2, whole_n = CannyNoiseEstimate;
                CannyThreshold1 = CannyThreshold2 = CannyNoiseEstimate = -7.0f;
                OwnedImage<BinaryImage> rolling(c.relative ? cannyEdges(in.get(), c.t1, c.t2, .relative = 1)
                                                           : cannyEdges(in.get(), c.t1, c.t2));
                ASSERT_TRUE(rolling);
                EXPECT_EQ(marks(rolling.get()), marks(whole.get()));
                EXPECT_EQ(std::memcmp(&CannyThreshold1, &whole_t1, sizeof(float)), 0);
                EXPECT_EQ(std::memcmp(&CannyThreshold2, &whole_t2, sizeof(float)), 0);
                if (c.relative) {
                    EXPECT_EQ(std::memcmp(&CannyNoiseEstimate, &whole_n, sizeof(float)), 0);
                }
                if (first.empty()) first = marks(whole.get());
                EXPECT_EQ(marks(whole.get()), first);
                if (!c.relative && !c.non_finite) {
                    EXPECT_EQ(marks(whole.get()), absolute_reference(dx, dy, mag, c.w, c.h, c.t1, c.t2));
                }
            }
        }
    }
    simdTestingSetLevel(before);
}

// Images of at least 2 x 2^18 pixels are marked in bands of rows on several threads (one a
// processor): the marks, the hysteresis across the seams between bands and the noise estimate
// must be those of one thread, whether the gradient is rolled or taken.
TEST_F(Canny, BandsOnSeveralThreadsMarkAsOneThread) {
    struct Case {
        const char *label;
        int w, h;
        float t1, t2;
        bool relative;
        // clang-format off
    } cases[] = {
        {"absolute hysteresis", 1031, 613, 3.0f, 6.0f, false},
        {"absolute single threshold", 1031, 613, 4.0f, -1.0f, false},
        {"relative hysteresis", 977, 701, 2.0f, 4.0f, true},
    };
    // clang-format on
    const int before = simdTestingLevel();
    unsigned seed = 900;
    for (const Case &c : cases) {
        auto in = random_image(c.w, c.h, seed++, false);
        FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
        ASSERT_EQ(gradientFull(in.get(), &dx, &dy, &mag), 0);
        OwnedImage<FloatImage> a(dx), b(dy), d(mag);
        // One thread: the image estimate and the reference marking.
        const float n = c.relative ? cannyNoiseEstimate(mag) : 0.0f;
        float low = c.relative ? c.t1 * c.t1 * n : (float)(4.0 * (double)(c.t1 * c.t1));
        float high = c.relative ? c.t2 * c.t2 * n : (float)(4.0 * (double)(c.t2 * c.t2));
        if (c.t2 < 0) high = -high;
        const bool two = high >= 0;
        const auto want =
            reference_marking(pixels(dx), pixels(dy), pixels(mag), c.w, c.h, low, std::max(low, high), two);
        for (int level : {SIMD_TESTING_SCALAR, SIMD_TESTING_8LANE, SIMD_TESTING_ALL}) {
            for (bool take : {false, true}) {
                SCOPED_TRACE(std::string(c.label) + (take ? ", gradient taken" : ", rolling rows") + ", level " +
                             std::to_string(level));
                simdTestingSetLevel(level);
                FloatImage tdx = nullptr, tdy = nullptr, tmag = nullptr;
                OwnedImage<BinaryImage> e(take ? cannyEdges(in.get(), c.t1, c.t2, .relative = c.relative, .dx = &tdx,
                                                            .dy = &tdy, .mag = &tmag)
                                               : cannyEdges(in.get(), c.t1, c.t2, .relative = c.relative));
                OwnedImage<FloatImage> ta(tdx), tb(tdy), tc(tmag);
                ASSERT_TRUE(e);
                if (c.relative) {
                    EXPECT_EQ(std::memcmp(&CannyNoiseEstimate, &n, sizeof n), 0);
                }
                EXPECT_EQ(marks(e.get()), want);
            }
        }
    }
    simdTestingSetLevel(before);
}

// Long chains of weak maxima, followed across many rows and across the seams between bands,
// from a strong pixel at either end or in the middle (or from none): the same marks on 1 to 4
// threads as the reference, at every vector level.
TEST_F(Canny, HysteresisFollowsLongChainsAcrossBands) {
    const int w = 700, h = 1500;  // over 2^20 pixels: up to four bands
    Grid m(h, std::vector<float>(w, 0.0f));
    // A zigzag chain of weak maxima (8-connected: one column a row) in columns from `left`,
    // over rows first .. last, with strong pixels at the rows in `strong`.
    auto chain = [&](int left, int first, int last, std::vector<int> strong) {
        for (int y = first; y <= last; ++y) {
            const int x = left + 2 + (y % 16 < 8 ? y % 8 : 8 - y % 8);
            const bool is_strong = std::find(strong.begin(), strong.end(), y) != strong.end();
            put_peak(m, x, y, is_strong ? 100.0f : 10.0f);
        }
    };
    chain(10, 1, h - 2, {h - 2});  // followed upwards through every row from the last
    chain(30, 1, h - 2, {1});      // downwards from the first
    chain(50, 200, 1300, {});      // never reached: ends as 0
    chain(70, 300, 1200, {750});   // both ways from the middle
    chain(90, 1, 400, {1, 400});   // strong at both ends
    chain(110, 370, 380, {});      // short and unreached
    for (int y = 1; y < h - 1; y += 7) put_peak(m, 200 + (y * 37) % 400, y, y % 3 ? 10.0f : 100.0f);
    Given g(m);
    const float t1 = 1.0f, t2 = 3.0f;  // low 4, high 36
    const auto want = reference_marking(pixels(g.dx), pixels(g.dy), pixels(g.mag), w, h, 4.0f, 36.0f, true);
    long ones = 0;
    for (signed char v : want) ones += v == 1;
    ASSERT_GE(ones, 2 * (h - 2) + 901 + 400);  // the reached chains are marked whole
    const int before = simdTestingLevel();
    for (int level : {SIMD_TESTING_SCALAR, SIMD_TESTING_ALL}) {
        for (int threads = 1; threads <= 4; ++threads) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(threads) + " threads");
            simdTestingSetLevel(level);
            greySetThreads(threads);
            auto e = detect_given(g, t1, t2);
            ASSERT_TRUE(e);
            EXPECT_EQ(marks(e.get()), want);
        }
    }
    greySetThreads(0);
    simdTestingSetLevel(before);
}

// Magnitudes too small for a normal float round to multiples of 2^-149, not in proportion to
// their size: the quick decisions must still agree with the exact test, and in particular never
// take two interpolated sides that are equal for different ones.
TEST_F(Canny, TinyNeighbourMagnitudesDecideAsTheExactTest) {
    const int w = 67, h = 23;
    const int before = simdTestingLevel();
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> units(0, 6), kind(0, 3);
        std::uniform_real_distribution<float> slope(-3.0f, 3.0f);
        Grid m(h, std::vector<float>(w));
        for (auto &row : m)
            for (float &v : row) v = kind(rng) == 0 ? 1.0f : (float)units(rng) * 0x1p-149f;
        Given g(m);
        for (int i = 0; i < w * h; ++i) {
            pixels(g.dx)[i] = kind(rng) == 0 ? 1.0f : 0.5f + (float)units(rng) / 4.0f;
            pixels(g.dy)[i] = kind(rng) == 0 ? (float)(units(rng) - 3) : slope(rng);
        }
        for (int level : {SIMD_TESTING_SCALAR, SIMD_TESTING_4LANE, SIMD_TESTING_8LANE, SIMD_TESTING_ALL}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " level " + std::to_string(level));
            simdTestingSetLevel(level);
            for (float t2 : {-1.0f, 0.45f}) {
                auto e = detect_given(g, 0.25f, t2);
                ASSERT_TRUE(e);
                const float low = (float)(4.0 * (double)(0.25f * 0.25f));
                const float high = t2 < 0 ? -1.0f : (float)(4.0 * (double)(t2 * t2));
                EXPECT_EQ(marks(e.get()), reference_marking(pixels(g.dx), pixels(g.dy), pixels(g.mag), w, h, low,
                                                            std::max(low, high), t2 >= 0));
            }
        }
    }
    simdTestingSetLevel(before);
}

TEST_F(Canny, NonFiniteGradientsNeverLeaveTheNeighbourTables) {
    // NaN and infinite derivatives and magnitudes in supplied gradient images.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const int w = 12, h = 9;
    auto in = newImage<FloatImage>(w, h);
    FloatImage dx = (FloatImage)imNew(IMAGE_FLOAT, w, h, 0, 0), dy = (FloatImage)imNew(IMAGE_FLOAT, w, h, 0, 0),
               mag = (FloatImage)imNew(IMAGE_FLOAT, w, h, 0, 0);
    const float specials[] = {inf, -inf, nan, 0.0f, 1.0f, -1.0f, 1e30f, -1e-30f};
    std::mt19937 rng(7);
    for (int i = 0; i < w * h; ++i) {
        pixels(dx)[i] = specials[rng() % 8];
        pixels(dy)[i] = specials[rng() % 8];
        pixels(mag)[i] = specials[rng() % 8];
    }
    for (float t2 : {-1.0f, 1.0f}) {
        // clang-format off
        OwnedImage<BinaryImage> e(cannyEdges(in.get(), 0.0f, t2, dx: &dx, dy: &dy, mag: &mag));
        // clang-format on
        ASSERT_TRUE(e);
        const bool two = t2 >= 0;
        EXPECT_EQ(marks(e.get()),
                  reference_marking(pixels(dx), pixels(dy), pixels(mag), w, h, 1e-5f, two ? 4.0f : -4.0f, two));
    }
    // A NaN direction at an otherwise clear maximum: not marked.
    Grid m(5, std::vector<float>(5, 0.0f));
    put_peak(m, 2, 2, 100.0f);
    Given g(m);
    pixels(g.dx)[2 * 5 + 2] = inf;
    pixels(g.dy)[2 * 5 + 2] = inf;
    auto e = detect_given(g, 1.0f, -1.0f);
    EXPECT_EQ(at(e.get(), 2, 2), 0);
    pixels(g.dx)[2 * 5 + 2] = 1.0f;
    pixels(g.dy)[2 * 5 + 2] = 0.0f;
    auto e2 = detect_given(g, 1.0f, -1.0f);
    EXPECT_EQ(at(e2.get(), 2, 2), 1);
    imFree(dx), imFree(dy), imFree(mag);
}

TEST_F(Canny, GradientOutParametersAreHandedBackReusedAndRecomputed) {
    auto in = step_image();
    FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
    // clang-format off
    OwnedImage<BinaryImage> first(cannyEdges(in.get(), 1.0f, 2.0f, dx: &dx, dy: &dy, mag: &mag));
    // clang-format on
    ASSERT_TRUE(first && dx && dy && mag);
    FloatImage rdx = nullptr, rdy = nullptr, rmag = nullptr;
    ASSERT_EQ(gradientFull(in.get(), &rdx, &rdy, &rmag), 0);
    EXPECT_EQ(0, std::memcmp(pixels(dx), pixels(rdx), 400));
    EXPECT_EQ(0, std::memcmp(pixels(dy), pixels(rdy), 400));
    EXPECT_EQ(0, std::memcmp(pixels(mag), pixels(rmag), 400));

    // Reused without recomputation: a cleared magnitude image finds nothing,
    // and the variables keep their images.
    const FloatImage kept[3] = {dx, dy, mag};
    std::memset(pixels(mag), 0, 400);
    // clang-format off
    OwnedImage<BinaryImage> second(cannyEdges(in.get(), 1.0f, 2.0f, dx: &dx, dy: &dy, mag: &mag));
    // clang-format on
    ASSERT_TRUE(second);
    EXPECT_EQ(marks(second.get()), std::vector<signed char>(100, 0));
    EXPECT_EQ(dx, kept[0]);
    EXPECT_EQ(mag, kept[2]);

    // recompute overwrites them in place.
    // clang-format off
    OwnedImage<BinaryImage> third(cannyEdges(in.get(), 1.0f, 2.0f, recompute: 1, dx: &dx, dy: &dy, mag: &mag));
    // clang-format on
    ASSERT_TRUE(third);
    EXPECT_EQ(mag, kept[2]);
    EXPECT_EQ(0, std::memcmp(pixels(mag), pixels(rmag), 400));
    EXPECT_EQ(marks(third.get()), marks(first.get()));

    // Only one image supplied: the gradient is computed into it.
    FloatImage only = dy;
    std::memset(pixels(only), 0, 400);
    // clang-format off
    OwnedImage<BinaryImage> fourth(cannyEdges(in.get(), 1.0f, 2.0f, dy: &only));
    // clang-format on
    EXPECT_EQ(0, std::memcmp(pixels(only), pixels(rdy), 400));
    EXPECT_EQ(marks(fourth.get()), marks(first.get()));

    // A keyword given with a null address is absent.
    OwnedImage<BinaryImage> fifth(cannyEdges(in.get(), 1.0f, 2.0f, dx : (FloatImage *)nullptr));
    EXPECT_EQ(marks(fifth.get()), marks(first.get()));
    for (FloatImage f : {dx, dy, mag, rdx, rdy, rmag}) imFree(f);
}

TEST_F(Canny, IntoImageIsFilledAndItsFrameKeptSaveForLeftoverTwos) {
    auto in = step_image();
    auto into = newImage<BinaryImage>(10, 10, 3, -2);
    std::memset(pixels(into.get()), 2, 100);
    // clang-format off
    BinaryImage e = cannyEdges(in.get(), 1.0f, 2.0f, into: into.get());
    // clang-format on
    ASSERT_EQ(e, into.get());
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(at(e, x, y), x == 4 && y >= 1 && y <= 8 ? 1 : 0);

    // Single threshold: the frame is not written at all.
    std::memset(pixels(into.get()), 5, 100);
    // clang-format off
    e = cannyEdges(in.get(), 1.0f, -1.0f, into: into.get());
    // clang-format on
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool frame = x == 0 || y == 0 || x == 9 || y == 9;
            EXPECT_EQ(at(e, x, y), frame ? 5 : (x == 4 ? 1 : 0));
        }

    // A chain of weak maxima reaching a frame holding 2 stays inside.
    Grid m(8, std::vector<float>(8, 0.0f));
    for (int y = 1; y <= 6; ++y) put_peak(m, 2, y, y == 3 ? 40.0f : 20.0f);
    Given g(m);
    auto input = newImage<FloatImage>(8, 8);
    auto framed = newImage<BinaryImage>(8, 8);
    std::memset(pixels(framed.get()), 2, 64);
    // clang-format off
    e = cannyEdges(input.get(), 2.0f, 3.0f, dx: &g.dx, dy: &g.dy, mag: &g.mag, into: framed.get());
    // clang-format on
    ASSERT_TRUE(e);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(at(e, x, y), x == 2 && y >= 1 && y <= 6 ? 1 : 0);
}

TEST_F(Canny, FailuresReturnNullAndReleaseOnlyWhatTheCallMade) {
    auto in = step_image();
    // Wrong-size dx with null dy and mag variables: gradientFull fails.
    FloatImage small = (FloatImage)imNew(IMAGE_FLOAT, 9, 10, 0, 0);
    FloatImage dx = small, dy = nullptr, mag = nullptr;
    // clang-format off
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, dx: &dx, dy: &dy, mag: &mag), nullptr);
    // clang-format on
    EXPECT_EQ(dx, small);
    EXPECT_EQ(dy, nullptr);
    EXPECT_EQ(mag, nullptr);

    // All three supplied without recomputation: checked here.
    dy = (FloatImage)imNew(IMAGE_FLOAT, 10, 10, 0, 0);
    mag = (FloatImage)imNew(IMAGE_FLOAT, 10, 10, 0, 0);
    // clang-format off
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, dx: &dx, dy: &dy, mag: &mag), nullptr);
    // clang-format on
    auto into = newImage<BinaryImage>(10, 10);
    // clang-format off
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, dx: &dx, dy: &dy, mag: &mag, into: into.get()), nullptr);
    // clang-format on
    FloatImage grey_typed = (FloatImage)imNew(IMAGE_GRAY, 10, 10, 0, 0);
    FloatImage keep = dx;
    dx = grey_typed;
    // clang-format off
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, dx: &dx, dy: &dy, mag: &mag), nullptr);
    // clang-format on
    dx = keep;

    // into of the wrong size or type.
    auto narrow = newImage<BinaryImage>(9, 10);
    auto grey = newImage<GrayImage>(10, 10);
    // clang-format off
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, into: narrow.get()), nullptr);
    // clang-format on
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, into : (BinaryImage)grey.get()), nullptr);

    // No work stack: new gradient images released, supplied ones kept.
    fail_allocations(CANNY_ALLOC_WORK_STACK);
    FloatImage ndx = nullptr, ndy = nullptr;
    // clang-format off
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, dx: &ndx, dy: &ndy, mag: &mag), nullptr);
    // clang-format on
    EXPECT_EQ(ndx, nullptr);
    EXPECT_EQ(ndy, nullptr);
    // clang-format off
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, into: into.get()), nullptr);
    // clang-format on
    // Single-threshold marking needs no stack.
    OwnedImage<BinaryImage> single(cannyEdges(in.get(), 1.0f, -1.0f));
    EXPECT_TRUE(single);

    // No rolling gradient rows: a lent edge image is left as it was.
    fail_allocations(CANNY_ALLOC_GRADIENT_ROWS);
    std::memset(pixels(into.get()), 5, 100);
    // clang-format off
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, relative: 1, into: into.get()), nullptr);
    // clang-format on
    EXPECT_EQ(marks(into.get()), std::vector<signed char>(100, 5));
    // ... and a call taking the gradient needs no rows.
    FloatImage taken = nullptr;
    // clang-format off
    OwnedImage<BinaryImage> with_gradient(cannyEdges(in.get(), 1.0f, 2.0f, mag: &taken));
    // clang-format on
    EXPECT_TRUE(with_gradient);
    imFree(taken);

    // Relative mode with a failing noise estimate.
    fail_allocations(CANNY_ALLOC_MASK);
    // clang-format off
    EXPECT_EQ(cannyEdges(in.get(), 1.0f, 2.0f, relative: 1, dx: &ndx), nullptr);
    // clang-format on
    EXPECT_EQ(ndx, nullptr);
    fail_allocations(0);

    EXPECT_EQ(cannyEdges(nullptr, 1.0f, 2.0f), nullptr);
    for (FloatImage f : {small, dy, mag, grey_typed}) imFree(f);
}

TEST_F(Canny, RelativeModeScalesTheThresholdsByTheNoiseEstimate) {
    auto in = random_image(64, 64, 99, false);
    FloatImage mag = nullptr;
    // clang-format off
    OwnedImage<BinaryImage> e(cannyEdges(in.get(), 1.5f, 3.0f, relative: 1, mag: &mag));
    // clang-format on
    ASSERT_TRUE(e);
    OwnedImage<FloatImage> owned(mag);
    const float n = CannyNoiseEstimate;
    EXPECT_GT(n, 0.0f);
    EXPECT_EQ(cannyNoiseEstimate(mag), n);
    EXPECT_EQ(CannyThreshold1, 1.5f * n);
    EXPECT_EQ(CannyThreshold2, 3.0f * n);
    // Same marks as absolute mode at thresholds that give the same squares.
    FloatImage dx = nullptr, dy = nullptr;
    // clang-format off
    OwnedImage<BinaryImage> e2(cannyEdges(in.get(), 0.0f, 0.0f, dx: &dx, dy: &dy));
    // clang-format on
    OwnedImage<FloatImage> a(dx), b(dy);
    EXPECT_EQ(marks(e.get()),
              reference_marking(pixels(dx), pixels(dy), pixels(mag), 64, 64, 1.5f * 1.5f * n, 3.0f * 3.0f * n, true));
}

// ---------------------------------------------------------------------------
// Noise estimate.

namespace {

// An image of the given values (one row).
OwnedImage<FloatImage> values_image(const std::vector<float> &v) {
    auto im = newImage<FloatImage>((int)v.size(), 1);
    std::copy(v.begin(), v.end(), pixels(im.get()));
    return im;
}

float expected_noise(int position, float scale) {
    const float r = (float)(((double)position + 0.5) / (double)scale);
    return r * r;
}

float scale_for(float max) {
    const float cutoff = (float)((double)max * 0.0225);
    return (float)(1000.0 / std::sqrt((double)cutoff));
}

}  // namespace

TEST_F(Canny, NoiseEstimateOfTheHundredPixelExample) {
    std::vector<float> v(100, 4.0f);
    v[37] = 10000.0f;
    auto im = values_image(v);
    const float n = cannyNoiseEstimate(im.get());
    EXPECT_EQ(scale_for(10000.0f), 66.666664f);
    EXPECT_EQ(n, expected_noise(134, 66.666664f));
    EXPECT_NEAR(n, 4.0703f, 1e-4f);
    EXPECT_EQ(CannyNoiseEstimate, n);
    EXPECT_EQ(cannyTestingHist()[133], 99.0f);
    EXPECT_EQ(cannyTestingLastQuantile(), 134);
    EXPECT_EQ(cannyTestingLastSigma(), 13.4f);
    // Cleared on every call: the same answer again.
    EXPECT_EQ(cannyNoiseEstimate(im.get()), n);
    EXPECT_EQ(cannyTestingHist()[133], 99.0f);
}

TEST_F(Canny, NoiseEstimateBinsAndClamps) {
    const float max = 10000.0f, scale = scale_for(max);
    // A value whose magnitude falls in bin b.
    auto in_bin = [&](int b) { return (float)std::pow(((double)b + 0.5) / scale, 2.0); };
    struct Case {
        const char *label;
        int bin;
        int count;
        float sigma;
        // clang-format off
    } cases[] = {
        {"low quantile: sigma raised to 5", 30, 50, 5.0f},
        {"q = 50: sigma 5", 49, 50, 5.0f},
        {"q = 100: sigma 10", 99, 50, 10.0f},
        {"high quantile: sigma lowered to 15", 400, 50, 15.0f},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<float> v(c.count, in_bin(c.bin));
        v.push_back(max);
        v.push_back(max * 0.03f);  // above the cutoff: ignored
        v.push_back(in_bin(2));    // bins 0..2 do not count
        v.push_back(0.0f);
        auto im = values_image(v);
        const float n = cannyNoiseEstimate(im.get());
        EXPECT_EQ(cannyTestingHist()[c.bin], (float)c.count);
        float total = 0.0f;
        for (int i = 0; i < 1000; ++i) total += cannyTestingHist()[i];
        EXPECT_EQ(total, (float)c.count);
        EXPECT_EQ(cannyTestingLastSigma(), c.sigma);
        EXPECT_EQ(n, expected_noise(c.bin + 1, scale));
    }
}

TEST_F(Canny, NoiseEstimateAtTheTopOfTheHistogram) {
    // A value at the cutoff whose bin rounds to 1000 counts in bin 999.
    float max = 10000.0f;
    float cutoff = 0.0f;
    for (int i = 0; i < 100000; ++i, max = std::nextafter(max, 2e4f)) {
        cutoff = (float)((double)max * 0.0225);
        if (std::sqrt((double)cutoff) * (double)scale_for(max) >= 1000.0) break;
    }
    ASSERT_GE(std::sqrt((double)cutoff) * (double)scale_for(max), 1000.0);
    auto top = values_image({max, cutoff, cutoff, cutoff});
    // Counts piled in bin 999 never fall: no peak, estimate 0.
    EXPECT_EQ(cannyNoiseEstimate(top.get()), 0.0f);
    EXPECT_EQ(cannyTestingHist()[999], 3.0f);

    // Counts in bin 998: the descent starts at bin 999.
    const float scale = scale_for(10000.0f);
    const float v998 = (float)std::pow(998.5 / scale, 2.0);
    auto near_top = values_image({10000.0f, v998, v998});
    const float n = cannyNoiseEstimate(near_top.get());
    EXPECT_EQ(cannyTestingHist()[998], 2.0f);
    EXPECT_EQ(n, expected_noise(999, scale));
}

TEST_F(Canny, NoiseEstimateOfDegenerateImages) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    auto empty = newImage<FloatImage>(0, 5);
    CannyNoiseEstimate = 123.0f;
    EXPECT_EQ(cannyNoiseEstimate(empty.get()), 0.0f);
    EXPECT_EQ(CannyNoiseEstimate, 0.0f);
    for (const std::vector<float> &v : std::vector<std::vector<float>>{
             {0.0f, 0.0f, 0.0f}, {-5.0f, -2.0f}, {1e-44f, 0.0f}, {nan, nan}, {inf, 4.0f, nan}, {nan, 100.0f, 0.04f}}) {
        auto im = values_image(v);
        const float n = cannyNoiseEstimate(im.get());
        EXPECT_GE(n, 0.0f);
        EXPECT_FALSE(std::isnan(n));
    }
    // NaN pixels neither count nor become the maximum.
    std::vector<float> v(100, 4.0f);
    v[37] = 10000.0f;
    v[3] = nan;
    v[4] = -1.0f;
    auto im = values_image(v);
    EXPECT_EQ(cannyNoiseEstimate(im.get()), expected_noise(134, 66.666664f));
    EXPECT_EQ(cannyTestingHist()[133], 97.0f);
}

TEST_F(Canny, NoiseEstimateFailuresLeaveTheEstimateUnchanged) {
    std::vector<float> v(100, 4.0f);
    v[0] = 10000.0f;
    auto im = values_image(v);
    const float good = cannyNoiseEstimate(im.get());
    fail_allocations(CANNY_ALLOC_MASK);
    EXPECT_EQ(cannyNoiseEstimate(im.get()), -1.0f);
    EXPECT_EQ(CannyNoiseEstimate, good);
    fail_allocations(0);
    EXPECT_EQ(cannyNoiseEstimate(nullptr), -1.0f);
    EXPECT_EQ(cannyNoiseEstimate(im.get()), good);
}

TEST_F(Canny, NoiseCountsFollowTheDoublePrecisionBinsExactly) {
    // Random magnitudes (or every whole number up to the cutoff) plus values on and next to
    // every bin boundary, at ordinary, tiny (a cutoff below the normal floats) and huge scales.
    struct Case {
        const char *label;
        float max;
        bool whole_numbers;
    } cases[] = {
        {"ordinary", 12345.0f, false},
        {"whole numbers", 40000.0f, true},
        {"cutoff below the normal floats", 1e-38f, false},
        {"huge", 1e30f, false},
    };
    const float inf = std::numeric_limits<float>::infinity();
    const int before = simdTestingLevel();
    for (const Case &c : cases) {
        const float scale = scale_for(c.max);
        const float cutoff = (float)((double)c.max * 0.0225);
        std::vector<float> v{c.max};
        if (c.whole_numbers) {
            for (int i = 0; i <= (int)cutoff + 5; ++i) v.push_back((float)i);
        } else {
            std::mt19937 rng(5);
            std::uniform_real_distribution<float> d(-cutoff * 0.05f, cutoff * 1.1f);
            for (int i = 0; i < 20000; ++i) v.push_back(d(rng));
        }
        for (int b = 0; b <= 1000; ++b) {
            const float edge = (float)std::pow((double)b / scale, 2.0);
            for (float x : {std::nextafter(edge, 0.0f), edge, std::nextafter(edge, inf)}) v.push_back(x);
        }
        v.push_back(cutoff);
        v.push_back(std::nextafter(cutoff, inf));
        std::vector<double> want(1000, 0.0);
        for (float x : v)
            if (x >= 0.0f && x <= cutoff) {
                const double b = std::sqrt((double)x) * (double)scale;
                want[b < 1000.0 ? (int)b : 999] += 1;
            }
        want[0] = want[1] = want[2] = 0;
        auto im = values_image(v);
        for (int level : {SIMD_TESTING_SCALAR, SIMD_TESTING_4LANE, SIMD_TESTING_8LANE, SIMD_TESTING_ALL}) {
            SCOPED_TRACE(std::string(c.label) + ", level " + std::to_string(level));
            simdTestingSetLevel(level);
            cannyNoiseEstimate(im.get());
            for (int b = 0; b < 1000; ++b) EXPECT_EQ(cannyTestingHist()[b], (float)want[b]) << "bin " << b;
        }
    }
    simdTestingSetLevel(before);
}

// ---------------------------------------------------------------------------
// NaN magnitudes next to a maximum, in the four-pixel path and the one-pixel
// tail of each row.

TEST_F(Canny, ANaNInterpolatedNeighbourIsNeverOutdone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int w = 12, h = 5;
    // Columns 3 (inside the first group of four) and 10 (the row's tail).
    const int columns[] = {3, 10};
    struct Direction {
        const char *label;
        float gx, gy;
        // clang-format off
    } directions[] = {
        {"dx = 0", 0.0f, 1.0f},         {"dy/dx = 0", 1.0f, 0.0f},     {"dy/dx = 1", 1.0f, 1.0f},
        {"dy/dx = -1", 1.0f, -1.0f},    {"dy/dx = 0.3", 1.0f, 0.3f},   {"dy/dx = -0.3", 1.0f, -0.3f},
        {"dy/dx = 3", 1.0f, 3.0f},      {"dy/dx = -3", 1.0f, -3.0f},   {"dy/dx = 1e-7", 1.0f, 1e-7f},
    };
    // clang-format on
    const int around[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    int marked = 0, unmarked = 0;
    for (const Direction &d : directions)
        for (int x : columns)
            for (int n = 0; n < 9; ++n)  // n = 8: no NaN, the pixel is a clear maximum
                for (float t2 : {-1.0f, 2.0f}) {
                    SCOPED_TRACE(std::string(d.label) + ", column " + std::to_string(x) + ", neighbour " +
                                 std::to_string(n) + ", t2 " + std::to_string(t2));
                    Grid m(h, std::vector<float>(w, 0.0f));
                    // Neighbours all different and below T1 = 4, so A != B.
                    for (int k = 0; k < 8; ++k) m[2 + around[k][1]][x + around[k][0]] = 0.25f + 0.375f * k;
                    m[2][x] = 100.0f;
                    if (n < 8) m[2 + around[n][1]][x + around[n][0]] = nan;
                    Given g(m);
                    pixels(g.dx)[2 * w + x] = d.gx;
                    pixels(g.dy)[2 * w + x] = d.gy;
                    auto e = detect_given(g, 1.0f, t2);
                    ASSERT_TRUE(e);
                    const bool two = t2 >= 0;
                    const auto want = reference_marking(pixels(g.dx), pixels(g.dy), pixels(g.mag), w, h, 4.0f,
                                                        two ? 16.0f : -4.0f, two);
                    EXPECT_EQ(marks(e.get()), want);
                    if (n == 8) {
                        EXPECT_EQ(at(e.get(), x, 2), 1);
                    }
                    (want[2 * w + x] ? marked : unmarked) += 1;
                }
    // Both outcomes occur: NaN on a side the direction uses (even with
    // weight 0) rules the pixel out, NaN elsewhere does not.
    EXPECT_GT(marked, 2 * 9 * 2);
    EXPECT_GT(unmarked, 0);
}

TEST_F(Canny, ASixByThreeImageWithOneNaNMarksOnlyTrueMaxima) {
    // Every place of the NaN in a small picture; each result checked against
    // the marking's definition on the same gradient.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Grid base = {{0, 0, 9, 9, 9, 0}, {0, 0, 9, 9, 8, 0}, {0, 1, 9, 9, 9, 0}};
    for (int at_y = 0; at_y < 3; ++at_y)
        for (int at_x = 0; at_x < 6; ++at_x) {
            SCOPED_TRACE("NaN at " + std::to_string(at_x) + "," + std::to_string(at_y));
            Grid g = base;
            g[at_y][at_x] = nan;
            auto in = image_of(g);
            FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
            // clang-format off
            OwnedImage<BinaryImage> e(cannyEdges(in.get(), 0.5f, -1.0f, dx: &dx, dy: &dy, mag: &mag));
            // clang-format on
            ASSERT_TRUE(e);
            OwnedImage<FloatImage> a(dx), b(dy), c(mag);
            EXPECT_EQ(marks(e.get()), reference_marking(pixels(dx), pixels(dy), pixels(mag), 6, 3, 1.0f, -1.0f, false));
        }
}

// ---------------------------------------------------------------------------
// Failure texts.

TEST_F(Canny, RefusalsSayWhy) {
    auto in = step_image();
    auto grey_in = newImage<GrayImage>(10, 10);
    auto narrow_into = newImage<BinaryImage>(9, 10);
    auto grey_into = newImage<GrayImage>(10, 10);
    auto good = [] { return (FloatImage)imNew(IMAGE_FLOAT, 10, 10, 0, 0); };
    struct Case {
        const char *label;
        std::function<BinaryImage()> call;
        const char *text;
        // clang-format off
    } cases[] = {
        {"null input", [&] { return cannyEdges(nullptr, 1.0f, 2.0f); }, "cannyEdges: the input image is null"},
        {"grey input", [&] { return cannyEdges((FloatImage)grey_in.get(), 1.0f, 2.0f); },
         "cannyEdges: the input must be a FloatImage, not a GrayImage"},
        {"into of the wrong type",
         [&] { return cannyEdges(in.get(), 1.0f, 2.0f, into: (BinaryImage)grey_into.get()); },
         "cannyEdges: the into image must be a BinaryImage, not a GrayImage"},
        // clang-format off
        {"into of the wrong size", [&] { return cannyEdges(in.get(), 1.0f, 2.0f, into: narrow_into.get()); },
         // clang-format on
         "cannyEdges: the into image is 9 x 10, not the input's 10 x 10"},
        {"dx of the wrong size",
         [&] {
             FloatImage dx = (FloatImage)imNew(IMAGE_FLOAT, 9, 10, 0, 0);
             // clang-format off
             BinaryImage e = cannyEdges(in.get(), 1.0f, 2.0f, dx: &dx);
             // clang-format on
             imFree(dx);
             return e;
         },
         "cannyEdges: the dx image is 9 x 10, not the input's 10 x 10"},
        {"supplied mag of the wrong type",
         [&] {
             FloatImage dx = good(), dy = good(), mag = (FloatImage)imNew(IMAGE_GRAY, 10, 10, 0, 0);
             // clang-format off
             BinaryImage e = cannyEdges(in.get(), 1.0f, 2.0f, dx: &dx, dy: &dy, mag: &mag);
             // clang-format on
             imFree(dx), imFree(dy), imFree(mag);
             return e;
         },
         "cannyEdges: the mag image must be a FloatImage, not a GrayImage"},
        {"no work stack",
         [&] {
             fail_allocations(CANNY_ALLOC_WORK_STACK);
             return cannyEdges(in.get(), 1.0f, 2.0f);
         },
         "cannyEdges: not enough memory for the hysteresis work stack (10 x 10 entries)"},
        {"no gradient rows",
         [&] {
             fail_allocations(CANNY_ALLOC_GRADIENT_ROWS);
             return cannyEdges(in.get(), 1.0f, 2.0f);
         },
         "cannyEdges: not enough memory for the gradient rows (9 x 10 pixels)"},
        {"no smoothing mask",
         [&] {
             fail_allocations(CANNY_ALLOC_MASK);
             // clang-format off
             return cannyEdges(in.get(), 1.0f, 2.0f, relative: 1);
             // clang-format on
         },
         "cannyEdges: not enough memory for the noise histogram's smoothing mask"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        greyClearError();
        EXPECT_EQ(c.call(), nullptr);
        EXPECT_STREQ(greyLastError(), c.text);
        fail_allocations(0);
    }
    // Success leaves the text alone.
    greySetError("earlier");
    // clang-format off
    OwnedImage<BinaryImage> e(cannyEdges(in.get(), 1.0f, 2.0f, relative: 1));
    // clang-format on
    EXPECT_TRUE(e);
    EXPECT_STREQ(greyLastError(), "earlier");
}

TEST_F(Canny, NoiseEstimateRefusalsSayWhy) {
    auto grey = newImage<GrayImage>(4, 4);
    auto im = values_image({10000.0f, 4.0f, 4.0f});
    struct Case {
        const char *label;
        FloatImage image;
        unsigned fail;
        const char *text;
        // clang-format off
    } cases[] = {
        {"null image", nullptr, 0, "cannyNoiseEstimate: the squared-magnitude image is null"},
        {"grey image", (FloatImage)grey.get(), 0,
         "cannyNoiseEstimate: the squared-magnitude image must be a FloatImage, not a GrayImage"},
        {"no smoothing mask", im.get(), CANNY_ALLOC_MASK,
         "cannyNoiseEstimate: not enough memory for the noise histogram's smoothing mask"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        greyClearError();
        fail_allocations(c.fail);
        EXPECT_EQ(cannyNoiseEstimate(c.image), -1.0f);
        EXPECT_STREQ(greyLastError(), c.text);
        fail_allocations(0);
    }
}

// Every allocation of the module goes through the hook: a new thread's first relative call asks
// for the work stack, three histograms and the mask, in that order of need, and a call without
// gradient keywords first for its rolling gradient rows.
TEST_F(Canny, AllocationHookSeesEveryAllocation) {
    // The hook is a plain function, so it records through a pointer; only the
    // thread below installs it.
    static std::vector<unsigned> *seen = nullptr;
    const std::vector<unsigned> after_rows = {CANNY_ALLOC_HISTOGRAM, CANNY_ALLOC_HISTOGRAM, CANNY_ALLOC_HISTOGRAM,
                                              CANNY_ALLOC_MASK, CANNY_ALLOC_WORK_STACK};
    std::vector<unsigned> rolling = {CANNY_ALLOC_GRADIENT_ROWS};
    rolling.insert(rolling.end(), after_rows.begin(), after_rows.end());
    struct Case {
        const char *label;
        bool take_magnitudes;
        std::vector<unsigned> expected;
        // clang-format off
    } cases[] = {
        {"no gradient keyword: rolling rows", false, rolling},
        {"magnitudes taken: whole gradient images", true, after_rows},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<unsigned> asked;
        std::thread([&] {
            auto im = random_image(12, 10, 3, false);
            seen = &asked;
            cannyTestingSetAllocationHook([](unsigned what) {
                seen->push_back(what);
                return 1;
            });
            FloatImage mag = nullptr;
            OwnedImage<BinaryImage> e(c.take_magnitudes ? cannyEdges(im.get(), 1.0f, 2.0f, .relative = 1, .mag = &mag)
                                                        : cannyEdges(im.get(), 1.0f, 2.0f, .relative = 1));
            cannyTestingSetAllocationHook(nullptr);
            seen = nullptr;
            imFree(mag);
            EXPECT_TRUE(e);
        }).join();
        EXPECT_EQ(asked, c.expected);
    }
}

TEST_F(Canny, MissingHistogramsAreReportedAndMadeOnTheNextCall) {
    // A thread of its own starts without histograms.
    std::string text;
    float failed = 0.0f, later = 0.0f;
    std::thread([&] {
        auto im = values_image({10000.0f, 4.0f, 4.0f, 4.0f});
        fail_allocations(CANNY_ALLOC_HISTOGRAM);
        failed = cannyNoiseEstimate(im.get());
        text = greyLastError();
        fail_allocations(0);
        later = cannyNoiseEstimate(im.get());
    }).join();
    EXPECT_EQ(failed, -1.0f);
    EXPECT_EQ(text, "cannyNoiseEstimate: not enough memory for the noise histograms");
    EXPECT_GT(later, 0.0f);
}
