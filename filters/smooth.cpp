// smooth: Gaussian masks and separable Gaussian smoothing with lent or created storage
#include "filters/smooth.h"
#include "filters/smooth_private.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "core/lasterror.h"
#include "core/simd_private.h"

extern "C" FloatVector smoothMakeGaussianMask(float sigma, float extent) {
    const char *const routine = "smoothMakeGaussianMask";
    if (std::isnan(sigma) || std::isnan(extent)) {
        greySetError("%s: the %s is not a number", routine, std::isnan(sigma) ? "sigma" : "extent");
        return nullptr;
    }
    if (!(extent > 0.0f && extent < 20.0f)) extent = 4.0f;
    if (sigma < 0.0f) sigma = 1.0f;

    const float reach = sigma * extent;
    const double last = std::ceil(static_cast<double>(reach));
    if (!(last < static_cast<double>(INT_MAX))) {  // n = last + 1 must fit
        greySetError("%s: sigma %g times extent %g gives a mask too long for an int", routine, (double)sigma,
                     (double)extent);
        return nullptr;
    }
    const int n = static_cast<int>(last) + 1;

    auto mask = static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, n, 0, 0, 0, 0));
    if (!mask) {
        greySetError("%s: out of memory for a mask of %d weights", routine, n);
        return nullptr;
    }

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
    if (!mask) {
        greySetError("smoothNormalizeMask: the mask is null");
        return nullptr;
    }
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
// scalar sequence of its pixel; they are compiled for single floats (the scalar twin, used when
// the vector switch is off), 4-lane and, where the processor has AVX2 or AVX-512, 8-lane and
// 16-lane vectors, with identical results.  Channels of colour pixels are interleaved elements of
// a line: the neighbour at distance k of element e is element e +- k * channels.
//
// 8-bit lines are widened to float before they are smoothed.  The sum of two widened bytes is
// an integer below 2^24, hence exact in float: it equals the integer pair sum converted to
// float, as the definition requires.

namespace {

using greylib::OwnedImage;

// The kernels are always inlined into one entry point per vector width, so that the 8-lane and
// 16-lane instantiations are compiled entirely for AVX2 and AVX-512; no vector crosses a call
// boundary.
#define SMOOTH_INLINE [[gnu::always_inline]] inline
#define SMOOTH_LAMBDA __attribute__((always_inline))
// GCC notes the vector ABI of the sample lambdas at the end of the file, so the note is off
// from here to the end.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int N>
struct VectorOf;
template <>
struct VectorOf<1> {
    typedef float type;
};
template <>
struct VectorOf<4> {
    typedef greylib::Float4 type;
};
template <>
struct VectorOf<8> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct VectorOf<16> {
    typedef float type __attribute__((vector_size(64)));
};
constexpr int kBlock = 8;  // vectors kept in registers while the taps are applied

struct Mask {
    const float *w;  // w[0] centre .. w[h]
    int h;
};

using greylib::vectorLoad;
using greylib::vectorStore;

// The smoothing formula, written once for every kernel: B results at a time (elements, or
// vectors V of elements), result u being
//   acc = w0 * centre(u);  acc = acc + wk * (after(k, u) + before(k, u))  for k = 1 .. h,
// where the three give the samples (of type V).
// The taps go outermost so that a block of vectors stays in registers while each weight is
// applied; every result still sees its own operations in exactly this order.
template <int B, class V, class Centre, class After, class Before>
SMOOTH_INLINE void weighted_sums(V (&acc)[B], const Mask &m, const Centre &centre, const After &after,
                                 const Before &before) {
    for (int u = 0; u < B; ++u) acc[u] = m.w[0] * centre(u);
    for (int k = 1; k <= m.h; ++k) {
        const float wk = m.w[k];
        for (int u = 0; u < B; ++u) acc[u] = acc[u] + wk * (after(k, u) + before(k, u));
    }
}

// weighted_sums with the samples loaded from the addresses that the three give.
template <int B, class V, class Centre, class After, class Before>
SMOOTH_INLINE void weighted_sums_at(V (&acc)[B], const Mask &m, const Centre &centre, const After &after,
                                    const Before &before) {
    weighted_sums<B>(
        acc, m, [&](int u) SMOOTH_LAMBDA { return vectorLoad<V>(centre(u)); },
        [&](int k, int u) SMOOTH_LAMBDA { return vectorLoad<V>(after(k, u)); },
        [&](int k, int u) SMOOTH_LAMBDA { return vectorLoad<V>(before(k, u)); });
}

// (GCC only: clang has no lane permutation of generic vectors by a variable index, and its
// builds take the plain loads of line_middle, which give the same results.)
#if !defined(__clang__)
// For one-channel lines and h <= 16, the 16-lane row pass reads every element once: the
// samples at distance -h .. h of 16 neighbouring results lie in Extra + 1 successive vectors
// loaded from a[e - h] on (Extra = 1 for h <= 8, 2 for h <= 16), and are picked from two of them
// by lane permutations (loads at offsets that straddle cache lines cost about twice as much).
// Returns the number e of results made, a[0 .. e), the most that lets every load stay within
// a[-h .. count + h).
template <int Extra>
SMOOTH_INLINE size_t line_middle_shifted(const float *a, float *__restrict r, size_t count, Mask m) {
    typedef VectorOf<16>::type V;
    typedef int Index __attribute__((vector_size(64)));
    const int h = m.h;
    // pick[i]: lanes i .. i + 15 of two vectors taken as one of 32 lanes.
    Index pick[17];
    for (int i = 0; i <= std::min(2 * h, 16); ++i)
        for (int lane = 0; lane < 16; ++lane) pick[i][lane] = i + lane;
    size_t e = 0;
    // The last load of a block ends at a[e + 16 (kBlock + Extra) - 1 - h].
    for (; e + 16 * (kBlock + Extra) <= count + 2 * (size_t)h; e += 16 * kBlock) {
        V v[kBlock + Extra];
        for (int u = 0; u < kBlock + Extra; ++u) v[u] = vectorLoad<V>(a + e + 16 * u - h);
        // The samples at distance t - h of the results of vector u: lanes t .. t + 15 of
        // v[u], v[u + 1], ... taken as one.
        auto at = [&](int t, int u) SMOOTH_LAMBDA {
            if (Extra == 1 || t <= 16) return __builtin_shuffle(v[u], v[u + 1], pick[t]);
            return __builtin_shuffle(v[u + 1], v[u + Extra], pick[t - 16]);
        };
        V acc[kBlock];
        weighted_sums<kBlock>(
            acc, m, [&](int u) SMOOTH_LAMBDA { return at(h, u); },
            [&](int k, int u) SMOOTH_LAMBDA { return at(h + k, u); },
            [&](int k, int u) SMOOTH_LAMBDA { return at(h - k, u); });
        for (int u = 0; u < kBlock; ++u) vectorStore(r + e + 16 * u, acc[u]);
    }
    return e;
}
#endif

// `count` elements of a line from a[0] on, results to r[0 ..]; no neighbour falls outside the line.
template <int N>
SMOOTH_INLINE void line_middle(const float *a, float *__restrict r, size_t count, size_t step, Mask m) {
    typedef typename VectorOf<N>::type V;
    // `count` elements from a[e] on, in vectors of W elements (W = 1: single floats).
    auto sums = [&]<int B, class T, int W>(size_t e) SMOOTH_LAMBDA {
        T acc[B];
        weighted_sums_at<B>(
            acc, m, [&](int u) SMOOTH_LAMBDA { return a + e + u * W; },
            [&](int k, int u) SMOOTH_LAMBDA { return a + e + (size_t)k * step + u * W; },
            [&](int k, int u) SMOOTH_LAMBDA { return a + e - (size_t)k * step + u * W; });
        for (int u = 0; u < B; ++u) vectorStore(r + e + u * W, acc[u]);
    };
    size_t e = 0;
#if !defined(__clang__)
    if constexpr (N == 16)
        if (step == 1)
            e = m.h <= 8    ? line_middle_shifted<1>(a, r, count, m)
                : m.h <= 16 ? line_middle_shifted<2>(a, r, count, m)
                            : 0;
#endif
    for (; e + kBlock * N <= count; e += kBlock * N) sums.template operator()<kBlock, V, N>(e);
    for (; e + N <= count; e += N) sums.template operator()<1, V, N>(e);
    for (; e < count; ++e) sums.template operator()<1, float, 1>(e);
}

// Pixels x0 .. x1-1 of a line of `len` pixels of `c` elements each (len > 2h), results to
// r[0 ..].  The line falls into three stretches: pixels before h, whose left neighbours may
// fall outside and read pixel 0; the middle, which needs no clamping; and pixels from len - h
// on, whose right neighbours may fall outside and read pixel len - 1.
template <int N>
SMOOTH_INLINE void smooth_span(const float *a, float *__restrict r, size_t len, size_t c, Mask m, size_t x0,
                               size_t x1) {
    const size_t h = (size_t)m.h;
    auto edge = [&](size_t x, size_t ch) {
        const float *p = a + ch;
        float acc[1];
        weighted_sums_at<1>(
            acc, m, [&](int) { return p + x * c; },
            [&](int k, int) { return p + (x + (size_t)k < len ? x + (size_t)k : len - 1) * c; },
            [&](int k, int) { return p + (x >= (size_t)k ? (x - (size_t)k) * c : 0); });
        r[(x - x0) * c + ch] = acc[0];
    };
    const size_t mid0 = std::max(x0, h), mid1 = std::min(x1, len - h);
    for (size_t x = x0; x < std::min(x1, h); ++x)
        for (size_t ch = 0; ch < c; ++ch) edge(x, ch);
    if (mid0 < mid1) line_middle<N>(a + mid0 * c, r + (mid0 - x0) * c, (mid1 - mid0) * c, c, m);
    for (size_t x = std::max(x0, len - h); x < x1; ++x)
        for (size_t ch = 0; ch < c; ++ch) edge(x, ch);
}

// Stores that bypass the caches, for results too large to stay in them: a whole line written
// this way needs no read of its old contents.  `p` is 16-byte aligned.
template <class V>
SMOOTH_INLINE void stream(float *p, V v) {
    for (size_t half = 0; half < sizeof(V) / 16; ++half) {
        __m128 part;
        std::memcpy(&part, reinterpret_cast<const char *>(&v) + 16 * half, 16);
        _mm_stream_ps(p + 4 * half, part);
    }
}

// The column pass makes kRowBlock output rows at a time.  For every group of elements it runs
// down the rows of the block, so that the 2h + kRowBlock ring rows it reads are fetched into the
// first-level cache once and used by every output row that needs them.
constexpr int kRowBlock = 8;

// Column pass for B output rows: out[u][e] = w0 lines[u+h][e] + sum wk (lines[u+h+k][e] +
// lines[u+h-k][e]), lines being the B + 2h rows from h above the first output row to h below the
// last.  With `Stream`, the vector stores bypass the caches; every out[u] then has the alignment
// of out[0] modulo 16 bytes, and the elements before the first 16-byte boundary are done one by one.
template <int N, int B, bool Stream>
SMOOTH_INLINE void combine_rows(float *const *out, const float *const *lines, size_t count, Mask m) {
    typedef typename VectorOf<N>::type V;
    const float *const *mid = lines + m.h;  // mid[u] is output row u's own row
    // Elements e .. e + W - 1 of the B rows, in vectors of W elements (W = 1: single floats).
    auto sums = [&]<class T, int W, bool S>(size_t e) SMOOTH_LAMBDA {
        T acc[B];
        weighted_sums_at<B>(
            acc, m, [&](int u) SMOOTH_LAMBDA { return mid[u] + e; },
            [&](int k, int u) SMOOTH_LAMBDA { return mid[u + k] + e; },
            [&](int k, int u) SMOOTH_LAMBDA { return mid[u - k] + e; });
        for (int u = 0; u < B; ++u) {
            if constexpr (S)
                stream(out[u] + e, acc[u]);
            else
                vectorStore(out[u] + e, acc[u]);
        }
    };
    size_t e = 0;
    if constexpr (Stream)
        for (; e < count && reinterpret_cast<uintptr_t>(out[0] + e) % 16 != 0; ++e)
            sums.template operator()<float, 1, false>(e);
    for (; e + N <= count; e += N) sums.template operator()<V, N, Stream>(e);
    for (; e < count; ++e) sums.template operator()<float, 1, false>(e);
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
    float *scratch;  // contiguous, width = the input's height; or null
    // Set by smooth_passes:
    size_t strip = 0;          // pixels per column strip
    float *widened = nullptr;  // one source line widened to float (8-bit input)
    float *rows = nullptr;     // the ring of row-smoothed rows, `pitch` apart
    int slots = 0;             // rows in the ring
    bool stream = false;       // the output is written past the caches
    size_t pitch = 0;
    const float **lines = nullptr;  // 2h + kRowBlock row pointers, for the column pass
    int y_begin, y_end;             // the output rows to make (and scratch columns to write)
};

// The job of smoothing output rows [y0, y1) of a whole image into `oh`, through the scratch
// image `sh` when there is one.
Job image_job(const ImageHeader *in, const ImageHeader *oh, const Mask &m, const ImageHeader *sh, int y0, int y1) {
    const size_t stride = (size_t)in->width * (oh->type == IMAGE_FLOAT_COLOR ? 3 : 1);
    return Job{.type = in->type,
               .src = in->pixels,
               .src_stride = stride,
               .dst = static_cast<float *>(oh->pixels),
               .dst_stride = stride,
               .width = in->width,
               .height = in->height,
               .m = m,
               .scratch = sh ? static_cast<float *>(sh->pixels) : nullptr,
               .y_begin = y0,
               .y_end = y1};
}

// A lent scratch receives the row-smoothed rows kScratchRows at a time, so that every scratch
// row gets two whole cache lines at once.
constexpr int kScratchRows = 32;

// Pixels [x0, x1) of source row y as floats: the row itself, or for 8-bit input its pixels
// that the span reads, widened into place in `widened`.
template <class In>
SMOOTH_INLINE const float *source_line(const Job &j, const In *row, size_t c, size_t x0, size_t x1) {
    if constexpr (std::is_same_v<In, float>) {
        (void)j, (void)c, (void)x0, (void)x1;
        return row;
    } else {
        const size_t h = (size_t)j.m.h;
        const size_t lo = (x0 > h ? x0 - h : 0) * c, hi = std::min((size_t)j.width, x1 + h) * c;
        for (size_t e = lo; e < hi; ++e) j.widened[e] = (float)row[e];
        return j.widened;
    }
}

// Source rows are requested kPrefetchRows rows before the row pass reads them: the pass takes
// only a strip of each row, which the processor's own prefetching does not foresee in time.
constexpr int kPrefetchRows = 4;

// Asks for the cache lines of the pixels [x0 - h, x1 + h) of a source row that the span reads.
template <class In>
SMOOTH_INLINE void prefetch_span(const In *row, size_t c, size_t x0, size_t x1, size_t width, int h) {
    const char *lo = reinterpret_cast<const char *>(row + (x0 > (size_t)h ? x0 - h : 0) * c);
    const char *hi = reinterpret_cast<const char *>(row + std::min(width, x1 + h) * c);
    for (const char *p = lo; p < hi; p += 64) __builtin_prefetch(p);
    __builtin_prefetch(hi - 1);
}

constexpr size_t kScratchAhead = 16;  // scratch rows between a prefetch and the stores it serves

// Writes row-smoothed rows y0 .. y0+n-1 (pixels x0 .. x1-1, row y0 + i held at rows[i])
// transposed into the scratch image: row y's pixel x goes to scratch column y, scratch row x.
template <int N>
SMOOTH_INLINE void to_scratch(const Job &j, const float *const *rows, int y0, int n, size_t x0, size_t x1, size_t c) {
    const size_t stride = (size_t)j.height * c;
    float *const scratch = j.scratch;
    size_t x = x0;
    if (N > 1 && c == 1 && n % 4 == 0)
        for (; x + 4 <= x1; x += 4) {
            // Four scratch rows get n contiguous elements (kScratchRows: 128 bytes) each, one row at
            // a time.  (Streaming stores measured slower here: the lines are scattered over many pages.)
            typedef greylib::Float4 V;
            V block[kScratchRows / 4][4];
            for (int g = 0; g < n / 4; ++g) {
                for (int r = 0; r < 4; ++r) block[g][r] = vectorLoad<V>(rows[4 * g + r] + (x - x0));
                greylib::vectorTranspose4(block[g][0], block[g][1], block[g][2], block[g][3]);
            }
            for (size_t r = 0; r < 4; ++r)
                for (int g = 0; g < n / 4; ++g)
                    vectorStore(scratch + (x + r) * stride + (size_t)y0 + 4 * (size_t)g, block[g][r]);
            // The lines that the stores kScratchAhead scratch rows further on will fill are asked
            // for now, for writing: each store otherwise waits for its line to be read.
            if (x + 4 + kScratchAhead < x1)
                for (size_t r = 0; r < 4; ++r) {
                    const float *ahead = scratch + (x + kScratchAhead + r) * stride + (size_t)y0;
                    __builtin_prefetch(ahead, 1);
                    __builtin_prefetch(ahead + (n - 1), 1);
                }
        }
    for (; x < x1; ++x)
        for (int i = 0; i < n; ++i)
            for (size_t ch = 0; ch < c; ++ch)
                j.scratch[x * stride + (size_t)(y0 + i) * c + ch] = rows[i][(x - x0) * c + ch];
}

// The image is taken in column strips.  In each strip the row pass keeps the latest row-smoothed
// rows in a ring small enough for the second-level cache, and the column pass combines 2h + 1 of
// them into each output row, kRowBlock output rows at a time, as soon as the lowest neighbour of
// the block exists.  A lent scratch gets the ring's rows transposed, kScratchRows rows at a time,
// before they leave the ring.  When the output is the input there is one strip, the whole width:
// then output rows y .. y + kRowBlock - 1 are written only after source rows up to
// y + kRowBlock - 1 + h have been read, and later row passes read only rows beyond those.
template <int N, class In>
SMOOTH_INLINE void fused_passes(const Job &j) {
    const size_t c = j.type == IMAGE_COLOR ? 3 : 1, width = (size_t)j.width;
    const int h = j.m.h, last_row = j.height - 1;
    const In *src = static_cast<const In *>(j.src);
    const auto ring_row = [&](int y) -> float * { return j.rows + (size_t)(y % j.slots) * j.pitch; };
    for (size_t x0 = 0; x0 < width; x0 += j.strip) {
        const size_t x1 = std::min(width, x0 + j.strip), count = (x1 - x0) * c;
        // Rows above y_begin - h play no part in the rows made here.
        int produced = std::max(0, j.y_begin - h);
        for (int y = j.y_begin; y < j.y_end; y += kRowBlock) {
            const int block = std::min(kRowBlock, j.y_end - y);
            for (const int need = std::min(y + block - 1 + h, last_row); produced <= need; ++produced) {
                if (produced + kPrefetchRows <= last_row)
                    prefetch_span(src + (size_t)(produced + kPrefetchRows) * j.src_stride, c, x0, x1, width, h);
                const float *a = source_line(j, src + (size_t)produced * j.src_stride, c, x0, x1);
                smooth_span<N>(a, ring_row(produced), width, c, j.m, x0, x1);
                // Only the scratch columns of the rows made here are written, kScratchRows at a time.
                if (j.scratch && produced >= j.y_begin && produced < j.y_end &&
                    ((produced + 1) % kScratchRows == 0 || produced == j.y_end - 1)) {
                    const int first = std::max(produced / kScratchRows * kScratchRows, j.y_begin);
                    const float *rows[kScratchRows];
                    for (int i = 0; i < produced + 1 - first; ++i) rows[i] = ring_row(first + i);
                    to_scratch<N>(j, rows, first, produced + 1 - first, x0, x1, c);
                }
            }
            for (int i = 0; i < block + 2 * h; ++i) j.lines[i] = ring_row(std::clamp(y - h + i, 0, last_row));
            float *out[kRowBlock];
            for (int u = 0; u < block; ++u) out[u] = j.dst + (size_t)(y + u) * j.dst_stride + x0 * c;
            if (block < kRowBlock) {
                for (int u = 0; u < block; ++u) combine_rows<N, 1, false>(out + u, j.lines + u, count, j.m);
            } else if (N > 1 && j.stream) {
                combine_rows<N, kRowBlock, N != 1>(out, j.lines, count, j.m);
            } else {
                combine_rows<N, kRowBlock, false>(out, j.lines, count, j.m);
            }
        }
    }
}

template <int N>
SMOOTH_INLINE void run_passes(const Job &j) {
    if (j.type == IMAGE_FLOAT)
        fused_passes<N, float>(j);
    else
        fused_passes<N, uint8_t>(j);
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2"))) void run_passes_avx512(const Job &j) {
    run_passes<16>(j);
}
__attribute__((target("avx2"))) void run_passes_avx2(const Job &j) { run_passes<8>(j); }
void run_passes_sse(const Job &j) { run_passes<4>(j); }
void run_passes_scalar(const Job &j) { run_passes<1>(j); }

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

constexpr size_t kStreamBytes = 8 << 20;   // results from this size on do not stay in the caches
constexpr size_t kRingBytes = 128 * 1024;  // the ring of a strip stays in the second-level cache
// With a lent scratch the ring holds kScratchRows rows, and a strip as wide as without one.
constexpr size_t kScratchRingBytes = 256 * 1024;

bool overlaps(const Job &j) {
    const char *s0 = static_cast<const char *>(j.src), *d0 = reinterpret_cast<const char *>(j.dst);
    const size_t in_bytes = imPixelBytes(j.type) / (j.type == IMAGE_COLOR ? 3 : 1);
    const char *s1 = s0 + (size_t)j.height * j.src_stride * in_bytes;
    const char *d1 = d0 + (size_t)j.height * j.dst_stride * sizeof(float);
    return s0 < d1 && d0 < s1;
}

// Allocates the working memory and runs both passes; false when memory runs out (nothing is
// written then).  `job` has everything but the working memory.
bool smooth_passes(Job job) {
    const size_t c = job.type == IMAGE_COLOR ? 3 : 1;
    // The ring holds the 2h + kRowBlock rows of a block of the column pass and, for a lent
    // scratch, the latest kScratchRows rows until they are written out.
    job.slots = 2 * job.m.h + kRowBlock;
    if (job.scratch) job.slots = std::max(job.slots, kScratchRows);
    const size_t line = padded((size_t)job.width * c), rows = (size_t)job.slots;
    job.strip = (size_t)job.width;
    if (!overlaps(job)) {
        const size_t budget = job.scratch ? kScratchRingBytes : kRingBytes;
        const size_t elements = std::max<size_t>(256, budget / sizeof(float) / rows / 64 * 64);
        job.strip = std::min(job.strip, std::max<size_t>(1, elements / c));
    }
    job.pitch = padded(job.strip * c);
    job.stream = job.dst_stride % 4 == 0 && (size_t)job.width * (size_t)job.height * c * sizeof(float) >= kStreamBytes;
    size_t floats;
    if (__builtin_mul_overflow(job.pitch, rows, &floats) || __builtin_add_overflow(floats, line, &floats) ||
        floats > SIZE_MAX / sizeof(float))
        return false;
    std::unique_ptr<float[], AlignedDelete> work(
        static_cast<float *>(::operator new[](floats * sizeof(float), std::align_val_t{64}, std::nothrow)));
    std::unique_ptr<const float *[]> pointers(new (std::nothrow) const float *[2 * (size_t)job.m.h + kRowBlock]);
    if (!work || !pointers) return false;
    job.widened = work.get();
    job.rows = work.get() + line;
    job.lines = pointers.get();
    if (greylib::vectorHasAvx512())
        run_passes_avx512(job);
    else if (greylib::vectorHasAvx2())
        run_passes_avx2(job);
    else if (greylib::vectorEnabled())
        run_passes_sse(job);
    else
        run_passes_scalar(job);
    _mm_sfence();  // the streamed stores are complete before anyone reads the results
    return true;
}

bool usable_mask(FloatVector mask) { return mask && mask->header->length >= 1; }

Mask mask_of(FloatVector mask) { return Mask{mask->data + mask->header->first, mask->header->length - 1}; }

bool fits(const Mask &m, int width, int height) {
    const int64_t span = 2 * (int64_t)m.h;
    return span < width && span < height;
}

// Smoothing with lent or created storage; `routine` names the public entry in failure texts.
void *smooth_with(const char *routine, void *image, FloatVector mask, void *scratch, void *output) {
    if (!image) {
        greySetError("%s: the image is null", routine);
        return nullptr;
    }
    if (!usable_mask(mask)) {
        greySetError("%s: the mask is %s", routine, mask ? "empty" : "null");
        return nullptr;
    }
    const ImageHeader *in = imHeader(image);
    const Mask m = mask_of(mask);
    if (!fits(m, in->width, in->height)) {
        greySetError("%s: a mask of %d weights needs an image of at least %lld x %lld pixels, got %d x %d", routine,
                     m.h + 1, 2 * (long long)m.h + 1, 2 * (long long)m.h + 1, in->width, in->height);
        return nullptr;
    }
    const int type = result_type(in->type);
    if (!type) {
        greySetError("%s: the image must be a GrayImage, FloatImage or ColorImage, not a %s", routine,
                     imTypeName(in->type));
        return nullptr;
    }
    // The scratch is written while the input is still being read, and before the output is.
    if (scratch && (imPixels(scratch) == in->pixels || (output && imPixels(scratch) == imPixels(output)))) {
        greySetError("%s: the scratch image must not share its pixels with the %s", routine,
                     imPixels(scratch) == in->pixels ? "input" : "output");
        return nullptr;
    }

    OwnedImage<void *> made_output;
    ImageHeader *sh = nullptr;
    if (scratch) {
        sh = imHeader(scratch);
        if (sh->width != in->height || sh->height != in->width) {
            greySetError("%s: the scratch image must be %d x %d (the input transposed), got %d x %d", routine,
                         in->height, in->width, sh->width, sh->height);
            return nullptr;
        }
        if (sh->type != type) {
            greySetError("%s: the scratch image must be a %s, not a %s", routine, imTypeName(type),
                         imTypeName(sh->type));
            return nullptr;
        }
    }
    // Without a lent scratch no scratch image is made: the ring of row-smoothed rows replaces it.
    if (output) {
        const ImageHeader *oh = imHeader(output);
        if (oh->width != in->width || oh->height != in->height) {
            greySetError("%s: the output image must be %d x %d like the input, got %d x %d", routine, in->width,
                         in->height, oh->width, oh->height);
            return nullptr;
        }
        if (oh->type != type) {
            greySetError("%s: the output image must be a %s, not a %s", routine, imTypeName(type),
                         imTypeName(oh->type));
            return nullptr;
        }
    } else {
        made_output.reset(
            im_NewOrWrap_(type, in->width, in->height, in->xbase, in->ybase, nullptr, nullptr, nullptr, nullptr));
        if (!made_output) {
            greySetError("%s: out of memory for the %d x %d %s result", routine, in->width, in->height,
                         imTypeName(type));
            return nullptr;
        }
        output = made_output.get();
    }
    ImageHeader *oh = imHeader(output);

    const Job job = image_job(in, oh, m, sh, 0, in->height);
    if (!smooth_passes(job)) {
        greySetError("%s: out of memory for the working rows of a %d x %d image", routine, in->width, in->height);
        return nullptr;
    }
    made_output.release();
    return output;
}

}  // namespace

extern "C" void *smooth_ImageUsingStorage_(void *image, FloatVector mask, void *scratch, void *output) {
    return smooth_with("smooth_ImageUsingStorage_", image, mask, scratch, output);
}

extern "C" void *smooth_Image_(void *image, FloatVector mask) {
    return smooth_with("smooth_Image_", image ? imHeader(image)->generic : nullptr, mask, nullptr, nullptr);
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
    const Job job{.type = in->type,
                  .src = src,
                  .src_stride = stride,
                  .dst = static_cast<float *>(oh->pixels) + first * c,
                  .dst_stride = stride,
                  .width = width,
                  .height = height,
                  .m = m,
                  .scratch = nullptr,
                  .y_begin = 0,
                  .y_end = height};
    return smooth_passes(job);
}

bool greylib::smoothRows(void *image, FloatVector mask, void *scratch, void *out, int y0, int y1) {
    if (!image || !out || !usable_mask(mask)) return false;
    const ImageHeader *in = imHeader(image), *oh = imHeader(out);
    const ImageHeader *sh = scratch ? imHeader(scratch) : nullptr;
    const Mask m = mask_of(mask);
    const int type = result_type(in->type);
    if (!type || oh->type != type || oh->width != in->width || oh->height != in->height) return false;
    if (!fits(m, in->width, in->height) || y0 < 0 || y0 > y1 || y1 > in->height) return false;
    if (sh && (sh->type != type || sh->width != in->height || sh->height != in->width || sh->pixels == in->pixels ||
               sh->pixels == oh->pixels))
        return false;
    const Job job = image_job(in, oh, m, sh, y0, y1);
    // Other calls may still read the rows that this one would write.
    if (overlaps(job)) return false;
    return y0 == y1 || smooth_passes(job);
}
