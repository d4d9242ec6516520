// bench_bytelut: remapping an image's bytes, against a plain lookup loop and the copy bound.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "display/bytelut.h"

namespace {

// Measures byte remapping through a 256-entry table, in place and into a second buffer, beside a
// plain loop and a bare memcpy. Each benchmark builds its own Data before the timed loop, then
// reports throughput through finish.
constexpr size_t kBytes = size_t{1024} * 1024;

struct Data {
    // The copy runs before the constructor body fills bytes, so out starts as kBytes zeros,
    // already allocated and written before timing.
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kBytes), out = bytes;
    unsigned char table[256];
    Data() {
        std::mt19937 rng(3);
        for (auto &b : bytes) b = (unsigned char)rng();
        for (auto &t : table) t = (unsigned char)rng();
    }
};

// Call after the timed loop, once the iteration count is final.
void finish(benchmark::State &state) { state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes); }

// The bound: the same bytes copied without a lookup.
void BM_CopyBound(benchmark::State &state) {
    Data d;
    for (auto _ : state) {
        std::memcpy(d.out.data(), d.bytes.data(), kBytes);
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_CopyBound);

void BM_PlainLookupLoop(benchmark::State &state) {
    Data d;
    for (auto _ : state) {
        unsigned char *p = d.bytes.data();
        // Overwrites its input, so each iteration remaps the previous result, still one lookup per
        // byte.
        for (size_t i = 0; i < kBytes; ++i) p[i] = d.table[p[i]];
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_PlainLookupLoop);

void BM_UcharRemap_InPlace(benchmark::State &state) {
    Data d;
    for (auto _ : state) {
        ucharRemap(d.bytes.data(), kBytes, d.table, nullptr);
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_UcharRemap_InPlace);

void BM_UcharRemap_IntoBuffer(benchmark::State &state) {
    Data d;
    for (auto _ : state) {
        ucharRemap(d.bytes.data(), kBytes, d.table, d.out.data());
        benchmark::ClobberMemory();
    }
    finish(state);
}
BENCHMARK(BM_UcharRemap_IntoBuffer);

}  // namespace

BENCHMARK_MAIN();
