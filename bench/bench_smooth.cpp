// bench_smooth: separable Gaussian smoothing against OpenCV's sepFilter2D with the same kernel,
// four-thread smoothing by quarters against one thread, and the widest vector kernels against the
// 8-lane ones; each pair is timed alternately in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "core/simd_testing.h"
#include "filters/smooth.h"
#include "filters/tileblur.h"

#ifdef GREYLIB_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

using namespace greylib;
using greylib_bench::paired;

namespace {

constexpr int kSide = 4096;

template <class H>
OwnedImage<H> random_image() {
    auto im = newImage<H>(kSide, kSide);
    std::mt19937 rng(1);
    auto *p = pixels(im.get());
    for (size_t k = 0; k < (size_t)kSide * kSide; ++k) p[k] = (decltype(p[0] + 0))(rng() % 256);
    if constexpr (std::is_same_v<H, FloatImage>)
        for (size_t k = 0; k < (size_t)kSide * kSide; ++k) p[k] += (float)(rng() % 1000) / 1000.0f;
    return im;
}

using Mask = OwnedVector<FloatVector>;
Mask mask_for(benchmark::State &state) { return Mask(smoothMakeGaussianMask((float)state.range(0), 4.0f)); }

enum Storage { kCreated, kLentOutput, kLentBoth };

// Our smoothing with the given storage: returns the work of one call as a callable.
template <class H>
struct Ours {
    H in;
    FloatVector mask;
    Storage storage;
    FloatImage scratch, out;
    void operator()() const {
        if (storage == kCreated) {
            void *made = smooth_Image_(in, mask);
            benchmark::DoNotOptimize(made);
            imFree(made);
        } else {
            benchmark::DoNotOptimize(
                smooth_ImageUsingStorage_(in, mask, storage == kLentBoth ? scratch : nullptr, out));
        }
        benchmark::ClobberMemory();
    }
};

// Single-thread smoothing of the whole image against four threads by quarters, both creating
// their result: "speedup" is single / four.
template <class H>
void BM_TileblurVsSingle(benchmark::State &state) {
    auto in = random_image<H>();
    Mask m = mask_for(state);
    const Ours<H> single{in.get(), m.get(), kCreated, nullptr, nullptr};
    auto four = [&] {
        FloatImage out = smoothImage_mp(in.get(), m.get());
        benchmark::DoNotOptimize(out);
        imFree(out);
    };
    paired(state, four, single, "four", "single");
    state.counters["speedup"] = 1.0 / state.counters["ratio"];
}

#define SIGMAS ->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(8)

// The widest vector kernels this processor runs against the 8-lane ones, output lent: "ratio" is
// widest / 8-lane (1 where the processor has no 16-lane kernels).
template <class H>
void BM_WidestVs8Lanes(benchmark::State &state) {
    auto in = random_image<H>();
    Mask m = mask_for(state);
    auto out = newImage<FloatImage>(kSide, kSide);
    const Ours<H> ours{in.get(), m.get(), kLentOutput, nullptr, out.get()};
    const int before = simdTestingLevel();
    auto at = [&](int level) {
        return [&, level] {
            simdTestingSetLevel(level);
            ours();
        };
    };
    paired(state, at(SIMD_TESTING_ALL), at(SIMD_TESTING_8LANE), "widest", "8lane");
    simdTestingSetLevel(before);
}
BENCHMARK_TEMPLATE(BM_WidestVs8Lanes, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_WidestVs8Lanes, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_TEMPLATE(BM_TileblurVsSingle, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_TileblurVsSingle, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8);

#ifdef GREYLIB_HAVE_OPENCV
// The peer: OpenCV's sepFilter2D with the full symmetric kernel of the same mask, replicated
// border, one thread, output reused; "ratio" is ours / OpenCV's time.
template <class H>
void vs_opencv(benchmark::State &state, Storage storage) {
    cv::setNumThreads(1);
    auto in = random_image<H>();
    Mask m = mask_for(state);
    const int n = vecGetLength(m.get());
    cv::Mat kernel(2 * n - 1, 1, CV_32F);
    for (int k = 0; k < n; ++k) kernel.at<float>(n - 1 + k) = kernel.at<float>(n - 1 - k) = m->data[k];
    auto scratch = newImage<FloatImage>(kSide, kSide);
    auto out = newImage<FloatImage>(kSide, kSide);
    auto peer_out = newImage<FloatImage>(kSide, kSide);
    cv::Mat src(kSide, kSide, std::is_same_v<H, FloatImage> ? CV_32F : CV_8U, imPixels(in.get()));
    cv::Mat dst(kSide, kSide, CV_32F, pixels(peer_out.get()));
    auto peer = [&] {
        cv::sepFilter2D(src, dst, CV_32F, kernel, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    };
    const Ours<H> ours{in.get(), m.get(), storage, scratch.get(), out.get()};
    paired(state, ours, peer, "ours", "opencv");
}

template <class H>
void BM_VsOpenCVLentOutput(benchmark::State &state) {
    vs_opencv<H>(state, kLentOutput);
}
template <class H>
void BM_VsOpenCVCreated(benchmark::State &state) {
    vs_opencv<H>(state, kCreated);
}
template <class H>
void BM_VsOpenCVLentBoth(benchmark::State &state) {
    vs_opencv<H>(state, kLentBoth);
}

BENCHMARK_TEMPLATE(BM_VsOpenCVLentOutput, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_VsOpenCVCreated, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_VsOpenCVLentBoth, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_VsOpenCVLentOutput, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_TEMPLATE(BM_VsOpenCVCreated, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_TEMPLATE(BM_VsOpenCVLentBoth, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8);
#else
template <class H>
void BM_SmoothLentOutput(benchmark::State &state) {
    auto in = random_image<H>();
    Mask m = mask_for(state);
    auto out = newImage<FloatImage>(kSide, kSide);
    const Ours<H> ours{in.get(), m.get(), kLentOutput, nullptr, out.get()};
    for (auto _ : state) ours();
}
BENCHMARK_TEMPLATE(BM_SmoothLentOutput, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_SmoothLentOutput, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8);
#endif

}  // namespace

BENCHMARK_MAIN();
