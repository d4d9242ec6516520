// Tests of direct float convolution and of in_range.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "core/image.h"
#include "filters/convolve.h"
#include "support/images.h"

using namespace greylib;

namespace {

using Image = OwnedImage<FloatImage>;

// Values go in row by row. The copy doesn't compare sizes, so the list must hold no more than
// width * height entries.
Image make(int width, int height, int xbase, int ybase, std::vector<float> values) {
    Image im = newImage<FloatImage>(width, height, xbase, ybase);
    std::copy(values.begin(), values.end(), pixels(im.get()));
    return im;
}

Image random_image(int width, int height, int xbase, int ybase, unsigned seed) {
    Image im = newImage<FloatImage>(width, height, xbase, ybase);
    greytest::fill_uniform(im.get(), seed, -10.0f, 10.0f);
    return im;
}

// The documented summation, term by term, with absolute coordinates.
float reference(FloatImage in, FloatImage ker, int x, int y) {
    const ImageHeader *h = in->header, *kh = ker->header;
    // The last valid column and row, inclusive, as in_range expects. Coordinates here are plain
    // int sums, so this reference suits only images and offsets far from the int limits.
    const int xmax = h->xbase + h->width - 1, ymax = h->ybase + h->height - 1;
    // Float addition depends on order. The test compares bit for bit, so the accumulator must stay
    // a float and the terms must be added along kernel rows, top to bottom.
    float sum = 0.0f;
    for (int j = kh->ybase; j < kh->ybase + kh->height; ++j)
        for (int k = kh->xbase; k < kh->xbase + kh->width; ++k)
            sum += in->data[in_range(y + j, h->ybase, ymax)][in_range(x + k, h->xbase, xmax)] * ker->data[j][k];
    return sum;
}

// The kernel's bases are the offsets of its first element. Some kernels leave out offset 0
// altogether: the last one covers column 2 and rows -7 to -2.
TEST(Convolve, MatchesTheDocumentedSumBitForBit) {
    // clang-format off
    struct Case { int w, h, xb, yb, kw, kh, kxb, kyb; } cases[] = {
        {20, 15, 10, 20, 3, 3, -1, -1}, {7, 9, 0, 0, 5, 2, -4, 0}, {1, 1, -3, 4, 3, 3, -1, -1},
        {6, 4, 0, 0, 9, 7, -4, -3},  // kernel larger than the image
        {33, 3, 5, 5, 4, 1, 0, 0},   {3, 33, 0, 0, 1, 6, 2, -7},
    };
    // clang-format on
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " kernel " << c.kw << "x" << c.kh);
        // The seed is raised in separate statements, so image and kernel get different seeds in a
        // fixed order: 1 and 2 for the first case, 3 and 4 for the next.
        Image in = random_image(c.w, c.h, c.xb, c.yb, seed++);
        Image ker = random_image(c.kw, c.kh, c.kxb, c.kyb, seed++);
        Image out(convolveFloatWithFloat(in.get(), ker.get()));
        ASSERT_TRUE(out);
        // The result takes its position from the input; the kernel's bases must not move it.
        EXPECT_EQ(out->header->xbase, c.xb);
        EXPECT_EQ(out->header->ybase, c.yb);
        EXPECT_EQ(out->header->width, c.w);
        EXPECT_EQ(out->header->height, c.h);
        for (int y = c.yb; y < c.yb + c.h; ++y)
            for (int x = c.xb; x < c.xb + c.w; ++x) ASSERT_EQ(out->data[y][x], reference(in.get(), ker.get(), x, y));
    }
}

TEST(Convolve, ShiftCopyAndNoMirroring) {
    Image in = make(5, 2, 10, 20, {1, 2, 4, 8, 16, 3, 5, 7, 9, 11});
    Image identity = make(1, 1, 0, 0, {1});
    Image copy(convolveFloatWithFloat(in.get(), identity.get()));
    EXPECT_EQ(std::vector<float>(pixels(copy.get()), pixels(copy.get()) + 10),
              std::vector<float>(pixels(in.get()), pixels(in.get()) + 10));

    // Bases (2, 0): output(x, y) = input(x + 2, y); the last two columns repeat the last one.
    Image shift = make(1, 1, 2, 0, {1});
    Image shifted(convolveFloatWithFloat(in.get(), shift.get()));
    EXPECT_EQ(std::vector<float>(pixels(shifted.get()), pixels(shifted.get()) + 10),
              (std::vector<float>{4, 8, 16, 16, 16, 7, 9, 11, 11, 11}));

    // (-1, 0, 1) from offset -1: input(x + 1) - input(x - 1), not the mirrored difference.
    Image diff = make(3, 1, -1, 0, {-1, 0, 1});
    // At the left end x - 1 clamps to the first column: 2 - 1 = 1. Inside, 4 - 1 = 3, and at the
    // right end x + 1 clamps: 16 - 8 = 8. Mirroring the kernel would turn every sign around.
    Image d(convolveFloatWithFloat(in.get(), diff.get()));
    EXPECT_EQ(std::vector<float>(pixels(d.get()), pixels(d.get()) + 5), (std::vector<float>{1, 3, 6, 12, 8}));
}

// Clamped borders give each pixel nine samples of 0.75, even in the corners. Treating the outside
// as zero would leave a corner with 4/9 of the value. The tolerance covers the rounding of 1/9 and
// of the sum.
TEST(Convolve, BoxAverageKeepsAConstant) {
    Image in = newImage<FloatImage>(6, 5, -2, 3);
    std::fill_n(pixels(in.get()), 30, 0.75f);
    Image box = make(3, 3, -1, -1, std::vector<float>(9, 1.0f / 9.0f));
    Image out(convolveFloatWithFloat(in.get(), box.get()));
    for (int k = 0; k < 30; ++k) EXPECT_NEAR(pixels(out.get())[k], 0.75f, 1e-6f);
}

// Offsets far outside the image clamp to the edge instead of wrapping around.
TEST(Convolve, HugeOffsetsClampWithoutOverflow) {
    // The last column and row lie exactly at INT_MAX. Adding the offset INT_MAX - 5 in 32 bits
    // would wrap to a negative column and pick the first value of a row, 1 or 4, instead of 3 or
    // 6.
    Image in = make(3, 2, INT_MAX - 2, INT_MAX - 1, {1, 2, 3, 4, 5, 6});
    Image right = make(1, 1, INT_MAX - 5, 0, {1});
    Image out(convolveFloatWithFloat(in.get(), right.get()));
    ASSERT_TRUE(out);
    EXPECT_EQ(std::vector<float>(pixels(out.get()), pixels(out.get()) + 6), (std::vector<float>{3, 3, 3, 6, 6, 6}));

    // The same towards the low end: every sample must clamp to the top left pixel, 1 * 2 = 2.
    // Wrapped sums would land past the far corner and give 6 * 2 = 12.
    Image low = make(3, 2, INT_MIN + 1, INT_MIN + 1, {1, 2, 3, 4, 5, 6});
    Image left_up = make(1, 1, INT_MIN, INT_MIN, {2});
    Image out2(convolveFloatWithFloat(low.get(), left_up.get()));
    ASSERT_TRUE(out2);
    EXPECT_EQ(std::vector<float>(pixels(out2.get()), pixels(out2.get()) + 6), (std::vector<float>{2, 2, 2, 2, 2, 2}));
}

TEST(Convolve, Refusals) {
    Image in = make(2, 2, 0, 0, {1, 2, 3, 4});
    Image ker = make(1, 1, 0, 0, {1});
    EXPECT_EQ(convolveFloatWithFloat(nullptr, ker.get()), nullptr);
    EXPECT_EQ(convolveFloatWithFloat(in.get(), nullptr), nullptr);
    auto grey = newImage<GrayImage>(2, 2);
    auto dbl = newImage<DoubleImage>(1, 1);
    // The cast changes only the pointer type; the header still names the real pixel type, and the
    // call must refuse on that.
    EXPECT_EQ(convolveFloatWithFloat(reinterpret_cast<FloatImage>(grey.get()), ker.get()), nullptr);
    EXPECT_EQ(convolveFloatWithFloat(in.get(), reinterpret_cast<FloatImage>(dbl.get())), nullptr);

    // An empty kernel is not an error: a sum without terms is 0, so the result is an image of
    // zeros.
    Image empty_kernel = newImage<FloatImage>(0, 0, 0, 0);
    Image zeros(convolveFloatWithFloat(in.get(), empty_kernel.get()));
    ASSERT_TRUE(zeros);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(pixels(zeros.get())[k], 0.0f);
}

// With the bounds reversed the lower one is tested first: 3 lies below 4 and gives 4, although it
// also exceeds 2. Only a value that passes the first test, such as 5, gets the upper bound.
TEST(Convolve, InRange) {
    EXPECT_EQ(in_range(5, 0, 3), 3);
    EXPECT_EQ(in_range(-2, 0, 3), 0);
    EXPECT_EQ(in_range(2, 0, 3), 2);
    EXPECT_EQ(in_range(1, 4, 2), 4);
    EXPECT_EQ(in_range(3, 4, 2), 4);
    EXPECT_EQ(in_range(5, 4, 2), 2);
}

}  // namespace
