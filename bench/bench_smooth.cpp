// bench_smooth: separable Gaussian smoothing (one thread and four quarters) against OpenCV's
// sepFilter2D with the same kernel in the same run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "filters/smooth.h"
#include "filters/tileblur.h"

#ifdef GREYLIB_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

using namespace greylib;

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

void set_rate(benchmark::State &state) {
    state.counters["Mpix/s"] =
        benchmark::Counter((double)state.iterations() * kSide * kSide / 1e6, benchmark::Counter::kIsRate);
}

// Created output (and no scratch): what smooth_Image_ costs a caller.
template <class H>
void BM_SmoothCreated(benchmark::State &state) {
    auto in = random_image<H>();
    Mask m = mask_for(state);
    for (auto _ : state) {
        void *out = smooth_Image_(in.get(), m.get());
        benchmark::DoNotOptimize(out);
        imFree(out);
    }
    set_rate(state);
}

// Lent output, no scratch: repeated smoothing that allocates nothing but the row ring.
template <class H>
void BM_SmoothLentOutput(benchmark::State &state) {
    auto in = random_image<H>();
    Mask m = mask_for(state);
    auto out = newImage<FloatImage>(kSide, kSide);
    for (auto _ : state) {
        benchmark::DoNotOptimize(smooth_ImageUsingStorage_(in.get(), m.get(), nullptr, out.get()));
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

// Lent output and lent scratch: both passes through the transposed scratch image.
template <class H>
void BM_SmoothLentBoth(benchmark::State &state) {
    auto in = random_image<H>();
    Mask m = mask_for(state);
    auto scratch = newImage<FloatImage>(kSide, kSide);
    auto out = newImage<FloatImage>(kSide, kSide);
    for (auto _ : state) {
        benchmark::DoNotOptimize(smooth_ImageUsingStorage_(in.get(), m.get(), scratch.get(), out.get()));
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

// Four quarters in four threads; the result is created on every call.
template <class H>
void BM_Tileblur(benchmark::State &state) {
    auto in = random_image<H>();
    Mask m = mask_for(state);
    for (auto _ : state) {
        FloatImage out = smoothImage_mp(in.get(), m.get());
        benchmark::DoNotOptimize(out);
        imFree(out);
    }
    set_rate(state);
}

#define SIGMAS ->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK_TEMPLATE(BM_SmoothLentOutput, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_SmoothCreated, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_SmoothLentBoth, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_Tileblur, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_SmoothLentOutput, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SmoothCreated, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SmoothLentBoth, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Tileblur, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef GREYLIB_HAVE_OPENCV
// The peer: the full symmetric kernel of the same mask, replicated border, one thread, output
// reused.
template <class H>
void BM_OpenCVSepFilter2D(benchmark::State &state) {
    cv::setNumThreads(1);
    auto in = random_image<H>();
    Mask m = mask_for(state);
    const int n = vecGetLength(m.get());
    cv::Mat kernel(2 * n - 1, 1, CV_32F);
    for (int k = 0; k < n; ++k) kernel.at<float>(n - 1 + k) = kernel.at<float>(n - 1 - k) = m->data[k];
    auto out = newImage<FloatImage>(kSide, kSide);
    cv::Mat src(kSide, kSide, std::is_same_v<H, FloatImage> ? CV_32F : CV_8U, imPixels(in.get()));
    cv::Mat dst(kSide, kSide, CV_32F, pixels(out.get()));
    for (auto _ : state) {
        cv::sepFilter2D(src, dst, CV_32F, kernel, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
    set_rate(state);
}
BENCHMARK_TEMPLATE(BM_OpenCVSepFilter2D, FloatImage) SIGMAS;
BENCHMARK_TEMPLATE(BM_OpenCVSepFilter2D, GrayImage)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
