// labels: threads
// Tests of the 2x2 gradient operators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "filters/gradient.h"

using namespace greylib;

namespace {

// The value depends on the offset (i, j) from the first pixel, not on the bases: with bases (-3,
// 7) the pixel at data[7][-3] holds 0. An operator that mixed up offset and base would therefore
// give other results than the cases expect.
OwnedImage<FloatImage> ramp(int w, int h, int xb, int yb, float fx, float fy) {
    auto im = newImage<FloatImage>(w, h, xb, yb);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) im->data[yb + j][xb + i] = fx * (float)i + fy * (float)j;
    return im;
}

// Value at (i, j) counted from the image's first pixel.
float at(FloatImage im, int i, int j) { return im->data[im->header->ybase + j][im->header->xbase + i]; }

// Comparing bit patterns is stricter than comparing floats: 0.0f equals -0.0f as a number, but
// their bits differ. The copy through memcpy avoids the undefined behaviour of reading a float
// through an integer pointer.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace

// For a cell with a, b in the upper row and c, d below, dx is (d - a) + (b - c) and dy is (d - a)
// - (b - c). The diagonal ramp has a = 0, b = c = 1, d = 2, which gives dx = 2 + 0 = 2, dy = 2 - 0
// = 2 and a squared magnitude of 8.
TEST(Gradient, RampsGiveTheDocumentedValuesAndZeroBorders) {
    struct Case {
        const char *label;
        float fx, fy, dx, dy, magsq;
    } cases[] = {
        {"constant", 0, 0, 0, 0, 0}, {"x ramp", 1, 0, 2, 0, 4}, {"y ramp", 0, 1, 0, 2, 4}, {"diagonal", 1, 1, 2, 2, 8}};
    for (auto c : cases) {
        SCOPED_TRACE(c.label);
        auto in = ramp(6, 5, -3, 7, c.fx, c.fy);
        // A null output pointer asks the operator to create the image, which the caller must then
        // free. The created images start at base (0, 0) although the input starts at (-3, 7).
        FloatImage dx = nullptr, dy = nullptr, ms = nullptr, m = nullptr, x = nullptr, y = nullptr, x2 = nullptr,
                   y2 = nullptr, ms2 = nullptr;
        ASSERT_EQ(gradientFull(in.get(), &dx, &dy, &ms), 0);
        ASSERT_EQ(gradientMag(in.get(), &m), 0);
        ASSERT_EQ(gradientX(in.get(), &x), 0);
        ASSERT_EQ(gradientY(in.get(), &y), 0);
        ASSERT_EQ(gradientXandY(in.get(), &x2, &y2), 0);
        ASSERT_EQ(gradientMagSqrd(in.get(), &ms2), 0);
        for (FloatImage o : {dx, dy, ms, m, x, y, x2, y2, ms2}) {
            EXPECT_EQ(o->header->xbase, 0);
            EXPECT_EQ(o->header->ybase, 0);
            EXPECT_EQ(o->header->width, 6);
        }
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 6; ++i) {
                // A cell needs the neighbours to the right and below, so the last column (5) and
                // the last row (4) have none and must hold 0.
                bool border = i == 5 || j == 4;
                EXPECT_EQ(at(dx, i, j), border ? 0 : c.dx);
                EXPECT_EQ(at(x, i, j), border ? 0 : c.dx);
                EXPECT_EQ(at(x2, i, j), border ? 0 : c.dx);
                EXPECT_EQ(at(dy, i, j), border ? 0 : c.dy);
                EXPECT_EQ(at(y, i, j), border ? 0 : c.dy);
                EXPECT_EQ(at(y2, i, j), border ? 0 : c.dy);
                EXPECT_EQ(at(ms, i, j), border ? 0 : c.magsq);
                EXPECT_EQ(at(ms2, i, j), border ? 0 : c.magsq);
                // The root is taken in double and then rounded to float, so the exact comparison
                // also fixes how the magnitude is rounded.
                EXPECT_EQ(at(m, i, j), border ? 0 : (float)std::sqrt((double)c.magsq));
            }
        for (FloatImage o : {dx, dy, ms, m, x, y, x2, y2, ms2}) imFree(o);
    }
}

// Float addition is not associative, so the order of the sums shows in the last bits. This test
// pins that order for each operator; a rewrite that is equal in algebra but not in rounding fails
// here.
TEST(Gradient, EvaluationOrdersAreBitExact) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1e3f, 1e3f);
    auto in = newImage<FloatImage>(37, 23, 5, -2);
    float *p = pixels(in.get());
    // One sample in three is scaled down to at most 0.1 in size while the others reach 1000. Sums
    // of such unlike numbers round differently when their order changes, which makes a changed
    // order visible.
    for (int k = 0; k < 37 * 23; ++k) p[k] = dist(rng) * (k % 3 ? 1.0f : 1e-4f);
    FloatImage dx = nullptr, dy = nullptr, ms = nullptr, m = nullptr, x = nullptr, y = nullptr, x2 = nullptr,
               y2 = nullptr, ms2 = nullptr;
    ASSERT_EQ(gradientFull(in.get(), &dx, &dy, &ms), 0);
    ASSERT_EQ(gradientMag(in.get(), &m), 0);
    ASSERT_EQ(gradientX(in.get(), &x), 0);
    ASSERT_EQ(gradientY(in.get(), &y), 0);
    ASSERT_EQ(gradientXandY(in.get(), &x2, &y2), 0);
    ASSERT_EQ(gradientMagSqrd(in.get(), &ms2), 0);
    for (int j = 0; j + 1 < 23; ++j)
        for (int i = 0; i + 1 < 37; ++i) {
            // Volatile makes the compiler store each intermediate as a float, so it can neither
            // keep extra precision nor fuse a product and a sum into one rounding.
            volatile float a = at(in.get(), i, j), b = at(in.get(), i + 1, j), c = at(in.get(), i, j + 1),
                           d = at(in.get(), i + 1, j + 1);
            // The operators that give both directions share these two diagonal differences: their
            // sum is the x gradient and their difference the y gradient.
            volatile float pp = d - a, qq = b - c;
            volatile float gx = pp + qq, gy = pp - qq;
            volatile float s1 = gx * gx, s2 = gy * gy;
            volatile float sum = s1 + s2;
            EXPECT_EQ(bits(at(dx, i, j)), bits(gx));
            EXPECT_EQ(bits(at(dy, i, j)), bits(gy));
            EXPECT_EQ(bits(at(x2, i, j)), bits(gx));
            EXPECT_EQ(bits(at(y2, i, j)), bits(gy));
            EXPECT_EQ(bits(at(ms, i, j)), bits(sum));
            EXPECT_EQ(bits(at(ms2, i, j)), bits(sum));
            EXPECT_EQ(bits(at(m, i, j)), bits((float)std::sqrt((double)sum)));
            // The operator for x alone adds from left to right, ((d - a) + b) - c. That may differ
            // in the last bit from (d - a) + (b - c), so its result is checked against this chain
            // and not against the shared form.
            volatile float t1 = d - a, t2 = t1 + b, t3 = t2 - c;
            EXPECT_EQ(bits(at(x, i, j)), bits(t3));
            // The operator for y alone adds the two vertical differences, (c - a) + (d - b), again
            // with its own rounding.
            volatile float u1 = c - a, u2 = d - b, u3 = u1 + u2;
            EXPECT_EQ(bits(at(y, i, j)), bits(u3));
        }
    for (FloatImage o : {dx, dy, ms, m, x, y, x2, y2, ms2}) imFree(o);
}

// Sizes without a complete cell must still succeed and keep their width and height. Of these cases
// 2x2 alone has a pixel off the border: with a = 0, b = 3, c = 5, d = 8 it gives dx = 8 - 2 = 6
// and dy = 8 + 2 = 10.
TEST(Gradient, DegenerateSizes) {
    struct Case {
        int w, h;
    } cases[] = {{1, 1}, {1, 4}, {4, 1}, {0, 3}, {3, 0}, {0, 0}, {2, 2}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto in = ramp(c.w, c.h, 0, 0, 3, 5);
        FloatImage dx = nullptr, dy = nullptr, ms = nullptr;
        ASSERT_EQ(gradientFull(in.get(), &dx, &dy, &ms), 0);
        OwnedImage<FloatImage> a(dx), b(dy), s(ms);
        EXPECT_EQ(dx->header->width, c.w);
        EXPECT_EQ(dx->header->height, c.h);
        for (int j = 0; j < c.h; ++j)
            for (int i = 0; i < c.w; ++i) {
                bool border = i == c.w - 1 || j == c.h - 1;
                EXPECT_EQ(at(dx, i, j), border ? 0.0f : 6.0f);
                EXPECT_EQ(at(dy, i, j), border ? 0.0f : 10.0f);
            }
    }
}

// The supplied image has other bases than the input. The result must land at its own first pixel,
// data[99][-7], and the last pixel, data[101][-4], is border. The pointer must stay the same,
// which shows that no new image was made.
TEST(Gradient, SuppliedOutputsAreFilledFromTheirFirstPixel) {
    auto in = ramp(4, 3, 10, 20, 1, 0);
    auto out = newImage<FloatImage>(4, 3, -7, 99);
    FloatImage o = out.get();
    ASSERT_EQ(gradientX(in.get(), &o), 0);
    EXPECT_EQ(o, out.get());
    EXPECT_EQ(out->data[99][-7], 2.0f);
    EXPECT_EQ(out->data[101][-4], 0.0f);
}

TEST(Gradient, OutputMayBeTheInput) {
    auto in = ramp(9, 7, 1, 1, 2, -3);
    float *p = pixels(in.get());
    // The added 0 to 10 breaks the even ramp. On a plain ramp the gradient is constant, so the two
    // results would have less chance to differ if a pixel were read after it was overwritten.
    for (int k = 0; k < 63; ++k) p[k] += (float)((k * 37) % 11);
    FloatImage ref = nullptr;
    // The reference has to be computed first, since the second call replaces the input's pixels.
    ASSERT_EQ(gradientMag(in.get(), &ref), 0);
    OwnedImage<FloatImage> owned(ref);
    FloatImage same = in.get();
    ASSERT_EQ(gradientMag(in.get(), &same), 0);
    EXPECT_EQ(std::memcmp(pixels(in.get()), pixels(ref), 63 * sizeof(float)), 0);
}

// The third output is 4 wide instead of 5, so the call must fail and leave the first two pointers
// null. The caller's own image stays in place and is not released.
TEST(Gradient, FailuresReleaseWhatTheCallMadeAndWriteNothing) {
    auto in = ramp(5, 5, 0, 0, 1, 1);
    auto wrong = newImage<FloatImage>(4, 5);
    FloatImage dx = nullptr, dy = nullptr, ms = wrong.get();
    EXPECT_EQ(gradientFull(in.get(), &dx, &dy, &ms), -1);
    EXPECT_EQ(dx, nullptr);
    EXPECT_EQ(dy, nullptr);
    EXPECT_EQ(ms, wrong.get());

    auto good = newImage<FloatImage>(5, 5);
    good->data[0][0] = 42.0f;
    // The first output fits and the second does not. If the first were filled before the second
    // was checked, the 42 would have become 2, the x gradient of this ramp.
    FloatImage g = good.get(), bad = wrong.get();
    EXPECT_EQ(gradientXandY(in.get(), &g, &bad), -1);
    EXPECT_EQ(good->data[0][0], 42.0f);  // not written

    EXPECT_EQ(gradientX(nullptr, &dx), -1);
    EXPECT_EQ(gradientX(in.get(), nullptr), -1);
    EXPECT_EQ(gradientFull(in.get(), &dx, nullptr, &dy), -1);
    EXPECT_EQ(dx, nullptr);

    // Images of other pixel types would be read or written past their blocks.
    auto grey = newImage<GrayImage>(5, 5);
    // The grey image has the right size, 5 by 5, so its pixel type is the one thing that can make
    // the call fail.
    EXPECT_EQ(gradientMag(reinterpret_cast<FloatImage>(grey.get()), &dx), -1);
    EXPECT_EQ(dx, nullptr);
    FloatImage greyout = reinterpret_cast<FloatImage>(grey.get());
    EXPECT_EQ(gradientMag(in.get(), &greyout), -1);
}

// Images large enough to be shared among threads by bands of rows: every
// pixel, the seams between bands included, equals the cell formula, and an
// output that is the input itself (done on one thread) gives the same values.
TEST(Gradient, LargeImagesMatchTheCellFormulasEverywhere) {
    struct Case {
        // Each shape has a little over half a million pixels: one moderately wide, one with few
        // long rows and one with many short rows, so that the bands differ in form.
        int w, h;
    } cases[] = {{1031, 600}, {4099, 129}, {257, 2048}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1e3f, 1e3f);
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto in = newImage<FloatImage>(c.w, c.h, -3, 4);
        float *p = pixels(in.get());
        for (size_t k = 0; k < (size_t)c.w * c.h; ++k) p[k] = dist(rng) * (k % 3 ? 1.0f : 1e-4f);
        FloatImage dx = nullptr, dy = nullptr, ms = nullptr, m = nullptr, x = nullptr, y = nullptr;
        ASSERT_EQ(gradientFull(in.get(), &dx, &dy, &ms), 0);
        ASSERT_EQ(gradientMag(in.get(), &m), 0);
        ASSERT_EQ(gradientX(in.get(), &x), 0);
        ASSERT_EQ(gradientY(in.get(), &y), 0);
        OwnedImage<FloatImage> own[] = {OwnedImage<FloatImage>(dx), OwnedImage<FloatImage>(dy),
                                        OwnedImage<FloatImage>(ms), OwnedImage<FloatImage>(m),
                                        OwnedImage<FloatImage>(x),  OwnedImage<FloatImage>(y)};
        // Mismatches are counted and checked once per shape, which spares an assertion for each of
        // the half million pixels.
        size_t wrong = 0;
        for (int j = 0; j < c.h; ++j)
            for (int i = 0; i < c.w; ++i) {
                // These zeros remain for the last row and column. As bits are compared, a border
                // pixel of -0.0f would count as wrong.
                float gx = 0, gy = 0, sum = 0, tx = 0, ty = 0;
                if (i + 1 < c.w && j + 1 < c.h) {
                    volatile float a = at(in.get(), i, j), b = at(in.get(), i + 1, j), cc = at(in.get(), i, j + 1),
                                   d = at(in.get(), i + 1, j + 1);
                    volatile float pp = d - a, qq = b - cc;
                    volatile float vx = pp + qq, vy = pp - qq;
                    volatile float s1 = vx * vx, s2 = vy * vy;
                    gx = vx, gy = vy, sum = s1 + s2;
                    volatile float t1 = d - a, t2 = t1 + b;
                    tx = t2 - cc;
                    volatile float u1 = cc - a, u2 = d - b;
                    ty = u1 + u2;
                }
                wrong += bits(at(dx, i, j)) != bits(gx) || bits(at(dy, i, j)) != bits(gy) ||
                         bits(at(ms, i, j)) != bits(sum) || bits(at(m, i, j)) != bits((float)std::sqrt((double)sum)) ||
                         bits(at(x, i, j)) != bits(tx) || bits(at(y, i, j)) != bits(ty);
            }
        EXPECT_EQ(wrong, 0u);
        // This step comes last because it overwrites the input that the loop above reads; the
        // separate result m serves as the reference.
        FloatImage same = in.get();
        ASSERT_EQ(gradientMag(in.get(), &same), 0);
        EXPECT_EQ(std::memcmp(pixels(in.get()), pixels(m), (size_t)c.w * c.h * sizeof(float)), 0);
    }
}
