// convolve: direct application of small float kernels to float images
#include "filters/convolve.h"

#include <cstdint>
#include <memory>
#include <new>

#include "core/lasterror.h"

namespace {

int64_t clamp64(int64_t value, int64_t low, int64_t high) { return value < low ? low : value > high ? high : value; }

// acc[x] = acc[x] + row[clamp(x + k)] * weight for every x of the line: the clamped stretches at
// both ends read the edge pixels, the middle reads the row as it is.
void add_term(float *__restrict acc, const float *__restrict row, int64_t width, int64_t k, float weight) {
    const int64_t first = clamp64(-k, 0, width);           // x from here on reads inside (x + k >= 0)
    const int64_t end = clamp64(width - k, first, width);  // ... and up to here (x + k <= width - 1)
    for (int64_t x = 0; x < first; ++x) acc[x] = acc[x] + row[0] * weight;
    if (first < end) {
        const float *shifted = row + (first + k);
        for (int64_t x = first; x < end; ++x) acc[x] = acc[x] + shifted[x - first] * weight;
    }
    for (int64_t x = end; x < width; ++x) acc[x] = acc[x] + row[width - 1] * weight;
}

}  // namespace

extern "C" int in_range(int value, int low, int high) {
    if (value < low) return low;
    if (value > high) return high;
    return value;
}

extern "C" FloatImage convolveFloatWithFloat(FloatImage image, FloatImage kernel) {
    const char *const routine = "convolveFloatWithFloat";
    if (!image || !kernel) {
        greySetError("%s: the %s is null", routine, image ? "kernel" : "image");
        return nullptr;
    }
    const ImageHeader *in = image->header, *kh = kernel->header;
    if (in->type != IMAGE_FLOAT || kh->type != IMAGE_FLOAT) {
        greySetError("%s: the %s must be a FloatImage, not a %s", routine, in->type != IMAGE_FLOAT ? "image" : "kernel",
                     imTypeName(in->type != IMAGE_FLOAT ? in->type : kh->type));
        return nullptr;
    }
    auto out = static_cast<FloatImage>(
        im_NewOrWrap_(IMAGE_FLOAT, in->width, in->height, in->xbase, in->ybase, nullptr, nullptr, nullptr, nullptr));
    if (!out) {
        greySetError("%s: out of memory for the %d x %d result image", routine, in->width, in->height);
        return nullptr;
    }
    const int64_t width = in->width, height = in->height;
    if (width == 0 || height == 0) return out;

    // Coordinates count from the first pixel: clamping x + k to [xbase, xmax] is clamping
    // (x - xbase) + k to [0, width - 1].
    const float *src = static_cast<const float *>(in->pixels);
    const float *weights = static_cast<const float *>(kh->pixels);
    float *dst = static_cast<float *>(out->header->pixels);
    for (int64_t y = 0; y < height; ++y) {
        float *acc = dst + y * width;  // starts at 0: a new image is all zero
        for (int64_t j = 0; j < kh->height; ++j) {
            const int64_t sy = clamp64(y + kh->ybase + j, 0, height - 1);
            for (int64_t k = 0; k < kh->width; ++k)
                add_term(acc, src + sy * width, width, kh->xbase + k, weights[j * kh->width + k]);
        }
    }
    return out;
}
