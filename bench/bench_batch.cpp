// bench_batch: greyedges on a folder of 64 photos of 1024 x 1024, with one worker and with two.
//
// Each run starts the built program on the whole folder (-q, default thresholds, all three
// outputs), so the times include reading, every stage and the publishing of the outputs.
// BM_BatchSpeedup runs both in one iteration and reports the ratio of their wall-clock times
// ("speedup"), beside the speed-up that the machine offers at that moment to two threads of
// pure arithmetic ("machine_speedup", the bound): on a machine shared with other work, compare
// the two ratios rather than read the times.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/image.h"
#include "io/imagefile.h"

namespace {

namespace fs = std::filesystem;

constexpr int kImages = 64;
constexpr int kSide = 1024;

// A folder of kImages photos: the bundled camera image tiled 2 x 2, each copy with its own
// small noise, the same on every run.
const fs::path &images() {
    static const fs::path folder = [] {
        fs::path dir = fs::temp_directory_path() / ("bench-batch-" + std::to_string(getpid()));
        fs::create_directories(dir / "images");
        greylib::OwnedImage<GrayImage> camera(
            static_cast<GrayImage>(imLoadPath(IMAGE_GRAY, GREYLIB_SOURCE_DIR "/data/camera.pgm")));
        if (!camera) {
            std::fprintf(stderr, "bench_batch: cannot read camera.pgm\n");
            std::exit(1);
        }
        const int w = camera->header->width, h = camera->header->height;
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 2.0f);
        for (int k = 0; k < kImages; ++k) {
            auto image = greylib::newImage<GrayImage>(kSide, kSide);
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    const float v = camera->data[y % h][x % w] + noise(rng);
                    image->data[y][x] = static_cast<uint8_t>(v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v + 0.5f);
                }
            const fs::path path = dir / "images" / ("photo" + std::to_string(k) + ".pgm");
            if (imSavePath(image.get(), path.c_str(), nullptr) != 0) std::exit(1);
        }
        std::atexit([] { fs::remove_all(images().parent_path()); });
        return dir / "images";
    }();
    return folder;
}

// Seconds of one greyedges run over the folder with `jobs` workers.
double batch_seconds(int jobs) {
    const std::string out = (images().parent_path() / ("out" + std::to_string(jobs))).string();
    const std::string command = std::string(GREYEDGES_PATH) + " -q -j " + std::to_string(jobs) + " -o " + out + " " +
                                images().string() + " > /dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_batch: greyedges failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds;
}

// Seconds that `threads` threads take for a fixed amount of arithmetic each.
double spin_seconds(int threads) {
    auto spin = [] {
        volatile double x = 1.0;
        for (long i = 0; i < 200000000; ++i) x = x * 1.0000001 + 1e-9;
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) pool.emplace_back(spin);
    for (std::thread &t : pool) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Batch(benchmark::State &state) {
    images();
    const int jobs = static_cast<int>(state.range(0));
    for (auto _ : state) state.SetIterationTime(batch_seconds(jobs));
    state.counters["images/s"] = benchmark::Counter(kImages * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Batch)->ArgName("jobs")->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_BatchSpeedup(benchmark::State &state) {
    images();
    double one = 0.0, two = 0.0, spin_one = 0.0, spin_two = 0.0;
    for (auto _ : state) {
        spin_one += spin_seconds(1);
        one += batch_seconds(1);
        two += batch_seconds(2);
        spin_two += spin_seconds(2);
        state.SetIterationTime(one + two);
    }
    state.counters["machine_speedup"] = 2.0 * spin_one / spin_two;
    state.counters["seconds_1_worker"] = one / state.iterations();
    state.counters["seconds_2_workers"] = two / state.iterations();
    state.counters["speedup"] = one / two;
}
BENCHMARK(BM_BatchSpeedup)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
