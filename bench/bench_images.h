// Test images shared by the benchmarks.
#ifndef GREYLIB_BENCH_IMAGES_H
#define GREYLIB_BENCH_IMAGES_H

#include <cstddef>
#include <random>

#include "core/image.h"

namespace greylib {

constexpr int kSide = 4096;

// A kSide x kSide float image of values spread evenly over 0..255, the same on every run.
inline OwnedImage<FloatImage> random_image() {
    auto im = newImage<FloatImage>(kSide, kSide);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(0.0f, 255.0f);
    float *p = pixels(im.get());
    for (size_t k = 0; k < (size_t)kSide * kSide; ++k) p[k] = d(rng);
    return im;
}

}  // namespace greylib

#endif
