// Tests of split-and-merge line fitting and edge intensities.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/panic.h"
#include "edges/chainfit.h"
#include "support/panics.h"

using namespace greylib;

namespace {

struct Seg {
    int x0, y0, x1, y1;
    bool operator==(const Seg &) const = default;
};
void PrintTo(const Seg &s, std::ostream *os) { *os << "(" << s.x0 << "," << s.y0 << "," << s.x1 << "," << s.y1 << ")"; }

std::vector<Seg> segments_of(SegmentVector v) {
    std::vector<Seg> out;
    for (int i = 0; i < vecGetLength(v); ++i)
        out.push_back({v->data[i].x0, v->data[i].y0, v->data[i].x1, v->data[i].y1});
    return out;
}

// A binary image with the listed pixels set (absolute coordinates).
OwnedImage<BinaryImage> drawing(int w, int h, std::initializer_list<std::pair<int, int>> pts, int xb = 0, int yb = 0) {
    auto im = newImage<BinaryImage>(w, h, xb, yb);
    for (auto [x, y] : pts) im->data[y][x] = 1;
    return im;
}

void line(BinaryImage im, int x0, int y0, int x1, int y1) {
    const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i <= n; ++i) im->data[y0 + (n ? (y1 - y0) * i / n : 0)][x0 + (n ? (x1 - x0) * i / n : 0)] = 1;
}

bool all_zero(BinaryImage im) {
    const signed char *p = pixels(im);
    for (size_t i = 0; i < imPixelCount(im); ++i)
        if (p[i]) return false;
    return true;
}

struct Run {
    std::vector<Seg> segs;
    SegmentVector raw = nullptr;
    ~Run() { vecFree(raw); }
};

// Runs split-and-merge and checks the shape of the result vector.
std::vector<Seg> fit(BinaryImage im, float tol, float minlen, unsigned char comment = 0) {
    SegmentVector v = splitAndMerge(im, tol, minlen, comment : comment);
    EXPECT_NE(v, nullptr);
    if (!v) return {};
    EXPECT_EQ(v->header->kind, VECTOR_RECORD);
    EXPECT_EQ(v->header->first, 0);
    EXPECT_EQ(v->count, vecGetLength(v));
    EXPECT_EQ(v->next, nullptr);
    auto s = segments_of(v);
    vecFree(v);
    EXPECT_TRUE(all_zero(im));
    return s;
}

class Chainfit : public ::testing::Test {
protected:
    greytest::PanicRecorder panics;  // takes every report while the test runs
};

constexpr unsigned char kBoth = SPLIT_CHAIN_MARKERS | SPLIT_PASS_MARKERS;

}  // namespace

TEST_F(Chainfit, EmptyImagesAndFramePixels) {
    auto im = drawing(8, 6, {{0, 0}, {7, 2}, {3, 5}, {0, 3}});
    EXPECT_EQ(fit(im.get(), 1, 1), std::vector<Seg>{});
    auto im2 = drawing(8, 6, {{0, 0}, {1, 0}, {2, 0}});
    EXPECT_EQ(fit(im2.get(), 1, 1, SPLIT_PASS_MARKERS), (std::vector<Seg>{{1, 1, 1, 1}}));
    // No interior at all: just the pass marker, nothing traced.
    for (auto [w, h] : {std::pair{2, 9}, {9, 2}, {1, 1}, {0, 0}, {0, 4}}) {
        auto thin = newImage<BinaryImage>(w, h);
        std::memset(pixels(thin.get()), 1, imPixelCount(thin.get()));
        EXPECT_EQ(fit(thin.get(), 1, 1), std::vector<Seg>{});
        std::memset(pixels(thin.get()), 1, imPixelCount(thin.get()));
        EXPECT_EQ(fit(thin.get(), 1, 1, kBoth), (std::vector<Seg>{{1, 1, 1, 1}}));
    }
}

TEST_F(Chainfit, ShortStraightChains) {
    auto row = drawing(10, 8, {{2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}});
    EXPECT_EQ(fit(row.get(), 1, 1), (std::vector<Seg>{{2, 3, 6, 3}}));

    struct Case {
        const char *label;
        int length;
        float minlen;
        std::vector<Seg> want;
        // clang-format off
    } cases[] = {
        {"one pixel", 1, 1, {}},
        {"two pixels", 2, 1, {}},
        {"three pixels, chord 2 reaches 2", 3, 2, {{2, 4, 4, 4}}},
        {"three pixels, chord 2 below 3", 3, 3, {}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto im = newImage<BinaryImage>(10, 8);
        for (int i = 0; i < c.length; ++i) im->data[4][2 + i] = 1;
        EXPECT_EQ(fit(im.get(), 1, c.minlen), c.want);
    }
}

TEST_F(Chainfit, DiagonalWithChainMarker) {
    auto im = newImage<BinaryImage>(8, 8);
    line(im.get(), 1, 1, 6, 6);
    EXPECT_EQ(fit(im.get(), 1, 1, SPLIT_CHAIN_MARKERS), (std::vector<Seg>{{0, 1, 0, 1}, {1, 1, 6, 6}}));
}

TEST_F(Chainfit, LShapeWithBothMarkersInExactOrder) {
    auto im = newImage<BinaryImage>(12, 8);
    line(im.get(), 2, 3, 9, 3);
    line(im.get(), 9, 4, 9, 6);
    EXPECT_EQ(fit(im.get(), 1, 1, kBoth),
              (std::vector<Seg>{{1, 1, 1, 1}, {0, 1, 0, 1}, {8, 3, 9, 6}, {2, 3, 7, 3}, {1, 2, 1, 2}}));
    // The same L away from the origin, with negative bases.
    auto moved = newImage<BinaryImage>(12, 8, -20, 100);
    line(moved.get(), -18, 103, -11, 103);
    line(moved.get(), -11, 104, -11, 106);
    EXPECT_EQ(fit(moved.get(), 1, 1), (std::vector<Seg>{{-12, 103, -11, 106}, {-18, 103, -13, 103}}));
}

TEST_F(Chainfit, CornerEndsAndDeadEnds) {
    // (5,2) has two set neighbours, (4,3) and (5,3), which touch: their own
    // neighbours show a single curve leaving, so (5,2) is an end.  The trace
    // takes (4,3) first, then (5,3), a dead end: it goes on from (4,3),
    // which then appears twice, and the chain is (5,2) (4,3) (4,3) (3,3) (2,3).
    auto im = drawing(9, 6, {{2, 3}, {3, 3}, {4, 3}, {5, 3}, {5, 2}});
    EXPECT_EQ(fit(im.get(), 1, 1, kBoth), (std::vector<Seg>{{1, 1, 1, 1}, {0, 1, 0, 1}, {5, 2, 2, 3}, {1, 2, 1, 2}}));
}

TEST_F(Chainfit, ClosedRingIsTracedInPassTwo) {
    auto im = newImage<BinaryImage>(10, 9);
    line(im.get(), 2, 2, 6, 2);
    line(im.get(), 6, 2, 6, 6);
    line(im.get(), 6, 6, 2, 6);
    line(im.get(), 2, 6, 2, 3);
    auto segs = fit(im.get(), 1, 1, kBoth);
    ASSERT_GE(segs.size(), 4u);
    EXPECT_EQ(segs[0], (Seg{1, 1, 1, 1}));
    EXPECT_EQ(segs[1], (Seg{1, 2, 1, 2}));  // nothing in pass 1
    EXPECT_EQ(segs[2], (Seg{0, 1, 0, 1}));
    EXPECT_EQ(segs.back(), (Seg{1, 3, 1, 3}));
    // The chain starts at the top-left pixel: (2,2) (3,2), then the sharpest
    // turn, down to (2,3), round the ring and back along the top to (4,2).
    // Its chord (2,2)-(4,2) is farthest from (2,6); the piece before that
    // point, (2,2) (3,2) (2,3) (2,4) (2,5), is settled first.
    EXPECT_EQ(segs[3], (Seg{2, 2, 2, 5}));
    // Every end lies on the ring.
    for (size_t i = 3; i + 1 < segs.size(); ++i)
        for (auto [x, y] : {std::pair{segs[i].x0, segs[i].y0}, {segs[i].x1, segs[i].y1}})
            EXPECT_TRUE(((x == 2 || x == 6) && y >= 2 && y <= 6) || ((y == 2 || y == 6) && x >= 2 && x <= 6));
}

TEST_F(Chainfit, ToleranceTiesAndLowThresholds) {
    // A bump of height 2 over a chord along row 5.
    auto bump = [] {
        auto im = newImage<BinaryImage>(12, 9);
        for (auto [x, y] : {std::pair{2, 5}, {3, 5}, {4, 4}, {5, 3}, {6, 4}, {7, 5}, {8, 5}}) im->data[y][x] = 1;
        return im;
    };
    auto a = bump();
    EXPECT_EQ(fit(a.get(), 2.0f, 1), (std::vector<Seg>{{2, 5, 8, 5}}));  // distance 2 == tolerance
    auto b = bump();
    // Split at the peak; equal halves keep the first piece in hand.
    EXPECT_EQ(fit(b.get(), 1.99f, 1), (std::vector<Seg>{{2, 5, 4, 4}, {5, 3, 8, 5}}));
    // Tolerances and minimum lengths of 1 or less, NaN included, act as 1.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Seg> at_one;
    {
        auto c = bump();
        at_one = fit(c.get(), 1.0f, 1.0f);
    }
    for (auto [tol, len] : {std::pair{0.2f, 0.0f}, {-3.0f, -1.0f}, {nan, nan}}) {
        auto c = bump();
        EXPECT_EQ(fit(c.get(), tol, len), at_one);
    }
}

TEST_F(Chainfit, LongCurveOverflowsThePathBufferWithAWarning) {
    // A serpentine of 14 rows of 26 pixels in a 30x30 image: 5 * (30 + 30) = 300 points fit.
    auto im = newImage<BinaryImage>(30, 30);
    int pixels_set = 0;
    for (int r = 0; r < 14; ++r) {
        const int y = 1 + 2 * r;
        line(im.get(), 2, y, 27, y);
        pixels_set += 26;
        if (r < 13) {
            const int x = r % 2 == 0 ? 27 : 2;
            im->data[y + 1][x] = 1;
            ++pixels_set;
        }
    }
    ASSERT_GT(pixels_set, 300);
    auto segs = fit(im.get(), 1, 1, SPLIT_CHAIN_MARKERS);
    const std::vector<greytest::PanicReport> reports = panics.reports();
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "Warning");
    EXPECT_EQ(reports[0].message, "SplitAndMerge: Pathlist overflow!!!");
    EXPECT_EQ(reports[0].file, "chainfit");
    EXPECT_EQ(reports[0].fatal, 0);
    int chains = 0;
    for (const Seg &s : segs) chains += s.x0 == 0 && s.x1 == 0 && s.y0 == s.y1;
    EXPECT_GE(chains, 2);
    EXPECT_EQ(segs[0], (Seg{0, 1, 0, 1}));
}

TEST_F(Chainfit, ManySegmentsSpanSeveralBlocksInScanOrder) {
    auto im = newImage<BinaryImage>(50, 40);
    std::vector<Seg> want;
    for (int y = 2; y < 38; y += 2)
        for (int x = 2; x + 2 < 48; x += 4) {
            line(im.get(), x, y, x + 2, y);
            want.push_back({x, y, x + 2, y});
        }
    ASSERT_GT(want.size(), 100u);
    EXPECT_EQ(fit(im.get(), 1, 1), want);
}

TEST_F(Chainfit, RefusesCoordinatesBeyondSixteenBitsAndNull) {
    for (auto [xb, yb] : {std::pair{32760, 0}, {0, -32770}, {-40000, 5}}) {
        auto im = newImage<BinaryImage>(10, 10, xb, yb);
        pixels(im.get())[0] = 1;
        pixels(im.get())[55] = 1;
        EXPECT_EQ(splitAndMerge(im.get(), 1, 1), nullptr);
        EXPECT_EQ(pixels(im.get())[0], 1);  // untouched
    }
    auto edge = newImage<BinaryImage>(10, 10, 32758, -32768);  // just fits
    line(edge.get(), 32759, -32765, 32763, -32765);
    EXPECT_EQ(fit(edge.get(), 1, 1), (std::vector<Seg>{{32759, -32765, 32763, -32765}}));
    EXPECT_EQ(splitAndMerge(nullptr, 1, 1), nullptr);
}

// ---------------------------------------------------------------------------
// Edge intensities.

namespace {

// Pixel (x, y) = 10 y + x.
OwnedImage<GrayImage> ramp_image(int w, int h, int xb = 0, int yb = 0) {
    auto im = newImage<GrayImage>(w, h, xb, yb);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pixels(im.get())[y * w + x] = (uint8_t)(10 * y + x);
    return im;
}

OwnedVector<SegmentVector> segment_vector(std::initializer_list<Segment> s, int first = 0) {
    auto v = (SegmentVector)vec_New_(VECTOR_RECORD, (int)s.size(), first, sizeof(Segment), sizeof(SegmentVectorRec), 0);
    int i = first;
    for (const Segment &x : s) v->data[i++] = x;
    v->count = (int)s.size();
    return OwnedVector<SegmentVector>(v);
}

std::vector<std::pair<int, int>> means(GrayImage im, SegmentVector s, int depth) {
    OwnedVector<EdgeIntensityVector> r(getEdgeIntensities(im, s, depth));
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->header->first, 0);
    EXPECT_EQ(r->count, vecGetLength(r.get()));
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < vecGetLength(r.get()); ++i) out.push_back({r->data[i].left, r->data[i].right});
    return out;
}

}  // namespace

TEST_F(Chainfit, EdgeIntensitiesOnBothSides) {
    auto im = ramp_image(10, 10);
    // clang-format off
    auto segs = segment_vector({
        {2, 5, 6, 5},  // left: row 4, columns 2..5; right: row 6
        {6, 5, 2, 5},  // reversed: sides swap, columns 6..3
        {2, 0, 6, 0},  // left row -1 truncates onto row 0
        {3, 3, 3, 3},  // zero length
        {0, 1, 0, 1},  // a marker
        {8, 2, 8, 6},  // vertical, downward: left is column 9, right column 7
        {2, 2, 5, 5},  // diagonal
    });
    // clang-format on
    const std::vector<std::pair<int, int>> want = {
        {(42 + 43 + 44 + 45) / 4, (62 + 63 + 64 + 65) / 4},
        {(66 + 65 + 64 + 63) / 4, (46 + 45 + 44 + 43) / 4},
        {(2 + 3 + 4 + 5) / 4, (12 + 13 + 14 + 15) / 4},
        {0, 0},
        {0, 0},
        {(29 + 39 + 49 + 59) / 4, (27 + 37 + 47 + 57) / 4},
        {-1, -1},  // computed below
    };
    auto got = means(im.get(), segs.get(), 1);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i + 1 < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "segment " << i;
    // Diagonal by hand: L = 3 sqrt 2, S = 4, u = (1, 1)/sqrt 2; the left line
    // runs from (2.707, 1.293) and reads (3,1) (3,2) (4,3) (5,3); the right
    // one from (1.293, 2.707) reads (1,3) (2,3) (3,4) (3,5).
    EXPECT_EQ(got[6], std::make_pair((13 + 23 + 34 + 35) / 4, (31 + 32 + 43 + 53) / 4));

    for (int depth : {0, -5, INT_MIN})
        for (auto m : means(im.get(), segs.get(), depth)) EXPECT_EQ(m, std::make_pair(0, 0));
}

TEST_F(Chainfit, EdgeIntensitiesIgnoreSamplesOutsideAndHugeDepthsStayCheap) {
    auto im = ramp_image(10, 10, 5, -3);
    auto segs = segment_vector({{7, 0, 11, 0}, {-30000, -30000, 30000, 30000}, {5, 6, 14, 6}}, 2);
    const auto small = means(im.get(), segs.get(), 40);
    const auto huge = means(im.get(), segs.get(), INT_MAX);
    EXPECT_EQ(small, huge);
    // Depth 1 of the first (image rows -3..6): the left line at row -1 lies
    // at -0.5 after rounding and truncates onto row 0; the right is row 1.
    auto one = means(im.get(), segs.get(), 1);
    EXPECT_EQ(one[0], std::make_pair((32 + 33 + 34 + 35) / 4, (42 + 43 + 44 + 45) / 4));
    // The last lies on the bottom row: its right side is outside the image.
    EXPECT_EQ(one[2].second, 0);
    EXPECT_EQ(getEdgeIntensities(nullptr, segs.get(), 1), nullptr);
    EXPECT_EQ(getEdgeIntensities(im.get(), nullptr, 1), nullptr);
}
