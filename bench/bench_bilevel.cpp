// bench_bilevel: distance maps at several sizes against OpenCV's distanceTransform, hysteresis against a single
// threshold, and rank selection against std::nth_element, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "bench_peer.h"
#include "bilevel/nearmap.h"
#include "bilevel/pick.h"
#include "bilevel/threshold.h"

#ifdef GREYLIB_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

using namespace greylib;
using greylib_bench::page_faults;
using greylib_bench::peer_rounds;

namespace {

constexpr int kSide = 4096;
constexpr size_t kPixels = (size_t)kSide * kSide;

void set_rate(benchmark::State &state, double items) {
    state.counters["Mitems/s"] =
        benchmark::Counter((double)state.iterations() * items / 1e6, benchmark::Counter::kIsRate);
}

// A counter of the whole system from /proc/vmstat: "thp_fault_fallback" counts
// huge-page faults that fell back to small pages, "compact_stall" the faults
// that waited for the kernel to gather free memory into a huge page.
double vmstat(const char *counter) {
    FILE *f = std::fopen("/proc/vmstat", "r");
    if (!f) return 0;
    char name[64];
    unsigned long long value;
    double found = 0;
    while (std::fscanf(f, "%63s %llu", name, &value) == 2)
        if (std::strcmp(name, counter) == 0) found = (double)value;
    std::fclose(f);
    return found;
}

// About 1% feature pixels, seeded, on a side x side image.
OwnedImage<BinaryImage> sparse_features(int side) {
    auto im = newImage<BinaryImage>(side, side);
    std::mt19937 rng(1);
    signed char *p = pixels(im.get());
    for (size_t k = 0; k < (size_t)side * side; ++k) p[k] = rng() % 100 == 0;
    return im;
}

// Chamfer maps at several sizes in one process, each map made and released
// in the call; the page faults per call show whether the fresh map got huge
// pages (a 4096^2 map needs 32 of them, or about 16,000 small pages), and the
// cost per pixel ("Mitems/s") whether it stays flat from size to size.
void BM_NearmapImage(benchmark::State &state) {
    const int side = (int)state.range(0);
    auto bim = sparse_features(side);
    const double faults = page_faults();
    for (auto _ : state) {
        LongImage map = nearmap_image(bim.get());
        benchmark::DoNotOptimize(map);
        imFree(map);
    }
    state.counters["faults"] = (page_faults() - faults) / (double)state.iterations();
    set_rate(state, (double)side * side);
}
BENCHMARK(BM_NearmapImage)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Apply(peer_rounds);

#ifdef GREYLIB_HAVE_OPENCV
// Against the peer, timed alternately in one run: distance to the nearest zero
// pixel, L2 with a 5 x 5 mask, one thread, float output reused (its scratch
// buffers come from the heap, kept by the allocator settings), while ours makes
// and releases its map in every call.  Page faults and huge-page fallbacks are
// counted in one more call of ours: a map that gets 4 KiB pages instead of huge
// pages (the kernel ran short of them) shows as thousands of faults, and huge
// pages that the kernel first had to gather show as compaction stalls and
// system time.
void BM_NearmapVsOpenCV(benchmark::State &state) {
    cv::setNumThreads(1);
    const int side = (int)state.range(0);
    auto bim = sparse_features(side);
    cv::Mat src(side, side, CV_8U), dst(side, side, CV_32F);
    const signed char *p = pixels(bim.get());
    for (size_t k = 0; k < (size_t)side * side; ++k) src.data[k] = p[k] ? 0 : 255;
    auto ours = [&] {
        LongImage map = nearmap_image(bim.get());
        benchmark::DoNotOptimize(map);
        imFree(map);
    };
    auto peer = [&] {
        cv::distanceTransform(src, dst, cv::DIST_L2, cv::DIST_MASK_5, CV_32F);
        benchmark::ClobberMemory();
    };
    greylib_bench::paired(state, ours, peer, "ours", "opencv");
    // One more call, untimed, for the counts and the CPU time spent in the kernel.
    const double f0 = page_faults(), t0 = vmstat("thp_fault_fallback"), c0 = vmstat("compact_stall");
    const double s0 = greylib_bench::system_cpu_ms();
    ours();
    state.counters["ours_sys_ms"] = greylib_bench::system_cpu_ms() - s0;
    state.counters["faults"] = page_faults() - f0;
    state.counters["thp_fallbacks"] = vmstat("thp_fault_fallback") - t0;
    state.counters["compact_stalls"] = vmstat("compact_stall") - c0;
}
BENCHMARK(BM_NearmapVsOpenCV)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Iterations(5)->Unit(benchmark::kMillisecond);
#endif

// A smooth field with noise: hysteresis meets extended regions and ragged borders.
OwnedImage<FloatImage> field() {
    auto im = newImage<FloatImage>(kSide, kSide);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> noise(0.0f, 30.0f);
    float *p = pixels(im.get());
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            p[(size_t)y * kSide + x] = 50.0f * std::sin(x * 0.011f) * std::cos(y * 0.017f) + noise(rng);
    return im;
}

// range(0) == 0: single threshold; 1: hysteresis.
void BM_Threshold(benchmark::State &state) {
    auto im = field();
    const float first = 40.0f, second = state.range(0) ? 25.0f : std::numeric_limits<float>::quiet_NaN();
    for (auto _ : state) {
        BinaryImage out = thresh_Image_(im.get(), first, second);
        benchmark::DoNotOptimize(out);
        imFree(out);
    }
    set_rate(state, kPixels);
}
BENCHMARK(BM_Threshold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The median of 16 M random values; each round starts from the same unsorted copy.
template <class Select>
void select_median(benchmark::State &state, Select select) {
    const size_t n = (size_t)1 << 24;
    std::vector<int32_t> source(n), work(n);
    std::mt19937 rng(3);
    for (int32_t &v : source) v = (int32_t)rng();
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), source.data(), n * sizeof(int32_t));
        state.ResumeTiming();
        benchmark::DoNotOptimize(select(work, n / 2));
    }
    set_rate(state, (double)n);
}

void BM_PickNthMedian(benchmark::State &state) {
    select_median(state, [](std::vector<int32_t> &v, size_t k) { return pickNth(v.data(), (int)v.size(), (int)k); });
}
BENCHMARK(BM_PickNthMedian)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NthElementMedian(benchmark::State &state) {
    select_median(state, [](std::vector<int32_t> &v, size_t k) {
        std::nth_element(v.begin(), v.begin() + (ptrdiff_t)k, v.end());
        return v[k];
    });
}
BENCHMARK(BM_NthElementMedian)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
