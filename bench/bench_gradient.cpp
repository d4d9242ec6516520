// bench_gradient: the full gradient against the memory-bandwidth bound, and image creation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_images.h"
#include "filters/gradient.h"

using namespace greylib;

namespace {

void set_bytes(benchmark::State &state, size_t images) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)images * kSide * kSide * 4);
    state.counters["Mpix/s"] =
        benchmark::Counter((double)state.iterations() * kSide * kSide / 1e6, benchmark::Counter::kIsRate);
}

// A fixed number of iterations in several repetitions, reported as the
// minimum and median over the repetitions.
void rounds(benchmark::internal::Benchmark *b) {
    b->Iterations(5)
        ->Repetitions(5)
        ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// The bound: read one float image, write three.  The outputs are written once
// before timing, so no round pays first touches of fresh pages.
void BM_BandwidthBound_Read1Write3(benchmark::State &state) {
    auto in = random_image();
    auto a = newImage<FloatImage>(kSide, kSide), b = newImage<FloatImage>(kSide, kSide),
         c = newImage<FloatImage>(kSide, kSide);
    const float *__restrict src = pixels(in.get());
    float *__restrict x = pixels(a.get());
    float *__restrict y = pixels(b.get());
    float *__restrict z = pixels(c.get());
    const size_t n = (size_t)kSide * kSide;
    std::memset(x, 0, n * sizeof(float));
    std::memset(y, 0, n * sizeof(float));
    std::memset(z, 0, n * sizeof(float));
    for (auto _ : state) {
        for (size_t k = 0; k < n; ++k) {
            float v = src[k];
            x[k] = v;
            y[k] = -v;
            z[k] = v * v;
        }
        benchmark::ClobberMemory();
    }
    set_bytes(state, 4);
}
BENCHMARK(BM_BandwidthBound_Read1Write3)->Apply(rounds);

void BM_GradientFull_SuppliedOutputs(benchmark::State &state) {
    auto in = random_image();
    FloatImage dx = nullptr, dy = nullptr, ms = nullptr;
    gradientFull(in.get(), &dx, &dy, &ms);
    for (auto _ : state) {
        gradientFull(in.get(), &dx, &dy, &ms);
        benchmark::ClobberMemory();
    }
    imFree(dx), imFree(dy), imFree(ms);
    set_bytes(state, 4);
}
BENCHMARK(BM_GradientFull_SuppliedOutputs)->Apply(rounds);

void BM_GradientFull_CreatedOutputs(benchmark::State &state) {
    auto in = random_image();
    for (auto _ : state) {
        FloatImage dx = nullptr, dy = nullptr, ms = nullptr;
        gradientFull(in.get(), &dx, &dy, &ms);
        benchmark::ClobberMemory();
        imFree(dx), imFree(dy), imFree(ms);
    }
    set_bytes(state, 4);
}
BENCHMARK(BM_GradientFull_CreatedOutputs)->Unit(benchmark::kMillisecond)->UseRealTime();

// Creating, touching every page of and freeing a 64 MiB float image, against
// malloc plus first touch of the same size.
void BM_ImageCreateTouchFree(benchmark::State &state) {
    for (auto _ : state) {
        auto im = newImage<FloatImage>(kSide, kSide);
        float *p = pixels(im.get());
        for (size_t k = 0; k < (size_t)kSide * kSide; k += 1024) p[k] = 1.0f;
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ImageCreateTouchFree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MallocTouchFree(benchmark::State &state) {
    for (auto _ : state) {
        auto *p = static_cast<float *>(std::malloc((size_t)kSide * kSide * sizeof(float)));
        for (size_t k = 0; k < (size_t)kSide * kSide; k += 1024) p[k] = 1.0f;
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_MallocTouchFree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
