// gradient: 2x2 difference gradients of float images
#include "filters/gradient.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/lasterror.h"
#include "core/threads.h"

namespace {

bool is_float_image(FloatImage im) { return im && im->header->type == IMAGE_FLOAT; }

// An output: the routine's variable and its name in failure texts.
struct Output {
    FloatImage *variable;
    const char *name;
};

// Creates or checks each output in argument order.  On failure, sets the text
// of `routine`, releases the images created here and resets their variables.
template <size_t N>
bool prepare_outputs(const char *routine, FloatImage in, const Output (&outs)[N]) {
    const ImageHeader *h = in->header;
    bool created[N] = {};
    for (size_t k = 0; k < N; ++k) {
        FloatImage &out = *outs[k].variable;
        bool ok;
        if (!out) {
            out = static_cast<FloatImage>(imNew(IMAGE_FLOAT, h->width, h->height, 0, 0));
            ok = created[k] = out != nullptr;
            if (!ok)
                greySetError("%s: out of memory for the %d x %d %s image", routine, h->width, h->height, outs[k].name);
        } else if (!is_float_image(out)) {
            ok = false;
            greySetError("%s: the %s image must be a FloatImage, not a %s", routine, outs[k].name,
                         imTypeName(out->header->type));
        } else {
            ok = out->header->width == h->width && out->header->height == h->height;
            if (!ok)
                greySetError("%s: the %s image must be %d x %d like the input, got %d x %d", routine, outs[k].name,
                             h->width, h->height, out->header->width, out->header->height);
        }
        if (!ok) {
            for (size_t m = 0; m < k; ++m)
                if (created[m]) {
                    imFree(*outs[m].variable);
                    *outs[m].variable = nullptr;
                }
            return false;
        }
    }
    return true;
}

// Rows [first, last) of cell rows (last <= h - 1): `cell(a, b, c, d,
// out_rows, i)` writes position i of every output row, and the last column
// gets 0.  Outputs may alias the input: each cell reads rows j and j+1 at
// columns i and i+1 before anything at or after (i, j) is written, and row j
// is not read again once row j+1's cells begin.
template <size_t N, class Cell>
void run_rows(const float *src, float *const (&dst)[N], int w, int first, int last, Cell cell) {
    const size_t stride = (size_t)w;
    for (int j = first; j < last; ++j) {
        const float *r0 = src + (size_t)j * stride;
        const float *r1 = r0 + stride;
        float *rows[N];
        for (size_t k = 0; k < N; ++k) rows[k] = dst[k] + (size_t)j * stride;
        for (int i = 0; i + 1 < w; ++i) cell(r0[i], r0[i + 1], r1[i], r1[i + 1], rows, i);
        for (size_t k = 0; k < N; ++k) rows[k][w - 1] = 0.0f;
    }
}

// Below this many pixels a band is not worth a thread.
constexpr size_t kPixelsPerThread = size_t{1} << 18;

// How many bands of rows to share among threads: greyThreads() of them, each of
// at least kPixelsPerThread pixels.  One when an output overlaps the input:
// a band would then overwrite the first row that the band above it reads.
template <size_t N>
int band_count(const float *src, float *const (&dst)[N], int w, int h) {
    const size_t n = (size_t)w * (size_t)h;
    for (size_t k = 0; k < N; ++k)
        if (dst[k] < src + n && src < dst[k] + n) return 1;
    const size_t cores = static_cast<size_t>(greyThreads());
    return (int)std::max<size_t>(1, std::min({cores, n / kPixelsPerThread, (size_t)h - 1}));
}

// One pass over the cells, by bands of rows on several threads when the image
// is large.  Every pixel is computed by the same expression whatever band it
// falls in, so the result does not depend on the number of threads.  A band
// whose thread cannot be started is done by the calling thread.
template <size_t N, class Cell>
int run(const char *routine, FloatImage in, const Output (&outs)[N], Cell cell) {
    if (!in) return greySetError("%s: the image is null", routine);
    if (!is_float_image(in))
        return greySetError("%s: the image must be a FloatImage, not a %s", routine, imTypeName(in->header->type));
    for (const Output &o : outs)
        if (!o.variable) return greySetError("%s: the address of the %s variable is null", routine, o.name);
    if (!prepare_outputs(routine, in, outs)) return -1;
    const int w = in->header->width, h = in->header->height;
    if (w == 0 || h == 0) return 0;
    const float *src = static_cast<const float *>(in->header->pixels);
    float *dst[N];
    for (size_t k = 0; k < N; ++k) dst[k] = static_cast<float *>((*outs[k].variable)->header->pixels);
    const int bands = band_count(src, dst, w, h);
    auto band_rows = [&](int b) { return (int)((int64_t)(h - 1) * b / bands); };
    std::vector<std::thread> threads;
    for (int b = 1; b < bands; ++b) {
        try {
            threads.emplace_back([&, b] { run_rows(src, dst, w, band_rows(b), band_rows(b + 1), cell); });
        } catch (...) {  // no thread (or no memory for one): this band here
            run_rows(src, dst, w, band_rows(b), band_rows(b + 1), cell);
        }
    }
    run_rows(src, dst, w, 0, band_rows(1), cell);
    for (std::thread &t : threads) t.join();
    for (size_t k = 0; k < N; ++k) std::memset(dst[k] + (size_t)(h - 1) * (size_t)w, 0, (size_t)w * sizeof(float));
    return 0;
}

}  // namespace

extern "C" {

int gradientFull(FloatImage image, FloatImage *dx, FloatImage *dy, FloatImage *magsqrd) {
    const Output outs[] = {{dx, "dx"}, {dy, "dy"}, {magsqrd, "magsqrd"}};
    return run("gradientFull", image, outs, [](float a, float b, float c, float d, float **o, int i) {
        float p = d - a, q = b - c;
        float gx = p + q, gy = p - q;
        o[0][i] = gx;
        o[1][i] = gy;
        o[2][i] = gx * gx + gy * gy;
    });
}

int gradientX(FloatImage image, FloatImage *dx) {
    const Output outs[] = {{dx, "dx"}};
    return run("gradientX", image, outs,
               [](float a, float b, float c, float d, float **o, int i) { o[0][i] = ((d - a) + b) - c; });
}

int gradientY(FloatImage image, FloatImage *dy) {
    const Output outs[] = {{dy, "dy"}};
    return run("gradientY", image, outs,
               [](float a, float b, float c, float d, float **o, int i) { o[0][i] = (c - a) + (d - b); });
}

int gradientXandY(FloatImage image, FloatImage *dx, FloatImage *dy) {
    const Output outs[] = {{dx, "dx"}, {dy, "dy"}};
    return run("gradientXandY", image, outs, [](float a, float b, float c, float d, float **o, int i) {
        float p = d - a, q = b - c;
        o[0][i] = p + q;
        o[1][i] = p - q;
    });
}

int gradientMagSqrd(FloatImage image, FloatImage *magsqrd) {
    const Output outs[] = {{magsqrd, "magsqrd"}};
    return run("gradientMagSqrd", image, outs, [](float a, float b, float c, float d, float **o, int i) {
        float p = d - a, q = b - c;
        o[0][i] = (p + q) * (p + q) + (p - q) * (p - q);
    });
}

int gradientMag(FloatImage image, FloatImage *mag) {
    const Output outs[] = {{mag, "mag"}};
    return run("gradientMag", image, outs, [](float a, float b, float c, float d, float **o, int i) {
        float p = d - a, q = b - c;
        float m = (p + q) * (p + q) + (p - q) * (p - q);
        o[0][i] = (float)std::sqrt((double)m);
    });
}

}  // extern "C"
