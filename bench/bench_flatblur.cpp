// bench_flatblur: box passes and the box-Gaussian against OpenCV's boxFilter in the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_images.h"
#include "bench_peer.h"
#include "filters/flatblur.h"

#ifdef GREYLIB_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

using namespace greylib;
using greylib_bench::peer_rounds;

namespace {

// Times single box passes and the multi-pass Gaussian approximation, with OpenCV box filters of
// matching widths as peers when OpenCV is available. Inputs and outputs are created before the
// timed loop, so allocation of these images stays out of the measurement. Rates count image pixels
// once per iteration, however many passes an iteration makes.
void set_rate(benchmark::State &state) {
    state.counters["Mpix/s"] =
        benchmark::Counter((double)state.iterations() * kSide * kSide / 1e6, benchmark::Counter::kIsRate);
}

// One centred box pass of width range(0), output reused.
void BM_BoxPass(benchmark::State &state) {
    // Odd widths survive the halving: 11 gives r = 5, and 5 + 1 + 5 is 11 again. An even width
    // such as 4 would give r = 2, a window of 5.
    const int r = (int)state.range(0) / 2;
    auto in = random_image();
    auto out = newImage<FloatImage>(kSide, kSide);
    for (auto _ : state) {
        benchmark::DoNotOptimize(flatblurFloatUsingStorage(in.get(), r, r, r, r, out.get()));
        benchmark::ClobberMemory();
    }
    set_rate(state);
}
BENCHMARK(BM_BoxPass)->Arg(3)->Arg(11)->Arg(41)->Apply(peer_rounds);

// The whole Gaussian approximation for sigma range(0), output reused.
void BM_FlatblurFloatSigma(benchmark::State &state) {
    const float sigma = (float)state.range(0);
    auto in = random_image();
    auto out = newImage<FloatImage>(kSide, kSide);
    for (auto _ : state) {
        benchmark::DoNotOptimize(flatblurFloatSigmaUsingStorage(in.get(), sigma, out.get()));
        benchmark::ClobberMemory();
    }
    set_rate(state);
}
BENCHMARK(BM_FlatblurFloatSigma)->Arg(1)->Arg(4)->Arg(20)->Apply(peer_rounds);

#ifdef GREYLIB_HAVE_OPENCV
// The Mat borrows the image's pixels without copying or owning them, so the image must outlive it.
cv::Mat wrap(FloatImage im) { return cv::Mat(kSide, kSide, CV_32F, pixels(im)); }

// The peer: unnormalised float box filter with a zero border, output reused.
void BM_OpenCVBoxFilter(benchmark::State &state) {
    const int width = (int)state.range(0);
    auto in = random_image();
    auto out = newImage<FloatImage>(kSide, kSide);
    cv::Mat src = wrap(in.get()), dst = wrap(out.get());
    for (auto _ : state) {
        cv::boxFilter(src, dst, CV_32F, cv::Size(width, width), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
        benchmark::ClobberMemory();
    }
    set_rate(state);
}
BENCHMARK(BM_OpenCVBoxFilter)->Arg(3)->Arg(11)->Arg(41)->Apply(peer_rounds);

// The peer of the Gaussian approximation: the same box widths in sequence, then the scaling.
void BM_OpenCVBoxChain(benchmark::State &state) {
    const int sigma = (int)state.range(0);
    // Sigmas other than 1 and 4 fall through to the last list, so a new Arg needs its own widths
    // here.
    const std::vector<int> widths = sigma == 1   ? std::vector<int>{3, 2, 2}
                                    : sigma == 4 ? std::vector<int>{11, 7, 5}
                                                 : std::vector<int>{39, 35, 33, 31};
    double norm = 1.0;
    // Each unnormalised pass sums m * m pixels, so the gains multiply: widths 3, 2, 2 give 9 * 4 *
    // 4 = 144.
    for (int m : widths) norm *= (double)m * m;
    auto in = random_image();
    auto out = newImage<FloatImage>(kSide, kSide), temp = newImage<FloatImage>(kSide, kSide);
    cv::Mat src = wrap(in.get()), dst = wrap(out.get()), tmp = wrap(temp.get());
    for (auto _ : state) {
        cv::Mat from = src;
        for (size_t k = 0; k < widths.size(); ++k) {
            // Counting parity from the end puts the last pass in dst: three widths go dst, tmp,
            // dst, and four go tmp, dst, tmp, dst. Source and destination differ in every pass,
            // and src is never written.
            cv::Mat &to = (widths.size() - 1 - k) % 2 == 0 ? dst : tmp;
            cv::boxFilter(from, to, CV_32F, cv::Size(widths[k], widths[k]), cv::Point(-1, -1), false,
                          cv::BORDER_CONSTANT);
            // Copies only the Mat header; the pixels stay shared.
            from = to;
        }
        dst.convertTo(dst, CV_32F, 1.0 / norm);
        benchmark::ClobberMemory();
    }
    set_rate(state);
}
BENCHMARK(BM_OpenCVBoxChain)->Arg(1)->Arg(4)->Arg(20)->Apply(peer_rounds);
#endif

}  // namespace

BENCHMARK_MAIN();
