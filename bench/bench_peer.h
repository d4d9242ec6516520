// Settings shared by every benchmark that measures a peer library in the same process.
#ifndef GREYLIB_BENCH_PEER_H
#define GREYLIB_BENCH_PEER_H

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace greylib_bench {

// Both sides under the same allocator: every malloc block comes from the heap
// (none from a fresh mapping) and freed memory stays with the process, so
// after the first round neither side pays page faults for buffers it makes
// anew.  With glibc's defaults a fresh 64 MiB buffer costs about 16,000 page
// faults, which dwarfs the routine being timed.  greylib's image store maps
// large images itself (with huge pages); that cost stays on greylib's side.
inline bool set_equal_allocator() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_TOP_PAD, 64 << 20);
    return true;
}
[[maybe_unused]] static const bool equal_allocator = set_equal_allocator();

// A fixed number of iterations in each of several repetitions; the report
// gives the minimum over the repetitions (least disturbed by other work on a
// shared machine) of both the wall time and the CPU time, and the median.
inline void peer_rounds(benchmark::internal::Benchmark *b) {
    b->Iterations(3)
        ->Repetitions(5)
        ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// Minor page faults of this process so far.
inline double page_faults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_minflt;
}

// CPU time of the whole process (all threads), in milliseconds.
inline double process_cpu_ms() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of the whole process spent in the kernel (page faults, zeroing fresh pages), in ms.
inline double system_cpu_ms() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_stime.tv_sec * 1e3 + u.ru_stime.tv_usec / 1e3;
}

// Times `first` and `second` alternately within every iteration (after one untimed call of
// each), so that both see the same load on a shared machine; reports each one's minimum wall
// time and minimum CPU time (all threads) over the iterations, "ratio" = the minimum wall times
// first / second and "cpu_ratio" = the minimum CPU times first / second.  On a loaded machine
// the CPU ratio is the steadier of the two for one-thread work.
template <class F, class G>
void paired(benchmark::State &state, const F &first, const G &second, const std::string &first_name,
            const std::string &second_name) {
    using clock = std::chrono::steady_clock;
    first();
    second();
    double t_first = 1e300, t_second = 1e300, cpu_first = 1e300, cpu_second = 1e300;
    for (auto _ : state) {
        const double c0 = process_cpu_ms();
        const auto t0 = clock::now();
        first();
        const auto t1 = clock::now();
        const double c1 = process_cpu_ms();
        second();
        const auto t2 = clock::now();
        const double c2 = process_cpu_ms();
        t_first = std::min(t_first, std::chrono::duration<double, std::milli>(t1 - t0).count());
        t_second = std::min(t_second, std::chrono::duration<double, std::milli>(t2 - t1).count());
        cpu_first = std::min(cpu_first, c1 - c0);
        cpu_second = std::min(cpu_second, c2 - c1);
    }
    state.counters[first_name + "_ms"] = t_first;
    state.counters[second_name + "_ms"] = t_second;
    state.counters[first_name + "_cpu"] = cpu_first;
    state.counters[second_name + "_cpu"] = cpu_second;
    state.counters["ratio"] = t_first / t_second;
    state.counters["cpu_ratio"] = cpu_first / cpu_second;
}

}  // namespace greylib_bench

#endif
