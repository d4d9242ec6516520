// Tests of point-set files: text and image forms, rejections, rasterising and shuffling.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bilevel/dotload.h"
#include "core/image.h"
#include "io/imagefile.h"
#include "support/files.h"

using namespace greylib;

namespace {

using greytest::file_with;
using greytest::OwnedFile;
// The point list is released with std::free, so the default deleter of unique_ptr would not match.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using OwnedPoints = std::unique_ptr<point, FreeDeleter>;

// The "Assert failure" report of `message` from this module, as a death-test pattern.
std::string assert_report(const std::string &message) {
    // Characters with a meaning in regular expressions get a backslash, so "!(a)" becomes
    // "!\(a\)". The line number is matched as any digits, which keeps the pattern valid when the
    // module's lines move.
    std::string re = "Assert failure: ";
    for (char c : message) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) re += '\\';
        re += c;
    }
    return re + " \\(dotload:[0-9]+, greylib dotload\\)";
}

// Holds what one read_pts call gives back and owns both results. A null list means that the read
// failed.
struct Read {
    OwnedPoints list;
    unsigned xsize = 0, ysize = 0, npts = 0;
    OwnedImage<BinaryImage> bim;
    // Call this only after checking the list, because npts is trusted as its length.
    std::vector<std::pair<int, int>> points() const {
        std::vector<std::pair<int, int>> v;
        for (unsigned i = 0; i < npts; ++i) v.emplace_back(list.get()[i].x, list.get()[i].y);
        return v;
    }
};

// The caller keeps the stream. The raw image pointer starts as null and stays so when no image is
// asked for, and the result takes ownership right after the call.
Read read_from(FILE *f, bool want_bim) {
    Read r;
    BinaryImage bim = nullptr;
    r.list.reset(read_pts(f, &r.xsize, &r.ysize, &r.npts, want_bim ? &bim : nullptr));
    r.bim.reset(bim);
    return r;
}

Read read_text(const std::string &text, bool want_bim = false) {
    // The stream ends with this function, so list and image have to stand on their own.
    OwnedFile f = file_with(text);
    return read_from(f.get(), want_bim);
}

using Points = std::vector<std::pair<int, int>>;

}  // namespace

TEST(ReadPts, WorkedFileInAnyWhiteSpaceLayout) {
    // Any white space separates numbers, vertical tab and form feed included. Signs are accepted,
    // and "-0" is zero, not a negative coordinate.
    for (const char *text : {"4 3 2 0 0 3 2", "4 3\n2\n0 0\n3 2\n", "\t4\n\n3  2\r\n0\v0\f3\n 2", "+4 3 2 -0 0 3 +2"}) {
        SCOPED_TRACE(text);
        Read r = read_text(text);
        ASSERT_NE(r.list, nullptr);
        EXPECT_EQ(r.xsize, 4u);
        EXPECT_EQ(r.ysize, 3u);
        EXPECT_EQ(r.npts, 2u);
        EXPECT_EQ(r.points(), (Points{{0, 0}, {3, 2}}));
    }
}

TEST(ReadPts, ReadsNothingAfterTheLastPair) {
    OwnedFile f = file_with("4 3 1 2 1  7 junk");
    Read r = read_from(f.get(), false);
    ASSERT_NE(r.list, nullptr);
    EXPECT_EQ(r.points(), (Points{{2, 1}}));
    // "4 3 1 2 1" is nine characters long. The character that ends the last number must still be
    // unread, so that a caller can go on from there.
    EXPECT_EQ(std::ftell(f.get()), 9);
    // The same file read again from there is a text list that fails.
    unsigned x, y, n;
    // The second read takes 7 as the width and then meets "junk" where the height should be.
    EXPECT_EQ(read_pts(f.get(), &x, &y, &n, nullptr), nullptr);
}

TEST(ReadPts, CountZeroIsAValidEmptyList) {
    Read r = read_text("5 2 0", true);
    // An empty list must not be null, since null is how failure is reported.
    ASSERT_NE(r.list, nullptr);
    EXPECT_EQ(r.npts, 0u);
    ASSERT_NE(r.bim, nullptr);
    EXPECT_EQ(r.bim->header->width, 5);
    EXPECT_EQ(r.bim->header->height, 2);
    const signed char *p = pixels(r.bim.get());
    EXPECT_EQ(std::count(p, p + 10, 0), 10);
}

TEST(ReadPts, TextBranchImageHasTheFrameGeometry) {
    Read r = read_text("4 3 3 0 0 3 2 1 2", true);
    ASSERT_NE(r.list, nullptr);
    ASSERT_NE(r.bim, nullptr);
    const ImageHeader *h = r.bim->header;
    EXPECT_EQ(h->type, IMAGE_BINARY);
    EXPECT_EQ(h->width, 4);
    EXPECT_EQ(h->height, 3);
    EXPECT_EQ(h->xbase, 0);
    EXPECT_EQ(h->ybase, 0);
    // With a width of 4 the points (0, 0), (3, 2) and (1, 2) fall on indices 0, 2 * 4 + 3 = 11 and
    // 2 * 4 + 1 = 9.
    const std::vector<signed char> expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    EXPECT_EQ(std::vector<signed char>(pixels(r.bim.get()), pixels(r.bim.get()) + 12), expected);
}

// Every malformed, short or out-of-range file fails; the sizes and count are
// never wrapped into unsigned values.
TEST(ReadPts, Rejections) {
    // The big numbers sit at the edges of 32-bit arithmetic. 4294967296 is 2^32 and would wrap to
    // 0, turning a bad size or count into a harmless-looking one. A count of 536870912 at 8 bytes
    // a point is exactly 2^32 bytes. One point fewer passes that limit, and the read then has to
    // fail because the pairs run out.
    const struct {
        const char *label, *text;
        // clang-format off
    } cases[] = {
        {"empty file", ""},
        {"only white space", " \n\t "},
        {"not a number", "abc"},
        {"height missing", "4"},
        {"count missing", "4 3"},
        {"count not a number", "4 3 x"},
        {"sign without digits", "4 3 - 2"},
        {"file ends before the pairs", "4 3 2 0 0"},
        {"file ends inside a pair", "4 3 2 0 0 3"},
        {"x equal to the width", "4 3 1 4 0"},
        {"y equal to the height", "4 3 1 0 3"},
        {"negative x", "4 3 1 -1 0"},
        {"negative y", "4 3 1 0 -2"},
        {"x beyond 32 bits", "4 3 1 4294967296 0"},
        {"x below 32 bits", "4 3 1 -4294967297 0"},
        {"hexadecimal coordinate", "4 3 1 0x1 0"},
        {"negative width", "-5 3 0"},
        {"negative height", "4 -1 0"},
        {"width that would wrap to 0", "4294967296 3 0"},
        {"width beyond int", "2147483648 3 0"},
        {"negative count", "4 3 -1"},
        {"count that would wrap to 0", "4 3 4294967296"},
        {"count whose bytes pass 32 bits", "4 3 536870912 0 0"},
        {"huge count with few pairs", "4 3 536870911 0 0 1 1"},
        {"zero-size frame with a point", "0 0 1 0 0"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Failure must look the same in both modes: no list, and no image left behind for the
        // caller.
        for (bool want_bim : {false, true}) {
            Read r = read_text(c.text, want_bim);
            EXPECT_EQ(r.list, nullptr);
            EXPECT_EQ(r.bim, nullptr);
        }
    }
}

TEST(ReadPts, LargestSizesAndCountsAreAccepted) {
    // No image is asked for, so the frame costs no memory. The largest valid coordinate is one
    // below the size, 2147483646.
    Read r = read_text("2147483647 2147483647 2 2147483646 0 0 2147483646");
    ASSERT_NE(r.list, nullptr);
    EXPECT_EQ(r.xsize, 2147483647u);
    EXPECT_EQ(r.points(), (Points{{2147483646, 0}, {0, 2147483646}}));
}

// Regression: a text file of a few bytes with the frame 2 x 499909920 and the
// image asked for made a 1 GB image with a 4 GB row table (found by
// fuzz/fuzz_dotload).  A frame that becomes an image keeps within the
// image-file limits; without the image any frame is fine.
TEST(ReadPts, FrameOfTheImageKeepsWithinTheImageFileLimits) {
    // The side limits follow the constants, whereas the 16384 cases are written out and have to
    // change together with IMAGE_FILE_MAX_PIXELS. 16384 * 16384 is 268435456 pixels, and 16385 *
    // 16384 is 16384 more.
    const std::string side = std::to_string(IMAGE_FILE_MAX_SIDE);
    const std::string beyond = std::to_string(IMAGE_FILE_MAX_SIDE + 1);
    const struct {
        std::string text;
        bool accepted;
        // clang-format off
    } cases[] = {
        {"2 499909920 0", false},
        {beyond + " 1 0", false},
        {"1 " + beyond + " 0", false},
        {"16385 16384 0", false},  // one row beyond IMAGE_FILE_MAX_PIXELS
        {side + " 1 1 " + std::to_string(IMAGE_FILE_MAX_SIDE - 1) + " 0", true},
        {"1 " + side + " 0", true},
        {"16384 16384 1 16383 16383", true},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Read r = read_text(c.text, true);
        // List and image come or fail together; a frame too big for the image must not leave a
        // list without one.
        EXPECT_EQ(r.list != nullptr, c.accepted);
        EXPECT_EQ(r.bim != nullptr, c.accepted);
        if (c.accepted) {
            EXPECT_EQ((unsigned)r.bim->header->width, r.xsize);
            EXPECT_EQ((unsigned)r.bim->header->height, r.ysize);
        }
        EXPECT_NE(read_text(c.text, false).list, nullptr);  // no image, no limit
    }
}

// More points than the first allocation holds: the list grows and keeps them all.
TEST(ReadPts, ListGrowsToTheDeclaredCount) {
    const unsigned n = 5000;
    std::string text = "100 100 " + std::to_string(n);
    Points expected;
    for (unsigned i = 0; i < n; ++i) {
        // Both patterns repeat after 100 points, so (0, 0) returns at i = 100. Duplicates have to
        // stay in the list, in file order.
        const int x = (int)(i * 7 % 100), y = (int)(i * 13 % 100);
        text += ' ';
        text += std::to_string(x);
        text += ' ';
        text += std::to_string(y);
        expected.emplace_back(x, y);
    }
    Read r = read_text(text);
    ASSERT_NE(r.list, nullptr);
    EXPECT_EQ(r.points(), expected);
}

// Image files: only pixels equal to exactly 1 are points, in raster order.
TEST(ReadPts, ImageFileGivesThePixelsEqualToOne) {
    // The first byte P makes this an image file. Of its pixels 0 1 2 / 1 3 1, those equal to 1 lie
    // at (1, 0), (0, 1) and (2, 1).
    const std::string pgm = "P2\n3 2\n5\n0 1 2\n1 3 1\n";
    for (bool want_bim : {false, true}) {
        OwnedFile f = file_with(pgm);
        Read r = read_from(f.get(), want_bim);
        ASSERT_NE(r.list, nullptr);
        EXPECT_EQ(r.xsize, 3u);
        EXPECT_EQ(r.ysize, 2u);
        EXPECT_EQ(r.points(), (Points{{1, 0}, {0, 1}, {2, 1}}));
        if (want_bim) {
            ASSERT_NE(r.bim, nullptr);
            EXPECT_EQ(r.bim->header->type, IMAGE_BINARY);
            // The image keeps the file's values, including 2 and 3; it is not reduced to zeros and
            // ones.
            const std::vector<signed char> expected = {0, 1, 2, 1, 3, 1};
            EXPECT_EQ(std::vector<signed char>(pixels(r.bim.get()), pixels(r.bim.get()) + 6), expected);
        }
    }
}

TEST(ReadPts, ImageFileWithoutOnesIsAnEmptyList) {
    Read r = read_text("P1\n2 2\n0 0 0 0\n", true);
    ASSERT_NE(r.list, nullptr);
    EXPECT_EQ(r.npts, 0u);
    EXPECT_EQ(r.xsize, 2u);
    ASSERT_NE(r.bim, nullptr);
}

TEST(ReadPts, UnreadableImageFileFails) {
    // The texts are a lone P, a bitmap with two of its four pixels, a grey value of 200, which a
    // signed char pixel cannot hold, and an unknown format letter.
    for (const char *text : {"P", "P1\n2 2\n0 1\n", "P2\n2 1\n255\n0 200\n", "Pz"}) {
        SCOPED_TRACE(text);
        Read r = read_text(text, true);
        EXPECT_EQ(r.list, nullptr);
        EXPECT_EQ(r.bim, nullptr);
    }
}

TEST(ReadPtsDeathTest, NullArgumentsInOrder) {
    OwnedFile f = file_with("1 1 0");
    unsigned v;
    // The arguments are checked from left to right, so with all of them null the stream is the one
    // reported. Each later call supplies one more and moves the report to the next.
    EXPECT_EXIT(read_pts(nullptr, nullptr, nullptr, nullptr, nullptr), testing::ExitedWithCode(134),
                assert_report("!(file != (FILE *)NULL)"));
    EXPECT_EXIT(read_pts(f.get(), nullptr, nullptr, nullptr, nullptr), testing::ExitedWithCode(134),
                assert_report("!(xsize != (unsigned *)NULL)"));
    EXPECT_EXIT(read_pts(f.get(), &v, nullptr, nullptr, nullptr), testing::ExitedWithCode(134),
                assert_report("!(ysize != (unsigned *)NULL)"));
    EXPECT_EXIT(read_pts(f.get(), &v, &v, nullptr, nullptr), testing::ExitedWithCode(134),
                assert_report("!(npts != (unsigned *)NULL)"));
}

TEST(PtsToBim, GeometryAndPixelsWithBases) {
    // Points are given in absolute coordinates: the frame covers x from -2 to 2 and y from 7 to
    // 10, and the first two points are its opposite corners. The repeated (0, 8) sets one pixel,
    // which leaves 3 ones and 17 zeros among the 20.
    const point pts[] = {{-2, 7}, {2, 10}, {0, 8}, {0, 8}};
    OwnedImage<BinaryImage> bim(pts_to_bim(5, 4, -2, 7, 4, pts));
    ASSERT_NE(bim, nullptr);
    const ImageHeader *h = bim->header;
    EXPECT_EQ(h->width, 5);
    EXPECT_EQ(h->height, 4);
    EXPECT_EQ(h->xbase, -2);
    EXPECT_EQ(h->ybase, 7);
    EXPECT_EQ(bim->data[7][-2], 1);
    EXPECT_EQ(bim->data[10][2], 1);
    EXPECT_EQ(bim->data[8][0], 1);
    const signed char *p = pixels(bim.get());
    EXPECT_EQ(std::count(p, p + 20, 1), 3);
    EXPECT_EQ(std::count(p, p + 20, 0), 17);
}

TEST(PtsToBim, EmptyListAndExtremeBases) {
    // The list pointer must not be null even for a count of zero, hence an array with one unused
    // element.
    const point none[1] = {};
    OwnedImage<BinaryImage> empty(pts_to_bim(3, 2, 0, 0, 0, none));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(std::count(pixels(empty.get()), pixels(empty.get()) + 6, 0), 6);

    const point corner[] = {{INT_MAX, INT_MAX}, {INT_MAX - 2, INT_MAX - 1}};
    // The last column is INT_MAX - 2 + 2 = INT_MAX and still fits an int, but the bound one past
    // it does not. A range check that forms xbase + width in int would overflow here.
    OwnedImage<BinaryImage> far(pts_to_bim(3, 2, INT_MAX - 2, INT_MAX - 1, 2, corner));
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(far->data[INT_MAX][INT_MAX], 1);
    EXPECT_EQ(far->data[INT_MAX - 1][INT_MAX - 2], 1);

    // 3 + INT_MAX is a valid unsigned width but too large for an image. It gives null, whereas bad
    // points end the process.
    EXPECT_EQ(pts_to_bim(3u + (unsigned)INT_MAX, 1, 0, 0, 0, none), nullptr);
}

TEST(PtsToBimDeathTest, NullListAndOutsidePoints) {
    // The text of the failed condition, which the report repeats word for word.
    const char *outside =
        "!(((pts[i].x >= xbase) && (pts[i].x < xbase + (int)width)) && ((pts[i].y >= ybase) && (pts[i].y < ybase + "
        "(int)height)))";
    EXPECT_EXIT(pts_to_bim(2, 2, 0, 0, 0, nullptr), testing::ExitedWithCode(134),
                assert_report("!(pts != (point *)NULL)"));
    // One point just past each side of the 2 x 2 frame: right, below, left and above.
    for (point p : {point{2, 0}, point{0, 2}, point{-1, 0}, point{0, -1}}) {
        EXPECT_EXIT(pts_to_bim(2, 2, 0, 0, 1, &p), testing::ExitedWithCode(134), assert_report(outside));
    }
    // An upper bound past INT_MAX does not wrap.
    const point low = {INT_MIN, 0};
    EXPECT_EXIT(pts_to_bim(2, 1, INT_MAX - 1, 0, 1, &low), testing::ExitedWithCode(134), assert_report(outside));
}

TEST(ShufflePts, SwapsByTheDrawsOfRandom) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        // Predicts the outcome from the first draw, then seeds again so that the shuffle meets the
        // same sequence. With two points an odd draw swaps them and an even one leaves them.
        srandom(seed);
        const bool swapped = (unsigned)random() % 2u == 1u;
        // The second draw of the sequence. If random() returns it after the shuffle, the shuffle
        // has used exactly one.
        const long next = random();
        srandom(seed);
        point pts[2] = {{1, 2}, {3, 4}};
        EXPECT_EQ(shuffle_pts(pts, 2), pts);
        EXPECT_EQ(pts[0].x, swapped ? 3 : 1);
        EXPECT_EQ(pts[1].x, swapped ? 1 : 3);
        EXPECT_EQ(random(), next);  // exactly one draw
    }
}

TEST(ShufflePts, PermutesInPlaceAndDrawsNothingForShortLists) {
    srandom(11);
    std::vector<point> pts;
    // y = -x ties the two coordinates together, so a swap that moved only one of them would be
    // seen.
    for (int i = 0; i < 1000; ++i) pts.push_back({i, -i});
    shuffle_pts(pts.data(), (unsigned)pts.size());
    std::vector<int> xs;
    for (const point &p : pts) {
        EXPECT_EQ(p.y, -p.x);
        xs.push_back(p.x);
    }
    EXPECT_FALSE(std::is_sorted(xs.begin(), xs.end()));
    // Sorted again, the values must be 0 to 999 once each: no point lost and none doubled.
    std::sort(xs.begin(), xs.end());
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(xs[i], i);

    // Same replay as above: if the first draw is still to come after lists of one and zero points,
    // neither of them used the generator. The empty list may even be null.
    srandom(5);
    const long first = random();
    srandom(5);
    point one = {7, 8};
    shuffle_pts(&one, 1);
    shuffle_pts(nullptr, 0);
    EXPECT_EQ(random(), first);
    EXPECT_EQ(one.x, 7);
}

// Arbitrary bytes, biased toward the tokens the reader looks at, through an
// in-memory stream: every read ends in a list or null, and a list always
// satisfies the frame bounds it reports (run under the sanitizers too).
TEST(ReadPts, ArbitraryBytesAreReadSafely) {
    // Mostly digits and white space, so that many strings get past the first numbers; about one
    // byte in eight is arbitrary instead.
    const std::string alphabet = "0123456789  \n\t-+Px#";
    // A fixed seed makes a failing round repeatable.
    std::srand(3);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        const int length = std::rand() % 40;
        for (int i = 0; i < length; ++i)
            bytes += std::rand() % 8 == 0 ? (char)(std::rand() % 256) : alphabet[std::rand() % alphabet.size()];
        // Every third round starts with a valid 3 x 3 frame and a count of 0 to 3, which takes the
        // reader as far as the pairs.
        if (round % 3 == 0) bytes = "3 3 " + std::to_string(std::rand() % 4) + " " + bytes;
        // A zero-length buffer is not portable here, so an empty string is opened over its
        // terminating null byte. Reading that byte away leaves the stream at its end, as with an
        // empty file.
        FILE *f = fmemopen(bytes.data(), bytes.size() ? bytes.size() : 1, "r");
        if (bytes.empty()) std::fgetc(f);
        Read r = read_from(f, round % 2 == 0);
        std::fclose(f);
        if (!r.list) continue;
        // Streams that begin with P go to the image reader; the bounds below are checked for text
        // lists.
        if (!bytes.empty() && bytes[0] == 'P') continue;
        for (auto [x, y] : r.points()) {
            // The cast turns a negative coordinate into a huge one, so a single comparison covers
            // both ends of the range.
            EXPECT_LT((unsigned)x, r.xsize);
            EXPECT_LT((unsigned)y, r.ysize);
        }
    }
}
