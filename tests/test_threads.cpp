// labels: threads
// Tests that the routines documented as safe on different data give, from
// four threads at once, exactly what they give in one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <latch>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bilevel/nearmap.h"
#include "bilevel/threshold.h"
#include "core/lasterror.h"
#include "edges/canny.h"
#include "edges/chainfit.h"
#include "filters/smooth.h"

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

    OwnedImage<BinaryImage> relative(cannyEdges(smoothed.get(), 1.5f, 3.0f, relative: 1));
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
    SegmentVector segments = splitAndMerge(relative.get(), 1.5f, 3.0f, comment: SPLIT_CHAIN_MARKERS);
    if (!segments) {
        fail("split-and-merge");
    } else {
        const auto *p = reinterpret_cast<const uint8_t *>(segments->data);
        r.segments.assign(p, p + (size_t)segments->count * sizeof(Segment));
        vecFree(segments);
    }

    OwnedImage<BinaryImage> hysteresis(thresh_Image_(smoothed.get(), 60.0f, 120.0f));
    OwnedImage<BinaryImage> single(thresh_Image_(smoothed.get(), 90.0f + (float)variant, std::numeric_limits<float>::quiet_NaN()));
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
    OwnedImage<BinaryImage> e(cannyEdges(a.get(), 2.0f, 4.0f, relative: 1));
    ASSERT_TRUE(e);
    const float noise = CannyNoiseEstimate, t1 = CannyThreshold1, t2 = CannyThreshold2;
    ASSERT_GT(noise, 0.0f);

    float seen_before[3] = {-1, -1, -1}, seen_after[3] = {-1, -1, -1};
    std::string text;
    greyClearError();
    std::thread([&] {
        // A new thread starts from 0, and its calls and failures stay its own.
        seen_before[0] = CannyThreshold1, seen_before[1] = CannyThreshold2, seen_before[2] = CannyNoiseEstimate;
        OwnedImage<BinaryImage> other(cannyEdges(b.get(), 7.0f, 9.0f, relative: 1));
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
