// Settings shared by every benchmark that measures a peer library in the same process.
#ifndef GREYLIB_BENCH_PEER_H
#define GREYLIB_BENCH_PEER_H

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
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

}  // namespace greylib_bench

#endif
