// Tests of Gaussian masks and separable smoothing.
// labels: vector
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/image.h"
#include "core/simd_testing.h"
#include "core/vector.h"
#include "filters/smooth.h"
#include "filters/smooth_private.h"
#include "support/images.h"

using namespace greylib;

namespace {

using Mask = OwnedVector<FloatVector>;

// Copies just the live elements of a mask, the centre weight first. The data pointer is indexed
// from header->first rather than from 0, so a mask with first 2 and length 3 is read from data[2]
// to data[4]. An empty mask gives an empty vector.
std::vector<float> weights(FloatVector m) {
    return std::vector<float>(m->data + m->header->first, m->data + m->header->first + m->header->length);
}

// The mask stores only half of the symmetric kernel: the centre weight, then one weight per
// distance. For sigma 1 the listed values give 0.3989435 + 2 * 0.3005282, which is 1 to within
// rounding.
TEST(GaussianMask, WorkedValues) {
    // clang-format off
    struct Case { float sigma, extent; std::vector<double> expected; } cases[] = {
        {1.0f, 4.0f, {0.3989435, 0.2419714, 0.05399113, 0.004431861, 0.0001338306}},
        {0.5f, 4.0f, {0.7865707, 0.1064508, 0.0002638651}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sigma);
        Mask m(smoothMakeGaussianMask(c.sigma, c.extent));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->header->kind, VECTOR_FLOAT);
        EXPECT_EQ(m->header->first, 0);
        std::vector<float> w = weights(m.get());
        ASSERT_EQ(w.size(), c.expected.size());
        // The tolerance is relative, about five float epsilons, so the tiny last weight is held to
        // the same precision as the centre one. A fixed tolerance of that size would let a tail
        // such as 0.00013 be quite wrong.
        for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], c.expected[i] * 6e-7) << i;
    }
}

TEST(GaussianMask, LengthsAndReplacedArguments) {
    const float inf = std::numeric_limits<float>::infinity();
    // clang-format off
    struct Case { const char *label; float sigma, extent; int n; float same_sigma, same_extent; } cases[] = {
        {"sigma 1 default", 1, 4, 5, 1, 4},
        {"sigma 1.5 extent 2.5", 1.5f, 2.5f, 5, 1.5f, 2.5f},
        {"exact product not rounded up", 1, 3, 4, 1, 3},
        {"float product 0.1 x 10 is 1", 0.1f, 10, 2, 0.1f, 10},
        {"float product 1.2 x 2.5 is 3", 1.2f, 2.5f, 4, 1.2f, 2.5f},
        {"sigma 2 extent 2.5", 2, 2.5f, 6, 2, 2.5f},
        {"negative sigma becomes 1", -3, 4, 5, 1, 4},
        {"extent 0 becomes 4", 0.5f, 0, 3, 0.5f, 4},
        {"extent -1 becomes 4", 0.5f, -1, 3, 0.5f, 4},
        {"extent 20 becomes 4", 0.5f, 20, 3, 0.5f, 4},
        {"extent 25 becomes 4", 0.5f, 25, 3, 0.5f, 4},
        {"infinite extent becomes 4", 0.5f, inf, 3, 0.5f, 4},
        {"extent -inf becomes 4", 0.5f, -inf, 3, 0.5f, 4},
        {"extent 19.9 is kept", 0.5f, 19.9f, 11, 0.5f, 19.9f},
        {"sigma 0", 0, 7, 1, 0, 7},
        {"sigma 0, infinite extent", 0, inf, 1, 0, 4},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Mask m(smoothMakeGaussianMask(c.sigma, c.extent));
        Mask same(smoothMakeGaussianMask(c.same_sigma, c.same_extent));
        ASSERT_TRUE(m && same);
        EXPECT_EQ(vecGetLength(m.get()), c.n);
        // Comparing with a mask built from the substituted arguments shows that the replacement
        // happens before any weight is computed, not just that the length comes out the same.
        EXPECT_EQ(weights(m.get()), weights(same.get()));
        std::vector<float> w = weights(m.get());
        // Each weight after the first stands for a left and a right neighbour, so it enters the
        // sum twice while the centre enters once.
        double sum = w[0];
        for (size_t k = 1; k < w.size(); ++k) {
            EXPECT_GE(w[k], 0.0f);
            EXPECT_LE(w[k], w[k - 1]);
            sum += 2.0 * w[k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    // With sigma 0 there are no neighbours, and the single weight must be exactly 1, without
    // rounding error.
    Mask zero(smoothMakeGaussianMask(0, 4));
    EXPECT_EQ(weights(zero.get()), std::vector<float>{1.0f});
}

// NaN is refused in either argument, not replaced by a default as other out-of-range values are.
// An infinite sigma is refused too, although an infinite extent is accepted. In the last case 1e9
// * 4 is 4e9, above the int limit of 2147483647.
TEST(GaussianMask, RefusesWhatCannotBeAMask) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(smoothMakeGaussianMask(nan, 4), nullptr);
    EXPECT_EQ(smoothMakeGaussianMask(1, nan), nullptr);
    EXPECT_EQ(smoothMakeGaussianMask(inf, 4), nullptr);
    EXPECT_EQ(smoothMakeGaussianMask(1e9f, 4), nullptr);  // n would overflow an int
}

// Normalising works in place and returns its argument. The divisor is the absolute centre weight
// plus twice the other absolute weights, so a lone -2 is divided by 2 and becomes -1 with its sign
// kept.
TEST(GaussianMask, NormaliseKeepsSignsAndIsIdempotent) {
    Mask m(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 1, 0, 0, 0, 0)));
    m->data[0] = -2.0f;
    EXPECT_EQ(smoothNormalizeMask(m.get()), m.get());
    EXPECT_EQ(m->data[0], -1.0f);

    Mask g(smoothMakeGaussianMask(2, 2.5f));
    std::vector<float> before = weights(g.get());
    smoothNormalizeMask(g.get());
    std::vector<float> after = weights(g.get());
    // The mask was already normalised when it was made, so a second division by a sum close to 1
    // may move a weight by rounding only.
    for (size_t k = 0; k < before.size(); ++k) EXPECT_NEAR(after[k], before[k], 1e-7f);

    // Mixed signs: the sum runs over absolute values, accumulated as a float.
    Mask mixed(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 3, 2, 0, 0, 0)));
    // The vector was created with first 2, so its three elements are data[2], data[3] and data[4],
    // and data[2] is the centre weight. The divisor is 0.5 + 2 * 0.25 + 2 * 0.125 = 1.25.
    mixed->data[2] = 0.5f;
    mixed->data[3] = -0.25f;
    mixed->data[4] = 0.125f;
    smoothNormalizeMask(mixed.get());
    EXPECT_EQ(weights(mixed.get()), (std::vector<float>{0.5f / 1.25f, -0.25f / 1.25f, 0.125f / 1.25f}));

    // An empty mask has nothing to divide and comes back as it is; a null mask gives null.
    Mask empty(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 0, 0, 0, 0, 0)));
    EXPECT_EQ(smoothNormalizeMask(empty.get()), empty.get());
    EXPECT_EQ(smoothNormalizeMask(nullptr), nullptr);

    // All weights are zero, so the sum is 0 and the division 0 / 0 leaves NaN. Callers get no
    // error from this, so the behaviour is pinned here.
    Mask zeros(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 2, 0, 0, 0, 0)));
    smoothNormalizeMask(zeros.get());
    EXPECT_TRUE(std::isnan(zeros->data[0]));
}

// ---------------------------------------------------------------------------------------------
// Separable smoothing

using greytest::AnyOwned;
using greytest::random_image;

// Floats or bytes per pixel in the buffers these tests read. Every type other than the two colour
// ones counts as one channel.
int channels_of(int type) { return type == IMAGE_COLOR || type == IMAGE_FLOAT_COLOR ? 3 : 1; }

// The element values of an image as floats (bytes converted).
std::vector<float> values(void *im) {
    // Pixels are taken as one contiguous block of width * height * channels elements, without
    // padding between rows.
    const ImageHeader *h = imHeader(im);
    const size_t n = (size_t)h->width * h->height * channels_of(h->type);
    std::vector<float> v(n);
    if (h->type == IMAGE_GRAY || h->type == IMAGE_COLOR) {
        const uint8_t *p = static_cast<const uint8_t *>(imPixels(im));
        for (size_t k = 0; k < n; ++k) v[k] = p[k];
    } else {
        // Any type that is not a byte type is copied as floats, so this helper must be given only
        // grey, colour, float or float colour images.
        std::memcpy(v.data(), imPixels(im), n * sizeof(float));
    }
    return v;
}

// One line, literally: running sum from the centre, pair sums (exact integers for bytes),
// edge pixels repeated.
template <class In>
float reference_pixel(const In *a, int len, int c, int x, const std::vector<float> &w) {
    // Clamping the index repeats the edge pixel: at x = 0, neighbour -3 reads pixel 0. The factor
    // c steps over the other channels, as the pointer already stands on the wanted one.
    auto at = [&](int i) { return a[(size_t)std::clamp(i, 0, len - 1) * c]; };
    // The order of additions is part of the contract. Float addition is not associative and the
    // tests compare with exact equality, so starting from the outer weights or adding the two
    // neighbours separately could change the last bits.
    float r = w[0] * (float)at(x);
    for (int k = 1; k < (int)w.size(); ++k) {
        float pair;
        if constexpr (std::is_same_v<In, uint8_t>)
            pair = (float)((int)at(x + k) + (int)at(x - k));
        else
            pair = at(x + k) + at(x - k);
        r = r + w[k] * pair;
    }
    return r;
}

// Smooths `lines` lines of `len` pixels and writes line j at column j of the transposed result.
template <class In>
std::vector<float> reference_pass(const In *src, int len, int lines, int c, const std::vector<float> &w) {
    std::vector<float> out((size_t)len * lines * c);
    for (int j = 0; j < lines; ++j)
        for (int x = 0; x < len; ++x)
            for (int ch = 0; ch < c; ++ch)
                out[((size_t)x * lines + j) * c + ch] = reference_pixel(src + (size_t)j * len * c + ch, len, c, x, w);
    return out;
}

// Both stages are kept because a lent scratch is checked too: scratch is the horizontally smoothed
// image, transposed, and output is the final result in the input's orientation.
struct Reference {
    std::vector<float> scratch, output;
};

// Input must be float, grey or colour: anything that is not IMAGE_FLOAT is read as bytes.
Reference reference_smooth(void *im, FloatVector mask) {
    const ImageHeader *h = imHeader(im);
    const std::vector<float> w = weights(mask);
    const int c = channels_of(h->type);
    Reference r;
    if (h->type == IMAGE_FLOAT)
        r.scratch = reference_pass(static_cast<const float *>(imPixels(im)), h->width, h->height, c, w);
    else
        r.scratch = reference_pass(static_cast<const uint8_t *>(imPixels(im)), h->width, h->height, c, w);
    // The lines of the scratch are the columns of the source, hence height as line length and
    // width as line count. This pass always reads floats, so its pair sums are rounded, unlike the
    // exact byte sums of the first pass.
    r.output = reference_pass(r.scratch.data(), h->height, h->width, c, w);
    return r;
}

// Smoothing always yields floats: colour bytes become float colour, while grey and float both
// become float.
int result_type(int type) { return type == IMAGE_COLOR ? IMAGE_FLOAT_COLOR : IMAGE_FLOAT; }

// Every vector level the library has, widest first.
const struct Level {
    int level;
    // Appended to the trace of a failing case; empty at the widest level, so only lowered levels
    // are named.
    const char *label;
} kLevels[] = {{SIMD_TESTING_ALL, ""},
               {SIMD_TESTING_8LANE, " (8 lanes)"},
               {SIMD_TESTING_4LANE, " (4 lanes)"},
               {SIMD_TESTING_SCALAR, " (scalar)"}};

// Bit-exact against the literal two-pass reference, for every input type, odd and even sizes,
// lines shorter and longer than the vector blocks, with and without a lent scratch.
TEST(Smooth, BitExactAgainstLiteralPasses) {
    // clang-format off
    struct Case { int type, width, height; float sigma; } cases[] = {
        {IMAGE_FLOAT, 9, 9, 1},     {IMAGE_FLOAT, 67, 40, 1},  {IMAGE_FLOAT, 40, 131, 2.3f},
        {IMAGE_FLOAT, 5, 3, 0},     {IMAGE_FLOAT, 3, 3, 0.25f}, {IMAGE_GRAY, 9, 12, 1},
        {IMAGE_GRAY, 101, 37, 1.7f}, {IMAGE_GRAY, 1, 1, 0},    {IMAGE_COLOR, 23, 19, 1},
        {IMAGE_COLOR, 70, 33, 3},   {IMAGE_FLOAT, 200, 17, 2}, {IMAGE_FLOAT, 33, 33, 4},
        // wide enough to be taken in several column strips
        {IMAGE_FLOAT, 1500, 12, 1}, {IMAGE_GRAY, 1001, 20, 1}, {IMAGE_COLOR, 700, 17, 2},
        {IMAGE_FLOAT, 2100, 40, 4}, {IMAGE_FLOAT, 300, 37, 1},
        // rows long enough for the widest kernels, with every reach of up to 16 neighbours
        {IMAGE_FLOAT, 400, 30, 3}, {IMAGE_GRAY, 500, 29, 2.5f}, {IMAGE_FLOAT, 177, 35, 3.75f},
        {IMAGE_GRAY, 260, 12, 0.5f},
        // large enough for the results to be written past the caches
        {IMAGE_FLOAT, 2051, 1100, 1}, {IMAGE_GRAY, 1024, 2100, 2},
    };
    // clang-format on
    const int before = simdTestingLevel();
    // The seed keeps rising across both loops, so each level sees different images for the same
    // case. The reference is therefore recomputed every time.
    unsigned seed = 1;
    for (const Level &l : kLevels)
        for (const Case &c : cases) {
            simdTestingSetLevel(l.level);
            SCOPED_TRACE(testing::Message()
                         << imTypeName(c.type) << " " << c.width << "x" << c.height << " sigma " << c.sigma << l.label);
            // The last two arguments are the x and y bases, which the image made below has to
            // inherit.
            AnyOwned in = random_image(c.type, c.width, c.height, seed++, 3, -7);
            Mask m(smoothMakeGaussianMask(c.sigma, 4));
            const Reference ref = reference_smooth(in.get(), m.get());

            AnyOwned made(smooth_Image_(in.get(), m.get()));
            ASSERT_TRUE(made);
            EXPECT_EQ(imHeader(made.get())->type, result_type(c.type));
            EXPECT_EQ(imHeader(made.get())->xbase, 3);
            EXPECT_EQ(imHeader(made.get())->ybase, -7);
            EXPECT_EQ(values(made.get()), ref.output);

            // The scratch takes the transposed size, height wide and width high, and the result's
            // float type rather than the input's.
            AnyOwned scratch(imNew(result_type(c.type), c.height, c.width, 0, 0));
            AnyOwned out(imNew(result_type(c.type), c.width, c.height, 0, 0));
            EXPECT_EQ(smooth_ImageUsingStorage_(in.get(), m.get(), scratch.get(), out.get()), out.get());
            EXPECT_EQ(values(out.get()), ref.output);
            // The lent scratch must end up holding the complete first pass, bit for bit, not
            // merely serve as working space with arbitrary contents.
            EXPECT_EQ(values(scratch.get()), ref.scratch);
        }
    // The level is shared by the whole process, so it is put back for the tests that follow.
    simdTestingSetLevel(before);
}

TEST(Smooth, ConstantImageStaysConstant) {
    for (int type : {IMAGE_GRAY, IMAGE_FLOAT, IMAGE_COLOR}) {
        SCOPED_TRACE(imTypeName(type));
        AnyOwned in(imNew(type, 41, 23, 0, 0));
        const size_t n = (size_t)41 * 23 * channels_of(type);
        // memset sets bytes, which is right for the two byte types but would turn every float into
        // a NaN pattern, so floats are filled by value.
        if (type == IMAGE_FLOAT)
            std::fill_n(static_cast<float *>(imPixels(in.get())), n, 255.0f);
        else
            std::memset(imPixels(in.get()), 255, n);
        Mask m(smoothMakeGaussianMask(2, 4));
        AnyOwned out(smooth_Image_(in.get(), m.get()));
        ASSERT_TRUE(out);
        // A weighted mean of equal values is that value, apart from rounding in the weights and
        // sums; the allowance is about 0.0001 at 255.
        for (float v : values(out.get())) ASSERT_NEAR(v, 255.0f, 255.0f * 4e-7f);
    }
}

TEST(Smooth, GreyResultStaysWithinInputRange) {
    AnyOwned in = random_image(IMAGE_GRAY, 64, 50, 7);
    const std::vector<float> v = values(in.get());
    // The weights are non-negative and sum to about 1, so each result is a mean of input pixels
    // and can leave their range only by rounding, which the 1e-3 covers.
    const float lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
    Mask m(smoothMakeGaussianMask(1.5f, 4));
    AnyOwned out(smooth_Image_(in.get(), m.get()));
    for (float r : values(out.get())) {
        ASSERT_GE(r, lo - 1e-3f);
        ASSERT_LE(r, hi + 1e-3f);
    }
}

// A missing left neighbour reads the edge pixel: a unit pixel in the first column gives
// (w0 + ... + wh) * w0 at its place, against w0 * w0 in the interior.
TEST(Smooth, EdgePixelIsRepeated) {
    Mask m(smoothMakeGaussianMask(1, 4));
    const std::vector<float> w = weights(m.get());
    auto smooth_unit = [&](int x) {
        auto in = newImage<FloatImage>(20, 20, 5, 5);
        // Rows and columns are addressed with the bases of 5 included. Row 10 of 20 is further
        // than the 4 neighbours from the top and bottom, so only the column x decides whether an
        // edge is involved.
        in->data[5 + 10][5 + x] = 1.0f;
        AnyOwned out(smooth_Image_(in.get(), m.get()));
        return static_cast<FloatImage>(out.get())->data[5 + 10][5 + x];
    };
    // Added up in the same order as the kernel does, so that the comparison can be exact. The gain
    // is about 0.6995 at the edge, giving 0.279 after the second pass against 0.159 in the
    // interior.
    float edge_gain = w[0];
    for (size_t k = 1; k < w.size(); ++k) edge_gain = edge_gain + w[k];
    EXPECT_EQ(smooth_unit(0), edge_gain * w[0]);
    EXPECT_EQ(smooth_unit(10), w[0] * w[0]);
}

TEST(Smooth, OneElementMaskConvertsToFloat) {
    AnyOwned in = random_image(IMAGE_GRAY, 4, 3, 3);
    Mask m(smoothMakeGaussianMask(0, 4));
    AnyOwned out(smooth_Image_(in.get(), m.get()));
    ASSERT_TRUE(out);
    // The only weight is 1, so both passes just convert, and each byte must come back exactly as a
    // float.
    EXPECT_EQ(values(out.get()), values(in.get()));
}

TEST(Smooth, EqualChannelsStayEqual) {
    AnyOwned in(imNew(IMAGE_COLOR, 30, 20, 0, 0));
    std::mt19937 rng(5);
    ColorPixel *p = static_cast<ColorPixel *>(imPixels(in.get()));
    for (int k = 0; k < 600; ++k) {
        const uint8_t v = (uint8_t)rng();
        p[k] = {v, v, v};
    }
    Mask m(smoothMakeGaussianMask(1, 4));
    AnyOwned out(smooth_Image_(in.get(), m.get()));
    ASSERT_TRUE(out);
    ASSERT_EQ(imHeader(out.get())->type, IMAGE_FLOAT_COLOR);
    const FloatColorPixel *q = static_cast<const FloatColorPixel *>(imPixels(out.get()));
    for (int k = 0; k < 600; ++k) {
        // Exact equality requires every channel to go through the same operations in the same
        // order, wherever its values fall within a vector block.
        ASSERT_EQ(q[k].r, q[k].g);
        ASSERT_EQ(q[k].r, q[k].b);
    }
}

TEST(Smooth, Refusals) {
    Mask m(smoothMakeGaussianMask(1, 4));  // h = 4: needs more than 8 pixels each way
    Mask empty(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 0, 0, 0, 0, 0)));
    // 9 = 2 * 4 + 1 is the smallest accepted side, so the two cases with a side of 8 below fail by
    // a single pixel.
    AnyOwned ok(imNew(IMAGE_FLOAT, 9, 9, 0, 0));
    EXPECT_NE(AnyOwned(smooth_Image_(ok.get(), m.get())), nullptr);
    // clang-format off
    struct Case { const char *label; int type, width, height; FloatVector mask; } cases[] = {
        {"8 wide", IMAGE_FLOAT, 8, 20, m.get()},
        {"8 high", IMAGE_GRAY, 20, 8, m.get()},
        {"empty image", IMAGE_FLOAT, 0, 0, m.get()},
        {"binary", IMAGE_BINARY, 20, 20, m.get()},
        {"long", IMAGE_LONG, 20, 20, m.get()},
        {"short", IMAGE_SHORT, 20, 20, m.get()},
        {"double", IMAGE_DOUBLE, 20, 20, m.get()},
        {"float colour", IMAGE_FLOAT_COLOR, 20, 20, m.get()},
        {"null mask", IMAGE_FLOAT, 20, 20, nullptr},
        {"empty mask", IMAGE_FLOAT, 20, 20, empty.get()},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AnyOwned in(imNew(c.type, c.width, c.height, 0, 0));
        ASSERT_TRUE(in);
        EXPECT_EQ(smooth_Image_(in.get(), c.mask), nullptr);
    }
    EXPECT_EQ(smooth_Image_(nullptr, m.get()), nullptr);
    EXPECT_EQ(smooth_ImageUsingStorage_(nullptr, m.get(), nullptr, nullptr), nullptr);
}

// Lent images: wrong sizes or types are refused and left untouched; bases play no part.
TEST(Smooth, LentStorageRules) {
    Mask m(smoothMakeGaussianMask(1, 4));
    AnyOwned in = random_image(IMAGE_FLOAT, 30, 20, 11);
    AnyOwned colour = random_image(IMAGE_COLOR, 30, 20, 12);
    const float marker = 42.0f;
    // Fills every element with the marker so that a later write shows up. It writes floats, so the
    // type must be IMAGE_FLOAT or IMAGE_FLOAT_COLOR.
    auto marked = [&](int type, int w, int h, int xb = 0, int yb = 0) {
        AnyOwned im(imNew(type, w, h, xb, yb));
        float *p = static_cast<float *>(imPixels(im.get()));
        std::fill_n(p, (size_t)w * h * channels_of(type), marker);
        return im;
    };
    auto untouched = [&](void *im) {
        for (float v : values(im))
            if (v != marker) return false;
        return true;
    };
    // clang-format off
    struct Case { const char *label; void *input; int scratch_type, sw, sh, out_type, ow, oh; } cases[] = {
        {"scratch not transposed", in.get(), IMAGE_FLOAT, 30, 20, IMAGE_FLOAT, 30, 20},
        {"scratch too small", in.get(), IMAGE_FLOAT, 20, 29, IMAGE_FLOAT, 30, 20},
        {"output transposed", in.get(), IMAGE_FLOAT, 20, 30, IMAGE_FLOAT, 20, 30},
        {"scratch of colour type", in.get(), IMAGE_FLOAT_COLOR, 20, 30, IMAGE_FLOAT, 30, 20},
        {"output of colour type", in.get(), IMAGE_FLOAT, 20, 30, IMAGE_FLOAT_COLOR, 30, 20},
        {"colour input, float scratch", colour.get(), IMAGE_FLOAT, 20, 30, IMAGE_FLOAT_COLOR, 30, 20},
        {"colour input, float output", colour.get(), IMAGE_FLOAT_COLOR, 20, 30, IMAGE_FLOAT, 30, 20},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case has exactly one unsuitable image, for a 30 x 20 input that needs a 20 x 30
        // scratch and a 30 x 20 output. The suitable one must stay unwritten as well, so both have
        // to be checked before any work starts.
        AnyOwned scratch = marked(c.scratch_type, c.sw, c.sh), out = marked(c.out_type, c.ow, c.oh);
        EXPECT_EQ(smooth_ImageUsingStorage_(c.input, m.get(), scratch.get(), out.get()), nullptr);
        EXPECT_TRUE(untouched(scratch.get()));
        EXPECT_TRUE(untouched(out.get()));
        // Alone, each lent image is judged the same way.
        const bool scratch_ok = c.sw == 20 && c.sh == 30 && c.scratch_type == result_type(imHeader(c.input)->type);
        const bool out_ok = c.ow == 30 && c.oh == 20 && c.out_type == result_type(imHeader(c.input)->type);
        // With no output lent, success returns a newly made image, which alone_s has to own.
        AnyOwned alone_s(smooth_ImageUsingStorage_(c.input, m.get(), scratch.get(), nullptr));
        EXPECT_EQ(alone_s != nullptr, scratch_ok);
        // Kept as a plain pointer because success returns the lent output, which `out` already
        // owns; a second owner would free it twice.
        void *alone_o = smooth_ImageUsingStorage_(c.input, m.get(), nullptr, out.get());
        EXPECT_EQ(alone_o != nullptr, out_ok);
        // A suitable scratch has been overwritten by the successful call, so only a refused one
        // can be expected to keep its marker.
        if (!scratch_ok) {
            EXPECT_TRUE(untouched(scratch.get()));
        }
        if (!out_ok) {
            EXPECT_TRUE(untouched(out.get()));
        }
    }

    // Lent images keep their own bases; a lent scratch with any bases is accepted.
    const std::vector<float> expected = values(AnyOwned(smooth_Image_(in.get(), m.get())).get());
    AnyOwned scratch = marked(IMAGE_FLOAT, 20, 30, -4, 9), out = marked(IMAGE_FLOAT, 30, 20, 100, -100);
    EXPECT_EQ(smooth_ImageUsingStorage_(in.get(), m.get(), scratch.get(), out.get()), out.get());
    EXPECT_EQ(imHeader(out.get())->xbase, 100);
    EXPECT_EQ(imHeader(out.get())->ybase, -100);
    EXPECT_EQ(imHeader(scratch.get())->xbase, -4);
    EXPECT_EQ(values(out.get()), expected);
    // Repeated use of the same lent images gives the same result.
    EXPECT_EQ(smooth_ImageUsingStorage_(in.get(), m.get(), scratch.get(), out.get()), out.get());
    EXPECT_EQ(values(out.get()), expected);

    // A scratch that is the input or the output is refused before anything is written.
    AnyOwned square = random_image(IMAGE_FLOAT, 20, 20, 13);
    const std::vector<float> before = values(square.get());
    AnyOwned square_out = marked(IMAGE_FLOAT, 20, 20);
    EXPECT_EQ(smooth_ImageUsingStorage_(square.get(), m.get(), square.get(), nullptr), nullptr);
    EXPECT_EQ(smooth_ImageUsingStorage_(square.get(), m.get(), square_out.get(), square_out.get()), nullptr);
    EXPECT_EQ(values(square.get()), before);
    EXPECT_TRUE(untouched(square_out.get()));
}

// A float image may be smoothed into itself, with or without a lent scratch.
TEST(Smooth, OutputMayBeTheFloatInput) {
    Mask m(smoothMakeGaussianMask(2, 4));
    for (bool lend_scratch : {false, true}) {
        SCOPED_TRACE(lend_scratch);
        AnyOwned in = random_image(IMAGE_FLOAT, 45, 38, 21);
        // Computed before the call, because smoothing in place destroys the input.
        const std::vector<float> expected = reference_smooth(in.get(), m.get()).output;
        AnyOwned scratch(lend_scratch ? imNew(IMAGE_FLOAT, 38, 45, 0, 0) : nullptr);
        EXPECT_EQ(smooth_ImageUsingStorage_(in.get(), m.get(), scratch.get(), in.get()), in.get());
        EXPECT_EQ(values(in.get()), expected);
    }
}

// In place, output rows are made several at a time: none may be written before every source row
// that a later output row needs has been read.  Heights that leave a short last block, masks
// longer than a block, lines long enough for the widest kernels.
TEST(Smooth, InPlaceAtEveryLevel) {
    // clang-format off
    struct Case { int width, height; float sigma; } cases[] = {
        {300, 70, 1}, {260, 41, 2}, {200, 50, 4}, {37, 19, 1.5f}, {1030, 23, 1},
    };
    // clang-format on
    const int before = simdTestingLevel();
    for (const Level &l : kLevels)
        for (const Case &c : cases) {
            simdTestingSetLevel(l.level);
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " sigma " << c.sigma << l.label);
            Mask m(smoothMakeGaussianMask(c.sigma, 4));
            AnyOwned in = random_image(IMAGE_FLOAT, c.width, c.height, 5);
            const std::vector<float> expected = reference_smooth(in.get(), m.get()).output;
            // Without a lent scratch, the call has only the input image itself as storage from the
            // caller.
            EXPECT_EQ(smooth_ImageUsingStorage_(in.get(), m.get(), nullptr, in.get()), in.get());
            EXPECT_EQ(values(in.get()), expected);
        }
    simdTestingSetLevel(before);
}

// Row ranges that start and end anywhere (not on the blocks of rows made together, nor on the
// groups of rows written to a lent scratch) make, together, exactly the whole result.
TEST(Smooth, RowRangesMakeTheWholeResult) {
    // clang-format off
    struct Case { int type, width, height; float sigma; std::vector<int> cuts; } cases[] = {
        {IMAGE_FLOAT, 300, 70, 1, {0, 3, 11, 12, 29, 45, 70}},
        {IMAGE_GRAY, 200, 61, 2, {0, 1, 9, 40, 61}},
        {IMAGE_COLOR, 50, 40, 1, {0, 7, 33, 40}},
        {IMAGE_FLOAT, 100, 80, 4, {0, 17, 50, 80}},
    };
    // clang-format on
    const int before = simdTestingLevel();
    for (const Level &l : kLevels)
        for (const Case &c : cases) {
            simdTestingSetLevel(l.level);
            SCOPED_TRACE(testing::Message()
                         << imTypeName(c.type) << " " << c.width << "x" << c.height << " sigma " << c.sigma << l.label);
            Mask m(smoothMakeGaussianMask(c.sigma, 4));
            AnyOwned in = random_image(c.type, c.width, c.height, 9);
            const Reference ref = reference_smooth(in.get(), m.get());
            AnyOwned scratch(imNew(result_type(c.type), c.height, c.width, 0, 0));
            AnyOwned out(imNew(result_type(c.type), c.width, c.height, 0, 0));
            // Neighbouring cuts form half-open ranges: 0, 3, 11 gives rows 0 to 2, then 3 to 10.
            // Each list runs from 0 to the height, so every row is made once. Rows near a cut also
            // depend on source rows beyond it: with sigma 1, row 10 needs rows up to 14.
            for (size_t i = 0; i + 1 < c.cuts.size(); ++i)
                EXPECT_TRUE(smoothRows(in.get(), m.get(), scratch.get(), out.get(), c.cuts[i], c.cuts[i + 1]));
            EXPECT_EQ(values(out.get()), ref.output);
            // All ranges share one scratch, which must also hold the whole first pass once the
            // last range is done.
            EXPECT_EQ(values(scratch.get()), ref.scratch);
        }
    simdTestingSetLevel(before);
}

}  // namespace
