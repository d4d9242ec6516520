// Tests of single-threshold and hysteresis thresholding of scalar images.
// labels: vector
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bilevel/threshold.h"
#include "core/image.h"
#include "core/simd_testing.h"

using namespace greylib;

namespace {

// Thresholds small hand-written images and larger pseudo-random ones and compares the whole result
// with an expected vector of 0s and 1s. Most checks go through one helper that runs the library
// call, compares the result's header with the input's and returns the pixels as ints. Hysteresis
// results are also compared with two independent implementations, a repeated sweep and a flood
// fill, both working on doubles and expecting their thresholds as low, then high. A NaN second
// threshold selects plain thresholding, which is what this constant is mostly passed for; it also
// serves as a pixel value.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Fills a new image row by row from a flat list. The copy follows the length of the list and not
// that of the image, so callers must pass exactly w * h values.
template <class H>
OwnedImage<H> make(int w, int h, const std::vector<typename ImageTraits<H>::Pixel> &values, int xbase = 0,
                   int ybase = 0) {
    auto im = newImage<H>(w, h, xbase, ybase);
    std::copy(values.begin(), values.end(), pixels(im.get()));
    return im;
}

// Widens the pixels to int, so they compare directly with the expected vectors and print as
// numbers on failure. The values are not normalised: a set pixel must be exactly 1, and 2 or -1
// would fail.
std::vector<int> bits(BinaryImage b) {
    const signed char *p = pixels(b);
    return std::vector<int>(p, p + imPixelCount(b));
}

// The two thresholds are passed on in the order given, since either order must work. The header
// checks sit here so that each test calling this also verifies size and base offsets.
template <class H>
std::vector<int> threshold(H im, float first, float second) {
    OwnedImage<BinaryImage> out(thresh_Image_(im, first, second));
    EXPECT_NE(out, nullptr);
    // ASSERT macros cannot be used in a function that returns a value, so the null check above
    // only records the failure and this return keeps the header reads below from dereferencing
    // null.
    if (!out) return {};
    EXPECT_EQ(out->header->width, im->header->width);
    EXPECT_EQ(out->header->height, im->header->height);
    EXPECT_EQ(out->header->xbase, im->header->xbase);
    EXPECT_EQ(out->header->ybase, im->header->ybase);
    return bits(out.get());
}

// Hysteresis the slow, obvious way: strong interior pixels, then weak interior
// pixels touching a set pixel, repeated until nothing changes.
std::vector<int> reference_hysteresis(const std::vector<double> &v, int w, int h, double low, double high) {
    std::vector<int> out(v.size(), 0);
    auto interior = [&](int x, int y) { return x > 0 && y > 0 && x < w - 1 && y < h - 1; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (interior(x, y) && v[y * w + x] >= high) out[y * w + x] = 1;
    // Pixels are set in place, so one sweep can carry a region far to the right and down, while
    // growth to the left or up may need a sweep per step. A sweep that repeats the loop has set at
    // least one pixel, so the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (int y = 1; y < h - 1; ++y)
            for (int x = 1; x < w - 1; ++x) {
                // Written as a negated >= so that a NaN pixel is skipped; v < low is false for NaN
                // and would let it through.
                if (out[y * w + x] || !(v[y * w + x] >= low)) continue;
                // Only interior pixels get here, so all eight neighbours exist. Frame pixels are
                // read too, but they stay 0 in out and therefore cannot seed anything.
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (out[(y + dy) * w + x + dx]) out[y * w + x] = 1, changed = true;
            }
    }
    return out;
}

// Hysteresis as a breadth-first flood fill from the strong interior pixels.
std::vector<int> flood_hysteresis(const std::vector<double> &v, int w, int h, double low, double high) {
    std::vector<int> out(v.size(), 0);
    // Holds flat pixel indices. A pixel is marked in out at the moment it is queued, so it enters
    // at most once and the queue never outgrows the number of interior pixels.
    std::vector<size_t> queue;
    auto interior = [&](int x, int y) { return x > 0 && y > 0 && x < w - 1 && y < h - 1; };
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x)
            if (v[(size_t)y * w + x] >= high) out[(size_t)y * w + x] = 1, queue.push_back((size_t)y * w + x);
    // Walks by index because push_back inside the loop may reallocate the vector, which would
    // invalidate an iterator or a range-for.
    for (size_t next = 0; next < queue.size(); ++next) {
        // Turns the flat index back into coordinates: with w = 6, index 8 gives x0 = 2, y0 = 1.
        const int x0 = (int)(queue[next] % w), y0 = (int)(queue[next] / w);
        for (int y = y0 - 1; y <= y0 + 1; ++y)
            for (int x = x0 - 1; x <= x0 + 1; ++x) {
                const size_t i = (size_t)y * w + x;
                // Queued pixels are interior, so their neighbours are inside the image; the
                // interior test here keeps the frame unset. NaN fails v[i] >= low and so stops the
                // fill.
                if (interior(x, y) && !out[i] && v[i] >= low) out[i] = 1, queue.push_back(i);
            }
    }
    return out;
}

}  // namespace

TEST(ThreshSingle, EveryPixelFrameIncludedReachingTheThreshold) {
    // The value 2.99 next to several 3s pins the comparison as inclusive: 3 is set and 2.99 is
    // not. The non-zero base offsets give the header checks in the helper something to detect.
    auto im = make<FloatImage>(4, 3, {5, 1, 2, 9, 3, 3, 2.99f, 4, 7, 0, -1, 3}, -3, 8);
    EXPECT_EQ(threshold(im.get(), 3.0f, kNaN), (std::vector<int>{1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1}));
    auto one = make<GrayImage>(1, 1, {200});
    EXPECT_EQ(threshold(one.get(), 200.0f, kNaN), std::vector<int>{1});
    EXPECT_EQ(threshold(one.get(), 200.5f, kNaN), std::vector<int>{0});
    // No comparison with NaN holds, so with both thresholds NaN even a pixel of 200 stays clear.
    EXPECT_EQ(threshold(one.get(), kNaN, kNaN), std::vector<int>{0});
}

TEST(ThreshHysteresis, FrameIsNeverSetAndSmallImagesAreEmpty) {
    // With a side of 1 or 2 no pixel has neighbours on all four sides, so nothing is interior and
    // the result is all 0 although 100 exceeds both thresholds.
    for (auto [w, h] : {std::pair{1, 1}, {2, 2}, {1, 5}, {5, 1}, {2, 6}, {6, 2}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto im = make<FloatImage>(w, h, std::vector<float>((size_t)w * h, 100.0f));
        EXPECT_EQ(threshold(im.get(), 1.0f, 2.0f), std::vector<int>((size_t)w * h, 0));
    }
    // All sixteen pixels are strong, yet only the inner 2x2 block, indices 5, 6, 9 and 10, may be
    // set.
    auto im = make<ShortImage>(4, 4, std::vector<int16_t>(16, 50));
    EXPECT_EQ(threshold(im.get(), 10.0f, 20.0f), (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0}));
}

// Strong 9 at (1,1); weak 5s reach it only diagonally; the weak pair on the
// right touches nothing set; a strong frame pixel does not seed anything.
TEST(ThreshHysteresis, DiagonalChainsJoinAndIsolatedWeakRegionsClear) {
    // clang-format off
    const std::vector<int32_t> v = {
        0, 0, 0, 0, 0, 0, 0, 9,
        0, 9, 0, 0, 0, 0, 5, 5,
        0, 0, 5, 0, 0, 0, 5, 0,
        0, 0, 0, 5, 5, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,
    };
    // clang-format off
    const std::vector<int> expected = {
        0, 0, 0, 0, 0, 0, 0, 0,
        0, 1, 0, 0, 0, 0, 0, 0,
        0, 0, 1, 0, 0, 0, 0, 0,
        0, 0, 0, 1, 1, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,
    };
    // clang-format on
    // clang-format on
    auto im = make<LongImage>(8, 5, v, 10, -4);
    // With 4.5 and 8 the 9s are strong and the 5s weak. Growth runs (1,1), (2,2), (3,3), (4,3).
    // The weak pixels at (6,1) and (6,2) touch only each other and frame pixels, among them the 9
    // at (7,0), so they stay clear.
    EXPECT_EQ(threshold(im.get(), 4.5f, 8.0f), expected);
    EXPECT_EQ(threshold(im.get(), 8.0f, 4.5f), expected);  // swapped thresholds
    // A NaN first threshold makes both thresholds the second one.
    EXPECT_EQ(threshold(im.get(), kNaN, 4.5f),
              std::vector<int>({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0,
                                0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ThreshHysteresis, NaNPixelsAreNeverSetAndBreakChains) {
    const float n = kNaN;
    // The middle row is 9, 9, NaN, 5, NaN, 9. Only its four inner pixels are interior: the 9 at
    // index 7 is strong, and the weak 5 at index 9 is cut off from it by the NaN between them. The
    // 9s around the edge are frame and seed nothing.
    auto im = make<FloatImage>(6, 3, {9, 9, 9, 9, 9, 9, 9, 9, n, 5, n, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(threshold(im.get(), 4.0f, 8.0f),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // In single-threshold mode the frame counts too, and a threshold of -1e30 lets each number
    // here pass, so the two NaNs are the only clear pixels.
    EXPECT_EQ(threshold(im.get(), -1e30f, kNaN),
              (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1}));

    // Wide rows, compared many pixels at a time: NaN still sets nothing.
    const int w = 200, h = 5;
    std::mt19937 rng(4);
    std::vector<float> values((size_t)w * h);
    // About a third of the pixels become NaN and the rest are whole numbers from 0 to 9, so with
    // thresholds 3 and 8 the strong, weak, low and NaN cases all lie mixed within a row.
    for (float &v : values) v = rng() % 3 == 0 ? n : (float)(rng() % 10);
    const std::vector<double> as_compared(values.begin(), values.end());
    auto wide = make<FloatImage>(w, h, values);
    EXPECT_EQ(threshold(wide.get(), 3.0f, 8.0f), flood_hysteresis(as_compared, w, h, 3.0, 8.0));
    std::vector<int> single(values.size());
    for (size_t i = 0; i < values.size(); ++i) single[i] = values[i] >= 3.0f;
    EXPECT_EQ(threshold(wide.get(), 3.0f, kNaN), single);
}

// Long, short, grey and float values are compared as floats; doubles in double.
TEST(ThreshCompare, PrecisionOfEachType) {
    // Above 2^24 = 16777216 neighbouring floats are 2 apart, and a tie rounds to the even
    // mantissa. So 16777217 becomes 16777216, while 16777219 and 16777221 both become 16777220.
    auto longs = make<LongImage>(3, 1, {16777217, 16777219, 16777221});
    EXPECT_EQ(threshold(longs.get(), 16777216.0f, kNaN), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(threshold(longs.get(), 16777218.0f, kNaN), (std::vector<int>{0, 1, 1}));  // 16777219 -> 16777220.0f
    // This tells float from exact comparison: 16777219 is below the threshold as an integer, but
    // reaches it once rounded to 16777220.
    EXPECT_EQ(threshold(longs.get(), 16777220.0f, kNaN), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(threshold(longs.get(), 16777222.0f, kNaN), (std::vector<int>{0, 0, 0}));  // 16777221 -> 16777220.0f

    // The same 16777219 must now fail against 16777220, because a double holds it exactly.
    // Likewise 0.1 as a double is slightly less than 0.1f widened to double, so a threshold of
    // 0.1f rejects the former and accepts the latter.
    auto doubles = make<DoubleImage>(3, 1, {16777219.0, 0.1, (double)0.1f});
    EXPECT_EQ(threshold(doubles.get(), 16777220.0f, kNaN), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(threshold(doubles.get(), 0.1f, kNaN), (std::vector<int>{1, 0, 1}));
    auto floats = make<FloatImage>(1, 1, {0.1f});
    EXPECT_EQ(threshold(floats.get(), 0.1f, kNaN), std::vector<int>{1});

    // The extremes check signedness: -32768 read as unsigned would be 32768 and wrongly pass.
    auto shorts = make<ShortImage>(3, 1, {-32768, -1, 32767});
    EXPECT_EQ(threshold(shorts.get(), -1.0f, kNaN), (std::vector<int>{0, 1, 1}));
    // Grey pixels are unsigned: 128 read as a signed byte would be -128 and miss the threshold of
    // 127.5.
    auto grey = make<GrayImage>(3, 1, {0, 128, 255});
    EXPECT_EQ(threshold(grey.get(), 127.5f, kNaN), (std::vector<int>{0, 1, 1}));
}

// Random images of every accepted type against the slow reference.
template <class H>
void check_against_reference(std::mt19937 &rng, int w, int h, float t1, float t2) {
    using Pixel = typename ImageTraits<H>::Pixel;
    std::vector<Pixel> values((size_t)w * h);
    std::vector<double> as_compared(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Values from 0 to 99 fit each pixel type used, grey and short included, and cover the
        // same range as the random thresholds.
        values[i] = (Pixel)(rng() % 100);
        as_compared[i] = std::is_same_v<Pixel, double> ? (double)values[i] : (double)(float)values[i];
    }
    auto im = make<H>(w, h, values);
    // The reference needs its thresholds sorted, while the library gets t1 and t2 as drawn, so
    // both argument orders are exercised.
    const double low = std::min(t1, t2), high = std::max(t1, t2);
    ASSERT_EQ(threshold(im.get(), t1, t2), reference_hysteresis(as_compared, w, h, low, high));
}

// Every vector level: 8 lanes, 4 lanes and scalar marking, row joins and expansion.
const struct Level {
    int level;
    const char *label;
} kLevels[] = {
    {SIMD_TESTING_ALL, "all vector paths"}, {SIMD_TESTING_4LANE, "4 lanes"}, {SIMD_TESTING_SCALAR, "scalar"}};

TEST(ThreshHysteresis, AgreesWithTheSlowReference) {
    // The level outlives the test, so it is saved here and put back at the end. A failed ASSERT
    // inside check_against_reference returns only from that helper, so the restoring call is still
    // reached.
    const int before = simdTestingLevel();
    for (const Level &l : kLevels) {
        simdTestingSetLevel(l.level);
        SCOPED_TRACE(l.label);
        // Reseeding for each level gives all levels the same images and thresholds, so a failure
        // at one level alone points at that level's code path.
        std::mt19937 rng(5);
        for (int round = 0; round < 60; ++round) {
            // Sides run from 1 to 40, which includes images too small to have any interior.
            const int w = 1 + (int)(rng() % 40), h = 1 + (int)(rng() % 40);
            const float t1 = (float)(rng() % 100), t2 = (float)(rng() % 100);
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(t1) + " " +
                         std::to_string(t2));
            check_against_reference<GrayImage>(rng, w, h, t1, t2);
            check_against_reference<FloatImage>(rng, w, h, t1, t2);
            check_against_reference<DoubleImage>(rng, w, h, t1, t2);
            check_against_reference<LongImage>(rng, w, h, t1, t2);
            check_against_reference<ShortImage>(rng, w, h, t1, t2);
        }
    }
    simdTestingSetLevel(before);
}

// Rows of several 64-pixel words, so weak runs cross word boundaries.
TEST(ThreshHysteresis, WideImagesAgreeWithTheSlowReference) {
    const int before = simdTestingLevel();
    for (const Level &l : kLevels) {
        simdTestingSetLevel(l.level);
        SCOPED_TRACE(l.label);
        std::mt19937 rng(6);
        for (int round = 0; round < 12; ++round) {
            // Widths from 60 to 259 span one to five words, and a height of at least 3 guarantees
            // an interior row.
            const int w = 60 + (int)(rng() % 200), h = 3 + (int)(rng() % 12);
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            // Values run from 0 to 99, so a high threshold of 90 makes about a tenth of the pixels
            // strong. The next call, with 5 and 99, leaves only about one in a hundred strong and
            // nearly all others weak.
            check_against_reference<FloatImage>(rng, w, h, 20.0f + (float)(rng() % 10), 90.0f);
            check_against_reference<LongImage>(rng, w, h, 5.0f, 99.0f);
        }
    }
    simdTestingSetLevel(before);
}

// Larger images whose weak pixels are near the density at which they start to
// connect, so regions are long and ragged and wind up and down across rows and
// 64-pixel words; strong pixels are few.  Checked against a flood fill.
TEST(ThreshHysteresis, RaggedRegionsAgreeWithAFloodFill) {
    std::mt19937 rng(11);
    for (int round = 0; round < 24; ++round) {
        const int w = 3 + (int)(rng() % 400), h = 3 + (int)(rng() % 200);
        const int weak_percent = 45 + (int)(rng() % 25), strong_per_mille = 1 + (int)(rng() % 10);
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " weak " + std::to_string(weak_percent) + "%");
        std::vector<float> values((size_t)w * h);
        std::vector<double> as_compared(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const unsigned r = rng() % 1000;
            // One draw from 0 to 999 picks the class, and strong pixels come out of the weak
            // share. With 3 per mille and 45 percent, draws 0 to 2 give 9, draws 3 to 449 give 5
            // and the rest give 1.
            values[i] = r < (unsigned)strong_per_mille ? 9.0f : r < (unsigned)weak_percent * 10u ? 5.0f : 1.0f;
            as_compared[i] = values[i];
        }
        auto im = make<FloatImage>(w, h, values);
        // High threshold first here, low first for the double image below, so both orders are
        // covered on the same picture.
        ASSERT_EQ(threshold(im.get(), 8.0f, 4.0f), flood_hysteresis(as_compared, w, h, 4.0, 8.0));
        std::vector<double> doubles(as_compared);
        auto dim = make<DoubleImage>(w, h, doubles);
        ASSERT_EQ(threshold(dim.get(), 4.0f, 8.0f), flood_hysteresis(as_compared, w, h, 4.0, 8.0));
    }
}

// A weak path of vertical strokes joined alternately at the bottom and at the
// top, crossing word boundaries, grown from a strong pixel at its right end;
// with a gap, the strokes to the left of it stay clear.
TEST(ThreshHysteresis, SerpentineUpAndDownGrowsCompletely) {
    const int w = 300, h = 40;
    std::vector<float> v((size_t)w * h, 0.0f);
    // Strokes stand on odd columns 1 to 297 and fill rows 1 to 38. They are two columns apart, so
    // even diagonally they touch only through the joins.
    for (int x = 1; x < w - 1; x += 2) {
        for (int y = 1; y < h - 1; ++y) v[(size_t)y * w + x] = 5.0f;
        // Column x + 1 gets the join, at the bottom for x = 1 (1 / 2 = 0, even) and at the top for
        // x = 3. The condition leaves the last stroke, column 297, without one.
        if (x + 2 < w - 1) v[(size_t)((x / 2) % 2 ? 1 : h - 2) * w + x + 1] = 5.0f;
    }
    v[(size_t)(h / 2) * w + w - 3] = 10.0f;
    std::vector<double> as_compared(v.begin(), v.end());
    auto im = make<FloatImage>(w, h, v);
    std::vector<int> expected(v.size());
    for (size_t i = 0; i < v.size(); ++i) expected[i] = v[i] > 0.0f;
    ASSERT_EQ(threshold(im.get(), 4.0f, 9.0f), expected);
    // The stroke at 129 has its join in the bottom row, since 129 / 2 = 64 is even. Clearing both
    // rows empties column 130 without depending on that parity.
    v[(size_t)1 * w + 130] = v[(size_t)(h - 2) * w + 130] = 0.0f;  // cut the strokes' joins at column 130
    as_compared.assign(v.begin(), v.end());
    auto cut = make<FloatImage>(w, h, v);
    const std::vector<int> after_cut = threshold(cut.get(), 4.0f, 9.0f);
    EXPECT_EQ(after_cut, flood_hysteresis(as_compared, w, h, 4.0, 9.0));
    // Checked at mid-height on the first and last strokes: the far left must be clear and the
    // strong pixel's own stroke set. This keeps the comparison above from passing on two equally
    // wrong results.
    EXPECT_EQ(after_cut[(size_t)(h / 2) * w + 1], 0);
    EXPECT_EQ(after_cut[(size_t)(h / 2) * w + w - 3], 1);
}

// One weak spiral of 10000 pixels grown from a single strong end.
TEST(ThreshHysteresis, LongChainsGrowCompletely) {
    const int side = 203;
    std::vector<float> v((size_t)side * side, 0.0f);
    // Full rows at odd y are linked by single pixels at even y, on the right for y = 2 and on the
    // left for y = 4, and so on alternately. Growth from (1,1) must therefore run each row from
    // end to end before it reaches the next.
    for (int y = 1; y < side - 1; y += 2)
        for (int x = 1; x < side - 1; ++x) v[y * side + x] = 5.0f;
    for (int y = 2; y < side - 1; y += 2) v[y * side + (y % 4 == 2 ? side - 2 : 1)] = 5.0f;
    v[1 * side + 1] = 10.0f;
    auto im = make<FloatImage>(side, side, v);
    std::vector<int> expected(v.size());
    for (size_t i = 0; i < v.size(); ++i) expected[i] = v[i] > 0.0f;
    EXPECT_EQ(threshold(im.get(), 4.0f, 9.0f), expected);
}

template <class H>
void check_mutate(std::mt19937 &rng, float t1, float t2) {
    using Pixel = typename ImageTraits<H>::Pixel;
    std::vector<Pixel> values(7 * 6);
    // Pixels start at 1 so that a zero afterwards can only mean the pixel was cleared.
    for (Pixel &p : values) p = (Pixel)(1 + rng() % 50);
    auto im = make<H>(7, 6, values, 2, 3);
    // Must run before the mutating call, which overwrites the image the decision is taken from.
    // The original pixels survive in values for the comparison.
    const std::vector<int> decision = threshold(im.get(), t1, t2);
    ASSERT_EQ(thresh_ImageMutate_(im.get(), t1, t2), 0);
    const Pixel *p = pixels(im.get());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(p[i], decision[i] ? values[i] : Pixel(0)) << i;
}

TEST(ThreshMutate, ZeroesExactlyTheUnsetPixelsOfEveryType) {
    std::mt19937 rng(9);
    // The first pair is a single threshold, the second is hysteresis with the higher value first;
    // in that case the frame pixels must be zeroed as well.
    for (auto [t1, t2] : {std::pair{20.0f, kNaN}, {30.0f, 15.0f}}) {
        check_mutate<GrayImage>(rng, t1, t2);
        check_mutate<FloatImage>(rng, t1, t2);
        check_mutate<DoubleImage>(rng, t1, t2);
        check_mutate<LongImage>(rng, t1, t2);
        check_mutate<ShortImage>(rng, t1, t2);
    }
}

TEST(ThreshRefusals, OtherTypesAndNullAreRefusedUnchanged) {
    EXPECT_EQ(thresh_Image_(nullptr, 1.0f, kNaN), nullptr);
    EXPECT_EQ(thresh_ImageMutate_(nullptr, 1.0f, 2.0f), -1);
    for (int type : {IMAGE_BINARY, IMAGE_COLOR, IMAGE_FLOAT_COLOR}) {
        SCOPED_TRACE(imTypeName(type));
        OwnedImage<AnyImage> im(static_cast<AnyImage>(imNew(type, 3, 3, 0, 0)));
        unsigned char *bytes = static_cast<unsigned char *>(imPixels(im.get()));
        const size_t n = imPixelCount(im.get()) * imPixelBytes(type);
        // Alternating 0 and 1 bytes are not uniform, so clearing or filling the pixels would show
        // up in the comparison with the copy taken below.
        for (size_t i = 0; i < n; ++i) bytes[i] = (unsigned char)(i % 2);
        const std::vector<unsigned char> before(bytes, bytes + n);
        EXPECT_EQ(thresh_Image_(im.get(), 5.0f, kNaN), nullptr);
        EXPECT_EQ(thresh_Image_(im.get(), 5.0f, 6.0f), nullptr);
        EXPECT_EQ(thresh_ImageMutate_(im.get(), 5.0f, kNaN), -1);
        EXPECT_EQ(thresh_ImageMutate_(im.get(), 5.0f, 6.0f), -1);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + n), before);
    }
}

TEST(ThreshSingle, ZeroSizeImages) {
    for (auto [w, h] : {std::pair{0, 0}, {0, 4}, {4, 0}}) {
        auto im = newImage<FloatImage>(w, h);
        ASSERT_NE(im, nullptr);
        // An empty vector is also what the helper returns for a null result, so it is the helper's
        // own null check that proves an image came back.
        EXPECT_EQ(threshold(im.get(), 1.0f, kNaN), std::vector<int>{});
        EXPECT_EQ(threshold(im.get(), 1.0f, 2.0f), std::vector<int>{});
    }
}
