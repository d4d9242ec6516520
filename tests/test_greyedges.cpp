// End-to-end tests of the greyedges program: known shapes, outputs, failures, -show.
// labels: x11
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "apps/edgedefaults.h"
#include "core/image.h"
#include "core/lasterror.h"
#include "edges/canny.h"
#include "io/imagefile.h"
#include "support/child.h"
#include "support/files.h"
#include "xvfb_server.h"

namespace fs = std::filesystem;

namespace {

using greytest::Outcome;
using greytest::slurp;

// Fixture for the tests that start the real program. Each test gets its own directory, draws its
// inputs there with shape, starts the program with run and reads the files it leaves.
class GreyEdges : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override { dir = greytest::fresh_test_dir("greyedges"); }
    void TearDown() override { fs::remove_all(dir); }

    // Through the shell, which splits `arguments`; standard input is /dev/null.
    Outcome run(const std::string &arguments) {
        greytest::ChildOptions options;
        options.timeout_seconds = 300;
        // The shell splits the command line at blanks and applies its own rules to special
        // characters, so paths placed in the arguments must not contain blanks.
        Outcome r = greytest::run_program({"/bin/sh", "-c", std::string(GREYEDGES_PATH) + " " + arguments}, options);
        // A timeout adds a failure but does not stop the test; the caller still receives the
        // outcome and goes on to check its status.
        if (r.timed_out) ADD_FAILURE() << "greyedges did not finish within five minutes";
        return r;
    }

    // A grey image of `width` x `height`, 200 inside `inside(x, y)` and 40 outside.
    template <class Inside>
    fs::path shape(const char *name, int width, int height, Inside inside) {
        // The predicate is called with column first and row second, while the pixel is addressed
        // by row first.
        greylib::OwnedImage<GrayImage> image = greylib::newImage<GrayImage>(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) image->data[y][x] = inside(x, y) ? 200 : 40;
        // The name may hold a subfolder, as in "images/square.pgm"; that folder must exist before
        // the call.
        fs::path path = dir / name;
        // The two-line comment is saved with each drawn image, and the provenance test later looks
        // for both lines in the outputs. A failed save is recorded without ending the test.
        EXPECT_EQ(imSavePath(image.get(), path.c_str(), "drawn by the test\nsecond line"), 0);
        return path;
    }
};

// One row of segments.txt in its column order: the two end points in pixels, then the grey levels
// seen on the left and on the right side.
struct Seg {
    int x0, y0, x1, y1, left, right;
};

// Reading stops at the first row that does not give six integers. A file that cannot be opened
// yields an empty header, which fails the check, and an empty list, so callers also test that
// segments were found.
std::vector<Seg> read_segments(const fs::path &path) {
    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "# x0 y0 x1 y1 left right");
    std::vector<Seg> segs;
    Seg s;
    while (in >> s.x0 >> s.y0 >> s.x1 >> s.y1 >> s.left >> s.right) segs.push_back(s);
    return segs;
}

double length(const Seg &s) { return std::hypot(s.x1 - s.x0, s.y1 - s.y0); }

// The square is wide compared with the smoothing, so its sides should come out as straight
// segments close to the true border. Each segment must belong to exactly one side.
TEST_F(GreyEdges, SquareGivesFourSidesAlongItsBorder) {
    // Square of columns and rows 20..43: its border lies between 19 and 20 and between 43 and 44.
    // Synthetic images have no noise to measure, so the thresholds are absolute.
    fs::path input = shape("square.pgm", 64, 64, [](int x, int y) { return x >= 20 && x < 44 && y >= 20 && y < 44; });
    Outcome r = run(input.string() + " -o " + (dir / "out").string() + " -s 1 -a -t 10 20 -q");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<Seg> segs = read_segments(dir / "out/segments.txt");
    ASSERT_FALSE(segs.empty());
    // The border runs between two pixel columns, 19 and 20 on the left, hence the half values.
    // With a tolerance of 1 the whole numbers 19 and 20 pass for 19.5, and 43 and 44 for 43.5.
    const double lo = 19.5, hi = 43.5;
    double side_length[4] = {0, 0, 0, 0};  // left, right, top, bottom
    for (const Seg &s : segs) {
        auto near = [](double a, double b) { return std::fabs(a - b) <= 1.0; };
        // Both end points must lie near the same side. A segment that cuts across a corner, or
        // lies away from the border, matches none and gets -1, which ends the test before it could
        // be used as an index.
        int side = near(s.x0, lo) && near(s.x1, lo)   ? 0
                   : near(s.x0, hi) && near(s.x1, hi) ? 1
                   : near(s.y0, lo) && near(s.y1, lo) ? 2
                   : near(s.y0, hi) && near(s.y1, hi) ? 3
                                                      : -1;
        ASSERT_NE(side, -1) << s.x0 << "," << s.y0 << " - " << s.x1 << "," << s.y1;
        side_length[side] += length(s);
        // One side of the segment sees the bright inside, the other the dark outside.
        EXPECT_GT(std::max(s.left, s.right), 150);
        // The square is 200 and its surroundings 40. The limits 150 and 90 leave room for some
        // mixing of the two near the edge but still demand a clear bright side and a clear dark
        // one.
        EXPECT_LT(std::min(s.left, s.right), 90);
    }
    // The corners are rounded off by the smoothing; the straight parts remain.
    for (double l : side_length) EXPECT_GE(l, 12.0);
}

// A curved outline has to be broken into many chords. The test checks that their ends stay on the
// circle and that together they cover most of it.
TEST_F(GreyEdges, DiscSegmentsLieOnItsRim) {
    const double cx = 40, cy = 40, radius = 22;
    fs::path input = shape("disc.pgm", 80, 80, [&](int x, int y) { return std::hypot(x - cx, y - cy) <= radius; });
    Outcome r = run(input.string() + " -o " + (dir / "out").string() + " -s 1.5 -a -t 10 20 -q -tol 1");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Seg> segs = read_segments(dir / "out/segments.txt");
    // At least eight pieces show that the circle was really followed, not replaced by a few long
    // chords whose ends happen to lie on the rim.
    ASSERT_GE(segs.size(), 8u);
    double total = 0;
    for (const Seg &s : segs) {
        EXPECT_NEAR(std::hypot(s.x0 - cx, s.y0 - cy), radius, 1.5);
        EXPECT_NEAR(std::hypot(s.x1 - cx, s.y1 - cy), radius, 1.5);
        total += length(s);
    }
    // The circumference is about 138 pixels, so the segments must add up to more than about 97.
    EXPECT_GT(total, 0.7 * 2 * M_PI * radius);  // the shortest pieces are dropped
}

// Without -q the program prints its summary, and -d adds the distance map to the outputs, so one
// run serves for checking the summary, the comments, the distances and the overlay.
TEST_F(GreyEdges, OutputsCarryTheInputCommentsAndANewProvenanceEntry) {
    fs::path input = shape("square.pgm", 48, 40, [](int x, int y) { return x > 10 && y > 10 && x < 30 && y < 30; });
    Outcome r = run(input.string() + " -o " + (dir / "out").string() + " -s 1 -a -t 10 20 -d");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("48 x 40"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("segments:"), std::string::npos) << r.out;

    for (const char *name : {"edges.pbm", "distance.pgm"}) {
        std::string text = slurp(dir / "out" / name);
        // The entry starts after an empty comment line. Its position is used twice below: the
        // input's comments must come before it, and the program's name must follow it.
        size_t entry = text.find("#\n#>> By ");
        EXPECT_NE(text.find("#drawn by the test\n#second line\n"), std::string::npos) << name;
        ASSERT_NE(entry, std::string::npos) << name;
        EXPECT_LT(text.find("#second line"), entry) << name;
        EXPECT_NE(text.find("greyedges", entry), std::string::npos) << name;  // the command line is recorded
    }
    // The loader returns an untyped image, so the cast must match the type asked for in the call.
    // The owner then frees it at the end of the test.
    greylib::OwnedImage<BinaryImage> edges(
        static_cast<BinaryImage>(imLoadPath(IMAGE_BINARY, (dir / "out/edges.pbm").c_str())));
    ASSERT_TRUE(edges);
    EXPECT_EQ(edges->header->width, 48);
    greylib::OwnedImage<LongImage> distance(
        static_cast<LongImage>(imLoadPath(IMAGE_LONG, (dir / "out/distance.pgm").c_str())));
    ASSERT_TRUE(distance);
    // Chamfer hundredths: 0 on the left side, about ten diagonal steps at the corner.
    EXPECT_EQ(std::min({distance->data[20][10], distance->data[20][11]}), 0);
    // The square begins at column and row 11, so its edge is about ten diagonal steps from the
    // corner. Ten such steps are 14.1 pixels or 1414 hundredths, inside the range of 1000 to 1700.
    EXPECT_GE(distance->data[0][0], 1000);
    EXPECT_LE(distance->data[0][0], 1700);
    std::string svg = slurp(dir / "out/overlay.svg");
    // A reverse search limited to position 0 can match at the very start alone, so this tests how
    // the file begins.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    EXPECT_NE(svg.find("<line "), std::string::npos);
}

// A smoke test of the three smoothing methods with default settings on a real photograph. Each
// method writes to its own folder, so one run cannot pass on the files of another.
TEST_F(GreyEdges, BundledImageWithEveryMethod) {
    for (const char *method : {"gauss", "threads", "box"}) {
        Outcome r =
            run(std::string(GREYLIB_SOURCE_DIR) + "/data/camera.pgm -o " + (dir / method).string() + " -m " + method);
        ASSERT_EQ(r.status, 0) << method << ": " << r.err;
        EXPECT_GT(read_segments(dir / method / "segments.txt").size(), 100u) << method;
        EXPECT_NE(r.out.find("noise:"), std::string::npos) << r.out;
    }
}

// Each bad command must give its exit status and its message, and must not even create the output
// directory. Status 1 stands for input that cannot be read or processed, status 2 for a command
// line that is refused.
TEST_F(GreyEdges, BadInputFailsCleanlyAndWritesNothing) {
    fs::path small = shape("small.pgm", 12, 12, [](int x, int) { return x > 5; });
    std::ofstream(dir / "notes.txt") << "this is not an image\n";
    std::ofstream(dir / "empty.png");
    // The header announces 4 by 4 pixels of one byte, 16 bytes, but just 5 follow.
    std::ofstream(dir / "cut.pgm") << "P5 4 4 255\n" << std::string(5, 'x');
    fs::create_directories(dir / "folder");
    struct Case {
        // In the arguments a leading underscore is read as a minus sign, as the case "_2" shows:
        // its expected message speaks of -2.
        std::string arguments;
        int status;
        std::string message;
        // clang-format off
    } cases[] = {
        {(dir / "missing.pgm").string(), 1, "No such file or directory"},
        {(dir / "notes.txt").string(), 1, "not an image file of a format read here"},
        {(dir / "empty.png").string(), 1, "empty file"},
        {(dir / "cut.pgm").string(), 1, "truncated PGM file"},
        {(dir / "folder").string(), 1, "holds no image files"},
        {small.string() + " -s 4", 1, "too large"},
        {small.string() + " -s 2 -m threads", 1, "too large"},
        {small.string() + " -s 0.3 -m box", 2, "the box method needs 0.62 to 50"},
        {small.string() + " -s 80", 2, "invalid value 80 for -sigma"},
        {small.string() + " -a", 2, "-absolute needs -thresholds"},
        {small.string() + " -m median", 2, "-method must be gauss, threads or box"},
        {small.string() + " -show -q", 2, "-show and -quiet cannot be given together"},
        {small.string() + " -t 1 _2", 2, "invalid value -2 for -thresholds: must be a finite number, 0 or more"},
        {small.string() + " -s x", 2, "invalid value x for -sigma: not a number"},
        {small.string() + " " + small.string() + " -show", 2, "-show shows a single image"},
    };
    // clang-format on
    for (const Case &c : cases) {
        // The name is the same for each case, which works because no case may create it; the check
        // below confirms that each time.
        fs::path out = dir / "out";
        Outcome r = run(c.arguments + " -o " + out.string());
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n" << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.arguments;
    }
}

// A plain file stands where the output directory should go. The program must report this with
// status 1 and leave the file as it was, not replace or empty it.
TEST_F(GreyEdges, UnwritableOutputIsReportedAndOldOutputsSurvive) {
    fs::path input = shape("square.pgm", 32, 32, [](int x, int y) { return x > 8 && y > 8 && x < 24 && y < 24; });
    std::ofstream(dir / "blocker") << "a file where the output directory should be\n";
    Outcome r = run(input.string() + " -o " + (dir / "blocker").string() + " -q");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("output directory"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir / "blocker"), "a file where the output directory should be\n");
}

// The number that follows the first `key` in `text` (after blanks), or -1 when there is none.
double number_after(const std::string &text, const std::string &key) {
    // The first occurrence counts, so a key has to be specific enough not to turn up earlier in
    // the text.
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1.0;
    // strtod skips leading blanks, which lets callers leave out the padding between a label and
    // its number.
    const char *start = text.c_str() + at + key.size();
    char *end = nullptr;
    const double value = std::strtod(start, &end);
    // When strtod converts nothing it sets the end to the start. That keeps a missing number (-1)
    // apart from a real 0.
    return end == start ? -1.0 : value;
}

// Edge pixels per pixel of the image, from the summary lines "...: W x H" and "edges: N pixels".
double density(const std::string &summary) {
    const size_t line = summary.find('\n');
    // The last ": " of the first line is taken, because the path before it might contain one too.
    // A line such as "a.pgm: 48 x 40" leaves ": 48 x 40", from which width and height are read.
    const size_t colon = summary.rfind(": ", line);
    if (line == std::string::npos || colon == std::string::npos) return -1.0;
    const std::string size = summary.substr(colon, line - colon);
    const double width = number_after(size, ": "), height = number_after(size, " x ");
    const double edges = number_after(summary, "edges:");
    // A missing or zero size gives -1 instead of a division by zero. Zero edge pixels are a valid
    // result and give 0.
    return width > 0 && height > 0 && edges >= 0 ? edges / (width * height) : -1.0;
}

// The owner is null when the file cannot be loaded; callers assert on it before they use the
// pixels.
greylib::OwnedImage<BinaryImage> load_edges(const fs::path &path) {
    return greylib::OwnedImage<BinaryImage>(static_cast<BinaryImage>(imLoadPath(IMAGE_BINARY, path.c_str())));
}

const char *const kPhotos[] = {"cat", "grass", "coffee", "text", "portrait", "lowcontrast"};

std::string photo(const char *name) { return std::string(GREYLIB_SOURCE_DIR) + "/data/" + name + ".pgm"; }

// Edge pixels per pixel that the default rule finds on `image` at `sigma` (Gaussian smoothing).
double default_density(FloatImage image, float sigma) {
    // The same mask goes to the smoothing and to the threshold rule, so that the rule judges the
    // noise left by exactly this smoothing.
    greylib::OwnedVector<FloatVector> mask(smoothMakeGaussianMask(sigma, 4.0f));
    float achieved;
    greylib::OwnedImage<FloatImage> smoothed(greyedges::smooth_with("gauss", image, sigma, mask.get(), &achieved));
    greyedges::Defaults rule;
    // Any failure returns -1, which lies below the lower limit of 1% and so fails the caller's
    // check without further handling.
    if (!smoothed || !greyedges::default_thresholds("gauss", image, sigma, mask.get(), 255.0, &rule)) return -1.0;
    greylib::OwnedImage<BinaryImage> edges(cannyEdges(smoothed.get(), rule.low, rule.high));
    if (!edges) return -1.0;
    const signed char *e = greylib::pixels(edges.get());
    // Pixels that are not 0 are counted as edges, and the count is divided by the number of
    // pixels.
    return double(std::count_if(e, e + imPixelCount(edges.get()), [](signed char v) { return v != 0; })) /
           double(imPixelCount(edges.get()));
}

TEST_F(GreyEdges, DefaultsFindEdgesOnEveryPhotoAtEverySigma) {
    // Between 1% and 25% of the pixels, and no fall by more than a factor 3 from one sigma to
    // the next: the thresholds follow the noise that the smoothing leaves, not the texture.
    // The sweep runs the program's rule in this process; the program itself at its default.
    for (const char *name : kPhotos) {
        greylib::OwnedImage<FloatImage> image(static_cast<FloatImage>(imLoadPath(IMAGE_FLOAT, photo(name).c_str())));
        ASSERT_TRUE(image) << name;
        // There is no smaller sigma to compare the first one with, so the check on the fall is
        // skipped at sigma 1.
        double previous = 0.0;
        for (int sigma = 1; sigma <= 8; ++sigma) {
            SCOPED_TRACE(testing::Message() << name << ", sigma " << sigma);
            const double d = default_density(image.get(), static_cast<float>(sigma));
            EXPECT_GE(d, 0.01);
            EXPECT_LE(d, 0.25);
            if (sigma > 1) {
                // A fall from 0.12 to 0.04 is just about the limit; from 0.12 to 0.03 it would
                // fail, as 3 times 0.03 is 0.09. A rise is limited by the 25% bound alone.
                EXPECT_GE(d * 3.0, previous);
            }
            previous = d;
        }
        Outcome r = run(photo(name) + " -o " + (dir / "out").string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The program runs without -s and so uses its default sigma of 2. Both sides divide an
        // edge count by the same number of pixels, so the tiny tolerance demands equal counts; one
        // pixel more or less would show.
        EXPECT_NEAR(density(r.out), default_density(image.get(), 2.0f), 1e-9) << r.out;
    }
}

// The test counts how many edges of the noisy copy are backed by the clean image, not how many
// clean edges are lost. Noise may hide weak edges, but it must not invent many.
TEST_F(GreyEdges, DefaultsKeepTheirEdgesUnderNoise) {
    // The sample image and a copy with Gaussian noise of standard deviation 20: at least 90% of
    // the edge pixels found in the noisy copy lie within one pixel of an edge of the clean one.
    const std::string clean = std::string(GREYLIB_SOURCE_DIR) + "/data/camera.pgm";
    greylib::OwnedImage<GrayImage> image(static_cast<GrayImage>(imLoadPath(IMAGE_GRAY, clean.c_str())));
    ASSERT_TRUE(image);
    // The fixed seed draws the same noise on each run, which keeps the limits below from failing
    // by chance.
    std::mt19937 rng(20);
    std::normal_distribution<double> noise(0.0, 20.0);
    uint8_t *p = greylib::pixels(image.get());
    // The noisy value is rounded and limited to 0..255 before the cast. Without the limit a value
    // of 260 would wrap round to 4 and turn a bright pixel dark.
    for (size_t i = 0; i < imPixelCount(image.get()); ++i)
        p[i] = static_cast<uint8_t>(std::clamp(std::lround(p[i] + noise(rng)), 0L, 255L));
    const fs::path noisy = dir / "noisy.pgm";
    ASSERT_EQ(imSavePath(image.get(), noisy.c_str(), nullptr), 0);

    Outcome a = run(clean + " -o " + (dir / "clean").string() + " -q");
    Outcome b = run(noisy.string() + " -o " + (dir / "noisy").string());
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // The noise is measured on the input: about 20 grey levels.
    EXPECT_NEAR(number_after(b.out, "noise:"), 20.0, 1.5) << b.out;
    auto edges = load_edges(dir / "clean/edges.pbm"), found = load_edges(dir / "noisy/edges.pbm");
    ASSERT_TRUE(edges && found);
    const int w = edges->header->width, h = edges->header->height;
    long total = 0, near = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!found->data[y][x]) continue;
            ++total;
            // The clean image is searched in the 3 by 3 block around the pixel, cut off at the
            // image border. The search stops at the first hit, so a pixel counts once at most.
            bool hit = false;
            for (int dy = -1; dy <= 1 && !hit; ++dy)
                for (int dx = -1; dx <= 1 && !hit; ++dx)
                    hit = x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h && edges->data[y + dy][x + dx];
            near += hit;
        }
    // Enough edge pixels must exist; otherwise a nearly empty result could reach 90% with hardly
    // any evidence, or divide by zero.
    ASSERT_GT(total, 1000);
    EXPECT_GE(double(near) / total, 0.9) << near << " of " << total;
}

// Splitting the smoothing among threads must not change a single edge pixel or segment. The
// segment files are compared as text, the edge images by their pixels.
TEST_F(GreyEdges, ThreadsGiveTheEdgesAndSegmentsOfOneThread) {
    for (const char *name : {"coffee", "portrait"}) {
        SCOPED_TRACE(name);
        for (const char *method : {"gauss", "threads"}) {
            Outcome r = run(photo(name) + " -o " + (dir / method).string() + " -m " + method + " -q");
            ASSERT_EQ(r.status, 0) << r.err;
        }
        // The files differ only in the command line recorded in their comments.
        EXPECT_EQ(slurp(dir / "threads/segments.txt"), slurp(dir / "gauss/segments.txt"));
        auto a = load_edges(dir / "threads/edges.pbm"), b = load_edges(dir / "gauss/edges.pbm");
        ASSERT_TRUE(a && b);
        ASSERT_EQ(imPixelCount(a.get()), imPixelCount(b.get()));
        // The equal pixel counts asserted above keep this comparison inside both blocks of pixels.
        EXPECT_EQ(std::memcmp(imPixels(a.get()), imPixels(b.get()), imPixelCount(a.get())), 0);
    }
}

// Of the edge pixels of `a` in the band of pixels whose distance from the image's border is in
// [from, to), how many have no edge pixel of `b` within one pixel; and how many there are.
std::pair<int, int> unmatched_in_band(BinaryImage a, BinaryImage b, int from, int to) {
    const int w = a->header->width, h = a->header->height;
    int total = 0, unmatched = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The distance is 0 on the outermost row or column, so the band [0, 2) covers the two
            // outermost rows and columns. In a 61 by 47 image, pixel (59, 20) has distance 1 from
            // the right side and is inside it.
            const int border = std::min({x, y, w - 1 - x, h - 1 - y});
            if (border < from || border >= to || !a->data[y][x]) continue;
            ++total;
            bool hit = false;
            // The neighbour test uses the width and height of a for both images, so b must have
            // the same size.
            for (int dy = -1; dy <= 1 && !hit; ++dy)
                for (int dx = -1; dx <= 1 && !hit; ++dx)
                    hit = x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h && b->data[y + dy][x + dx];
            // Pairing the misses with the total lets callers check first that the band held edge
            // pixels at all, since zero misses out of zero prove nothing.
            unmatched += !hit;
        }
    return {unmatched, total};
}

TEST_F(GreyEdges, BoxFindsNoFrameThatGaussDoesNot) {
    // Stripes that run into every side: the box passes, which count pixels outside the image
    // as 0, used to add a frame of edges along the right and bottom border.  With the same
    // absolute thresholds every box edge pixel in the two outermost rows and columns has a
    // Gaussian one within a pixel.
    fs::path stripes = shape("stripes.pgm", 61, 47, [](int x, int y) { return (x / 9 + y / 11) % 2 == 0; });
    // The two runs differ in the method alone. Absolute thresholds make them comparable, since
    // relative ones could change with the gradients each method produces.
    for (const char *method : {"gauss", "box"}) {
        Outcome r = run(stripes.string() + " -o " + (dir / method).string() + " -m " + method + " -s 2 -a -t 5 10 -q");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    auto box = load_edges(dir / "box/edges.pbm"), gauss = load_edges(dir / "gauss/edges.pbm");
    ASSERT_TRUE(box && gauss);
    // The direction matters: box edges without a Gaussian partner are counted. Gaussian edges that
    // the box method misses are not looked at.
    auto [unmatched, total] = unmatched_in_band(box.get(), gauss.get(), 0, 2);
    // Some edges must reach the border, or the demand for zero unmatched ones would be met by an
    // empty band.
    EXPECT_GT(total, 20);
    EXPECT_EQ(unmatched, 0) << "of " << total;

    // On photos the two kernels differ a little everywhere; along the frame the box method
    // disagrees with the Gaussian no more than inside the image.
    for (const char *name : {"cat", "coffee"}) {
        SCOPED_TRACE(name);
        for (const char *method : {"gauss", "box"}) {
            Outcome r = run(photo(name) + " -o " + (dir / method).string() + " -m " + method + " -q");
            ASSERT_EQ(r.status, 0) << r.err;
        }
        box = load_edges(dir / "box/edges.pbm"), gauss = load_edges(dir / "gauss/edges.pbm");
        ASSERT_TRUE(box && gauss);
        auto [frame_unmatched, frame_total] = unmatched_in_band(box.get(), gauss.get(), 0, 2);
        // The upper limit of about a million lies beyond the border distance of any pixel in these
        // photos, so this band takes in the whole interior.
        auto [inner_unmatched, inner_total] = unmatched_in_band(box.get(), gauss.get(), 2, 1 << 20);
        ASSERT_GT(frame_total, 0);
        ASSERT_GT(inner_total, 0);
        const double frame_rate = double(frame_unmatched) / frame_total,
                     inner_rate = double(inner_unmatched) / inner_total;
        // The rate inside the image serves as the yardstick. With 5% unmatched inside, up to 12%
        // may be unmatched along the frame; the added 0.02 keeps the limit usable when the inner
        // rate is close to 0.
        EXPECT_LE(frame_rate, 2.0 * inner_rate + 0.02)
            << frame_unmatched << " of " << frame_total << " along the frame, " << inner_unmatched << " of "
            << inner_total << " inside";
    }
}

// Finding no edges is not an error, so the status is 0, but the reason and some advice go to
// standard error. The fourth case shows that -q does not silence them.
TEST_F(GreyEdges, RunsThatFindNothingSayWhyAndWhatToTry) {
    // The predicate is never true, so each pixel gets 40 and there is no gradient at all.
    fs::path flat = shape("flat.pgm", 40, 30, [](int, int) { return false; });
    struct Case {
        std::string arguments, message, advice;
        // clang-format off
    } cases[] = {
        {photo("cat") + " -t 10 20", "no edge pixels found: the strongest gradient", "try a lower -t"},
        {photo("cat") + " -a -t 30 60", "no edge pixels found", "try lower -a -t values"},
        {flat.string(), "no edge pixels found", "the image is flat"},
        {flat.string() + " -q", "no edge pixels found", "the image is flat"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome r = run(c.arguments + " -o " + (dir / "out").string());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
    }
}

// The summary states thresholds as gradients in grey levels per pixel, whichever way they were
// given. The three blocks check this for the default rule, for relative thresholds and for a
// single absolute one.
TEST_F(GreyEdges, SummaryGivesTheThresholdsInGradientUnits) {
    const std::string input = photo("text") + " -o " + (dir / "out").string();
    {
        // Default: 5 and 10 times the gradient noise that the summary reports.
        Outcome r = run(input);
        ASSERT_EQ(r.status, 0) << r.err;
        // The number wanted is the second one on the noise line, the noise left in the gradient,
        // so the key is the text that stands just before it.
        const double noise = number_after(r.out, "grey levels in the input;");
        ASSERT_GT(noise, 0.0) << r.out;
        ASSERT_NE(r.out.find(" in the gradient after smoothing\n"), std::string::npos) << r.out;
        // Cutting the text at the thresholds line makes sure that "gradient" and " and" are found
        // there and not in an earlier line that holds the same words.
        const std::string thresholds = r.out.substr(r.out.find("thresholds:  gradient "));
        EXPECT_NEAR(number_after(thresholds, "gradient"), 5 * noise, 0.01 * noise) << r.out;
        // The tolerance is in proportion to the noise, because both numbers are compared after
        // being rounded for printing.
        EXPECT_NEAR(number_after(thresholds, " and"), 10 * noise, 0.02 * noise) << r.out;
        EXPECT_NE(thresholds.find("(5 and 10 times its noise)"), std::string::npos) << r.out;
    }
    {
        // Relative: t N is compared with the squared difference sums, so the gradient is t sqrt(N) / 2.
        Outcome r = run(input + " -t 2 4");
        ASSERT_EQ(r.status, 0) << r.err;
        const double n = number_after(r.out, "N =");
        ASSERT_GT(n, 0.0) << r.out;
        // The 2x2 sums are twice the gradient: a ramp of slope 1 gives 2. With t = 2 the gradient
        // is 2 sqrt(N) / 2, which is simply sqrt(N); for N = 100 the summary should say 10.
        EXPECT_NEAR(number_after(r.out, "thresholds:  gradient"), 2 * std::sqrt(n) / 2, 0.001 * std::sqrt(n)) << r.out;
    }
    {
        // One value after -t means a single threshold. It is absolute here, so the 3 must appear
        // unchanged, and the label changes to the singular.
        Outcome r = run(input + " -a -t 3");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("threshold:   gradient 3 (single)"), std::string::npos) << r.out;
    }
}

// The picture embedded in an overlay, decoded.
greylib::OwnedImage<GrayImage> overlay_picture(const fs::path &svg) {
    // The picture is taken from the first base64 block of the file, up to the closing quote of its
    // attribute.
    const std::string text = slurp(svg), key = "base64,";
    size_t at = text.find(key);
    if (at == std::string::npos) return nullptr;
    std::string bytes;
    unsigned int bits = 0, count = 0;
    for (size_t i = at + key.size(); i < text.size() && text[i] != '"'; ++i) {
        const char c = text[i];
        const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char *d = std::strchr(digits, c);
        if (c == '=' || !d) break;
        // Each digit adds six bits at the low end. Old bits that are pushed out at the top of the
        // unsigned value have been used by then.
        bits = (bits << 6) | unsigned(d - digits);
        // A byte is taken as soon as eight bits are waiting. Four digits give three bytes: after
        // the second digit 12 bits are waiting and 4 remain, after the third 10 and 2, after the
        // fourth 8 and 0.
        if ((count += 6) >= 8) {
            count -= 8;
            bytes += char((bits >> count) & 0xff);
        }
    }
    // The decoded bytes are opened as a file in memory so that the ordinary image loader can read
    // them. The stream uses the string's own storage, which therefore has to stay alive and
    // unchanged until the stream is closed.
    FILE *memory = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!memory) return nullptr;
    greylib::OwnedImage<GrayImage> image(static_cast<GrayImage>(imLoadF(IMAGE_GRAY, memory)));
    std::fclose(memory);
    return image;
}

// One picture is saved in three sample types. If the program scales each file by the right range,
// the overlay pictures agree byte for byte, and the 8-bit and float files also give matching
// segments.
TEST_F(GreyEdges, FloatFilesUseTheirOwnRangeLikeTheirEightBitTwin) {
    // The same picture as an 8-bit PGM (0..255) and as a PFM of 0..1: same overlay picture, same
    // side grey levels, same edges.  A 32-bit integer TIFF of 0..255000 shows the same picture
    // too: such wide samples get their data range, not the range of their type.
    const int w = 64, h = 48;
    auto grey = greylib::newImage<GrayImage>(w, h);
    auto unit = greylib::newImage<FloatImage>(w, h);
    auto wide = greylib::newImage<LongImage>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A square, a ramp and a little texture, so that no two gradients tie exactly.
            const int v = ((x > 16 && x < 48 && y > 12 && y < 36) ? 220 : (y >= 40 ? 4 * x : 30)) +
                          int((x * 7919u + y * 104729u) % 9u) - 4;
            grey->data[y][x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            unit->data[y][x] = static_cast<float>(std::clamp(v, 0, 255)) / 255.0f;
            wide->data[y][x] = std::clamp(v, 0, 255) * 1000;
        }
    // Two pixels are set to the darkest and the brightest value so that the ranges of the data are
    // exactly 0 to 1 and 0 to 255000. Without them the range might be narrower and the pictures
    // would be stretched differently.
    grey->data[0][0] = 0, unit->data[0][0] = 0.0f, wide->data[0][0] = 0;
    grey->data[0][1] = 255, unit->data[0][1] = 1.0f, wide->data[0][1] = 255000;
    ASSERT_EQ(imSavePath(grey.get(), (dir / "twin.pgm").c_str(), nullptr), 0);
    ASSERT_EQ(imSavePath(unit.get(), (dir / "twin.pfm").c_str(), nullptr), 0);
    ASSERT_EQ(imSavePath(wide.get(), (dir / "twin.tif").c_str(), nullptr), 0);
    for (const char *name : {"twin.pgm", "twin.pfm", "twin.tif"}) {
        Outcome r = run((dir / name).string() + " -o " + (dir / name).string() + ".out -s 1 -q");
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    }
    auto a = overlay_picture(dir / "twin.pgm.out/overlay.svg"), b = overlay_picture(dir / "twin.pfm.out/overlay.svg");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(imPixelCount(a.get()), imPixelCount(b.get()));
    EXPECT_EQ(std::memcmp(imPixels(a.get()), imPixels(b.get()), imPixelCount(a.get())), 0);
    // The overlay of the 8-bit file must show the original grey level. This rules out that the
    // pictures agree merely because each was altered in the same way.
    EXPECT_EQ(a->data[20][20], grey->data[20][20]);
    auto c = overlay_picture(dir / "twin.tif.out/overlay.svg");
    ASSERT_TRUE(c);
    EXPECT_EQ(std::memcmp(imPixels(a.get()), imPixels(c.get()), imPixelCount(a.get())), 0);
    // Segments found in both (rounding in the smoothing may split a chain differently) see the
    // same grey levels on their sides.
    const std::vector<Seg> sa = read_segments(dir / "twin.pgm.out/segments.txt"),
                           sb = read_segments(dir / "twin.pfm.out/segments.txt");
    // Segments are paired by identical end points, and just those pairs are compared. The count
    // makes sure that enough pairs were found for the comparison to mean something.
    int matched = 0;
    for (const Seg &p : sa)
        for (const Seg &q : sb)
            if (p.x0 == q.x0 && p.y0 == q.y0 && p.x1 == q.x1 && p.y1 == q.y1) {
                ++matched;
                EXPECT_EQ(p.left, q.left);
                EXPECT_EQ(p.right, q.right);
            }
    EXPECT_GE(matched, 3);
}

// The window of the given title among the root's children, or 0.
Window find_window(Display *display, const char *title) {
    Window root, parent, *children = nullptr, found = 0;
    unsigned int count = 0;
    // Xlib allocates the list of children, so it is released with XFree before returning; it may
    // be null when there are none.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    // Just the direct children of the root are looked at. A window that a window manager had
    // placed inside a frame of its own would not be found.
    for (unsigned int i = 0; i < count && !found; ++i) {
        char *name = nullptr;
        // A window need not have a name. The name is a copy made by Xlib and must be freed for
        // each window, whether it matches or not.
        if (XFetchName(display, children[i], &name) && name) {
            if (std::string(name) == title) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// Reports whether any pixel of the window has exactly this value, which must belong to the
// window's own colormap. A false result can also mean that the window is not visible yet, so
// callers ask again.
bool has_pixel(Display *display, Window window, unsigned long value) {
    XWindowAttributes attributes;
    // Reading the image of a window that is not viewable is an X error, so the state is checked
    // first.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    XImage *image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    bool found = false;
    for (int y = 0; y < attributes.height && !found; ++y)
        for (int x = 0; x < attributes.width && !found; ++x) found = XGetPixel(image, x, y) == value;
    XDestroyImage(image);
    return found;
}

// The test plays the user: it starts the program on a private X server, waits until red segments
// are drawn, sends a click and expects a normal end with the outputs written.
TEST_F(GreyEdges, ShowDrawsTheSegmentsInAWindowThatAClickCloses) {
    Server server;
    ASSERT_EQ(start_xvfb(24, &server), "");
    // The destructor stops the server on each way out of the test, including a failed ASSERT,
    // which returns at once. Waiting for the process keeps it from remaining as a zombie.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop_server{server.pid};
    fs::path input = shape("square.pgm", 64, 48, [](int x, int y) { return x > 15 && y > 10 && x < 45 && y < 35; });
    const std::string out = (dir / "out").string();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // DISPLAY is set in the child alone, so the environment of the test program is untouched. If
    // the program cannot be started, _exit leaves at once without running the test program's exit
    // handlers, and 127 shows up as a wrong status.
    if (child == 0) {
        setenv("DISPLAY", server.display.c_str(), 1);
        execl(GREYEDGES_PATH, "greyedges", input.c_str(), "-o", out.c_str(), "-s", "1", "-a", "-t", "10", "20", "-show",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    Display *display = XOpenDisplay(server.display.c_str());
    ASSERT_NE(display, nullptr);
    // The window goes away between our requests once the click is taken; Xlib's
    // default handler would end the test program on the resulting error.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    XColor red, exact;
    ASSERT_TRUE(XAllocNamedColor(display, DefaultColormap(display, 0), "red", &red, &exact));

    // Wait for the window and its red segments, then click until the program ends.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Window window = 0;
    bool drawn = false;
    // The value -1 does not count as a normal exit for WIFEXITED, so it marks a program that is
    // still running when the deadline passes.
    int status = -1;
    while (Clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) break;
        if (!window) window = find_window(display, "greyedges");
        // Red is looked for until it is seen once. A click before that could close the window
        // before the drawing was checked.
        if (window && !drawn) drawn = has_pixel(display, window, red.pixel);
        if (drawn) {
            // The event starts out zeroed, so fields that are not set below hold no random values.
            XEvent event{};
            event.xbutton.type = ButtonPress;
            event.xbutton.display = display;
            event.xbutton.window = window;
            event.xbutton.root = DefaultRootWindow(display);
            event.xbutton.x = event.xbutton.y = 5;
            event.xbutton.button = 1;
            event.xbutton.same_screen = True;
            XSendEvent(display, window, False, ButtonPressMask, &event);
            // XSendEvent merely queues the request; XSync sends it and waits until the server has
            // handled it. The click is repeated on each pass until the program has ended.
            XSync(display, False);
        }
        usleep(100000);
    }
    // A program that did not end by itself is killed and reaped, so that it does not outlive the
    // test. Its status then tells of a signal, and the assertion on a normal exit fails as it
    // should.
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    XCloseDisplay(display);
    EXPECT_TRUE(window != 0);
    EXPECT_TRUE(drawn);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(out + "/segments.txt"));
}

// With no display the window cannot be shown, but the files are still worth having: the program
// warns, writes them and ends with 0.
TEST_F(GreyEdges, ShowWithoutADisplayStillWritesTheOutputs) {
    fs::path input = shape("square.pgm", 32, 32, [](int x, int y) { return x > 8 && y > 8 && x < 24 && y < 24; });
    const char *saved = std::getenv("DISPLAY");
    // The value is copied because the pointer from getenv may no longer be valid after unsetenv.
    // An unset variable is remembered through the null pointer and stays unset afterwards.
    const std::string display = saved ? saved : "";
    unsetenv("DISPLAY");
    Outcome r = run(input.string() + " -o " + (dir / "out").string() + " -show");
    // The variable is restored before the checks, since later tests in the same process may rely
    // on it.
    if (saved) setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no X display"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out/overlay.svg"));
}

// Fixes the wording of help, version and error messages. For an error the whole of standard error
// must match, including the hint; for a success it is enough that the output contains a given
// piece.
TEST_F(GreyEdges, CommandLineFollowsTheUsualConventions) {
    fs::path small = shape("small.pgm", 24, 24, [](int x, int) { return x > 11; });
    const std::string hint = "Try 'greyedges --help'.\n";
    struct Case {
        const char *label;
        std::string arguments;
        int status;
        std::string out_has, err;  // err: the whole standard error
        // clang-format off
    } cases[] = {
        {"--help", "--help", 0, "-s[igma] sigma", ""},
        {"-h", "-h -s 3", 0, "(default: 2)", ""},
        {"help lists long names and examples", "--help", 0, "-t[hresholds] lo [hi]", ""},
        {"help lists --json", "--help", 0, "--json", ""},
        {"--version", "--version", 0, std::string("greyedges (greylib) ") + GREYLIB_VERSION + "\n", ""},
        {"unknown option", "-x", 2, "", "greyedges: unknown option -x\n" + hint},
        {"misspelt option", "-sgima 3", 2, "", "greyedges: unknown option -sgima (did you mean -sigma?)\n" + hint},
        {"not a number", "-s abc", 2, "", "greyedges: invalid value abc for -sigma: not a number\n" + hint},
        {"missing value", "-b", 2, "", "greyedges: missing value for -band\n" + hint},
        {"method", "-m blur", 2, "", "greyedges: -method must be gauss, threads or box\n" + hint},
        {"-a without -t", "-a", 2, "", "greyedges: -absolute needs -thresholds\n" + hint},
        {"-show with -q", "-show -q", 2, "", "greyedges: -show and -quiet cannot be given together\n" + hint},
        {"repeated", "-s 3 -s 4", 2, "", "greyedges: -sigma given twice\n" + hint},
        {"tolerance 0", "-tol 0", 2, "", "greyedges: invalid value 0 for -tolerance: must be at least 1 (pixel)\n" + hint},
        {"negative length", "-l _5", 2, "", "greyedges: invalid value -5 for -length: must be at least 1 (pixel)\n" + hint},
        {"no workers", "-j 0", 2, "", "greyedges: invalid value 0 for -jobs: must lie between 1 and 1024\n" + hint},
        {"band", "-b 1001", 2, "", "greyedges: invalid value 1001 for -band: must lie between 0 and 1000\n" + hint},
        {"unknown output", "-w edges,map", 2, "", "greyedges: invalid value edges,map for -write: not accepted\n" + hint},
        {"stdin twice", "- -", 2, "", "greyedges: - given 2 times: standard input can be read once\n" + hint},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The output option and a valid input come first, so each case fails because of its own
        // arguments and not for want of an input.
        Outcome r = run("-o " + (dir / "out").string() + " " + small.string() + " " + c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
        // Neither a refused command line nor a request for help or version may create the output
        // directory, even though a usable image was given.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// The same picture is read in three ways: by path, from standard input and under a name that
// starts with a dash. The segments of the first run are the reference for the other two.
TEST_F(GreyEdges, DashReadsStandardInputAndDoubleDashEndsTheOptions) {
    fs::path square = shape("square.pgm", 40, 40, [](int x, int y) { return x > 10 && y > 10 && x < 30 && y < 30; });
    fs::copy_file(square, dir / "-odd.pgm");
    const std::string common = " -s 1 -a -t 10 20 -q";
    Outcome file = run(square.string() + " -o " + (dir / "file").string() + common);
    ASSERT_EQ(file.status, 0) << file.err;
    const std::string expected = slurp(dir / "file/segments.txt");
    // An empty reference would also match an empty or missing file, so it is ruled out first.
    ASSERT_NE(expected, "");
    struct Case {
        const char *label;
        std::string command;
        fs::path folder;
        // clang-format off
    } cases[] = {
        {"-", std::string(GREYEDGES_PATH) + " - -o " + (dir / "stdin").string() + common + " < " + square.string(),
         dir / "stdin"},
        {"--", "cd " + dir.string() + " && " + GREYEDGES_PATH + " -o " + (dir / "dashed").string() + common +
                   " -- -odd.pgm < /dev/null",
         dir / "dashed"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // These commands go to the shell directly because run closes off standard input with
        // /dev/null. The second case also changes directory, so that the file can be given as
        // "-odd.pgm" with its dash in front.
        const int raw = std::system((c.command + " > " + (dir / "stdout").string() + " 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 0) << slurp(dir / "stdout");
        EXPECT_EQ(slurp(c.folder / "segments.txt"), expected);
    }
}

TEST_F(GreyEdges, WriteChoosesTheOutputs) {
    fs::path square = shape("square.pgm", 40, 40, [](int x, int y) { return x > 10 && y > 10 && x < 30 && y < 30; });
    // Each list is paired with the exact files expected, so a surplus output fails as well as a
    // missing one. The names are in sorted order to match the sorted listing below.
    struct Case {
        const char *list;
        std::vector<std::string> files;
        // clang-format off
    } cases[] = {
        {"segments", {"segments.txt"}},
        {"edges,distance", {"distance.pgm", "edges.pbm"}},
        {"overlay,segments,edges", {"edges.pbm", "overlay.svg", "segments.txt"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        const fs::path out = dir / c.list;
        Outcome r = run(square.string() + " -s 1 -a -t 10 20 -q -w " + c.list + " -o " + out.string());
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.files);
    }
}

// The pixels of a PBM file, or an empty vector.
std::vector<signed char> edge_pixels(const fs::path &path) {
    // A copy of the pixels is returned, so it stays valid after the image has been freed here. Two
    // files that both fail to load would compare as equal, which is why the caller also checks for
    // an empty result.
    greylib::OwnedImage<BinaryImage> edges(static_cast<BinaryImage>(imLoadPath(IMAGE_BINARY, path.c_str())));
    if (!edges) return {};
    const signed char *p = greylib::pixels(edges.get());
    return std::vector<signed char>(p, p + imPixelCount(edges.get()));
}

// A batch must report a broken file without losing the good ones, and must give for each good
// image what a run on that image alone gives.
TEST_F(GreyEdges, BatchGivesOneJsonLinePerImageAndTheResultsOfSingleRuns) {
    const fs::path folder = dir / "images";
    fs::create_directories(folder);
    shape("images/square.pgm", 40, 32, [](int x, int y) { return x > 10 && y > 8 && x < 30 && y < 24; });
    shape("images/disc.pgm", 36, 36, [](int x, int y) { return (x - 18) * (x - 18) + (y - 18) * (y - 18) < 120; });
    shape("images/stripe.pgm", 30, 30, [](int x, int) { return x > 12 && x < 18; });
    // The file has an image's name and begins like a PNG, so it is picked up and then fails. The
    // text file beside it is passed over, which leaves four images and not five.
    std::ofstream(folder / "corrupt.png") << "\x89PNG\r\n\x1a\n but nothing more";
    std::ofstream(folder / "notes.txt") << "not an image, and not named like one\n";
    const std::string common = " -s 1 -a -t 10 20";

    Outcome r = run("-j 2 --json -o " + (dir / "out").string() + common + " " + folder.string());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("greyedges: 4 images: 3 done, 1 failed"), std::string::npos) << r.err;
    // The lines are stored by file name because two workers may finish in any order.
    std::map<std::string, nlohmann::json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // With exceptions switched off, a line that is not valid JSON comes back as a discarded
        // value, and the test can show the line in its message.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        lines[fs::path(j["path"].get<std::string>()).filename().string()] = j;
    }
    // Four different names show that no image was left out and that none hides another's entry.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const nlohmann::json &bad = lines["corrupt.png"];
    ASSERT_TRUE(bad["error"].is_string());
    EXPECT_NE(bad["error"].get<std::string>().find("corrupt.png"), std::string::npos) << bad;
    EXPECT_FALSE(bad.contains("segments"));
    EXPECT_FALSE(fs::exists(dir / "out/corrupt"));

    for (const char *name : {"square", "disc", "stripe"}) {
        SCOPED_TRACE(name);
        const nlohmann::json &j = lines[std::string(name) + ".pgm"];
        ASSERT_TRUE(j["error"].is_null()) << j;
        const fs::path image = folder / (std::string(name) + ".pgm");
        const fs::path batch = dir / "out" / name, single = dir / "single" / name;
        EXPECT_EQ(j["output"], batch.string());
        // The single run uses the same options but its own folder, so its files can be compared
        // with those of the batch.
        Outcome one = run(image.string() + " --json -o " + single.string() + common);
        ASSERT_EQ(one.status, 0) << one.err;
        const nlohmann::json alone = nlohmann::json::parse(one.out);
        // The keys compared here describe the result. Paths and times are left out, as they differ
        // between two runs.
        for (const char *key :
             {"width", "height", "method", "sigma", "sigma_achieved", "noise", "thresholds", "edge_pixels", "segments"})
            EXPECT_EQ(j[key], alone[key]) << key;
        EXPECT_GT(j["segments"].get<int>(), 0);
        EXPECT_EQ(j["thresholds"]["low"], 10.0);
        EXPECT_EQ(j["thresholds"]["high"], 20.0);
        // With absolute thresholds the noise is not reported, and the field is then null, not 0.
        EXPECT_TRUE(j["noise"].is_null());
        EXPECT_EQ(j["times_ms"].size(), 6u);
        // Without -w the edges, the segments and the overlay are written. The distance map is not
        // among them.
        EXPECT_EQ(j["files"], nlohmann::json({batch.string() + "/edges.pbm", batch.string() + "/segments.txt",
                                              batch.string() + "/overlay.svg"}));
        EXPECT_EQ(slurp(batch / "segments.txt"), slurp(single / "segments.txt"));
        EXPECT_EQ(edge_pixels(batch / "edges.pbm"), edge_pixels(single / "edges.pbm"));
        EXPECT_FALSE(edge_pixels(batch / "edges.pbm").empty());
    }
}

// Both pictures are called same.pgm, so folders named after the files would collide. With -r the
// second one gets the suffix -2; without it just the picture directly in the folder is processed.
// The file whose name starts with a dot is left out in both cases.
TEST_F(GreyEdges, BatchNamesEveryFolderApartAndGoesIntoSubfoldersWithR) {
    fs::create_directories(dir / "a/deeper");
    auto square = [](int x, int y) { return x > 6 && y > 6 && x < 18 && y < 18; };
    shape("a/same.pgm", 24, 24, square);
    shape("a/deeper/same.pgm", 24, 24, square);
    shape("a/.hidden.pgm", 24, 24, square);
    struct Case {
        const char *label, *flags;
        std::vector<std::string> folders;
        // clang-format off
    } cases[] = {
        {"own files", "", {"same"}},
        {"with -r", "-r", {"same", "same-2"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case writes to a folder of its own; otherwise the second listing would include what
        // the first run left behind.
        const fs::path out = dir / "out" / (c.flags[0] ? "recursive" : "flat");
        Outcome r = run(std::string(c.flags) + " -s 1 -a -t 10 20 -q -o " + out.string() + " " + (dir / "a").string());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.folders);
    }
    std::ofstream(dir / "empty-note.txt") << "x";
    fs::create_directories(dir / "nothing");
    Outcome r = run((dir / "nothing").string() + " -o " + (dir / "out/none").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds no image files"), std::string::npos) << r.err;
}

// Runs greyedges with standard error on a pseudo-terminal (or a file): what it wrote there.
std::string stderr_of(const std::vector<std::string> &arguments, bool terminal, const fs::path &scratch) {
    // execv wants pointers to non-const characters but does not change the strings. The pointers
    // refer to the caller's strings, which therefore must live until the child has been started.
    std::vector<char *> argv{const_cast<char *>("greyedges")};
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::string err_file = (scratch / "stderr").string();
    int master = -1;
    // forkpty makes a new pseudo-terminal the child's standard input, output and error. The child
    // then moves the first two to /dev/null, so that just what it writes to standard error reaches
    // the parent.
    pid_t child = terminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (!terminal) {
            int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
        }
        execv(GREYEDGES_PATH, argv.data());
        _exit(127);
    }
    std::string text;
    if (terminal) {
        char buffer[4096];
        // The loop ends when the child closes its side, which on Linux shows as a read error and
        // not as an end of file. Reading comes before waiting: a child that had filled the
        // terminal's buffer would otherwise block while the parent waited for it.
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(master);
    }
    waitpid(child, nullptr, 0);
    return terminal ? text : slurp(err_file);
}

// Progress is meant for a person watching. It must appear on a terminal, be wiped at the end, and
// be absent when standard error is a file or -q is given.
TEST_F(GreyEdges, ProgressShowsOnATerminalOnly) {
    fs::create_directories(dir / "images");
    for (const char *name : {"images/a.pgm", "images/b.pgm", "images/c.pgm"})
        shape(name, 64, 64, [](int x, int y) { return x > 20 && y > 20 && x < 44 && y < 44; });
    const std::string out = (dir / "out").string(), images = (dir / "images").string();
    const std::string one = (dir / "images/a.pgm").string();
    struct Case {
        const char *label;
        std::vector<std::string> arguments;
        bool terminal;
        const char *expected;  // null: no progress at all
        // clang-format off
    } cases[] = {
        {"batch on a terminal", {"-j", "2", "-o", out, images}, true, "/3 images, "},
        {"one image on a terminal", {"-o", out, one}, true, "greyedges: reading ("},
        {"batch into a file", {"-j", "2", "-o", out, images}, false, nullptr},
        {"quiet on a terminal", {"-q", "-o", out, images}, true, nullptr},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string err = stderr_of(c.arguments, c.terminal, dir);
        if (c.expected) {
            EXPECT_NE(err.find(c.expected), std::string::npos) << err;
            // The line is erased at the end.
            const size_t erased = err.rfind("\r\033[K");
            ASSERT_NE(erased, std::string::npos) << err;
            // After the last erase sequence the progress text must not come again, so the line is
            // left blank for whatever follows.
            EXPECT_EQ(err.find(c.expected, erased), std::string::npos) << err;
        } else {
            // Progress rewrites its line with a carriage return. A terminal also turns each line
            // end into carriage return and line feed, so for the quiet case this check rules out
            // any complete line.
            EXPECT_EQ(err.find('\r'), std::string::npos) << err;
            EXPECT_EQ(err.find("images/s"), std::string::npos) << err;
        }
    }
}

// Covers the other two ways to close the window, a key and the close request of a window manager,
// and the size of the window for a picture that is larger than the screen.
TEST_F(GreyEdges, ShowEndsWithZeroOnAKeyOrTheCloseRequestAndFitsTheScreen) {
    Server server;
    ASSERT_EQ(start_xvfb(24, &server), "");
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop_server{server.pid};
    struct Case {
        const char *label;
        int width, height;
        bool key;
        // clang-format off
    } cases[] = {
        {"close request", 64, 48, false},
        {"key", 64, 48, true},
        {"larger than the screen", 1400, 1000, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::path input = shape("show.pgm", c.width, c.height, [&](int x, int y) {
            return x > c.width / 4 && y > c.height / 4 && x < c.width / 2 && y < c.height / 2;
        });
        const std::string out = (dir / "out").string();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("DISPLAY", server.display.c_str(), 1);
            // Both outputs go to one file that the test can read while the program is still
            // running. It is emptied at the start of each case, so an old summary cannot be
            // mistaken for a new one.
            int summary = open((dir / "summary").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(summary, 1);
            dup2(summary, 2);
            execl(GREYEDGES_PATH, "greyedges", input.c_str(), "-o", out.c_str(), "-s", "1", "-a", "-t", "10", "20",
                  "-show", static_cast<char *>(nullptr));
            _exit(127);
        }
        Display *display = XOpenDisplay(server.display.c_str());
        ASSERT_NE(display, nullptr);
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
        const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
        const Atom close = XInternAtom(display, "WM_DELETE_WINDOW", False);
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        Window window = 0;
        int status = -1, width = 0, height = 0;
        while (Clock::now() < deadline) {
            if (waitpid(child, &status, WNOHANG) == child) break;
            if (!window) window = find_window(display, "greyedges");
            XWindowAttributes attributes;
            if (window && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
                // Standard output is a file, yet the summary is there before the window.
                if (!width) {
                    // This is checked when the window is first seen, while the program is still
                    // running. A summary held back in a buffer until exit would be missing here.
                    EXPECT_NE(slurp(dir / "summary").find("segments:"), std::string::npos);
                }
                // The size is noted on each pass while the window can be seen, since it can no
                // longer be asked for once the program has ended. A width of 0 means that the
                // window was never visible.
                width = attributes.width;
                height = attributes.height;
                XEvent event{};
                if (c.key) {
                    event.xkey.type = KeyPress;
                    event.xkey.display = display;
                    event.xkey.window = window;
                    event.xkey.root = DefaultRootWindow(display);
                    // Events carry key codes, which depend on the server's keyboard map, so the
                    // code for q is looked up on this display.
                    event.xkey.keycode = XKeysymToKeycode(display, XK_q);
                    event.xkey.same_screen = True;
                    XSendEvent(display, window, False, KeyPressMask, &event);
                } else {
                    event.xclient.type = ClientMessage;
                    event.xclient.window = window;
                    event.xclient.message_type = protocols;
                    event.xclient.format = 32;
                    // The close request follows the usual protocol between window managers and
                    // programs: a message of type WM_PROTOCOLS with 32-bit data, whose first item
                    // names WM_DELETE_WINDOW.
                    event.xclient.data.l[0] = static_cast<long>(close);
                    event.xclient.data.l[1] = CurrentTime;
                    // With an empty event mask the server delivers the message to the client that
                    // created the window, whichever events that client has selected.
                    XSendEvent(display, window, False, NoEventMask, &event);
                }
                XSync(display, False);
            }
            usleep(100000);
        }
        if (!WIFEXITED(status)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        XCloseDisplay(display);
        EXPECT_NE(window, 0u);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        if (c.width > 1024) {
            // The picture is 1400 by 1000, so it has to be scaled down. Counting 4 extra pixels,
            // the window may be at most 1020 wide and 764 high.
            EXPECT_LE(width + 4, 1024);
            EXPECT_LE(height + 4, 768);
            EXPECT_GT(width, 0);
        } else {
            // A picture that fits must be shown at its own size, one screen pixel for each image
            // pixel.
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
        }
    }
}

}  // namespace
