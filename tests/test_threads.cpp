// labels: threads
// Tests that the routines documented as safe on different data give, from
// four threads at once, exactly what they give in one thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bilevel/nearmap.h"
#include "bilevel/threshold.h"
#include "core/lasterror.h"
#include "core/threads.h"
#include "edges/canny.h"
#include "edges/chainfit.h"
#include "filters/flatblur.h"
#include "filters/gradient.h"
#include "filters/smooth.h"
#include "io/imagefile.h"
#include "support/files.h"
#include "text/magic.h"
#include "text/textaid.h"

using namespace greylib;

namespace {

constexpr int kThreads = 4;

template <class H>
std::vector<uint8_t> bytes_of(H image) {
    if (!image) return {};
    const auto *p = reinterpret_cast<const uint8_t *>(imPixels(image));
    return std::vector<uint8_t>(p, p + imPixelCount(image) * sizeof(*pixels(image)));
}

// A picture of blobs and noise, different for every seed and size: gives
// edges of every direction, chains to fit and a noise level to estimate.
OwnedImage<FloatImage> picture(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    auto im = newImage<FloatImage>(w, h, (int)(seed % 7) - 3, (int)(seed % 5));
    struct Blob {
        float x, y, r, v;
    };
    std::vector<Blob> blobs;
    for (int i = 0; i < 6; ++i) blobs.push_back({u(rng) * w, u(rng) * h, 5.0f + u(rng) * w / 4, 40.0f + u(rng) * 150});
    float *p = pixels(im.get());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = 20.0f + 8.0f * u(rng);
            for (const Blob &b : blobs)
                if ((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) < b.r * b.r) v += b.v;
            p[(size_t)y * w + x] = v;
        }
    return im;
}

// Everything the pipeline produced from one picture.
struct Results {
    std::vector<uint8_t> smoothed, relative_edges, absolute_edges, segments, thresholded, single, distances;
    float threshold1 = 0, threshold2 = 0, noise = 0;  // published by the relative call
    float absolute_threshold1 = 0;                    // published by the absolute call
    std::string failures;                             // any step that returned null

    bool operator==(const Results &) const = default;
};

Results run_pipeline(FloatImage input, int variant) {
    Results r;
    auto fail = [&](const char *what) { r.failures += std::string(what) + ": " + greyLastError() + "; "; };
    FloatVector mask = smoothMakeGaussianMask(1.0f + 0.25f * (float)variant, 3.0f);
    if (!mask) fail("mask");
    OwnedImage<FloatImage> smoothed(static_cast<FloatImage>(smooth_Image_(input, mask)));
    vecFree(mask);
    if (!smoothed) {
        fail("smoothing");
        return r;
    }
    r.smoothed = bytes_of(smoothed.get());

    // clang-format off
    OwnedImage<BinaryImage> relative(cannyEdges(smoothed.get(), 1.5f, 3.0f, relative: 1));
    // clang-format on
    r.threshold1 = CannyThreshold1;
    r.threshold2 = CannyThreshold2;
    r.noise = CannyNoiseEstimate;
    if (!relative) fail("relative Canny");
    r.relative_edges = bytes_of(relative.get());

    OwnedImage<BinaryImage> absolute(cannyEdges(smoothed.get(), 2.0f, 5.0f + (float)variant));
    r.absolute_threshold1 = CannyThreshold1;
    if (!absolute) fail("absolute Canny");
    r.absolute_edges = bytes_of(absolute.get());

    OwnedImage<LongImage> distances(nearmap_image(absolute.get()));
    if (!distances) fail("distance map");
    r.distances = bytes_of(distances.get());

    // Split-and-merge consumes its image: the relative edges are used last.
    SegmentVector segments = splitAndMerge(relative.get(), 1.5f, 3.0f, comment : SPLIT_CHAIN_MARKERS);
    if (!segments) {
        fail("split-and-merge");
    } else {
        const auto *p = reinterpret_cast<const uint8_t *>(segments->data);
        r.segments.assign(p, p + (size_t)segments->count * sizeof(Segment));
        vecFree(segments);
    }

    OwnedImage<BinaryImage> hysteresis(thresh_Image_(smoothed.get(), 60.0f, 120.0f));
    OwnedImage<BinaryImage> single(
        thresh_Image_(smoothed.get(), 90.0f + (float)variant, std::numeric_limits<float>::quiet_NaN()));
    if (!hysteresis || !single) fail("thresholding");
    r.thresholded = bytes_of(hysteresis.get());
    r.single = bytes_of(single.get());
    return r;
}

}  // namespace

TEST(Threads, FourThreadsOnDifferentImagesMatchOneThread) {
    // Images of different sizes, so that no two threads ever share a shape.
    const int sizes[kThreads][2] = {{150, 110}, {97, 131}, {173, 89}, {64, 64}};
    std::vector<OwnedImage<FloatImage>> images;
    for (int i = 0; i < kThreads; ++i) images.push_back(picture(sizes[i][0], sizes[i][1], 11u + (unsigned)i));

    std::vector<Results> expected;
    for (int i = 0; i < kThreads; ++i) {
        expected.push_back(run_pipeline(images[i].get(), i));
        EXPECT_EQ(expected[i].failures, "");
        EXPECT_GT(expected[i].noise, 0.0f);
        EXPECT_FALSE(expected[i].segments.empty());
    }

    // Each thread works through every image, starting at a different one, so
    // that at any moment the four threads hold four different images.
    constexpr int kRounds = 3;
    std::vector<std::vector<Results>> got(kThreads, std::vector<Results>(kRounds * kThreads));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int k = 0; k < kRounds * kThreads; ++k) {
                const int i = (t + k) % kThreads;
                got[t][k] = run_pipeline(images[i].get(), i);
            }
        });
    for (std::thread &th : threads) th.join();

    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kRounds * kThreads; ++k) {
            const int i = (t + k) % kThreads;
            SCOPED_TRACE("thread " + std::to_string(t) + ", image " + std::to_string(i));
            const Results &r = got[t][k], &want = expected[i];
            EXPECT_EQ(r.failures, "");
            EXPECT_TRUE(r.smoothed == want.smoothed) << "smoothing differs";
            EXPECT_TRUE(r.relative_edges == want.relative_edges) << "relative Canny differs";
            EXPECT_TRUE(r.absolute_edges == want.absolute_edges) << "absolute Canny differs";
            EXPECT_TRUE(r.segments == want.segments) << "split-and-merge differs";
            EXPECT_TRUE(r.thresholded == want.thresholded) << "hysteresis thresholding differs";
            EXPECT_TRUE(r.single == want.single) << "single thresholding differs";
            EXPECT_TRUE(r.distances == want.distances) << "distance map differs";
            EXPECT_EQ(r.noise, want.noise);
            EXPECT_EQ(r.threshold1, want.threshold1);
            EXPECT_EQ(r.threshold2, want.threshold2);
            EXPECT_EQ(r.absolute_threshold1, want.absolute_threshold1);
        }
}

TEST(Threads, CannysPublishedValuesBelongToTheCallingThread) {
    auto a = picture(80, 60, 3), b = picture(90, 70, 4);
    // clang-format off
    OwnedImage<BinaryImage> e(cannyEdges(a.get(), 2.0f, 4.0f, relative: 1));
    // clang-format on
    ASSERT_TRUE(e);
    const float noise = CannyNoiseEstimate, t1 = CannyThreshold1, t2 = CannyThreshold2;
    ASSERT_GT(noise, 0.0f);

    float seen_before[3] = {-1, -1, -1}, seen_after[3] = {-1, -1, -1};
    std::string text;
    greyClearError();
    std::thread([&] {
        // A new thread starts from 0, and its calls and failures stay its own.
        seen_before[0] = CannyThreshold1, seen_before[1] = CannyThreshold2, seen_before[2] = CannyNoiseEstimate;
        // clang-format off
        OwnedImage<BinaryImage> other(cannyEdges(b.get(), 7.0f, 9.0f, relative: 1));
        // clang-format on
        seen_after[0] = CannyThreshold1, seen_after[1] = CannyThreshold2, seen_after[2] = CannyNoiseEstimate;
        EXPECT_EQ(cannyEdges(nullptr, 1.0f, 2.0f), nullptr);
        text = greyLastError();
    }).join();
    EXPECT_EQ(seen_before[0], 0.0f);
    EXPECT_EQ(seen_before[1], 0.0f);
    EXPECT_EQ(seen_before[2], 0.0f);
    EXPECT_GT(seen_after[2], 0.0f);
    EXPECT_EQ(seen_after[0], 7.0f * seen_after[2]);
    EXPECT_EQ(text, "cannyEdges: the input image is null");
    // This thread's values are untouched.
    EXPECT_EQ(CannyNoiseEstimate, noise);
    EXPECT_EQ(CannyThreshold1, t1);
    EXPECT_EQ(CannyThreshold2, t2);
    EXPECT_STREQ(greyLastError(), "");
}

namespace {

// A folder of its own under the system's temporary folder, removed at the end.
struct TempFolder {
    greytest::TempDir dir{"greylib-threads"};
    std::filesystem::path path = dir.path();
};

std::string comments() {
    OwnedStr s(magicComment());
    return s ? strGet(s.get()) : "(no comment store)";
}

// A binary PGM whose header holds two comment lines naming `tag`.
bool write_pgm(const std::string &path, GrayImage image, const std::string &tag) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P5\n# %s\n%d #%s dims\n%d\n255\n", tag.c_str(), image->header->width, tag.c_str(),
                 image->header->height);
    const size_t n = imPixelCount(image);
    const bool ok = std::fwrite(imPixels(image), 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

// What one thread got from one file: the pixels as read, the header's
// comments, the box Gaussian of the image and the sigma it achieved.
struct FileResults {
    std::vector<uint8_t> loaded, blurred;
    std::string comment, failures;
    float achieved = 0;

    bool operator==(const FileResults &) const = default;
};

struct FileCase {
    std::string path;
    int type;     // the type to load as
    float sigma;  // of the box Gaussian
};

FileResults read_and_blur(const FileCase &c) {
    FileResults r;
    OwnedImage<void *> image(imLoadPath(c.type, c.path.c_str()));
    r.comment = comments();
    if (!image) {
        r.failures = std::string("load: ") + greyLastError();
        return r;
    }
    OwnedImage<FloatImage> blurred(c.type == IMAGE_GRAY
                                       ? flatblurGraySigma(static_cast<GrayImage>(image.get()), c.sigma)
                                       : flatblurFloatSigma(static_cast<FloatImage>(image.get()), c.sigma));
    r.achieved = FlatblurApproxSigma;
    if (!blurred) r.failures = std::string("blur: ") + greyLastError();
    const size_t bytes = imPixelCount(image.get()) * (c.type == IMAGE_GRAY ? 1 : sizeof(float));
    const auto *p = static_cast<const uint8_t *>(imPixels(image.get()));
    r.loaded.assign(p, p + bytes);
    r.blurred = bytes_of(blurred.get());
    return r;
}

// Grey pixels of picture(): its float values clamped to 0..255.
OwnedImage<GrayImage> grey_picture(int w, int h, unsigned seed) {
    auto f = picture(w, h, seed);
    auto g = newImage<GrayImage>(w, h, 0, 0);
    const float *src = pixels(f.get());
    uint8_t *dst = pixels(g.get());
    for (size_t i = 0; i < imPixelCount(g.get()); ++i) dst[i] = (uint8_t)std::min(255.0f, src[i]);
    return g;
}

}  // namespace

TEST(Threads, FourThreadsReadingFilesAndBoxBlurringMatchOneThread) {
    TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    // Two PGM files with comments and two PNG files, all of different sizes
    // and contents, read as grey or float and blurred with different sigmas.
    const int sizes[kThreads][2] = {{71, 53}, {48, 90}, {120, 33}, {64, 64}};
    std::vector<FileCase> cases;
    for (int i = 0; i < kThreads; ++i) {
        auto g = grey_picture(sizes[i][0], sizes[i][1], 40u + (unsigned)i);
        const bool pgm = i % 2 == 0;
        const std::string path = (folder.path / ("file" + std::to_string(i) + (pgm ? ".pgm" : ".png"))).string();
        if (pgm)
            ASSERT_TRUE(write_pgm(path, g.get(), "from test file " + std::to_string(i)));
        else
            ASSERT_EQ(imSavePath(g.get(), path.c_str(), nullptr), 0) << greyLastError();
        cases.push_back({path, i < 2 ? IMAGE_GRAY : IMAGE_FLOAT, 0.8f + 1.3f * (float)i});
    }

    std::vector<FileResults> expected;
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(cases[i].path);
        expected.push_back(read_and_blur(cases[i]));
        EXPECT_EQ(expected[i].failures, "");
        EXPECT_GT(expected[i].achieved, 0.0f);
    }
    // The PGM comments as the header holds them; PNG files bring none.
    EXPECT_EQ(expected[0].comment, " from test file 0\nfrom test file 0 dims\n");
    EXPECT_EQ(expected[1].comment, "");
    EXPECT_EQ(expected[2].comment, " from test file 2\nfrom test file 2 dims\n");
    EXPECT_EQ(expected[3].comment, "");

    constexpr int kRounds = 4;
    std::vector<std::vector<FileResults>> got(kThreads, std::vector<FileResults>(kRounds * kThreads));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int k = 0; k < kRounds * kThreads; ++k) got[t][k] = read_and_blur(cases[(t + k) % kThreads]);
        });
    for (std::thread &th : threads) th.join();

    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kRounds * kThreads; ++k) {
            const int i = (t + k) % kThreads;
            SCOPED_TRACE("thread " + std::to_string(t) + ", file " + std::to_string(i));
            const FileResults &r = got[t][k], &want = expected[i];
            EXPECT_EQ(r.failures, "");
            EXPECT_EQ(r.comment, want.comment);
            EXPECT_EQ(r.achieved, want.achieved);
            EXPECT_TRUE(r.loaded == want.loaded) << "loaded pixels differ";
            EXPECT_TRUE(r.blurred == want.blurred) << "box Gaussian differs";
        }
}

TEST(Threads, PerThreadStateOfReadersBlurAndProvenanceStrings) {
    // This thread's comments, achieved sigma and module-owned strings...
    ASSERT_EQ(magicStart(), 0);
    std::string header = "P2\n# mine\n1 1\n9\n3\n";
    FILE *f = fmemopen(header.data(), header.size(), "rb");
    ASSERT_NE(f, nullptr);
    OwnedImage<GrayImage> mine(static_cast<GrayImage>(imLoadF(IMAGE_GRAY, f)));
    std::fclose(f);
    ASSERT_TRUE(mine) << greyLastError();
    auto grey = grey_picture(20, 20, 5);
    OwnedImage<FloatImage> wide(flatblurGraySigma(grey.get(), 3.0f));
    const float wide_sigma = FlatblurApproxSigma;
    OwnedImage<FloatImage> blurred(flatblurGraySigma(grey.get(), 1.0f));
    ASSERT_TRUE(blurred);
    char a0[] = "mine", a1[] = "-x";
    char *mine_argv[] = {a0, a1};
    DynStr line = strCmdLine(2, mine_argv);
    ASSERT_NE(line, nullptr);
    DynStr when = strGetCurrentTime();
    ASSERT_NE(when, nullptr);
    const std::string when_text = strGet(when);
    DynStr user = strGetUsername();

    // ...are neither seen nor changed by another thread's calls.
    std::string other_comment, other_line;
    float other_before = -1, other_after = -1;
    DynStr other_user = nullptr, other_line_string = nullptr;
    std::thread([&] {
        other_before = FlatblurApproxSigma;
        EXPECT_EQ(comments(), "");
        std::string text = "P2\n# theirs\n1 1\n9\n4\n";
        FILE *g = fmemopen(text.data(), text.size(), "rb");
        ASSERT_NE(g, nullptr);
        OwnedImage<GrayImage> theirs(static_cast<GrayImage>(imLoadF(IMAGE_GRAY, g)));
        std::fclose(g);
        other_comment = comments();
        OwnedImage<FloatImage> b(flatblurGraySigma(grey.get(), 3.0f));
        other_after = FlatblurApproxSigma;
        char b0[] = "theirs";
        char *argv[] = {b0};
        other_line_string = strCmdLine(1, argv);
        other_line = strGet(other_line_string);
        (void)strGetCurrentTime();
        other_user = strGetUsername();
    }).join();

    EXPECT_EQ(other_before, 0.0f);
    EXPECT_EQ(other_comment, " theirs\n");
    EXPECT_EQ(other_after, wide_sigma);
    EXPECT_EQ(other_line, "theirs ");
    EXPECT_NE(other_line_string, line);
    EXPECT_EQ(other_user, user);  // read once for the whole process

    EXPECT_EQ(comments(), " mine\n");
    EXPECT_EQ(FlatblurApproxSigma, 1.0801234497f);
    EXPECT_STREQ(strGet(line), "mine -x ");
    EXPECT_EQ(strGet(when), when_text);
}

namespace {

// The squared magnitudes, relative edges (hysteresis) and absolute single-threshold
// edges of one picture, all made with the calling thread's thread count.
std::vector<std::vector<uint8_t>> gradient_and_edges(FloatImage input) {
    FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
    EXPECT_EQ(gradientFull(input, &dx, &dy, &mag), 0) << greyLastError();
    OwnedImage<FloatImage> gx(dx), gy(dy), m(mag);
    OwnedImage<BinaryImage> relative(cannyEdges(input, 2.0f, 4.0f, .relative = 1));
    OwnedImage<BinaryImage> single(cannyEdges(input, 9.0f, -1.0f));
    return {bytes_of(gx.get()), bytes_of(gy.get()), bytes_of(m.get()), bytes_of(relative.get()),
            bytes_of(single.get())};
}

}  // namespace

// The thread count belongs to the calling thread, falls back to one per processor,
// and changes nothing in the results of the routines that follow it.
TEST(Threads, ThreadCountIsPerThreadAndLeavesResultsAlone) {
    const int processors = greyThreads();
    EXPECT_GE(processors, 1);
    greySetThreads(3);
    EXPECT_EQ(greyThreads(), 3);
    int other = 0;
    std::thread([&] { other = greyThreads(); }).join();
    EXPECT_EQ(other, processors) << "a new thread starts with the default";
    greySetThreads(-2);
    EXPECT_EQ(greyThreads(), processors) << "n <= 0 restores the default";

    // 1200 x 700 pixels: three bands of at least 2^18 pixels each when allowed.
    auto input = picture(1200, 700, 11);
    greySetThreads(1);
    const auto one = gradient_and_edges(input.get());
    for (int n : {2, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(n));
        greySetThreads(n);
        EXPECT_TRUE(gradient_and_edges(input.get()) == one);
    }
    greySetThreads(0);
}
