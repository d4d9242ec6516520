// bench_canny: Canny edges and split-and-merge on a smoothed 4096 x 4096 natural image, against OpenCV's Canny.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "bench_peer.h"
#include "core/threads.h"
#include "edges/canny.h"
#include "edges/chainfit.h"
#include "filters/gradient.h"
#include "io/imagefile.h"

#ifdef GREYLIB_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

using namespace greylib;
using greylib_bench::peer_rounds;

namespace {

constexpr int kSide = 4096;
// Relative thresholds in noise units (about 6% of the pixels end as edges);
// the absolute ones are the gradient magnitudes they come to on this image.
constexpr float kRelLow = 3.0f, kRelHigh = 6.0f;

// The sample photograph mirrored into 8 x 8 tiles (no seams), smoothed with
// two passes of the binomial kernel 1 4 6 4 1 (sigma about 1.4) and rounded
// to bytes: the same 8-bit picture goes to both libraries.
struct Scene {
    std::vector<uint8_t> bytes;
    OwnedImage<FloatImage> image;
    float abs_low = 0, abs_high = 0;
    double edges = 0;                    // fraction of edge pixels greylib marks with abs_low, abs_high
    double peer_low = 0, peer_high = 0;  // OpenCV thresholds that mark the same fraction (within 2%)
    double peer_edges = 0;
    Scene() {
        OwnedImage<GrayImage> photo(
            static_cast<GrayImage>(imLoadPath(IMAGE_GRAY, GREYLIB_SOURCE_DIR "/data/camera.pgm")));
        if (!photo) {
            std::fprintf(stderr, "cannot read data/camera.pgm\n");
            std::exit(1);
        }
        const int pw = photo->header->width, ph = photo->header->height;
        std::vector<float> a((size_t)kSide * kSide), b(a.size());
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                int tx = x % pw, ty = y % ph;
                if ((x / pw) % 2) tx = pw - 1 - tx;
                if ((y / ph) % 2) ty = ph - 1 - ty;
                a[(size_t)y * kSide + x] = pixels(photo.get())[ty * pw + tx];
            }
        const float w[5] = {1 / 16.0f, 4 / 16.0f, 6 / 16.0f, 4 / 16.0f, 1 / 16.0f};
        for (int pass = 0; pass < 2; ++pass) {
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    float s = 0;
                    for (int k = -2; k <= 2; ++k)
                        s += w[k + 2] * a[(size_t)y * kSide + std::clamp(x + k, 0, kSide - 1)];
                    b[(size_t)y * kSide + x] = s;
                }
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    float s = 0;
                    for (int k = -2; k <= 2; ++k)
                        s += w[k + 2] * b[(size_t)std::clamp(y + k, 0, kSide - 1) * kSide + x];
                    a[(size_t)y * kSide + x] = s;
                }
        }
        bytes.resize(a.size());
        image = newImage<FloatImage>(kSide, kSide);
        for (size_t i = 0; i < a.size(); ++i) {
            bytes[i] = (uint8_t)std::clamp((int)std::lround(a[i]), 0, 255);
            pixels(image.get())[i] = bytes[i];
        }
        // Relative thresholds t square to t * t * N; absolute ones g to
        // 4 * g * g, so g = t * sqrt(N) / 2.
        OwnedImage<BinaryImage> e(cannyEdges(image.get(), kRelLow, kRelHigh, .relative = 1));
        const float root = std::sqrt(CannyNoiseEstimate) / 2.0f;
        abs_low = kRelLow * root;
        abs_high = kRelHigh * root;
        OwnedImage<BinaryImage> marked(cannyEdges(image.get(), abs_low, abs_high));
        edges = 0;
        for (size_t i = 0; i < bytes.size(); ++i) edges += pixels(marked.get())[i] != 0;
        edges /= (double)bytes.size();
        match_peer();
    }
    // The peer's thresholds for the same fraction of edge pixels: its
    // gradients differ from ours (Sobel on bytes, 8 times the gradient), so
    // equal nominal thresholds give different edge maps and timings that do
    // not compare.  Bisection on the low threshold, high = 2 low.
    void match_peer() {
#ifdef GREYLIB_HAVE_OPENCV
        cv::Mat src(kSide, kSide, CV_8U, bytes.data()), out;
        double lo = 1.0, hi = 8000.0;
        for (int round = 0; round < 60; ++round) {
            peer_low = 0.5 * (lo + hi);
            peer_high = 2.0 * peer_low;
            cv::Canny(src, out, peer_low, peer_high, 3, true);
            peer_edges = cv::countNonZero(out) / ((double)kSide * kSide);
            if (std::fabs(peer_edges - edges) <= 0.02 * edges) return;
            (peer_edges > edges ? lo : hi) = peer_low;
        }
        std::fprintf(stderr, "OpenCV thresholds for %.4f%% edge pixels not found (closest %.4f%%)\n", 100 * edges,
                     100 * peer_edges);
#endif
    }
};

Scene &scene() {
    static Scene s;
    return s;
}

// Reused gradient and edge images, as a program calling repeatedly would keep them.
// run() is the call a program makes that wants only the edges (as greyedges does, and
// as cv::Canny gives): the gradient is then never stored.  run_taking_gradient()
// also takes the three gradient images back.
struct Outputs {
    FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
    OwnedImage<BinaryImage> edges = newImage<BinaryImage>(kSide, kSide);
    Outputs() { run_taking_gradient(true), run(true); }  // warm: images made and touched once
    ~Outputs() { imFree(dx), imFree(dy), imFree(mag); }
    BinaryImage run(bool relative) {
        FloatImage in = scene().image.get();
        if (relative) return cannyEdges(in, kRelLow, kRelHigh, .relative = 1, .into = edges.get());
        return cannyEdges(in, scene().abs_low, scene().abs_high, .into = edges.get());
    }
    BinaryImage run_taking_gradient(bool relative) {
        FloatImage in = scene().image.get();
        if (relative)
            return cannyEdges(in, kRelLow, kRelHigh, .relative = 1, .recompute = 1, .dx = &dx, .dy = &dy, .mag = &mag,
                              .into = edges.get());
        return cannyEdges(in, scene().abs_low, scene().abs_high, .recompute = 1, .dx = &dx, .dy = &dy, .mag = &mag,
                          .into = edges.get());
    }
};

double edge_fraction(const signed char *e) {
    size_t n = 0;
    for (size_t i = 0; i < (size_t)kSide * kSide; ++i) n += e[i] != 0;
    return (double)n / ((double)kSide * kSide);
}

void BM_Canny_Absolute(benchmark::State &state) {
    Outputs out;
    for (auto _ : state) benchmark::DoNotOptimize(out.run(false));
    state.counters["edges%"] = 100.0 * edge_fraction(pixels(out.edges.get()));
}
BENCHMARK(BM_Canny_Absolute)->Apply(peer_rounds);

void BM_Canny_Relative(benchmark::State &state) {
    Outputs out;
    for (auto _ : state) benchmark::DoNotOptimize(out.run(true));
    state.counters["edges%"] = 100.0 * edge_fraction(pixels(out.edges.get()));
    state.counters["noise"] = CannyNoiseEstimate;
}
BENCHMARK(BM_Canny_Relative)->Apply(peer_rounds);

// The gradient images taken back too (helper threads of the gradient count in the CPU time).
void BM_Canny_TakingGradient(benchmark::State &state) {
    Outputs out;
    for (auto _ : state) benchmark::DoNotOptimize(out.run_taking_gradient(state.range(0) != 0));
}
BENCHMARK(BM_Canny_TakingGradient)->ArgName("relative")->Arg(0)->Arg(1)->Apply(peer_rounds)->MeasureProcessCPUTime();

// Every image made and released inside the call.
void BM_Canny_Relative_NewImages(benchmark::State &state) {
    FloatImage in = scene().image.get();
    for (auto _ : state) {
        BinaryImage e = cannyEdges(in, kRelLow, kRelHigh, .relative = 1);
        benchmark::DoNotOptimize(e);
        imFree(e);
    }
}
BENCHMARK(BM_Canny_Relative_NewImages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NoiseEstimate(benchmark::State &state) {
    Outputs out;
    for (auto _ : state) benchmark::DoNotOptimize(cannyNoiseEstimate(out.mag));
}
BENCHMARK(BM_NoiseEstimate)->Apply(peer_rounds);

// Stages of one call, each on its own (process CPU time, so that helper
// threads count): the gradient, the marking with the gradient supplied (one
// threshold, and two with the hysteresis), the noise estimate.
void BM_Stage_Gradient(benchmark::State &state) {
    Outputs out;
    for (auto _ : state) benchmark::DoNotOptimize(gradientFull(scene().image.get(), &out.dx, &out.dy, &out.mag));
}
BENCHMARK(BM_Stage_Gradient)->Apply(peer_rounds)->MeasureProcessCPUTime();

void stage_marking(benchmark::State &state, float high) {
    Outputs out;
    for (auto _ : state)
        benchmark::DoNotOptimize(cannyEdges(scene().image.get(), scene().abs_low, high, .dx = &out.dx, .dy = &out.dy,
                                            .mag = &out.mag, .into = out.edges.get()));
}
void BM_Stage_MarkSingle(benchmark::State &state) { stage_marking(state, -1.0f); }
void BM_Stage_MarkHysteresis(benchmark::State &state) { stage_marking(state, scene().abs_high); }
BENCHMARK(BM_Stage_MarkSingle)->Apply(peer_rounds)->MeasureProcessCPUTime();
BENCHMARK(BM_Stage_MarkHysteresis)->Apply(peer_rounds)->MeasureProcessCPUTime();

void BM_SplitAndMerge(benchmark::State &state) {
    Outputs out;
    auto work = newImage<BinaryImage>(kSide, kSide);
    size_t segments = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(pixels(work.get()), pixels(out.edges.get()), (size_t)kSide * kSide);
        state.ResumeTiming();
        SegmentVector s = splitAndMerge(work.get(), 2.0f, 3.0f);
        segments = (size_t)vecGetLength(s);
        vecFree(s);
    }
    state.counters["segments"] = (double)segments;
}
BENCHMARK(BM_SplitAndMerge)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef GREYLIB_HAVE_OPENCV
// Thresholds matched to greylib's edge fraction (Scene::match_peer).
void opencv_canny(cv::Mat &out) {
    static cv::Mat src(kSide, kSide, CV_8U, scene().bytes.data());
    cv::Canny(src, out, scene().peer_low, scene().peer_high, 3, true);
}

void BM_OpenCV_Canny_L2(benchmark::State &state) {
    cv::setNumThreads(1);
    cv::Mat out(kSide, kSide, CV_8U);
    for (auto _ : state) opencv_canny(out);
    state.counters["edges%"] = 100.0 * cv::countNonZero(out) / ((double)kSide * kSide);
}
BENCHMARK(BM_OpenCV_Canny_L2)->Apply(peer_rounds);

// Processor time of the whole process in ms (so that any helper thread counts:
// OpenCV runs on one thread here, and so does greylib's Canny), and wall time.
double process_ms() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}
double wall_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

// The scene at another side: its top-left corner (1024, 2048), or the scene
// mirrored 2 x 2 (8192).  The scene is itself mirrored tiles of the photograph,
// so every size has the same content statistics and the thresholds matched at
// 4096 give matched edge fractions there too (the counters show both).
struct SizedScene {
    int side;
    std::vector<uint8_t> bytes;
    OwnedImage<FloatImage> image;
    OwnedImage<BinaryImage> edges;
    explicit SizedScene(int s) : side(s), bytes((size_t)s * s) {
        image = newImage<FloatImage>(s, s);
        edges = newImage<BinaryImage>(s, s);
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x) {
                int tx = x % kSide, ty = y % kSide;
                if ((x / kSide) % 2) tx = kSide - 1 - tx;
                if ((y / kSide) % 2) ty = kSide - 1 - ty;
                const uint8_t v = scene().bytes[(size_t)ty * kSide + tx];
                bytes[(size_t)y * s + x] = v;
                pixels(image.get())[(size_t)y * s + x] = v;
            }
    }
    BinaryImage run(bool relative) {
        if (relative) return cannyEdges(image.get(), kRelLow, kRelHigh, .relative = 1, .into = edges.get());
        return cannyEdges(image.get(), scene().abs_low, scene().abs_high, .into = edges.get());
    }
    double edge_fraction() const {
        size_t n = 0;
        for (size_t i = 0; i < bytes.size(); ++i) n += pixels(edges.get())[i] != 0;
        return (double)n / (double)bytes.size();
    }
};

// Both in each round (a fixed number of rounds, after one warm-up round); the
// counters are the minimum and the median over the rounds of each library's
// CPU and wall time, and the medians of the per-round ratios greylib / OpenCV.
// On a shared machine the CPU ratio varies far less than the wall one.  Both
// libraries run on one thread.
void ratio_rounds(benchmark::State &state, bool relative) {
    cv::setNumThreads(1);
    greySetThreads(1);
    SizedScene sized((int)state.range(0));
    cv::Mat src(sized.side, sized.side, CV_8U, sized.bytes.data());
    cv::Mat cv_out(sized.side, sized.side, CV_8U);
    auto peer = [&] { cv::Canny(src, cv_out, scene().peer_low, scene().peer_high, 3, true); };
    sized.run(relative), peer();  // warm
    std::vector<double> ours, theirs, ours_wall, theirs_wall, ratios, wall_ratios;
    for (auto _ : state) {
        const double c0 = process_ms(), w0 = wall_ms();
        benchmark::DoNotOptimize(sized.run(relative));
        const double c1 = process_ms(), w1 = wall_ms();
        peer();
        const double c2 = process_ms(), w2 = wall_ms();
        ours.push_back(c1 - c0);
        theirs.push_back(c2 - c1);
        ours_wall.push_back(w1 - w0);
        theirs_wall.push_back(w2 - w1);
        ratios.push_back(ours.back() / theirs.back());
        wall_ratios.push_back(ours_wall.back() / theirs_wall.back());
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    auto least = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    state.counters["greylib_cpu_ms"] = median(ours);
    state.counters["greylib_cpu_min"] = least(ours);
    state.counters["opencv_cpu_ms"] = median(theirs);
    state.counters["opencv_cpu_min"] = least(theirs);
    state.counters["greylib_wall_min"] = least(ours_wall);
    state.counters["opencv_wall_min"] = least(theirs_wall);
    state.counters["ratio_cpu"] = median(ratios);
    state.counters["ratio_wall"] = median(wall_ratios);
    state.counters["edges%"] = 100.0 * sized.edge_fraction();
    state.counters["peer_edges%"] = 100.0 * cv::countNonZero(cv_out) / ((double)sized.side * sized.side);
    greySetThreads(0);
}
void BM_Ratio_Absolute(benchmark::State &state) { ratio_rounds(state, false); }
void BM_Ratio_Relative(benchmark::State &state) { ratio_rounds(state, true); }
// Sides 1024^2 to 8192^2, 15 paired rounds each.
void ratio_sides(benchmark::internal::Benchmark *b) {
    b->ArgName("side")->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->Iterations(15);
}
BENCHMARK(BM_Ratio_Absolute)->Apply(ratio_sides);
BENCHMARK(BM_Ratio_Relative)->Apply(ratio_sides);
#endif

}  // namespace

BENCHMARK_MAIN();
