// greygrad: writes the gradient magnitude of an image as an 8-bit PGM.
#include <algorithm>
#include <cstdio>
#include <string>

#include "filters/gradient.h"
#include "io/imagefile.h"

using namespace greylib;

// Exit status is 2 for a wrong argument count and 1 when reading, computing or writing fails.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s input-image output.pgm\n", argv[0]);
        return 2;
    }
    OwnedImage<FloatImage> in(static_cast<FloatImage>(imLoadPath(IMAGE_FLOAT, argv[1])));
    if (!in) {
        std::fprintf(stderr, "%s: cannot read a grey image from %s\n", argv[0], argv[1]);
        return 1;
    }
    FloatImage mag = nullptr;
    if (gradientMag(in.get(), &mag) != 0) {
        std::fprintf(stderr, "%s: gradient failed\n", argv[0]);
        return 1;
    }
    // From here the wrapper owns the result, while the raw pointer mag stays in use for reading
    // it.
    OwnedImage<FloatImage> owned_mag(mag);
    const size_t n = imPixelCount(mag);
    const float *m = pixels(mag);
    // With no pixels max_element would return the end pointer, which must not be dereferenced, so
    // the peak is then 0.
    float peak = n ? *std::max_element(m, m + n) : 0.0f;
    auto out = newImage<GrayImage>(mag->header->width, mag->header->height);
    uint8_t *g = pixels(out.get());
    // The cast truncates, so adding 0.5 rounds to nearest: with peak 200, a magnitude of 100 gives
    // 127.5 + 0.5 = 128. A peak of 0 writes black instead of dividing by zero.
    for (size_t k = 0; k < n; ++k) g[k] = peak > 0 ? (uint8_t)(255.0f * m[k] / peak + 0.5f) : 0;
    std::string comment = " gradient magnitude of " + std::string(argv[1]) + ", scaled to 0..255\n";
    if (imSavePath(out.get(), argv[2], comment.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    std::printf("%s: %dx%d, peak gradient magnitude %.3f\n", argv[2], mag->header->width,
                mag->header->height, (double)peak);
    return 0;
}
