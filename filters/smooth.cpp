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
// scalar sequence of its pixel; they are compiled for 4-lane and, where the processor has AVX2,
// 8-lane vectors, with identical results.  Channels of colour pixels are interleaved elements of
// a line: the neighbour at distance k of element e is element e +- k * channels.
//
// 8-bit lines are widened to float before they are smoothed.  The sum of two widened bytes is
// an integer below 2^24, hence exact in float: it equals the integer pair sum converted to
// float, as the definition requires.

namespace {

using greylib::OwnedImage;

// The kernels are always inlined into one entry point per vector width, so that the 8-lane
// instantiation is compiled entirely for AVX2; no vector crosses a call boundary.
#define SMOOTH_INLINE [[gnu::always_inline]] inline
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <int N> struct VectorOf;
template <> struct VectorOf<4> { typedef float type __attribute__((vector_size(16))); };
template <> struct VectorOf<8> { typedef float type __attribute__((vector_size(32))); };
constexpr int kBlock = 4;  // vectors kept in registers while the taps are applied

struct Mask {
    const float *w;  // w[0] centre .. w[h]
    int h;
};

template <class V>
SMOOTH_INLINE V load(const float *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
SMOOTH_INLINE void store(float *p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Elements [e0, e1) of a line, where no neighbour falls outside.
template <int N>
SMOOTH_INLINE void line_middle(const float *__restrict a, float *__restrict r, size_t e0, size_t e1, size_t step,
                               Mask m) {
    typedef typename VectorOf<N>::type V;
    size_t e = e0;
    for (; e + kBlock * N <= e1; e += kBlock * N) {
        V acc[kBlock];
        for (int u = 0; u < kBlock; ++u) acc[u] = m.w[0] * load<V>(a + e + u * N);
        for (int k = 1; k <= m.h; ++k) {
            const float wk = m.w[k];
            const float *up = a + e + (size_t)k * step, *dn = a + e - (size_t)k * step;
            for (int u = 0; u < kBlock; ++u) acc[u] = acc[u] + wk * (load<V>(up + u * N) + load<V>(dn + u * N));
        }
        for (int u = 0; u < kBlock; ++u) store(r + e + u * N, acc[u]);
    }
    for (; e + N <= e1; e += N) {
        V acc = m.w[0] * load<V>(a + e);
        for (int k = 1; k <= m.h; ++k)
            acc = acc + m.w[k] * (load<V>(a + e + (size_t)k * step) + load<V>(a + e - (size_t)k * step));
        store(r + e, acc);
    }
    for (; e < e1; ++e) {
        float acc = m.w[0] * a[e];
        for (int k = 1; k <= m.h; ++k) acc = acc + m.w[k] * (a[e + (size_t)k * step] + a[e - (size_t)k * step]);
        r[e] = acc;
    }
}

// One line of `len` pixels of `c` elements each, in three stretches.  len > 2h.
template <int N>
SMOOTH_INLINE void smooth_line(const float *__restrict a, float *__restrict r, size_t len, size_t c, Mask m) {
    const size_t h = (size_t)m.h;
    // Left stretch: only left neighbours can fall outside; they read pixel 0.
    for (size_t x = 0; x < h; ++x)
        for (size_t ch = 0; ch < c; ++ch) {
            const float *p = a + ch;
            float acc = m.w[0] * p[x * c];
            for (size_t k = 1; k <= h; ++k) acc = acc + m.w[k] * (p[(x + k) * c] + p[x >= k ? (x - k) * c : 0]);
            r[x * c + ch] = acc;
        }
    line_middle<N>(a, r, h * c, (len - h) * c, c, m);
    // Right stretch: only right neighbours can fall outside; they read pixel len - 1.
    for (size_t x = len - h; x < len; ++x)
        for (size_t ch = 0; ch < c; ++ch) {
            const float *p = a + ch;
            float acc = m.w[0] * p[x * c];
            for (size_t k = 1; k <= h; ++k)
                acc = acc + m.w[k] * (p[(x + k < len ? x + k : len - 1) * c] + p[(x - k) * c]);
            r[x * c + ch] = acc;
        }
}

// Column pass over rows held elsewhere: out[e] = w0 centre[e] + sum wk (below[k][e] + above[k][e]).
template <int N>
SMOOTH_INLINE void combine_rows(float *__restrict out, const float *centre, const float *const *below,
                                const float *const *above, size_t count, Mask m) {
    typedef typename VectorOf<N>::type V;
    size_t e = 0;
    for (; e + kBlock * N <= count; e += kBlock * N) {
        V acc[kBlock];
        for (int u = 0; u < kBlock; ++u) acc[u] = m.w[0] * load<V>(centre + e + u * N);
        for (int k = 1; k <= m.h; ++k) {
            const float wk = m.w[k];
            const float *b = below[k] + e, *t = above[k] + e;
            for (int u = 0; u < kBlock; ++u) acc[u] = acc[u] + wk * (load<V>(b + u * N) + load<V>(t + u * N));
        }
        for (int u = 0; u < kBlock; ++u) store(out + e + u * N, acc[u]);
    }
    for (; e + N <= count; e += N) {
        V acc = m.w[0] * load<V>(centre + e);
        for (int k = 1; k <= m.h; ++k) acc = acc + m.w[k] * (load<V>(below[k] + e) + load<V>(above[k] + e));
        store(out + e, acc);
    }
    for (; e < count; ++e) {
        float acc = m.w[0] * centre[e];
        for (int k = 1; k <= m.h; ++k) acc = acc + m.w[k] * (below[k][e] + above[k][e]);
        out[e] = acc;
    }
}

SMOOTH_INLINE const float *as_floats(const float *src, size_t, float *) { return src; }

SMOOTH_INLINE const float *as_floats(const uint8_t *src, size_t count, float *buffer) {
    for (size_t e = 0; e < count; ++e) buffer[e] = (float)src[e];
    return buffer;
}

// What the passes work on.  Rows are `stride` elements apart in the source and the
// destination, so a caller may smooth a rectangle of a larger image as an image of its own.
struct Job {
    int type;  // IMAGE_GRAY, IMAGE_FLOAT or IMAGE_COLOR
    const void *src;
    size_t src_stride;
    float *dst;
    size_t dst_stride;
    int width, height;
    Mask m;
    float *scratch;        // contiguous, width = the input's height; or null
    float *work;           // widened source line, then the ring or the tile: `pitch` apart
    size_t pitch;
    const float **below;   // h + 1 row pointers each, for the column pass of the ring
    const float **above;
};

constexpr int kTileLines = 16;

// Without a scratch image the row pass keeps the last 2h + 1 row-smoothed rows in a ring, and
// the column pass combines them into each output row as soon as its lowest neighbour exists.
// Output row y is written only after source rows up to y + h have been read, and later row
// passes read only rows beyond y + h, so the output may be the input.
template <int N, class In>
SMOOTH_INLINE void fused_passes(const Job &j) {
    const size_t c = j.type == IMAGE_COLOR ? 3 : 1;
    const size_t count = (size_t)j.width * c;
    const int h = j.m.h, slots = 2 * h + 1, last_row = j.height - 1;
    const In *src = static_cast<const In *>(j.src);
    float *widened = j.work, *ring = j.work + j.pitch;
    int produced = 0;
    for (int y = 0; y < j.height; ++y) {
        for (const int need = std::min(y + h, last_row); produced <= need; ++produced) {
            const float *a = as_floats(src + (size_t)produced * j.src_stride, count, widened);
            smooth_line<N>(a, ring + (size_t)(produced % slots) * j.pitch, (size_t)j.width, c, j.m);
        }
        for (int k = 1; k <= h; ++k) {
            j.below[k] = ring + (size_t)(std::min(y + k, last_row) % slots) * j.pitch;
            j.above[k] = ring + (size_t)(std::max(y - k, 0) % slots) * j.pitch;
        }
        combine_rows<N>(j.dst + (size_t)y * j.dst_stride, ring + (size_t)(y % slots) * j.pitch, j.below, j.above,
                        count, j.m);
    }
}

// With a scratch image, the two passes as such.  One pass smooths `lines` lines of `len` pixels
// and writes line i's result as column i of a transposed image (`lines` pixels wide).  Lines are
// smoothed kTileLines at a time into a tile whose rows are padded against cache-set conflicts,
// and the tile is written out as short contiguous runs.
template <int N, class In>
SMOOTH_INLINE void transposed_pass(const In *src, size_t src_stride, float *dst, size_t dst_stride, size_t len,
                                   size_t lines, size_t c, const Job &j) {
    float *widened = j.work, *tile = j.work + j.pitch;
    for (size_t i0 = 0; i0 < lines; i0 += kTileLines) {
        const size_t ni = std::min((size_t)kTileLines, lines - i0);
        for (size_t i = 0; i < ni; ++i) {
            const float *a = as_floats(src + (i0 + i) * src_stride, len * c, widened);
            smooth_line<N>(a, tile + i * j.pitch, len, c, j.m);
        }
        for (size_t x = 0; x < len; ++x) {
            float *out = dst + x * dst_stride + i0 * c;
            const float *in = tile + x * c;
            for (size_t i = 0; i < ni; ++i)
                for (size_t ch = 0; ch < c; ++ch) out[i * c + ch] = in[i * j.pitch + ch];
        }
    }
}

template <int N>
SMOOTH_INLINE void run_passes(const Job &j) {
    const bool bytes = j.type != IMAGE_FLOAT;
    if (!j.scratch) {
        if (bytes)
            fused_passes<N, uint8_t>(j);
        else
            fused_passes<N, float>(j);
        return;
    }
    const size_t c = j.type == IMAGE_COLOR ? 3 : 1, w = (size_t)j.width, h = (size_t)j.height;
    if (bytes)
        transposed_pass<N>(static_cast<const uint8_t *>(j.src), j.src_stride, j.scratch, h * c, w, h, c, j);
    else
        transposed_pass<N>(static_cast<const float *>(j.src), j.src_stride, j.scratch, h * c, w, h, c, j);
    transposed_pass<N>(static_cast<const float *>(j.scratch), h * c, j.dst, j.dst_stride, h, w, c, j);
}

__attribute__((target("avx2"))) void run_passes_avx2(const Job &j) { run_passes<8>(j); }
void run_passes_sse(const Job &j) { run_passes<4>(j); }

#pragma GCC diagnostic pop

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

struct AlignedDelete {
    void operator()(float *p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
};

// Allocates the working memory and runs both passes; false when memory runs out (nothing is
// written then).  `job` has everything but the working memory.
bool smooth_passes(Job job) {
    const size_t c = job.type == IMAGE_COLOR ? 3 : 1;
    job.pitch = padded((size_t)std::max(job.width, job.height) * c);
    const size_t rows = 1 + (job.scratch ? (size_t)kTileLines : (size_t)(2 * job.m.h + 1));
    size_t floats;
    if (__builtin_mul_overflow(job.pitch, rows, &floats) || floats > SIZE_MAX / sizeof(float)) return false;
    std::unique_ptr<float[], AlignedDelete> work(
        static_cast<float *>(::operator new[](floats * sizeof(float), std::align_val_t{64}, std::nothrow)));
    std::unique_ptr<const float *[]> pointers(new (std::nothrow) const float *[2 * ((size_t)job.m.h + 1)]);
    if (!work || !pointers) return false;
    job.work = work.get();
    job.below = pointers.get();
    job.above = pointers.get() + job.m.h + 1;
    if (__builtin_cpu_supports("avx2"))
        run_passes_avx2(job);
    else
        run_passes_sse(job);
    return true;
}

bool usable_mask(FloatVector mask) { return mask && mask->header->length >= 1; }

Mask mask_of(FloatVector mask) { return Mask{mask->data + mask->header->first, mask->header->length - 1}; }

bool fits(const Mask &m, int width, int height) {
    const int64_t span = 2 * (int64_t)m.h;
    return span < width && span < height;
}

}  // namespace

extern "C" void *smooth_ImageUsingStorage_(void *image, FloatVector mask, void *scratch, void *output) {
    if (!image || !usable_mask(mask)) return nullptr;
    const ImageHeader *in = imHeader(image);
    const Mask m = mask_of(mask);
    if (!fits(m, in->width, in->height)) return nullptr;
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

    const size_t c = type == IMAGE_FLOAT_COLOR ? 3 : 1;
    const Job job{in->type, in->pixels, (size_t)in->width * c, static_cast<float *>(oh->pixels),
                  (size_t)in->width * c, in->width, in->height, m, sh ? static_cast<float *>(sh->pixels) : nullptr,
                  nullptr, 0, nullptr, nullptr};
    if (!smooth_passes(job)) return nullptr;
    made_output.release();
    return output;
}

extern "C" void *smooth_Image_(void *image, FloatVector mask) {
    return smooth_ImageUsingStorage_(image ? imHeader(image)->generic : nullptr, mask, nullptr, nullptr);
}

bool greylib::smoothRectangle(void *image, FloatVector mask, void *out, int x, int y, int width, int height) {
    if (!image || !out || !usable_mask(mask)) return false;
    const ImageHeader *in = imHeader(image), *oh = imHeader(out);
    const Mask m = mask_of(mask);
    const int type = result_type(in->type);
    if (!type || oh->type != type || oh->width != in->width || oh->height != in->height) return false;
    if (x < 0 || y < 0 || width > in->width - x || height > in->height - y || !fits(m, width, height)) return false;
    const size_t c = type == IMAGE_FLOAT_COLOR ? 3 : 1;
    const size_t stride = (size_t)in->width * c;
    const size_t first = (size_t)y * (size_t)in->width + (size_t)x;  // pixels before the rectangle's first
    const void *src = static_cast<const char *>(in->pixels) + first * imPixelBytes(in->type);
    const Job job{in->type, src, stride, static_cast<float *>(oh->pixels) + first * c, stride, width, height, m,
                  nullptr, nullptr, 0, nullptr, nullptr};
    return smooth_passes(job);
}
