// Tests of chamfer distance maps and the run maps derived from them.
// labels: vector
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bilevel/nearmap.h"
#include "core/image.h"
#include "core/simd_testing.h"

using namespace greylib;

namespace {

// Flattens the pixel block in row-major order, so a whole map can be compared with one literal
// list. The values are copied out, so the vector outlives the image it came from.
std::vector<int32_t> values(LongImage im) { return std::vector<int32_t>(pixels(im), pixels(im) + imPixelCount(im)); }
std::vector<int16_t> values(ShortImage im) { return std::vector<int16_t>(pixels(im), pixels(im) + imPixelCount(im)); }

// Takes an untyped pointer so that the same check serves each image type through its header. The
// values are compared with EXPECT, so one call reports every field that differs.
void expect_geometry(const void *im, int type, int w, int h, int xbase, int ybase) {
    const ImageHeader *hd = imHeader(im);
    EXPECT_EQ(hd->type, type);
    EXPECT_EQ(hd->width, w);
    EXPECT_EQ(hd->height, h);
    EXPECT_EQ(hd->xbase, xbase);
    EXPECT_EQ(hd->ybase, ybase);
}

// The two passes one pixel and one neighbour at a time, every neighbour
// tested against the image.
std::vector<int32_t> reference_map(const std::vector<signed char> &features, int w, int h) {
    std::vector<int32_t> m(features.size());
    // Features start at 0 and the rest at the far value; from here on values only fall, because
    // each update takes a minimum.
    for (size_t i = 0; i < m.size(); ++i) m[i] = features[i] ? 0 : NEARMAP_FAR;
    struct Step {
        int dx, dy, weight;
    };
    // These are the neighbours a raster scan has already visited. The weights are 100 times the
    // step length, rounded: 100 for an axis step, 141 for a diagonal (1.414) and 224 for a knight
    // step (2.236). The backward pass uses the same list with both signs turned.
    const Step forward[] = {{-1, 0, 100},  {-1, -1, 141}, {0, -1, 100},  {1, -1, 141},
                            {-2, -1, 224}, {2, -1, 224},  {-1, -2, 224}, {1, -2, 224}};
    auto update = [&](int x, int y, int sign) {
        // The value is held in a local until all neighbours are seen. This changes nothing in the
        // result, since no step is (0, 0) and so none reads the pixel being updated.
        int32_t v = m[(size_t)y * w + x];
        for (const Step &s : forward) {
            const int nx = x + sign * s.dx, ny = y + sign * s.dy;
            // A neighbour that is still far adds only a larger number, so a pixel that no feature
            // reaches keeps exactly NEARMAP_FAR.
            if (nx >= 0 && nx < w && ny >= 0 && ny < h) v = std::min(v, m[(size_t)ny * w + nx] + s.weight);
        }
        m[(size_t)y * w + x] = v;
    };
    // The order matters: the left neighbour and the rows above must be final for this pass before
    // a pixel reads them. That is how one feature spreads along a whole row as 100, 200, 300.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) update(x, y, 1);
    // The exact reverse order carries distances left and up, on top of what the forward pass
    // found.
    for (int y = h - 1; y >= 0; --y)
        for (int x = w - 1; x >= 0; --x) update(x, y, -1);
    return m;
}

// Builds a feature image from row-major values, where nonzero marks a feature. std::copy does not
// look at the image size, so v must hold no more than w * h values.
OwnedImage<BinaryImage> binary(int w, int h, const std::vector<signed char> &v, int xbase = 0, int ybase = 0) {
    auto b = newImage<BinaryImage>(w, h, xbase, ybase);
    std::copy(v.begin(), v.end(), pixels(b.get()));
    return b;
}

// Wraps hand-written distances as a map, so the run map tests do not depend on the distance
// transform. As in binary(), v must not exceed w * h values.
OwnedImage<LongImage> distances(int w, int h, const std::vector<int32_t> &v) {
    auto d = newImage<LongImage>(w, h);
    std::copy(v.begin(), v.end(), pixels(d.get()));
    return d;
}

// Builds the regular expression a death test matches against standard error. Characters with a
// meaning in a pattern get a backslash, so "!(dt" becomes "!\(dt". The line number is matched as
// any digits, so edits to the module do not break the tests.
std::string report(const char *message) {
    std::string re = "Assert failure: ";
    for (const char *c = message; *c; ++c) {
        if (std::strchr("\\^$.|?*+()[]{}", *c)) re += '\\';
        re += *c;
    }
    return re + " \\(nearmap:[0-9]+, greylib nearmap\\)";
}

}  // namespace

TEST(Nearmap, SingleFeatureTableOfValues) {
    // By (|dx|, |dy|) with |dx| >= |dy|.
    const int32_t table[4][4] = {{0, -1, -1, -1}, {100, 141, -1, -1}, {200, 224, 282, -1}, {300, 324, 365, 423}};
    // In a 7 by 6 map no pixel is more than 3 away from (3, 2) along either axis, so the 4 by 4
    // table covers them all.
    const point feature = {3, 2};
    OwnedImage<LongImage> map(nearmap_pts(7, 6, 0, 0, 1, &feature));
    ASSERT_NE(map, nullptr);
    expect_geometry(map.get(), IMAGE_LONG, 7, 6, 0, 0);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x) {
            // Distances are the same in all eight directions, so the larger offset picks the row
            // and the -1 entries are not reached. Pixel (0, 0) has offsets 3 and 2 and expects
            // 365, one diagonal plus one knight step (141 + 224).
            const int a = std::abs(x - 3), b = std::abs(y - 2);
            EXPECT_EQ(map->data[y][x], table[std::max(a, b)][std::min(a, b)]) << x << "," << y;
        }
}

TEST(Nearmap, NoFeatureLeavesTheFarValue) {
    auto empty = binary(5, 4, std::vector<signed char>(20, 0));
    OwnedImage<LongImage> a(nearmap_image(empty.get()));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(values(a.get()), std::vector<int32_t>(20, 0x40000000));
    // The first four points lie one step beyond each edge of the 5 by 4 image; the last two would
    // overflow a careless 32-bit bounds computation. None may mark a pixel.
    const point outside[] = {{-1, 0}, {5, 0}, {0, 4}, {0, -1}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}};
    OwnedImage<LongImage> b(nearmap_pts(5, 4, 0, 0, 6, outside));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(values(b.get()), std::vector<int32_t>(20, 0x40000000));
    // The count is zero but the pointer is not null, because a null pointer ends the process even
    // with no points.
    OwnedImage<LongImage> c(nearmap_pts(5, 4, 0, 0, 0, outside));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(values(c.get()), std::vector<int32_t>(20, 0x40000000));
}

TEST(Nearmap, WidthOrHeightOne) {
    // The 100 left of the feature can come only from the backward pass, the values to its right
    // only from the forward pass.
    auto row = binary(5, 1, {0, 1, 0, 0, 0});
    OwnedImage<LongImage> r(nearmap_image(row.get()));
    EXPECT_EQ(values(r.get()), (std::vector<int32_t>{100, 0, 100, 200, 300}));
    auto column = binary(1, 5, {0, 0, 0, 1, 0});
    OwnedImage<LongImage> c(nearmap_image(column.get()));
    EXPECT_EQ(values(c.get()), (std::vector<int32_t>{300, 200, 100, 0, 100}));
    auto one = binary(1, 1, {1});
    OwnedImage<LongImage> o(nearmap_image(one.get()));
    EXPECT_EQ(values(o.get()), std::vector<int32_t>{0});
    // Two rows: the knight steps across rows still take part.
    auto two = binary(6, 2, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    OwnedImage<LongImage> t(nearmap_image(two.get()));
    // In the second row, column 2 is one knight step away (224, not 100 + 141), and the later
    // columns add 100 each to it.
    EXPECT_EQ(values(t.get()), (std::vector<int32_t>{0, 100, 200, 300, 400, 500, 100, 141, 224, 324, 424, 524}));
}

TEST(Nearmap, BasesAreKeptAndPointsAreAbsolute) {
    // The first point is given twice, which must make no difference. The last two have x offsets
    // -1 and 5 in a map 4 wide, so they are ignored.
    const point pts[] = {{-998, 5001}, {-998, 5001}, {-1000, 5000}, {-1001, 5000}, {-995, 5000}};
    OwnedImage<LongImage> map(nearmap_pts(4, 3, -1000, 5000, 5, pts));
    ASSERT_NE(map, nullptr);
    expect_geometry(map.get(), IMAGE_LONG, 4, 3, -1000, 5000);
    // Rows and columns are indexed by absolute coordinates, bases included, so this is the pixel
    // at offset (2, 1).
    EXPECT_EQ(map->data[5001][-998], 0);
    EXPECT_EQ(map->data[5000][-1000], 0);
    EXPECT_EQ(values(map.get()), (std::vector<int32_t>{0, 100, 100, 141, 100, 100, 0, 100, 200, 141, 100, 141}));

    // Bases at the ends of the 32-bit range: offsets are taken in 64 bits.
    const point edge[] = {{INT_MAX, INT_MAX}, {INT_MIN, INT_MAX}, {INT_MAX, INT_MIN}};
    // The map covers the last three columns and last two rows of the int range. Only the first
    // point falls in it, at offset (2, 1); the others differ from the base by more than 32 bits
    // can hold and must still count as outside.
    OwnedImage<LongImage> far(nearmap_pts(3, 2, INT_MAX - 2, INT_MAX - 1, 3, edge));
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(values(far.get()), (std::vector<int32_t>{224, 141, 100, 200, 100, 0}));
    const point low[] = {{INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}};
    OwnedImage<LongImage> near_min(nearmap_pts(2, 1, INT_MIN, INT_MIN, 2, low));
    EXPECT_EQ(values(near_min.get()), (std::vector<int32_t>{0, 100}));
}

TEST(Nearmap, ImageAndPointsAgreeWithTheReference) {
    // The fixed seed gives the same 150 images on each run, so the round number in a failure is
    // enough to find it again.
    std::mt19937 rng(3);
    for (int round = 0; round < 150; ++round) {
        const int w = 1 + (int)(rng() % 30), h = 1 + (int)(rng() % 30);
        // Between 1 and 40 pixels in 400 become features, so the rounds range from nearly empty
        // images to fairly crowded ones.
        const unsigned density = 1 + rng() % 40;
        std::vector<signed char> f((size_t)w * h);
        std::vector<point> pts = {{-100, -100}};  // never null; outside the image
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (rng() % 400 < density) {
                    // Values 1 to 3 are used because any nonzero pixel must count as a feature,
                    // not just 1.
                    f[(size_t)y * w + x] = (signed char)(1 + rng() % 3);
                    // The offsets -7 and 11 are the bases given to both calls below; they must
                    // stay equal, or the points would land elsewhere than the pixels.
                    pts.push_back({x - 7, y + 11});
                }
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " round " + std::to_string(round));
        const std::vector<int32_t> expected = reference_map(f, w, h);
        auto bim = binary(w, h, f, -7, 11);
        OwnedImage<LongImage> a(nearmap_image(bim.get()));
        ASSERT_NE(a, nullptr);
        expect_geometry(a.get(), IMAGE_LONG, w, h, -7, 11);
        ASSERT_EQ(values(a.get()), expected);
        OwnedImage<LongImage> b(nearmap_pts(w, h, -7, 11, (unsigned)pts.size(), pts.data()));
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(values(b.get()), expected);
    }
}

// Rows wide enough for the 8-pixel kernel: its first and last vectors, the pixels left over
// around them, and distances carried along a row over many vectors, in both passes.  Every
// vector level gives the reference's values.
TEST(Nearmap, WideRowsAgreeWithTheReferenceAtEveryVectorLevel) {
    struct Case {
        const char *label;
        int w, h;
        std::vector<std::pair<int, int>> features;  // (x, y); empty with `random`
        bool random;
    };
    // clang-format off
    const Case cases[] = {
        {"16 wide, feature at the left end", 16, 3, {{0, 1}}, false},
        {"17 wide, feature at the right end", 17, 4, {{16, 3}}, false},
        {"18 x 2, features in both corners", 18, 2, {{0, 0}, {17, 1}}, false},
        {"25 wide, feature just inside the vectors", 25, 5, {{2, 2}, {22, 2}}, false},
        {"one long row, feature at its start", 1000, 1, {{0, 0}}, false},
        {"long rows, feature at the right end", 203, 3, {{202, 0}}, false},
        {"long rows, feature at the left end of the last row", 203, 6, {{0, 5}}, false},
        {"no feature", 40, 7, {}, false},
        {"sparse random features", 157, 61, {}, true},
    };
    // clang-format on
    const int before = simdTestingLevel();
    std::mt19937 rng(5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<signed char> f((size_t)c.w * c.h);
        for (auto [x, y] : c.features) f[(size_t)y * c.w + x] = 1;
        if (c.random)
            for (signed char &v : f) v = rng() % 150 == 0;
        // The reference is computed once per case, since it does not depend on the vector level.
        const std::vector<int32_t> expected = reference_map(f, c.w, c.h);
        auto bim = binary(c.w, c.h, f);
        for (int level : {SIMD_TESTING_SCALAR, SIMD_TESTING_4LANE, SIMD_TESTING_ALL}) {
            SCOPED_TRACE("vector level " + std::to_string(level));
            // The level is process-wide state, so it has to be set before each call and put back
            // after the loops.
            simdTestingSetLevel(level);
            OwnedImage<LongImage> map(nearmap_image(bim.get()));
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(values(map.get()), expected);
        }
    }
    simdTestingSetLevel(before);
}

TEST(Nearmap, ZeroSizeAndUncreatableMaps) {
    // A width of zero is a valid size: the result is a map with a header and no pixels, not null.
    auto empty = newImage<BinaryImage>(0, 3);
    OwnedImage<LongImage> a(nearmap_image(empty.get()));
    ASSERT_NE(a, nullptr);
    expect_geometry(a.get(), IMAGE_LONG, 0, 3, 0, 0);
    const point p = {0, 0};
    EXPECT_EQ(nearmap_pts(-1, 3, 0, 0, 1, &p), nullptr);
    // Three columns starting at INT_MAX would end beyond the int range, so no map can be made.
    EXPECT_EQ(nearmap_pts(3, 3, INT_MAX, 0, 1, &p), nullptr);
}

TEST(RunMaps, WorkedRowAndColumn) {
    auto row = distances(6, 1, {5, 9, 9, 2, 9, 9});
    OwnedImage<ShortImage> x(nearmap_plusx(row.get(), 4));
    ASSERT_NE(x, nullptr);
    expect_geometry(x.get(), IMAGE_SHORT, 6, 1, 0, 0);
    // Only the 2 is within the threshold 4, so it gets 0 and the pixels before it count the steps
    // to it: 3, 2, 1. After it no such pixel follows, so the count runs to the edge with 16384
    // added: 16386, 16385.
    EXPECT_EQ(values(x.get()), (std::vector<int16_t>{3, 2, 1, 0, 16386, 16385}));
    auto column = distances(1, 6, {5, 9, 9, 2, 9, 9});
    OwnedImage<ShortImage> y(nearmap_plusy(column.get(), 4));
    EXPECT_EQ(values(y.get()), (std::vector<int16_t>{3, 2, 1, 0, 16386, 16385}));
    // Along the other axis every run is one pixel long.
    OwnedImage<ShortImage> across(nearmap_plusy(row.get(), 4));
    EXPECT_EQ(values(across.get()), (std::vector<int16_t>{16385, 16385, 16385, 0, 16385, 16385}));
    // Equal to the threshold counts as within it.
    OwnedImage<ShortImage> eq(nearmap_plusx(row.get(), 5));
    EXPECT_EQ(values(eq.get()), (std::vector<int16_t>{0, 2, 1, 0, 16386, 16385}));
}

TEST(RunMaps, PlusYIsPlusXOfTheTransposedMap) {
    std::mt19937 rng(4);
    const int w = 13, h = 9;
    // The transposed map is h wide and w high, so pixel (x, y) of d sits in t at row x, column y,
    // index x * h + y.
    std::vector<int32_t> d((size_t)w * h), t((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t[(size_t)x * h + y] = d[(size_t)y * w + x] = (int32_t)(rng() % 1000) - 100;
    auto dm = distances(w, h, d), tm = distances(h, w, t);
    // Values run from -100 to 899, so about two pixels in five are within 300 and both short runs
    // and runs to the edge occur.
    OwnedImage<ShortImage> ys(nearmap_plusy(dm.get(), 300)), xs(nearmap_plusx(tm.get(), 300));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(ys->data[y][x], xs->data[x][y]);
}

// Past 16383 pixels the counter stops at the largest ShortImage value.
TEST(RunMaps, LongRunsSaturate) {
    const int n = 20000;
    std::vector<int32_t> far(n, 1000);
    // A single pixel within the threshold at the start leaves a run of 19999 pixels to the far
    // edge, longer than the counter can express.
    far[0] = 0;
    auto row = distances(n, 1, far), column = distances(1, n, far);
    OwnedImage<ShortImage> x(nearmap_plusx(row.get(), 500)), y(nearmap_plusy(column.get(), 500));
    for (const std::vector<int16_t> &v : {values(x.get()), values(y.get())}) {
        EXPECT_EQ(v[0], 0);
        // Here k counts back from the far edge. The last pixel has 16385, and the value reaches
        // 32767 at k = 16382 and stays there instead of wrapping to negative.
        for (int k = 0; k < n - 1; ++k) ASSERT_EQ(v[n - 1 - k], std::min(16385 + k, 32767)) << k;
    }
}

TEST(RunMaps, OnlyLongImagesAreAccepted) {
    // The casts below give the compiler the expected type, so only the type in the image header
    // can tell the images apart. A wrong type yields null, whereas a null image ends the process.
    auto f = newImage<FloatImage>(3, 3);
    auto s = newImage<ShortImage>(3, 3);
    EXPECT_EQ(nearmap_plusx(reinterpret_cast<LongImage>(f.get()), 0), nullptr);
    EXPECT_EQ(nearmap_plusy(reinterpret_cast<LongImage>(f.get()), 0), nullptr);
    EXPECT_EQ(nearmap_plusx(reinterpret_cast<LongImage>(s.get()), 0), nullptr);
    EXPECT_EQ(nearmap_plusy(reinterpret_cast<LongImage>(s.get()), 0), nullptr);
}

TEST(NearmapDeathTest, NullArguments) {
    // The process is expected to exit with code 134 after the report, not to be killed by a
    // signal. A null array is refused even though the count of 0 means it would not be read.
    EXPECT_EXIT(nearmap_pts(3, 3, 0, 0, 0, nullptr), testing::ExitedWithCode(134),
                report("!(points != (point *)NULL)"));
    EXPECT_EXIT(nearmap_image(nullptr), testing::ExitedWithCode(134), report("!(bim != (BinaryImage)NULL)"));
    EXPECT_EXIT(nearmap_plusx(nullptr, 0), testing::ExitedWithCode(134), report("!(dt != (LongImage)NULL)"));
    EXPECT_EXIT(nearmap_plusy(nullptr, 0), testing::ExitedWithCode(134), report("!(dt != (LongImage)NULL)"));
}
