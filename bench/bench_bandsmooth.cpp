// bench_bandsmooth: smoothing by bands on all processors against one-thread smoothing, 4096 x 4096,
// both timed alternately in one run; "speedup" is the one-thread time over the banded time, and
// "load" the one-minute load average while it ran (the machine is shared).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_images.h"
#include "core/vector.h"
#include "filters/bandsmooth.h"
#include "filters/smooth.h"

using namespace greylib;

namespace {

using Mask = OwnedVector<FloatVector>;

// The one-minute load average, for reading the speed-up on a shared machine.
double load_average() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// CPU time of the whole process (all threads), in milliseconds.
double process_cpu_ms() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Arguments: sigma, and 1 for a created result (both sides pay for new memory) or 0 for a lent one.
void BM_BandsVsOneThread(benchmark::State &state) {
    auto in = random_image();
    Mask mask(smoothMakeGaussianMask((float)state.range(0), 4.0f));
    const bool created = state.range(1) != 0;
    auto out_one = newImage<FloatImage>(kSide, kSide), out_bands = newImage<FloatImage>(kSide, kSide);
    auto one = [&] {
        if (created) {
            void *made = smooth_Image_(in.get(), mask.get());
            benchmark::DoNotOptimize(made);
            imFree(made);
        } else {
            benchmark::DoNotOptimize(smooth_ImageUsingStorage_(in.get(), mask.get(), nullptr, out_one.get()));
        }
        benchmark::ClobberMemory();
    };
    auto bands = [&] {
        if (created) {
            void *made = bandsmooth_Image_(in.get(), mask.get(), 0);
            benchmark::DoNotOptimize(made);
            imFree(made);
        } else {
            benchmark::DoNotOptimize(bandsmooth_ImageUsingStorage_(in.get(), mask.get(), nullptr, out_bands.get(), 0));
        }
        benchmark::ClobberMemory();
    };
    using clock = std::chrono::steady_clock;
    one();
    bands();
    double t_one = 0, t_bands = 0, cpu_one = 0, cpu_bands = 0;
    const double load_before = load_average();
    for (auto _ : state) {
        const double c0 = process_cpu_ms();
        const auto t0 = clock::now();
        bands();
        const auto t1 = clock::now();
        const double c1 = process_cpu_ms();
        one();
        const auto t2 = clock::now();
        const double c2 = process_cpu_ms();
        cpu_bands += c1 - c0;
        cpu_one += c2 - c1;
        t_bands += std::chrono::duration<double, std::milli>(t1 - t0).count();
        t_one += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = (double)state.iterations();
    state.counters["bands_ms"] = t_bands / n;
    state.counters["one_ms"] = t_one / n;
    state.counters["speedup"] = t_one / t_bands;
    // CPU time of all threads: equal when the bands add no work; the speed-up then depends
    // only on how many processors are free.
    state.counters["bands_cpu"] = cpu_bands / n;
    state.counters["one_cpu"] = cpu_one / n;
    state.counters["workers"] = bandsmoothWorkers();
    state.counters["load"] = (load_before + load_average()) / 2;
}

BENCHMARK(BM_BandsVsOneThread)
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->ArgNames({"sigma", "created"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
