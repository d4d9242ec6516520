// bench_keyword: the cost of one keyword test, against the bare substring search it ends in.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "args/keyword.h"

namespace {

// The seven tests a Canny call makes, on a text naming three of them.
const char *const kPatterns[] = {" mutate:", " relative:", " recompute:", " dx:", " dy:", " mag:", " into:"};
const char *const kText = "mutate: 1, relative: 1, into: &edges";
const char *const kOtherText = "relative: 1, mag: &mag";
const char *const kList = " mutate: relative: into: ";

void per_test(benchmark::State &state) { state.SetItemsProcessed((int64_t)state.iterations() * 7); }

// The bound: the substring searches alone, on an already normalised list.
void BM_SubstringBound(benchmark::State &state) {
    const char *list = kList;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list);
        for (const char *p : kPatterns) benchmark::DoNotOptimize(std::strstr(list, p));
    }
    per_test(state);
}
BENCHMARK(BM_SubstringBound);

// One keyword block tested seven times in a row, as a keyword-taking routine
// does on every call: all but the first test answer from the memo.
void BM_KwSpec_OneText(benchmark::State &state) {
    const char *text = kText;
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        for (const char *p : kPatterns) benchmark::DoNotOptimize(_kwSpec_(p, text));
    }
    per_test(state);
}
BENCHMARK(BM_KwSpec_OneText);

// Two blocks tested in turn: every test misses the memo and walks the cache.
void BM_KwSpec_TwoTextsInTurn(benchmark::State &state) {
    const char *texts[2] = {kText, kOtherText};
    for (auto _ : state) {
        for (const char *p : kPatterns) {
            benchmark::DoNotOptimize(_kwSpec_(p, texts[0]));
            benchmark::DoNotOptimize(_kwSpec_(p, texts[1]));
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 14);
}
BENCHMARK(BM_KwSpec_TwoTextsInTurn);

// A program with many distinct call sites: 1000 texts, so chains hold several entries.
void BM_KwSpec_ManyTexts(benchmark::State &state) {
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) texts.push_back("into: x" + std::to_string(i) + ", relative: 1");
    size_t i = 0;
    for (auto _ : state) {
        const char *text = texts[i].c_str();
        for (const char *p : kPatterns) benchmark::DoNotOptimize(_kwSpec_(p, text));
        i = (i + 1) % texts.size();
    }
    per_test(state);
}
BENCHMARK(BM_KwSpec_ManyTexts);

}  // namespace

BENCHMARK_MAIN();
