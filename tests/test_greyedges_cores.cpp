// Tests of greyedges on several threads: the detector's bands and the threaded noise median against their one-call twins, and -j 1 against -j 2 end to end.
// labels: threads
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apps/edgedefaults.h"
#include "core/image.h"
#include "core/threads.h"
#include "edges/canny.h"
#include "edges/canny_testing.h"
#include "filters/smooth.h"
#include "io/imagefile.h"

namespace fs = std::filesystem;

namespace {

using greylib::OwnedImage;

// Pictures to find edges in, `width` x `height`, smoothed where a real run would be.
enum class Picture { Noise, Discs, Steps, Flat, WithNaN, Camera };

// Returns null when the photo or its mask can't be had, which the caller asserts on. Camera
// ignores the size and seed arguments, so a case that uses it must state the photo's real size:
// the test indexes the pixels by the case's numbers.
OwnedImage<FloatImage> picture(Picture kind, int width, int height, unsigned seed) {
    if (kind == Picture::Camera) {  // the bundled photo smoothed as greyedges does by default
        const std::string path = std::string(GREYLIB_SOURCE_DIR) + "/data/camera.pgm";
        OwnedImage<FloatImage> photo(static_cast<FloatImage>(imLoadPath(IMAGE_FLOAT, path.c_str())));
        greylib::OwnedVector<FloatVector> mask(smoothMakeGaussianMask(2.0f, 4.0f));
        if (!photo || !mask) return nullptr;
        return OwnedImage<FloatImage>(static_cast<FloatImage>(smooth_Image_(photo.get(), mask.get())));
    }
    OwnedImage<FloatImage> image = greylib::newImage<FloatImage>(width, height);
    // A fixed seed makes a failing case repeatable. The distribution's sequence depends on the
    // standard library, which does no harm here because the tests compare two results of one run
    // and store no expected pixels.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float v = 0.0f;
            switch (kind) {
                case Picture::Noise: v = 100.0f + noise(random) * 4.0f; break;
                case Picture::Discs:
                    // Discs of radius 7 centred at (11, 9) in tiles of 23 x 19, so neighbours
                    // don't touch and their outlines form many closed curves that cross the seams
                    // between bands.
                    v = (std::hypot(x % 23 - 11.0, y % 19 - 9.0) < 7.0 ? 200.0f : 50.0f) + noise(random);
                    break;
                // Blocks of 5 x 7 pixels alternate between two exact levels with no noise added,
                // which gives many equal values for the detector to break ties on.
                case Picture::Steps: v = ((x / 5 + y / 7) % 2 ? 180.0f : 20.0f); break;
                case Picture::Flat: v = 77.0f; break;
                case Picture::Camera: break;
                case Picture::WithNaN:
                    v = (x > y ? 150.0f : 30.0f) + noise(random);
                    if ((x * 7 + y * 13) % 97 == 0) v = std::numeric_limits<float>::quiet_NaN();
                    // Infinity is written after NaN and wins where both patterns hit, as at (0,
                    // 0), where both remainders are 0.
                    if ((x * 11 + y * 3) % 89 == 0) v = std::numeric_limits<float>::infinity();
                    break;
            }
            image->data[y][x] = v;
        }
    // The size test below takes the vector's length less one as the mask's reach to each side. A
    // vector of 5 entries would reach 4 pixels each way, so an image whose shorter side is 8 or
    // less would be returned raw.
    greylib::OwnedVector<FloatVector> mask(smoothMakeGaussianMask(1.0f, 4.0f));
    // Too small for the mask, or kept raw for its non-finite pixels and exact levels.
    if (kind == Picture::Flat || kind == Picture::WithNaN ||
        2 * (vecGetLength(mask.get()) - 1) >= std::min(width, height))
        return image;
    return OwnedImage<FloatImage>(static_cast<FloatImage>(smooth_Image_(image.get(), mask.get())));
}

// The detector's row bands (cut small here: bands of at least one pixel) against
// one thread, with seams everywhere.
TEST(CannyBands, GiveTheBitsOfOneThread) {
    struct Case {
        const char *label;
        Picture kind;
        int width, height;
        // A negative t2 stands for a single threshold, and it also leaves out the comparison with
        // relative thresholds further down. Some cases deliberately pass t1 above t2, or zeros.
        float t1, t2;
        int band_rows, workers;  // band_rows: rows a band at least (the pixels it holds at the least)
    };
    // clang-format off
    const Case cases[] = {
        {"noise, two thresholds, bands of 5, 2 threads", Picture::Noise, 61, 47, 6.0f, 12.0f, 5, 2},
        {"noise, bands of 1 row, 3 threads", Picture::Noise, 40, 33, 6.0f, 12.0f, 1, 3},
        {"noise, bands of 2 rows, 1 thread", Picture::Noise, 33, 40, 4.0f, 9.0f, 2, 1},
        {"discs, chains across many seams", Picture::Discs, 97, 131, 3.0f, 20.0f, 4, 2},
        {"discs, exchanged thresholds", Picture::Discs, 80, 64, 20.0f, 3.0f, 8, 2},
        {"discs, single threshold", Picture::Discs, 80, 64, 5.0f, -1.0f, 8, 2},
        {"discs, zero low threshold (floored)", Picture::Discs, 50, 70, 0.0f, 10.0f, 3, 2},
        {"discs, both zero", Picture::Discs, 50, 70, 0.0f, 0.0f, 3, 2},
        {"discs, zero high threshold", Picture::Discs, 50, 70, 6.0f, 0.0f, 3, 2},
        {"steps, last band of one row", Picture::Steps, 45, 2 + 3 * 6 + 1, 2.0f, 8.0f, 6, 2},
        {"steps, more threads than bands", Picture::Steps, 30, 30, 2.0f, 8.0f, 14, 8},
        {"flat image: no edges", Picture::Flat, 40, 40, 1.0f, 2.0f, 4, 2},
        {"NaN and infinite pixels", Picture::WithNaN, 64, 64, 5.0f, 15.0f, 4, 2},
        {"NaN, single threshold", Picture::WithNaN, 64, 64, 5.0f, -1.0f, 4, 2},
        {"camera photo, greyedges' bands", Picture::Camera, 512, 512, 0.3584f, 0.7168f, 64, 2},
        {"camera photo, single threshold", Picture::Camera, 512, 512, 0.5f, -1.0f, 64, 2},
        {"too few rows for bands: whole", Picture::Discs, 60, 9, 3.0f, 9.0f, 5, 2},
        {"three rows", Picture::Noise, 20, 3, 3.0f, 9.0f, 1, 2},
        {"narrow", Picture::Noise, 3, 40, 3.0f, 9.0f, 2, 2},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        OwnedImage<FloatImage> image = picture(c.kind, c.width, c.height, 7u + c.width);
        ASSERT_TRUE(image);
        // The reference is taken first, on one thread and before the small band size is set, so
        // `whole` comes from the detector's ordinary settings.
        greySetThreads(1);
        OwnedImage<BinaryImage> whole(cannyEdges(image.get(), c.t1, c.t2));
        greySetThreads(c.workers);
        // The band size is given in pixels, so rows are multiplied by the width: 5 rows of the
        // 61-pixel noise picture make 305. The casts widen both factors before the product is
        // formed.
        cannyTestingSetBandPixels(static_cast<unsigned long>(c.band_rows) * static_cast<unsigned long>(c.width));
        OwnedImage<BinaryImage> banded(cannyEdges(image.get(), c.t1, c.t2));
        OwnedImage<BinaryImage> relative_whole, relative_banded;
        if (c.t2 >= 0.0f) {
            // The same thresholds are quartered for the relative calls, so 6 and 12 become 1.5 and
            // 3.
            relative_banded.reset(cannyEdges(image.get(), c.t1 / 4, c.t2 / 4, .relative = 1));
            // CannyNoiseEstimate is a shared variable that the next call overwrites, so the value
            // of the run on several threads is copied out before the one-thread run starts.
            const float banded_noise = CannyNoiseEstimate;
            greySetThreads(1);
            relative_whole.reset(cannyEdges(image.get(), c.t1 / 4, c.t2 / 4, .relative = 1));
            EXPECT_EQ(CannyNoiseEstimate, banded_noise);
            ASSERT_TRUE(relative_whole && relative_banded);
            // One run over width * height values from the first row's start compares the whole
            // image, which relies on the rows lying one after another in memory.
            EXPECT_TRUE(std::equal(relative_whole->data[0], relative_whole->data[0] + c.width * c.height,
                                   relative_banded->data[0]));
        }
        // Both settings outlive the calls they were made for. They go back to 0 before the next
        // case takes its reference, which would otherwise be computed with this case's small
        // bands, and ahead of the assertions below, which leave the function at once when they
        // fail.
        cannyTestingSetBandPixels(0);
        greySetThreads(0);
        ASSERT_TRUE(whole && banded);
        // The loop below indexes the banded result by the case's size, so a wrong size has to end
        // the test here rather than lead to reads outside the image.
        ASSERT_EQ(banded->header->width, c.width);
        ASSERT_EQ(banded->header->height, c.height);
        EXPECT_EQ(banded->header->xbase, 0);
        EXPECT_EQ(banded->header->ybase, 0);
        // Differences are counted and reported once, not pixel by pixel. The number of marked
        // pixels goes into the message to show how large the disagreement is against the edges
        // found.
        long marked = 0, differing = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                marked += whole->data[y][x] != 0;
                differing += whole->data[y][x] != banded->data[y][x];
            }
        EXPECT_EQ(differing, 0) << "of " << marked << " edge pixels of the whole-image call";
    }
}

// The noise median as it was measured before: every finite cell copied and the middle selected.
double noise_by_copy(FloatImage image) {
    const int width = image->header->width, height = image->header->height;
    const float *p = static_cast<float *>(imPixels(image));
    std::vector<float> cells;
    // A cell is a 2 x 2 block named by its upper left pixel, so the last row and column start
    // none. An image of one row or one column has no cells and yields 0.
    for (int y = 0; y + 1 < height; ++y)
        for (int x = 0; x + 1 < width; ++x) {
            const float *a = p + static_cast<size_t>(y) * width + x, *c = a + width;
            // The mixed difference cancels flat areas and even slopes: 10, 12 over 20, 22 gives 10
            // - 12 - 20 + 22 = 0. For independent noise of deviation s the sum of four pixels has
            // deviation 2s, and the half brings it back to s.
            const float d = std::fabs((a[0] - a[1] - c[0] + c[1]) * 0.5f);
            // NaN has no place in an ordering, so nth_element could not work with it. Infinite
            // differences are dropped too, including those that arise when finite pixels overflow
            // in the subtraction.
            if (std::isfinite(d)) cells.push_back(d);
        }
    if (cells.empty()) return 0.0;
    // With an even count this is the upper of the two middle values, not their mean: of 4 cells it
    // picks index 2, the third smallest. The tested function must make the same choice to match
    // exactly.
    auto middle = cells.begin() + cells.size() / 2;
    std::nth_element(cells.begin(), middle, cells.end());
    // For normally distributed values of deviation 1 the median of the absolute value is about
    // 0.6745, so the division turns the median into an estimate of the standard deviation.
    return *middle / 0.6745;
}

TEST(InputNoise, SelectsTheMedianOfACopyOnAnyNumberOfThreads) {
    struct Case {
        const char *label;
        int width, height;
        int kind;  // 0 noise, 1 constant, 2 non-finite cells, 3 huge and tiny values, 4 integer levels
    };
    // clang-format off
    const Case cases[] = {
        {"1 x 1: no cell", 1, 1, 0},   {"1 x 9: no cell", 1, 9, 0},      {"2 x 2: one cell", 2, 2, 0},
        {"3 x 2", 3, 2, 0},            {"odd", 37, 29, 0},               {"even", 64, 48, 0},
        {"constant", 20, 20, 1},       {"NaN and infinities", 31, 33, 2}, {"huge and tiny", 40, 30, 3},
        {"8-bit levels, ties", 100, 77, 4},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        OwnedImage<FloatImage> image = greylib::newImage<FloatImage>(c.width, c.height);
        std::mt19937 random(c.width * 31 + c.height);
        std::normal_distribution<float> normal(100.0f, 5.0f);
        std::uniform_int_distribution<int> level(0, 255);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                float v = normal(random);
                if (c.kind == 1) v = 3.0f;
                // One pixel in five along a slanted pattern is non-finite, NaN in odd columns and
                // minus infinity in even ones. The cells that touch such a pixel drop out of the
                // median.
                if (c.kind == 2 && (x + 2 * y) % 5 == 0)
                    v = (x % 2) ? std::numeric_limits<float>::quiet_NaN() : -INFINITY;
                // The values are finite but their differences may not be. The cell at (0, 0) gives
                // (3e38 - 2e38) / 2 = 5e37, while its right neighbour adds up 2e38 + 2e38 + 3e38,
                // beyond the largest float, and is left out as infinite.
                if (c.kind == 3) v = (x + y) % 3 == 0 ? 3e38f : (x + y) % 3 == 1 ? 1e-40f : -2e38f;
                if (c.kind == 4) v = static_cast<float>(level(random));
                image->data[y][x] = v;
            }
        const double expected = noise_by_copy(image.get());
        for (int workers : {1, 2, 3, 7}) {
            SCOPED_TRACE(workers);
            // The comparison is exact, with no tolerance: splitting the work must select the very
            // same cell. The smallest images also have fewer cells than workers, down to none at
            // all.
            EXPECT_EQ(greyedges::input_noise(image.get(), workers), expected);
        }
    }
}

// The image widened to floats, as the file reader does.
OwnedImage<FloatImage> widened(GrayImage image) {
    const int width = image->header->width, height = image->header->height;
    OwnedImage<FloatImage> out = greylib::newImage<FloatImage>(width, height);
    // A float holds each level from 0 to 255 exactly, so the widened image carries the same values
    // and a difference in later results can't come from the conversion.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out->data[y][x] = static_cast<float>(image->data[y][x]);
    return out;
}

// 8-bit pictures: random levels over a range, a flat one, and a step pattern with texture.
OwnedImage<GrayImage> byte_picture(int kind, int width, int height, unsigned seed) {
    OwnedImage<GrayImage> image = greylib::newImage<GrayImage>(width, height);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 255), grain(-12, 12);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int v = 0;
            if (kind == 0) v = level(random);
            if (kind == 1) v = 200;
            // Blocks of 6 x 9 pixels at 40 and 190 with grain of up to 12 either way, so the
            // levels stay between 28 and 202 and are not cut off by the clamp.
            if (kind == 2) v = ((x / 6 + y / 9) % 2 ? 190 : 40) + grain(random);
            // In a cell 0, 255 over 255, 0 the difference is |0 - 255 - 255 + 0| / 2 = 255, the
            // top of the range that a count by level has to cover.
            if (kind == 3) v = (x + y) % 2 ? 255 : 0;  // the largest cell differences
            image->data[y][x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    return image;
}

TEST(InputNoise, EightBitPixelsGiveTheValueOfTheirFloats) {
    struct Case {
        const char *label;
        int kind, width, height;
    };
    // clang-format off
    const Case cases[] = {
        {"1 x 1: no cell", 0, 1, 1},       {"7 x 1: no cell", 0, 7, 1},   {"2 x 2: one cell", 0, 2, 2},
        {"random levels, odd cells", 0, 37, 30}, {"random levels, even cells", 0, 65, 49},
        {"flat", 1, 20, 17},               {"steps with grain", 2, 90, 61}, {"checkerboard 0/255", 3, 16, 11},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        OwnedImage<GrayImage> bytes = byte_picture(c.kind, c.width, c.height, 3u + c.width);
        OwnedImage<FloatImage> floats = widened(bytes.get());
        const double expected = greyedges::input_noise(floats.get(), 1);
        // The float result on one thread is first held against the plain copy-and-select median,
        // so the byte version below is compared with a value that has itself been checked.
        EXPECT_EQ(expected, noise_by_copy(floats.get()));
        for (int workers : {1, 2, 3, 7}) {
            SCOPED_TRACE(workers);
            EXPECT_EQ(greyedges::input_noise(bytes.get(), workers), expected);
        }
    }
}

TEST(SmoothWith, EightBitInputGivesTheBitsOfItsFloats) {
    struct Case {
        const char *label, *method;
        float sigma;
        int kind, width, height;
    };
    // clang-format off
    const Case cases[] = {
        {"gauss sigma 1", "gauss", 1.0f, 0, 40, 33},          {"gauss sigma 2.5, steps", "gauss", 2.5f, 2, 61, 47},
        {"threads sigma 2", "threads", 2.0f, 2, 70, 90},      {"threads sigma 1, checkerboard", "threads", 1.0f, 3, 30, 29},
        {"box sigma 1.5", "box", 1.5f, 0, 45, 38},            {"box sigma 3, steps", "box", 3.0f, 2, 64, 50},
        {"box sigma 0.62, checkerboard", "box", 0.62f, 3, 21, 25},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        OwnedImage<GrayImage> bytes = byte_picture(c.kind, c.width, c.height, 11u + c.height);
        OwnedImage<FloatImage> floats = widened(bytes.get());
        // The box method gets a mask built for sigma 0, while the sigma it is to reach goes to
        // smooth_with as its own argument. The other methods get a mask built for the case's
        // sigma.
        greylib::OwnedVector<FloatVector> mask(
            smoothMakeGaussianMask(std::string(c.method) == "box" ? 0.0f : c.sigma, 4.0f));
        ASSERT_TRUE(mask);
        // The two start values differ on purpose: if neither call wrote its achieved sigma, the
        // equality check below would fail instead of passing on two untouched variables.
        float achieved_bytes = -1.0f, achieved_floats = -2.0f;
        OwnedImage<FloatImage> from_bytes(
            greyedges::smooth_with(c.method, bytes.get(), c.sigma, mask.get(), &achieved_bytes));
        OwnedImage<FloatImage> from_floats(
            greyedges::smooth_with(c.method, floats.get(), c.sigma, mask.get(), &achieved_floats));
        ASSERT_TRUE(from_bytes && from_floats);
        EXPECT_EQ(achieved_bytes, achieved_floats);
        ASSERT_EQ(from_bytes->header->width, c.width);
        ASSERT_EQ(from_bytes->header->height, c.height);
        // Comparing bytes is stricter than comparing floats, since it tells 0 from -0. The factor
        // 4 is the size of a float pixel.
        EXPECT_EQ(
            std::memcmp(imPixels(from_bytes.get()), imPixels(from_floats.get()), imPixelCount(from_floats.get()) * 4),
            0);
    }
}

// greyedges end to end: the outputs of -j 1 and of more threads are the same to the byte
// (apart from the command line and time recorded in their comments).
struct Outcome {
    // The program's exit code, or -1 when it did not exit normally, for instance when a signal
    // ended it.
    int status;
    std::string err;
};

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file without its comments: the "#" lines of a Netpbm header, the first XML comment of an SVG.
std::string without_comments(const std::string &text) {
    if (text.rfind("<?xml", 0) == 0) {
        const size_t from = text.find("<!--"), to = text.find("-->");
        // The 3 skips the closing marker itself. When either marker is absent the text comes back
        // whole, so the comparison then covers the full file.
        return from == std::string::npos || to == std::string::npos ? text : text.substr(0, from) + text.substr(to + 3);
    }
    // A Netpbm header: the magic, comment lines, the sizes and (but for P4) the maxval; the
    // pixels follow unchanged.
    const int fields = text.rfind("P4", 0) == 0 ? 2 : 3;
    std::string out;
    size_t at = 0;
    // Whole lines are counted, so width and height must share one line, as in "P5", "301 263",
    // "255". Stopping after the last header line matters: a pixel byte that happens to equal '#'
    // must not be taken for a comment.
    for (int kept = 0; kept < fields && at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[at] != '#') {
            out.append(text, at, end - at);
            ++kept;
        }
        at = end;
    }
    return out + text.substr(at);
}

class GreyEdgesCores : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // The process id and the test's name keep runs that go on at the same time out of each
        // other's files.
        dir = fs::temp_directory_path() / ("greyedges-cores-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left, so that old output is not
        // picked up when a directory is listed.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    Outcome run(const std::string &arguments) {
        // The shell splits the arguments at spaces and handles the redirections. Errors go to a
        // file that run() reads back for the failure message, and the empty standard input keeps
        // the program from waiting on a terminal.
        const std::string command = std::string(GREYEDGES_PATH) + " " + arguments + " > /dev/null 2> " +
                                    (dir / "stderr").string() + " < /dev/null";
        const int raw = std::system(command.c_str());
        // system() returns a wait status, not the exit code, so it has to be unpacked before it
        // can be compared with 0.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "stderr")};
    }
};

TEST_F(GreyEdgesCores, EveryOutputIsTheSameOnOneThreadAndOnMore) {
    // A photo-like picture tall enough for many bands of smoothing, noise counting and Canny.
    OwnedImage<GrayImage> photo = greylib::newImage<GrayImage>(301, 263);
    std::mt19937 random(5);
    std::uniform_int_distribution<int> grain(-9, 9);
    for (int y = 0; y < 263; ++y)
        for (int x = 0; x < 301; ++x) {
            // A disc of radius 90 joined with every third tile of 40 x 30 pixels gives both curved
            // and straight edges. With the grain the levels run from 51 to 189, so the narrowing
            // to a byte loses nothing.
            const bool inside = std::hypot(x - 150.0, y - 130.0) < 90.0 || (x / 40 + y / 30) % 3 == 0;
            photo->data[y][x] = static_cast<uint8_t>((inside ? 180 : 60) + grain(random));
        }
    const fs::path input = dir / "photo.pgm";
    ASSERT_EQ(imSavePath(photo.get(), input.c_str(), "made by the test"), 0);
    const std::string camera = std::string(GREYLIB_SOURCE_DIR) + "/data/camera.pgm";

    struct Case {
        const char *label, *image, *options;
    };
    // The cases keep bare pointers into this string and into `camera`, so both must live until the
    // loop over the cases has ended.
    const std::string photo_path = input.string();
    // clang-format off
    const Case cases[] = {
        {"default thresholds", photo_path.c_str(), ""},
        {"camera, default thresholds, distance map", camera.c_str(), "-d"},
        {"absolute thresholds", photo_path.c_str(), "-a -t 4 12"},
        {"absolute single threshold", photo_path.c_str(), "-a -t 6"},
        {"relative thresholds", camera.c_str(), "-t 2 4"},
        {"box smoothing", photo_path.c_str(), "-m box -s 1.5"},
        {"threads method, sigma 3", camera.c_str(), "-m threads -s 3"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> names;
        for (const char *jobs : {"1", "2", "3"}) {
            const fs::path out = dir / (std::string("j") + jobs);
            fs::remove_all(out);
            const Outcome r = run(std::string(c.image) + " " + c.options + " -q -j " + jobs + " -o " + out.string());
            ASSERT_EQ(r.status, 0) << r.err;
            // The list is rebuilt for each run and ends up holding the files of -j 3. If another
            // run lacks one of them, slurp gives an empty string for it, which differs from a file
            // with content.
            names.clear();
            for (const auto &entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
        }
        // Guards against an empty comparison: without files the loop below would check nothing and
        // still pass.
        ASSERT_GE(names.size(), 3u);
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            const std::string one = without_comments(slurp(dir / "j1" / name));
            EXPECT_EQ(without_comments(slurp(dir / "j2" / name)), one);
            EXPECT_EQ(without_comments(slurp(dir / "j3" / name)), one);
        }
    }
}

}  // namespace

namespace {

// A Netpbm file written byte by byte: a P5 grey file of any maxval (two bytes per sample
// above 255), or a PFM grey file of floats (little-endian, rows bottom to top).
void write_pgm(const fs::path &path, const std::vector<int> &levels, int width, int height, int maxval) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n# made by the test\n" << width << " " << height << "\n" << maxval << "\n";
    for (int v : levels) {
        // Netpbm stores two-byte samples with the high byte first, so a sample of 300 is written
        // as 1 and then 44.
        if (maxval > 255) out.put(static_cast<char>(v >> 8));
        out.put(static_cast<char>(v & 255));
    }
}
void write_pfm(const fs::path &path, const std::vector<float> &values, int width, int height) {
    std::ofstream out(path, std::ios::binary);
    // In a PFM header the sign of the scale gives the byte order, and a negative one means
    // little-endian. The floats below are written just as they lie in memory, so this header fits
    // a little-endian machine.
    out << "Pf\n" << width << " " << height << "\n-1\n";
    for (int y = height - 1; y >= 0; --y)
        out.write(reinterpret_cast<const char *>(&values[static_cast<size_t>(y) * width]),
                  static_cast<std::streamsize>(sizeof(float) * width));
}

}  // namespace

TEST_F(GreyEdgesCores, EightBitFilesGiveTheOutputsOfTheirFloatTwins) {
    // Each picture is written as an integer file and as a float file holding the same values
    // with the same range (its darkest and brightest pixels are the range's ends), so both
    // give the same grey levels, noise floor and edges; only their comments differ.
    const int width = 157, height = 121;
    std::mt19937 random(9);
    std::uniform_int_distribution<int> grain(-8, 8);
    std::vector<int> shape(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool inside = std::hypot(x - 70.0, y - 60.0) < 45.0 || (x / 25 + y / 20) % 3 == 0;
            shape[static_cast<size_t>(y) * width + x] = (inside ? 170 : 70) + grain(random);
        }
    // The other levels lie between 62 and 178, so these two pixels alone fix the ends of the range
    // at 0 and 255.
    shape[0] = 0;
    shape[1] = 255;

    struct Input {
        const char *label;
        int maxval;       // of the integer file; 0: a colour PPM
        // Scales `shape` so that 255 lands on the maxval: 255 * 200 / 255 = 200, and 255 * 257 =
        // 65535.
        double per_unit;  // file value of one level of `shape`
    };
    // clang-format off
    const Input inputs[] = {
        {"8-bit PGM, maxval 255 (the grey levels are the file's)", 255, 1.0},
        {"8-bit PGM, maxval 200 (grey levels mapped)", 200, 200.0 / 255.0},
        {"16-bit PGM (read as floats)", 65535, 257.0},
        {"colour PPM (luminance as floats)", 0, 1.0},
    };
    const char *const options[] = {
        "",                       // default thresholds, gauss on the run's threads
        "-j 1",                   // default thresholds, gauss on one thread
        "-a -t 4 12 -j 1",        // absolute thresholds
        "-a -t 6",                // absolute single threshold
        "-t 2 4",                 // relative thresholds
        "-m box -s 1.5",          // box smoothing, default thresholds
        "-m box -s 2 -a -t 3 9",
        "-m threads -s 3",
        "-m threads -t 2 5",
    };
    // clang-format on
    for (const Input &in : inputs) {
        SCOPED_TRACE(in.label);
        std::vector<int> levels(shape.size());
        std::vector<float> floats(shape.size());
        // Both files share the stem "picture" and differ in extension alone, because the
        // comparison looks up the same output names in both result directories.
        const fs::path integer = dir / (in.maxval == 0 ? "picture.ppm" : "picture.pgm");
        const fs::path twin = dir / "picture.pfm";
        if (in.maxval == 0) {
            // Channels that differ around the level; the twin holds their luminance.
            std::ofstream out(integer, std::ios::binary);
            out << "P6\n" << width << " " << height << "\n255\n";
            for (size_t i = 0; i < shape.size(); ++i) {
                const int v = shape[i];
                // The channels are spread so that the luminance is rarely a whole level. For v =
                // 173 the green is 173 + 5 - 3 = 175 and the blue 173 - 3 = 170, which gives
                // 173.832.
                const int r = v, g = std::clamp(v + (v % 7) - 3, 0, 255), b = std::clamp(v - (v % 5), 0, 255);
                const int rgb[3] = {i == 0 ? 0 : r, i == 0 ? 0 : i == 1 ? 255 : g, i == 0 ? 0 : i == 1 ? 255 : b};
                for (int c : rgb) out.put(static_cast<char>(c));
                // The weights add up to 1000, so black gives 0 and white 255, and the range of the
                // twin has the same ends as the grey levels.
                floats[i] = static_cast<float>((299.0 * rgb[0] + 587.0 * rgb[1] + 114.0 * rgb[2]) / 1000.0);
            }
        } else {
            for (size_t i = 0; i < shape.size(); ++i) {
                levels[i] = static_cast<int>(std::lround(shape[i] * in.per_unit));
                // The twin takes the rounded level, not the exact product: at maxval 200 a shape
                // value of 170 becomes 133.33, and both files hold 133.
                floats[i] = static_cast<float>(levels[i]);
            }
            write_pgm(integer, levels, width, height, in.maxval);
        }
        write_pfm(twin, floats, width, height);
        for (const char *opts : options) {
            SCOPED_TRACE(opts);
            std::vector<std::string> names;
            for (const fs::path &file : {integer, twin}) {
                // The extension without its dot names the output directory, "pgm" or "ppm" for the
                // integer file and "pfm" for the twin, so the two runs don't overwrite each other.
                const fs::path out = dir / file.extension().string().substr(1);
                fs::remove_all(out);
                const Outcome r = run(file.string() + " " + opts + " -d -q -o " + out.string());
                ASSERT_EQ(r.status, 0) << r.err;
                // The twin runs second, so the list kept for the comparison is that of its
                // directory.
                names.clear();
                for (const auto &entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
                std::sort(names.begin(), names.end());
            }
            ASSERT_GE(names.size(), 4u);
            const fs::path a = dir / integer.extension().string().substr(1), b = dir / "pfm";
            for (const std::string &name : names) {
                SCOPED_TRACE(name);
                EXPECT_EQ(without_comments(slurp(a / name)), without_comments(slurp(b / name)));
            }
        }
    }
}
