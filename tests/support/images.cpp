// images: owned images of any type and seeded random images for the tests
#include "support/images.h"

#include <cstdint>
#include <random>

namespace greytest {

AnyOwned random_image(int type, int width, int height, unsigned seed, int xbase, int ybase) {
    AnyOwned im(imNew(type, width, height, xbase, ybase));
    // Hands the empty handle back before any pixel is touched.
    if (!im) return im;
    std::mt19937 rng(seed);
    const size_t n = imPixelCount(im.get());
    if (type == IMAGE_FLOAT || type == IMAGE_FLOAT_COLOR) {
        std::uniform_real_distribution<float> d(-100.0f, 300.0f);
        float *p = static_cast<float *>(imPixels(im.get()));
        // A float-colour pixel holds three floats, so 10 pixels take 30 draws.
        const size_t elements = n * (type == IMAGE_FLOAT_COLOR ? 3 : 1);
        for (size_t k = 0; k < elements; ++k) p[k] = d(rng);
    } else {
        uint8_t *p = static_cast<uint8_t *>(imPixels(im.get()));
        // The cast keeps the low 8 bits of a draw: 0x1234 would give 0x34. Multi-byte pixels take
        // one draw per byte.
        for (size_t k = 0; k < n * imPixelBytes(type); ++k) p[k] = static_cast<uint8_t>(rng());
    }
    return im;
}

void fill_uniform(FloatImage image, unsigned seed, float lo, float hi) {
    // Seeded afresh on each call, so the values do not depend on earlier calls.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    float *p = greylib::pixels(image);
    const size_t n = imPixelCount(image);
    for (size_t k = 0; k < n; ++k) p[k] = d(rng);
}

}  // namespace greytest
