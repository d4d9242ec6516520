// Tests of the box passes and of the box-pass Gaussian approximation.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filters/flatblur.h"
#include "filters/flatblur_testing.h"

using namespace greylib;

namespace {

// Pixels covered on each side of the centre: a box spans x - left to x + right, which is left +
// right + 1 columns, and likewise for rows.
struct Ext {
    int left, right, up, down;
};

// The running-sum box pass exactly as documented, one addition at a time.
std::vector<float> reference_box(const std::vector<float> &in, int w, int h, Ext e) {
    // col holds, for each column, the sum of the rows now inside the box, and s then runs along
    // col. Both are updated and not summed afresh, so their rounding errors carry on from pixel to
    // pixel. The expected bits depend on exactly this order.
    std::vector<float> out((size_t)w * h), col((size_t)w, 0.0f);
    // Loads the first `down` rows only, because the main loop adds row y + down itself. With up =
    // down = 1, row 0 is loaded here, y = 0 adds row 1, and y = 2 drops row 0 and adds row 3.
    for (int64_t y = 0; y < e.down && y < h; ++y)
        for (int x = 0; x < w; ++x) col[x] = col[x] + in[y * w + x];
    for (int64_t y = 0; y < h; ++y) {
        // The leaving row is subtracted before the entering one is added; float addition is not
        // associative, so the other order gives other bits. The 64-bit y keeps y + down from
        // overflowing when an extent is INT_MAX.
        if (y - e.up - 1 >= 0)
            for (int x = 0; x < w; ++x) col[x] = col[x] - in[(y - e.up - 1) * w + x];
        if (y + e.down <= h - 1)
            for (int x = 0; x < w; ++x) col[x] = col[x] + in[(y + e.down) * w + x];
        float s = 0.0f;
        // The same scheme along the row: the first `right` columns are loaded, and column x +
        // right enters inside the loop.
        for (int64_t x = 0; x < e.right && x < w; ++x) s = s + col[x];
        for (int64_t x = 0; x < w; ++x) {
            if (x - e.left - 1 >= 0) s = s - col[x - e.left - 1];
            if (x + e.right <= w - 1) s = s + col[x + e.right];
            out[y * w + x] = s;
        }
    }
    return out;
}

// Box passes of a width row with the documented even-box shifts, then normalisation.
std::vector<float> reference_gaussian(std::vector<float> v, int w, int h, std::vector<int> widths) {
    float norm = 1.0f;
    // Counts the even boxes only. For the widths 6, 3, 2 the 6 takes the first shift and the 2 the
    // second, whatever odd box lies between.
    int even_before = 0;
    for (int m : widths) {
        Ext e{(m - 1) / 2, (m - 1) / 2, (m - 1) / 2, (m - 1) / 2};
        if (m % 2 == 0) {
            // An even box has no centre pixel, so one side reaches a pixel further: 3 and 2 for a
            // width of 6.
            const int hi = m / 2, lo = m / 2 - 1;
            // In left, right, up, down order, entries one and two are opposites, and so are three
            // and four. After each pair the half-pixel offsets have cancelled.
            const Ext shifts[4] = {{hi, lo, hi, lo}, {lo, hi, lo, hi}, {lo, hi, hi, lo}, {hi, lo, lo, hi}};
            e = shifts[even_before++ % 4];
        }
        v = reference_box(v, w, h, e);
        // A box of width m adds up m * m pixels, so the widths 3, 2, 2 give 9 * 4 * 4 = 144.
        norm = norm * (float)(m * m);
    }
    // One factor, computed in double and rounded once, is applied after the last pass. Scaling
    // after each pass, or dividing, could change the last bits.
    const float factor = (float)(1.0 / (double)norm);
    for (float &x : v) x = x * factor;
    return v;
}

// Values of many magnitudes and both signs, so that any change in the order of additions shows.
std::vector<float> random_values(int n, unsigned seed) {
    // The same seed gives the same values again, which later tests use to show that an input was
    // not changed.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mantissa(-1000.0f, 1000.0f);
    std::uniform_int_distribution<int> exponent(-4, 3);
    std::vector<float> v((size_t)n);
    // The exponents run from -12 to 9 in steps of 3, which scales the values by 1/4096 up to 512.
    for (float &x : v) x = std::ldexp(mantissa(rng), exponent(rng) * 3);
    return v;
}

std::vector<uint8_t> random_bytes(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v((size_t)n);
    for (auto &x : v) x = (uint8_t)(rng() & 0xff);
    return v;
}

// Copies the values into the pixel block in raster order; the bases affect addressing only. T must
// be the pixel type of H, and the vector must hold w * h values or none, since neither is checked.
// An empty vector leaves the image zero and avoids a memcpy from a null pointer.
template <class H, class T>
OwnedImage<H> make(int w, int h, int xb, int yb, const std::vector<T> &values) {
    auto im = newImage<H>(w, h, xb, yb);
    if (!values.empty()) std::memcpy(pixels(im.get()), values.data(), values.size() * sizeof(T));
    return im;
}

// A copy in raster order, independent of the bases, so images at different positions can be
// compared.
std::vector<float> contents(FloatImage im) {
    const float *p = pixels(im);
    return std::vector<float>(p, p + imPixelCount(im));
}

// The values 0 to 255 are exact in float, so grey input can share the float reference.
std::vector<float> as_floats(const std::vector<uint8_t> &v) { return std::vector<float>(v.begin(), v.end()); }

// Bitwise comparison that reports the first difference.
void expect_same_bits(const std::vector<float> &got, const std::vector<float> &want) {
    // Comparing bytes tells 0 from -0, which == would not, so a reported pair may print as equal.
    // It stops at the first difference, because a running sum that is off tends to spoil the
    // pixels after it.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
            ADD_FAILURE() << "pixel " << i << ": " << got[i] << " != " << want[i];
            return;
        }
}

// Takes any image as b, since only the headers are read.
bool same_geometry(FloatImage a, const void *b) {
    const ImageHeader *x = a->header, *y = imHeader(b);
    return x->width == y->width && x->height == y->height && x->xbase == y->xbase && x->ybase == y->ybase;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Box passes

TEST(BoxPass, MatchesTheRunningSumsBitForBit) {
    struct Size {
        int w, h;
    } sizes[] = {{1, 1}, {2, 2}, {3, 1}, {1, 3}, {5, 4}, {7, 17}, {33, 35}, {64, 16}, {70, 50}};
    // The extents include one-sided boxes, boxes larger than the image and INT_MAX, where adding
    // the extent to a coordinate in int would overflow. A box larger than the image just sums what
    // lies inside it.
    const Ext extents[] = {{0, 0, 0, 0},
                           {1, 1, 1, 1},
                           {1, 0, 1, 0},
                           {0, 1, 0, 1},
                           {2, 5, 3, 0},
                           {10, 10, 0, 0},
                           {0, 0, 40, 2},
                           {31, 3, 1, 17},
                           {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
                           {INT_MAX, 0, 0, INT_MAX},
                           {0, INT_MAX, INT_MAX, 0}};
    // Counted up for each data set, so every combination gets its own values and a run can still
    // be repeated.
    unsigned seed = 1;
    for (auto s : sizes)
        for (auto e : extents) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " extents " << e.left << "," << e.right << ","
                                            << e.up << "," << e.down);
            const int n = s.w * s.h;
            auto fv = random_values(n, ++seed);
            auto fin = make<FloatImage>(s.w, s.h, -3, 5, fv);
            OwnedImage<FloatImage> fout(flatblurFloat(fin.get(), e.left, e.right, e.up, e.down));
            ASSERT_TRUE(fout);
            EXPECT_TRUE(same_geometry(fout.get(), fin.get()));
            expect_same_bits(contents(fout.get()), reference_box(fv, s.w, s.h, e));

            auto gv = random_bytes(n, ++seed);
            auto gin = make<GrayImage>(s.w, s.h, 7, -2, gv);
            // The output starts with unrelated values, so a pass that adds to it or misses a pixel
            // fails the comparison.
            auto given = make<FloatImage>(s.w, s.h, 7, -2, random_values(n, ++seed));
            EXPECT_EQ(flatblurGrayUsingStorage(gin.get(), e.left, e.right, e.up, e.down, given.get()), given.get());
            expect_same_bits(contents(given.get()), reference_box(as_floats(gv), s.w, s.h, e));
        }
}

TEST(BoxPass, DocumentedSums) {
    const std::vector<float> ones(6 * 5, 1.0f);
    auto in = make<FloatImage>(6, 5, 10, 20, ones);

    // With zero extents a box is its centre pixel, so the pass reduces to a copy that keeps the
    // bases.
    OwnedImage<FloatImage> copy(flatblurFloat(in.get(), 0, 0, 0, 0));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->header->xbase, 10);
    EXPECT_EQ(copy->header->ybase, 20);
    EXPECT_EQ(contents(copy.get()), ones);

    OwnedImage<FloatImage> centred(flatblurFloat(in.get(), 1, 1, 1, 1));
    OwnedImage<FloatImage> corner(flatblurFloat(in.get(), 1, 0, 1, 0));
    ASSERT_TRUE(centred && corner);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            // Pixels outside the image add nothing. A 3-wide box at the border covers 2 columns,
            // so a corner gives 2 * 2 = 4 and the interior 3 * 3 = 9.
            const int across = (x == 0 || x == 5) ? 2 : 3, down = (y == 0 || y == 4) ? 2 : 3;
            EXPECT_EQ(centred->data[20 + y][10 + x], (float)(across * down)) << x << "," << y;
            // Extents 1, 0, 1, 0 cover the pixel with its left and upper neighbours: 1 at the
            // first pixel, 2 along the first row and column, 4 elsewhere.
            EXPECT_EQ(corner->data[20 + y][10 + x], (float)(std::min(x, 1) + 1) * (float)(std::min(y, 1) + 1));
        }

    auto row = make<FloatImage>(5, 1, 0, 0, std::vector<float>(5, 1.0f));
    // Ten pixels either way exceed the five in the row, so each output is the sum of the whole
    // row.
    OwnedImage<FloatImage> wide(flatblurFloat(row.get(), 10, 10, 0, 0));
    ASSERT_TRUE(wide);
    EXPECT_EQ(contents(wide.get()), std::vector<float>(5, 5.0f));

    // Grey values turn into floats unscaled: 255 stays 255 and does not become 1.
    auto grey = make<GrayImage>(3, 1, 0, 0, std::vector<uint8_t>{255, 0, 7});
    OwnedImage<FloatImage> g(flatblurGray(grey.get(), 0, 0, 0, 0));
    ASSERT_TRUE(g);
    EXPECT_EQ(contents(g.get()), (std::vector<float>{255.0f, 0.0f, 7.0f}));

    EXPECT_EQ(square(3.0f), 9.0f);
    EXPECT_EQ(square(-1.5f), 2.25f);
}

TEST(BoxPass, EmptyImagesGiveEmptyOutputs) {
    // An image without pixels is valid input and gives an empty image with the same geometry; null
    // would mean refusal.
    for (auto [w, h] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, 0}}) {
        auto in = newImage<FloatImage>(w, h, 2, 2);
        OwnedImage<FloatImage> out(flatblurFloat(in.get(), 1, 1, 1, 1));
        ASSERT_TRUE(out);
        EXPECT_TRUE(same_geometry(out.get(), in.get()));
    }
}

TEST(BoxPass, RefusesBadArgumentsAndLeavesTheOutputAlone) {
    auto fin = make<FloatImage>(4, 3, 1, 2, random_values(12, 3));
    auto gin = make<GrayImage>(4, 3, 1, 2, random_bytes(12, 4));
    const std::vector<float> marker(12, -9.0f);
    // The refused calls get an output with known contents, so any write before the refusal would
    // show.
    auto out = make<FloatImage>(4, 3, 1, 2, marker);
    auto other_base_x = newImage<FloatImage>(4, 3, 0, 2), other_base_y = newImage<FloatImage>(4, 3, 1, 3);
    auto narrower = newImage<FloatImage>(3, 3, 1, 2), shorter = newImage<FloatImage>(4, 2, 1, 2);
    auto long_out = newImage<LongImage>(4, 3, 1, 2);
    auto double_out = newImage<DoubleImage>(4, 3, 1, 2);
    // A float image addressing the input's own pixels.
    OwnedImage<FloatImage> alias(static_cast<FloatImage>(
        im_NewOrWrap_(IMAGE_FLOAT, 4, 3, 1, 2, imPixels(fin.get()), nullptr, nullptr, nullptr)));

    // The calls run while this table is being built, so every result exists before the first
    // check. The casts pass images whose static type does not match their header, so it is the
    // header's type that has to be tested. The aliasing image has its own handle but the input's
    // pixels, and comparing handles alone would miss it.
    struct Case {
        const char *label;
        FloatImage result;
        // clang-format off
    } cases[] = {
        {"null float input", flatblurFloat(nullptr, 1, 1, 1, 1)},
        {"null grey input", flatblurGray(nullptr, 1, 1, 1, 1)},
        {"negative left", flatblurFloatUsingStorage(fin.get(), -1, 1, 1, 1, out.get())},
        {"negative right", flatblurFloatUsingStorage(fin.get(), 1, -1, 1, 1, out.get())},
        {"negative up", flatblurGrayUsingStorage(gin.get(), 1, 1, INT_MIN, 1, out.get())},
        {"negative down", flatblurGrayUsingStorage(gin.get(), 1, 1, 1, -1, out.get())},
        {"grey image to the float routine", flatblurFloatUsingStorage((FloatImage)gin.get(), 1, 1, 1, 1, out.get())},
        {"float image to the grey routine", flatblurGrayUsingStorage((GrayImage)fin.get(), 1, 1, 1, 1, out.get())},
        {"output of another xbase", flatblurFloatUsingStorage(fin.get(), 1, 1, 1, 1, other_base_x.get())},
        {"output of another ybase", flatblurGrayUsingStorage(gin.get(), 1, 1, 1, 1, other_base_y.get())},
        {"narrower output", flatblurFloatUsingStorage(fin.get(), 1, 1, 1, 1, narrower.get())},
        {"shorter output", flatblurGrayUsingStorage(gin.get(), 1, 1, 1, 1, shorter.get())},
        {"LongImage output", flatblurFloatUsingStorage(fin.get(), 1, 1, 1, 1, (FloatImage)long_out.get())},
        {"DoubleImage output", flatblurGrayUsingStorage(gin.get(), 1, 1, 1, 1, (FloatImage)double_out.get())},
        {"output is the input", flatblurFloatUsingStorage(fin.get(), 1, 1, 1, 1, fin.get())},
        {"output shares the input's pixels", flatblurFloatUsingStorage(fin.get(), 1, 1, 1, 1, alias.get())},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.result, nullptr);
    }
    EXPECT_EQ(contents(out.get()), marker);
    // Made again from its seed: the calls that had the input as their output wrote nothing either.
    EXPECT_EQ(contents(fin.get()), random_values(12, 3));
}

// ---------------------------------------------------------------------------------------------
// Gaussian approximation

TEST(FlatblurSigma, WorkedNineByNineExample) {
    std::vector<uint8_t> impulse(81, 0);
    // Index 40 = 4 * 9 + 4 is the centre. 144 = (3 * 2 * 2)^2 cancels the normalisation for the
    // widths 3, 2, 2, which leaves whole numbers.
    impulse[40] = 144;
    // A box of 3 and two boxes of 2 applied in turn: 1 1 1 combined with 1 2 1 gives 1 3 4 3 1,
    // whose sum is 12.
    const float k[5] = {1, 3, 4, 3, 1};
    auto grey = make<GrayImage>(9, 9, 0, 0, impulse);
    auto flt = make<FloatImage>(9, 9, 0, 0, as_floats(impulse));
    // Cleared before each call, so that the value seen afterwards was set by that call.
    FlatblurApproxSigma = 0.0f;
    OwnedImage<FloatImage> from_grey(flatblurGraySigma(grey.get(), 1.0f));
    // A box of width m has variance (m * m - 1) / 12. For 3, 2, 2 that is 8/12 + 3/12 + 3/12 =
    // 14/12, whose root is 1.0801.
    EXPECT_EQ(FlatblurApproxSigma, 1.0801234497f);
    FlatblurApproxSigma = 0.0f;
    OwnedImage<FloatImage> from_float(flatblurFloatSigma(flt.get(), 1.0f));
    EXPECT_EQ(FlatblurApproxSigma, 1.0801234497f);
    ASSERT_TRUE(from_grey && from_float);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool inside = std::abs(x - 4) <= 2 && std::abs(y - 4) <= 2;
            // The condition also guards the indices: outside the 5 x 5 square x - 2 or y - 2 would
            // leave k.
            const float want = inside ? k[x - 2] * k[y - 2] : 0.0f;
            EXPECT_EQ(from_grey->data[y][x], want) << x << "," << y;
            EXPECT_EQ(from_float->data[y][x], want) << x << "," << y;
        }
}

TEST(FlatblurSigma, LooksUpTheRowAndChecksTheTolerance) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Rows lie 1/25 apart and the nearest one is taken. 0.6 * 25 = 15 picks a row that is out of
    // tolerance, while 0.62 is taken to row 16. At the far end 50.019 * 25 = 1250.475 still goes
    // to the last row, 1250, and 50.02 falls beyond the table. NaN has to be refused as well,
    // although every ordered comparison with it is false.
    struct Case {
        float sigma;
        bool accepted;
        float achieved;
        // clang-format off
    } cases[] = {
        {0.5f, false, 0},    {0.6f, false, 0},           {0.62f, true, 0.7071067812f}, {0.65f, true, 0.7071067812f},
        {0.8f, true, 0.8164965809f}, {1.0f, true, 1.0801234497f}, {4.0f, true, 4.0f},  {20.0f, true, 19.9833263831f},
        {50.0f, true, 49.9816633043f}, {50.019f, true, 49.9816633043f}, {50.02f, false, 0}, {50.1f, false, 0},
        {1e30f, false, 0},   {inf, false, 0},            {0.0f, false, 0},             {-0.0f, false, 0},
        {-0.001f, false, 0}, {-1.0f, false, 0},          {nan, false, 0},              {-inf, false, 0},
    };
    // clang-format on
    auto in = make<FloatImage>(3, 2, 0, 0, std::vector<float>(6, 1.0f));
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "sigma " << c.sigma);
        // A value no row can have: a refused sigma must leave the variable as it was.
        FlatblurApproxSigma = -7.0f;
        OwnedImage<FloatImage> out(flatblurFloatSigma(in.get(), c.sigma));
        EXPECT_EQ(out != nullptr, c.accepted);
        EXPECT_EQ(FlatblurApproxSigma, c.accepted ? c.achieved : -7.0f);
    }
}

TEST(FlatblurSigma, ChainsTheTableWidthsInEveryStorageMode) {
    struct Case {
        // The widths in the order the passes apply them. For sigma 4 the boxes 11, 7 and 5 have
        // the variances 10, 4 and 2, which add up to 16 = 4 * 4.
        float sigma;
        std::vector<int> widths;
        // clang-format off
    } cases[] = {
        {0.8f, {3}}, {0.7f, {2, 2}}, {1.0f, {3, 2, 2}}, {2.0f, {6, 3, 2}}, {4.0f, {11, 7, 5}},
        {20.0f, {39, 35, 33, 31}}, {40.0f, {79, 68, 65, 64}}, {50.0f, {92, 87, 85, 82}},
    };
    // clang-format on
    const int w = 37, h = 29;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "sigma " << c.sigma);
        auto values = random_values(w * h, 11);
        auto bytes = random_bytes(w * h, 12);
        // One expected result per input type serves both ways of calling: with a new output and
        // with one supplied by the caller.
        const auto want = reference_gaussian(values, w, h, c.widths);
        const auto want_grey = reference_gaussian(as_floats(bytes), w, h, c.widths);
        auto fin = make<FloatImage>(w, h, 4, -4, values);
        auto gin = make<GrayImage>(w, h, 4, -4, bytes);

        OwnedImage<FloatImage> created(flatblurFloatSigma(fin.get(), c.sigma));
        ASSERT_TRUE(created);
        EXPECT_TRUE(same_geometry(created.get(), fin.get()));
        expect_same_bits(contents(created.get()), want);

        // Starts with unrelated values and is used again for the grey call, when it still holds
        // the float result. Neither may leak into the output.
        auto given = make<FloatImage>(w, h, 4, -4, random_values(w * h, 13));
        EXPECT_EQ(flatblurFloatSigmaUsingStorage(fin.get(), c.sigma, given.get()), given.get());
        expect_same_bits(contents(given.get()), want);

        OwnedImage<FloatImage> grey_created(flatblurGraySigma(gin.get(), c.sigma));
        ASSERT_TRUE(grey_created);
        expect_same_bits(contents(grey_created.get()), want_grey);
        EXPECT_EQ(flatblurGraySigmaUsingStorage(gin.get(), c.sigma, given.get()), given.get());
        expect_same_bits(contents(given.get()), want_grey);
    }
}

// Every shift of the even-box table, and one to four passes, with explicit width rows.
TEST(FlatblurSigma, EvenBoxShiftsCancelInPairs) {
    // Every row has an even number of even widths, which the routine insists on. The rows with
    // four even boxes go through all four shifts.
    const std::vector<std::vector<int>> rows = {{2, 2}, {6, 4, 4, 2}, {8, 6, 3}, {5, 4, 4, 3}, {4, 4, 4, 4}};
    const int w = 21, h = 18;
    for (const auto &row : rows) {
        // A width of 1 stands for no pass, so the shorter row 8, 6, 3 ends in a 1.
        unsigned char wlst[FLATBLUR_MAX_PASSES] = {1, 1, 1, 1};
        std::string label;
        for (size_t k = 0; k < row.size(); ++k) wlst[k] = (unsigned char)row[k], label += std::to_string(row[k]) + " ";
        SCOPED_TRACE(label);
        auto values = random_values(w * h, 21);
        auto in = make<FloatImage>(w, h, 0, 0, values);
        auto given = newImage<FloatImage>(w, h, 0, 0);
        EXPECT_EQ(flatblurWidthsUsingStorage(in.get(), wlst, given.get()), given.get());
        expect_same_bits(contents(given.get()), reference_gaussian(values, w, h, row));
    }

    // An impulse stays centred after each pair of even boxes.
    std::vector<float> impulse(15 * 15, 0.0f);
    // Index 7 * 15 + 7 is the centre pixel, so mirroring the image maps it onto itself.
    impulse[7 * 15 + 7] = 1.0f;
    auto in = make<FloatImage>(15, 15, 0, 0, impulse);
    // The left reaches are 2 + 1 + 1 + 2 = 6 and the right ones 1 + 2 + 2 + 1 = 6. The response is
    // 13 pixels wide and stays inside the 15, so no border disturbs the symmetry.
    const unsigned char four_evens[FLATBLUR_MAX_PASSES] = {4, 4, 4, 4};
    OwnedImage<FloatImage> out(flatblurWidthsUsingStorage(in.get(), four_evens, nullptr));
    ASSERT_TRUE(out);
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 15; ++x) {
            // Exact equality is fair here: before the final scaling the sums are small whole
            // numbers, and mirrored pixels have the same one.
            EXPECT_EQ(out->data[y][x], out->data[14 - y][x]) << x << "," << y;
            EXPECT_EQ(out->data[y][x], out->data[y][14 - x]) << x << "," << y;
        }
    // Widths of 1 alone leave nothing to do, which is refused with null and not treated as a copy.
    const unsigned char no_pass[FLATBLUR_MAX_PASSES] = {1, 1, 1, 1};
    EXPECT_EQ(flatblurWidthsUsingStorage(in.get(), no_pass, nullptr), nullptr);
}

TEST(FlatblurSigma, ConstantImageKeepsItsValueAwayFromTheBorders) {
    const int w = 40, h = 30;
    auto in = make<FloatImage>(w, h, 0, 0, std::vector<float>(w * h, 50.0f));
    // sigma 2: boxes 6, 3, 2 reach 3 + 1 + 0 = 4 pixels to the left and up, 2 + 1 + 1 = 4 right and down
    OwnedImage<FloatImage> out(flatblurFloatSigma(in.get(), 2.0f));
    ASSERT_TRUE(out);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Closer than 4 pixels to an edge some boxes reach outside, where nothing is added,
            // yet the divisor stays the same. The result is therefore darker there. Inside, only
            // rounding can move the value from 50.
            const bool inside = x >= 4 && x < w - 4 && y >= 4 && y < h - 4;
            if (inside)
                EXPECT_FLOAT_EQ(out->data[y][x], 50.0f) << x << "," << y;
            else
                EXPECT_LT(out->data[y][x], 50.0f) << x << "," << y;
        }
}

TEST(FlatblurSigma, RefusesBadArgumentsAndLeavesTheOutputAlone) {
    auto fin = make<FloatImage>(5, 4, 2, 3, random_values(20, 5));
    auto gin = make<GrayImage>(5, 4, 2, 3, random_bytes(20, 6));
    const std::vector<float> marker(20, -3.0f);
    auto out = make<FloatImage>(5, 4, 2, 3, marker);
    auto other_x = newImage<FloatImage>(5, 4, 0, 3), other_y = newImage<FloatImage>(5, 4, 2, 0);
    auto other_w = newImage<FloatImage>(4, 4, 2, 3), other_h = newImage<FloatImage>(5, 5, 2, 3);
    // Ten 2-byte pixels fill a row as long in bytes as five floats, so matching row sizes must not
    // be enough to pass.
    auto short_out = newImage<ShortImage>(10, 4, 2, 3);
    OwnedImage<FloatImage> alias(static_cast<FloatImage>(
        im_NewOrWrap_(IMAGE_FLOAT, 5, 4, 2, 3, imPixels(fin.get()), nullptr, nullptr, nullptr)));
    // Set before the calls, most of which ask for a valid sigma: a refusal for any other reason
    // must not store the achieved sigma either.
    FlatblurApproxSigma = -5.0f;
    struct Case {
        const char *label;
        FloatImage result;
        // clang-format off
    } cases[] = {
        {"null float input", flatblurFloatSigma(nullptr, 2.0f)},
        {"null grey input", flatblurGraySigma(nullptr, 2.0f)},
        {"grey image to the float routine", flatblurFloatSigmaUsingStorage((FloatImage)gin.get(), 2.0f, out.get())},
        {"float image to the grey routine", flatblurGraySigmaUsingStorage((GrayImage)fin.get(), 2.0f, out.get())},
        {"output of another xbase", flatblurFloatSigmaUsingStorage(fin.get(), 2.0f, other_x.get())},
        {"output of another ybase", flatblurGraySigmaUsingStorage(gin.get(), 2.0f, other_y.get())},
        {"output of another width", flatblurFloatSigmaUsingStorage(fin.get(), 2.0f, other_w.get())},
        {"output of another height", flatblurGraySigmaUsingStorage(gin.get(), 2.0f, other_h.get())},
        {"ShortImage output", flatblurGraySigmaUsingStorage(gin.get(), 2.0f, (FloatImage)short_out.get())},
        {"output is the input", flatblurFloatSigmaUsingStorage(fin.get(), 2.0f, fin.get())},
        {"output shares the input's pixels", flatblurFloatSigmaUsingStorage(fin.get(), 2.0f, alias.get())},
        {"sigma out of tolerance", flatblurGraySigmaUsingStorage(gin.get(), 0.5f, out.get())},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.result, nullptr);
    }
    EXPECT_EQ(FlatblurApproxSigma, -5.0f);
    EXPECT_EQ(contents(out.get()), marker);
}

TEST(FlatblurSigmaDeathTest, OddNumberOfEvenWidthsIsFatal) {
    auto fin = make<FloatImage>(6, 6, 0, 0, random_values(36, 8));
    auto gin = make<GrayImage>(6, 6, 0, 0, random_bytes(36, 9));
    // A single even box would leave the result half a pixel off with no partner to cancel it. This
    // ends the process and does not return null like the bad arguments above.
    const unsigned char odd_evens[FLATBLUR_MAX_PASSES] = {5, 4, 3, 1};
    // The grey and the float input report different lines, which shows that each path makes its
    // own check.
    EXPECT_EXIT(flatblurWidthsUsingStorage(gin.get(), odd_evens, nullptr), testing::ExitedWithCode(134),
                "Assert failure: !\\(\\(neven & 0x1\\) == 0\\) \\(flatblur:348, greylib flatblur\\)");
    EXPECT_EXIT(flatblurWidthsUsingStorage(fin.get(), odd_evens, nullptr), testing::ExitedWithCode(134),
                "Assert failure: !\\(\\(neven & 0x1\\) == 0\\) \\(flatblur:459, greylib flatblur\\)");
}

// The table compiled into the module is the text widthgen printed: every row's achieved sigma
// (rounded to float as the compiler does) and its widths (seen through the response to an impulse).
TEST(FlatblurTable, CompiledRowsAgreeWithTheGeneratedText) {
    std::ifstream file(GREYLIB_BINARY_DIR "/generated/flatblur_widths.h");
    ASSERT_TRUE(file) << "generated table missing";
    struct Row {
        double sigma;
        int w[4];
    };
    std::vector<Row> rows;
    for (std::string line; std::getline(file, line);) {
        Row r;
        // Only lines with all five numbers count as rows; the other lines of the file are passed
        // over.
        if (std::sscanf(line.c_str(), "  {%lf, {%d, %d, %d, %d}}", &r.sigma, &r.w[0], &r.w[1], &r.w[2], &r.w[3]) == 5)
            rows.push_back(r);
    }
    // Sigma 0 to 50 in steps of 1/25 makes 50 * 25 + 1 = 1251 rows.
    ASSERT_EQ(rows.size(), 1251u);

    const int w = 401;  // holds the widest response, 92 + 87 + 85 + 82 - 3 pixels
    std::vector<float> impulse(w, 0.0f);
    // The image is a single row, so the vertical part of each pass has just that row to add and
    // the response shows the horizontal boxes alone.
    impulse[w / 2] = 1.0f;
    auto in = make<FloatImage>(w, 1, 0, 0, impulse);
    auto by_sigma = newImage<FloatImage>(w, 1, 0, 0), by_widths = newImage<FloatImage>(w, 1, 0, 0);
    int checked = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Row i belongs to sigma i / 25, so asking for that value must select the row itself.
        const float sigma = (float)((double)i / 25.0);
        FlatblurApproxSigma = -1.0f;
        // A refusal is accepted only for sigmas below 0.62; anywhere above, the row has to be
        // usable.
        if (!flatblurFloatSigmaUsingStorage(in.get(), sigma, by_sigma.get())) {
            EXPECT_LT(sigma, 0.62f) << "row " << i;
            continue;
        }
        ++checked;
        ASSERT_EQ(FlatblurApproxSigma, (float)rows[i].sigma) << "row " << i;
        unsigned char wlst[4];
        // The widths fit a byte, as the widest box has 92 pixels.
        for (int k = 0; k < 4; ++k) wlst[k] = (unsigned char)rows[i].w[k];
        ASSERT_EQ(flatblurWidthsUsingStorage(in.get(), wlst, by_widths.get()), by_widths.get());
        // Both calls run the same kind of passes on the same input, so equal widths give equal
        // values, with no tolerance needed.
        ASSERT_EQ(contents(by_sigma.get()), contents(by_widths.get())) << "row " << i;
    }
    // Guards against a loop that passes because it refused more rows than it should.
    EXPECT_EQ(checked, 1251 - 16);  // rows 0 .. 15 (sigma below 0.615) are out of tolerance
}
