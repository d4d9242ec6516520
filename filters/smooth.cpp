// smooth: Gaussian masks and separable Gaussian smoothing with lent or created storage
#include "filters/smooth.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

extern "C" FloatVector smoothMakeGaussianMask(float sigma, float extent) {
    if (std::isnan(sigma) || std::isnan(extent)) return nullptr;
    if (!(extent > 0.0f && extent < 20.0f)) extent = 4.0f;
    if (sigma < 0.0f) sigma = 1.0f;

    const float reach = sigma * extent;
    const double last = std::ceil(static_cast<double>(reach));
    if (!(last < static_cast<double>(INT_MAX))) return nullptr;  // n = last + 1 must fit
    const int n = static_cast<int>(last) + 1;

    auto mask = static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, n, 0, 0, 0, 0));
    if (!mask) return nullptr;

    const double s = static_cast<double>(sigma);
    const double scale = s * std::sqrt(2.0 * std::numbers::pi);
    for (int i = 0; i < n; ++i) {
        double weight;
        if (sigma == 0.0f) {
            weight = i == 0 ? 1.0 : 0.0;
        } else {
            const double q = static_cast<double>(static_cast<float>(i)) / s;
            weight = std::exp(-0.5 * (q * q)) / scale;
        }
        mask->data[i] = static_cast<float>(weight);
    }
    return smoothNormalizeMask(mask);
}

extern "C" FloatVector smoothNormalizeMask(FloatVector mask) {
    if (!mask) return nullptr;
    const int n = mask->header->length;
    if (n < 1) return mask;
    float *w = mask->data + mask->header->first;
    float sum = std::fabs(w[0]);
    for (int k = 1; k < n; ++k)
        sum = static_cast<float>(static_cast<double>(sum) + 2.0 * static_cast<double>(std::fabs(w[k])));
    for (int k = 0; k < n; ++k) w[k] = w[k] / sum;
    return mask;
}

// ---------------------------------------------------------------------------------------------
// Separable smoothing.
//
// Every result pixel follows the documented sequence of float operations.  The kernels vectorise
// across neighbouring elements of a line (never across taps), so each lane performs exactly the
// scalar sequence of its pixel.  Channels of colour pixels are interleaved elements of a line:
// the neighbour at distance k of element e is element e +- k * channels.

namespace {

using greylib::OwnedImage;

typedef float Floats __attribute__((vector_size(16)));
typedef int32_t Ints __attribute__((vector_size(16)));
typedef uint8_t Bytes __attribute__((vector_size(4)));
constexpr int kLanes = 4;
constexpr int kBlock = 4;  // vectors kept in registers while the taps are applied

struct Mask {
    const float *w;  // w[0] centre .. w[h]
    int h;
};

inline Floats splat(float v) { return Floats{v, v, v, v}; }

inline Floats load(const float *p) {
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline Floats load(const uint8_t *p) {
    Bytes b;
    std::memcpy(&b, p, sizeof b);
    return __builtin_convertvector(__builtin_convertvector(b, Ints), Floats);
}

inline void store(float *p, Floats v) { std::memcpy(p, &v, sizeof v); }

// The sum of a symmetric pair: in float for float pixels, exactly in integers for bytes.
inline Floats pair(const float *p, const float *q) { return load(p) + load(q); }

inline Floats pair(const uint8_t *p, const uint8_t *q) {
    Bytes a, b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, q, sizeof b);
    return __builtin_convertvector(__builtin_convertvector(a, Ints) + __builtin_convertvector(b, Ints), Floats);
}

inline float pair(float a, float b) { return a + b; }
inline float pair(uint8_t a, uint8_t b) { return (float)((int)a + (int)b); }

// Elements [e0, e1) of a line smoothed with no clamping: every neighbour lies inside.
template <class In>
void line_middle(const In *__restrict a, float *__restrict r, size_t e0, size_t e1, size_t step, Mask m) {
    size_t e = e0;
    for (; e + kBlock * kLanes <= e1; e += kBlock * kLanes) {
        Floats acc[kBlock];
        const Floats w0 = splat(m.w[0]);
        for (int u = 0; u < kBlock; ++u) acc[u] = w0 * load(a + e + u * kLanes);
        for (int k = 1; k <= m.h; ++k) {
            const Floats wk = splat(m.w[k]);
            const size_t d = (size_t)k * step;
            for (int u = 0; u < kBlock; ++u) acc[u] = acc[u] + wk * pair(a + e + u * kLanes + d, a + e + u * kLanes - d);
        }
        for (int u = 0; u < kBlock; ++u) store(r + e + u * kLanes, acc[u]);
    }
    for (; e + kLanes <= e1; e += kLanes) {
        Floats acc = splat(m.w[0]) * load(a + e);
        for (int k = 1; k <= m.h; ++k) {
            const size_t d = (size_t)k * step;
            acc = acc + splat(m.w[k]) * pair(a + e + d, a + e - d);
        }
        store(r + e, acc);
    }
    for (; e < e1; ++e) {
        float acc = m.w[0] * (float)a[e];
        for (int k = 1; k <= m.h; ++k) {
            const size_t d = (size_t)k * step;
            acc = acc + m.w[k] * pair(a[e + d], a[e - d]);
        }
        r[e] = acc;
    }
}

// One line of `len` pixels of `channels` elements: the three stretches.  len > 2h.
template <class In>
void smooth_line(const In *__restrict a, float *__restrict r, int len, int channels, Mask m) {
    const size_t c = (size_t)channels;
    const size_t h = (size_t)m.h, n = (size_t)len;
    // Left stretch: only the left neighbours can fall outside and read pixel 0.
    for (size_t x = 0; x < h; ++x)
        for (size_t ch = 0; ch < c; ++ch) {
            const In *p = a + ch;
            float acc = m.w[0] * (float)p[x * c];
            for (size_t k = 1; k <= h; ++k) acc = acc + m.w[k] * pair(p[(x + k) * c], p[x >= k ? (x - k) * c : 0]);
            r[x * c + ch] = acc;
        }
    line_middle(a, r, h * c, (n - h) * c, c, m);
    // Right stretch: only the right neighbours can fall outside and read pixel len - 1.
    for (size_t x = n - h; x < n; ++x)
        for (size_t ch = 0; ch < c; ++ch) {
            const In *p = a + ch;
            float acc = m.w[0] * (float)p[x * c];
            for (size_t k = 1; k <= h; ++k)
                acc = acc + m.w[k] * pair(p[(x + k < n ? x + k : n - 1) * c], p[(x - k) * c]);
            r[x * c + ch] = acc;
        }
}

// Column pass over rows held elsewhere: out[e] = w0 * centre[e] + sum wk * (below[k][e] + above[k][e]).
void combine_rows(float *__restrict out, const float *centre, const float *const *below, const float *const *above,
                  size_t count, Mask m) {
    size_t e = 0;
    for (; e + kBlock * kLanes <= count; e += kBlock * kLanes) {
        Floats acc[kBlock];
        const Floats w0 = splat(m.w[0]);
        for (int u = 0; u < kBlock; ++u) acc[u] = w0 * load(centre + e + u * kLanes);
        for (int k = 1; k <= m.h; ++k) {
            const Floats wk = splat(m.w[k]);
            const float *b = below[k] + e, *t = above[k] + e;
            for (int u = 0; u < kBlock; ++u) acc[u] = acc[u] + wk * (load(b + u * kLanes) + load(t + u * kLanes));
        }
        for (int u = 0; u < kBlock; ++u) store(out + e + u * kLanes, acc[u]);
    }
    for (; e + kLanes <= count; e += kLanes) {
        Floats acc = splat(m.w[0]) * load(centre + e);
        for (int k = 1; k <= m.h; ++k) acc = acc + splat(m.w[k]) * (load(below[k] + e) + load(above[k] + e));
        store(out + e, acc);
    }
    for (; e < count; ++e) {
        float acc = m.w[0] * centre[e];
        for (int k = 1; k <= m.h; ++k) acc = acc + m.w[k] * (below[k][e] + above[k][e]);
        out[e] = acc;
    }
}

struct FreeDeleter {
    void operator()(float *p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
};
using FloatBuffer = std::unique_ptr<float[], FreeDeleter>;

FloatBuffer new_buffer(size_t count) {
    return FloatBuffer(static_cast<float *>(::operator new[](count * sizeof(float), std::align_val_t{64}, std::nothrow)));
}

// Without a scratch image: the row pass keeps the last 2h + 1 row-smoothed rows in a ring, and
// the column pass combines them into each output row as soon as its lowest neighbour exists.
// Output row y is written only after input rows up to y + h have been read, and later row
// passes read only rows beyond y + h, so the output may be the input.
struct Fused {
    const void *src;
    float *dst;
    int width, height, channels;
    Mask m;
    float *ring;  // 2h + 1 rows of width * channels elements, `pitch` apart
    size_t pitch;

    template <class In>
    void run() const {
        const size_t count = (size_t)width * (size_t)channels;
        const int slots = 2 * m.h + 1;
        auto row = [&](int y) { return ring + (size_t)(y % slots) * pitch; };
        std::vector<const float *> below((size_t)m.h + 1), above((size_t)m.h + 1);
        int produced = 0;
        for (int y = 0; y < height; ++y) {
            const int last = std::min(y + m.h, height - 1);
            for (; produced <= last; ++produced)
                smooth_line(static_cast<const In *>(src) + (size_t)produced * count, row(produced), width, channels, m);
            for (int k = 1; k <= m.h; ++k) {
                below[(size_t)k] = row(std::min(y + k, height - 1));
                above[(size_t)k] = row(std::max(y - k, 0));
            }
            combine_rows(dst + (size_t)y * count, row(y), below.data(), above.data(), count, m);
        }
    }
};

constexpr int kTileLines = 16;

// With a scratch image, the two passes as such: each smooths `lines` lines of `len` pixels and
// writes line j's result as column j of a transposed image (width `lines`, height `len`).  The
// lines are smoothed kTileLines at a time into a tile whose rows are padded against cache-set
// conflicts, and the tile is written out row block by row block.
template <class In>
void transposed_pass(const In *src, float *dst, int len, int lines, int channels, Mask m, float *tile, size_t pitch) {
    const size_t c = (size_t)channels, count = (size_t)len * c;
    for (int j0 = 0; j0 < lines; j0 += kTileLines) {
        const int nj = std::min(kTileLines, lines - j0);
        for (int j = 0; j < nj; ++j) smooth_line(src + (size_t)(j0 + j) * count, tile + (size_t)j * pitch, len, channels, m);
        for (size_t x = 0; x < (size_t)len; ++x) {
            float *out = dst + (x * (size_t)lines + (size_t)j0) * c;
            const float *in = tile + x * c;
            if (c == 1)
                for (int j = 0; j < nj; ++j) out[j] = in[(size_t)j * pitch];
            else
                for (int j = 0; j < nj; ++j)
                    for (size_t ch = 0; ch < c; ++ch) out[(size_t)j * c + ch] = in[(size_t)j * pitch + ch];
        }
    }
}

// Row stride in floats for buffers of `count` elements: a multiple of 16 (64 bytes) that is not
// a multiple of 1024, so that successive rows do not compete for one cache set.
size_t padded(size_t count) {
    size_t p = (count + 15) / 16 * 16;
    if (p % 1024 == 0) p += 16;
    return p;
}

int result_type(int type) {
    switch (type) {
        case IMAGE_GRAY:
        case IMAGE_FLOAT: return IMAGE_FLOAT;
        case IMAGE_COLOR: return IMAGE_FLOAT_COLOR;
        default: return 0;
    }
}

// Runs both passes; false when the working memory cannot be had (nothing written then).
bool smooth_passes(const ImageHeader *in, Mask m, ImageHeader *scratch, ImageHeader *out) {
    const int w = in->width, h = in->height;
    const int channels = in->type == IMAGE_COLOR ? 3 : 1;
    const bool bytes = in->type != IMAGE_FLOAT;
    if (scratch == nullptr) {
        const size_t pitch = padded((size_t)w * (size_t)channels);
        FloatBuffer ring = new_buffer(pitch * (size_t)(2 * m.h + 1));
        if (!ring) return false;
        const Fused f{in->pixels, static_cast<float *>(out->pixels), w, h, channels, m, ring.get(), pitch};
        if (bytes)
            f.run<uint8_t>();
        else
            f.run<float>();
        return true;
    }
    const size_t pitch = padded((size_t)std::max(w, h) * (size_t)channels);
    FloatBuffer tile = new_buffer(pitch * kTileLines);
    if (!tile) return false;
    float *t = static_cast<float *>(scratch->pixels);
    if (bytes)
        transposed_pass(static_cast<const uint8_t *>(in->pixels), t, w, h, channels, m, tile.get(), pitch);
    else
        transposed_pass(static_cast<const float *>(in->pixels), t, w, h, channels, m, tile.get(), pitch);
    transposed_pass(static_cast<const float *>(t), static_cast<float *>(out->pixels), h, w, channels, m, tile.get(),
                    pitch);
    return true;
}

}  // namespace

extern "C" void *smooth_ImageUsingStorage_(void *image, FloatVector mask, void *scratch, void *output) {
    if (!image || !mask || mask->header->length < 1) return nullptr;
    const ImageHeader *in = imHeader(image);
    const Mask m{mask->data + mask->header->first, mask->header->length - 1};
    const int64_t span = 2 * (int64_t)m.h;
    if (!(span < in->width) || !(span < in->height)) return nullptr;
    const int type = result_type(in->type);
    if (!type) return nullptr;
    // The scratch is written while the input is still being read, and before the output is.
    if (scratch && (imPixels(scratch) == in->pixels || (output && imPixels(scratch) == imPixels(output))))
        return nullptr;

    OwnedImage<void *> made_scratch, made_output;
    ImageHeader *sh = nullptr;
    if (scratch) {
        sh = imHeader(scratch);
        if (sh->width != in->height || sh->height != in->width) return nullptr;
    }
    // Without a lent scratch no scratch image is made: the ring of row-smoothed rows replaces it.
    if (output) {
        const ImageHeader *oh = imHeader(output);
        if (oh->width != in->width || oh->height != in->height) return nullptr;
    } else {
        made_output.reset(im_NewOrWrap_(type, in->width, in->height, in->xbase, in->ybase, nullptr, nullptr,
                                        nullptr, nullptr));
        if (!made_output) return nullptr;
        output = made_output.get();
    }
    ImageHeader *oh = imHeader(output);
    if ((sh && sh->type != type) || oh->type != type) return nullptr;

    if (!smooth_passes(in, m, sh, oh)) return nullptr;
    made_output.release();
    return output;
}

extern "C" void *smooth_Image_(void *image, FloatVector mask) {
    return smooth_ImageUsingStorage_(image ? imHeader(image)->generic : nullptr, mask, nullptr, nullptr);
}
