// canny: Canny edge detection with non-maximum suppression, hysteresis and noise estimation
#include "edges/canny.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/lasterror.h"
#include "core/simd_private.h"
#include "edges/canny_testing.h"
#include "filters/gradient.h"
#include "filters/smooth.h"

extern "C" {
GREYLIB_THREAD_LOCAL float CannyThreshold1 = 0.0f;
GREYLIB_THREAD_LOCAL float CannyThreshold2 = 0.0f;
GREYLIB_THREAD_LOCAL float CannyNoiseEstimate = 0.0f;
}

namespace {

// Edge-image states while marking.
constexpr signed char kNotEdge = 0;
constexpr signed char kEdge = 1;
constexpr signed char kWeak = 2;  // weak maximum not (yet) linked to a strong one

constexpr float kThresholdFloor = 1e-5f;

// Every allocation of the module asks may_allocate first, so that tests can
// make any of them fail (canny_testing.h).
thread_local CannyAllocationHook allocation_hook = nullptr;

bool may_allocate(unsigned what) { return !allocation_hook || allocation_hook(what) != 0; }

float *float_pixels(FloatImage im) { return static_cast<float *>(im->header->pixels); }

// ---------------------------------------------------------------------------
// Non-maximum suppression.
//
// The gradient direction d = (atan(dy/dx)/pi + 0.5) * 4 runs from 0 to 4 as
// the direction turns through half a circle.  Sector k = (int)d lies between
// two neighbours, offset1[k] and offset2[k] (column, row):
//
//      k=1: (-1,+1)..(-1, 0)      k=0: (0,+1)..(-1,+1)
//      k=2: (+1, 0)..(+1,+1)      k=3: (+1,+1)..(0,+1)      k=4: as k=0
//
// The squared magnitude is interpolated between them with weight f = d - k
// on the second, ahead of p (A) and, with negated offsets, behind it (B).
// ---------------------------------------------------------------------------

struct DirectionMemo;

// What one marking pass needs besides the pixels: the neighbour offsets for
// its row length and the calling thread's direction memo.
struct Pass {
    ptrdiff_t offset1[5];
    ptrdiff_t offset2[5];
    DirectionMemo *memo;
};

Pass make_pass(ptrdiff_t w, DirectionMemo *memo) {
    return Pass{{w, w - 1, 1, w + 1, w}, {w - 1, -1, w + 1, w, w - 1}, memo};
}

// Direction d of the gradient in [0, 4], or NaN.
float direction_of_ratio(float r) {
    return static_cast<float>((std::atan(static_cast<double>(r)) / std::numbers::pi + 0.5) * 4.0);
}

// Ratios that integer-valued images produce all the time, computed once by
// the same formula.
const float kDirectionFlat = direction_of_ratio(0.0f);
const float kDirectionRising = direction_of_ratio(1.0f);
const float kDirectionFalling = direction_of_ratio(-1.0f);

// Recently seen ratios and their directions: images of whole numbers (8-bit
// pictures) repeat a few thousand ratios, and the arc tangent is by far the
// dearest step.  A hit returns the value the formula gave for the same bits.
// One table per thread (32 KiB), kept from call to call.  An empty entry has
// the bits of +0, a ratio settled before the table is consulted, so the
// zero-filled table of a new thread is empty.
struct DirectionMemo {
    uint32_t ratio_bits;
    float direction;
};
constexpr int kMemoBits = 12;
struct DirectionMemoTable {
    DirectionMemo entry[1 << kMemoBits];
};
thread_local DirectionMemoTable direction_memo;

DirectionMemo *this_threads_memo() { return direction_memo.entry; }

float direction(DirectionMemo *memo, float gx, float gy) {
    if (gx == 0.0f) return 0.0f;
    const float r = gy / gx;
    if (r == 0.0f) return kDirectionFlat;
    if (r == 1.0f) return kDirectionRising;
    if (r == -1.0f) return kDirectionFalling;
    if (r != r) return r;
    uint32_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    DirectionMemo &e = memo[(bits * 2654435761u) >> (32 - kMemoBits)];
    if (e.ratio_bits != bits) {
        e.ratio_bits = bits;
        e.direction = direction_of_ratio(r);
    }
    return e.direction;
}

// The maximum test exactly as defined.
bool is_maximum(const Pass &pass, const float *mag, ptrdiff_t p, float m, float gx, float gy) {
    const float d = direction(pass.memo, gx, gy);
    if (!(d >= 0.0f && d <= 4.0f)) return false;  // NaN direction
    const int k = static_cast<int>(d);
    const float f = d - static_cast<float>(k);
    const float g = 1.0f - f;
    const float a = g * mag[p + pass.offset1[k]] + f * mag[p + pass.offset2[k]];
    const float b = g * mag[p - pass.offset1[k]] + f * mag[p - pass.offset2[k]];
    return m >= a && m >= b && a != b;
}

// Cheap decisions that agree with is_maximum, so that most arc tangents are
// never computed.  Away from the sector boundaries (|dy/dx| near 0, 1 or
// beyond 1e5) the sector k follows from the sign and size of dy/dx alone,
// and the interpolated value on each side lies between its two neighbours:
// a rounded convex combination strays from that range by at most 2^-22 of
// the larger magnitude (2^-20 is used as the margin).  So m below a side's
// range is no maximum; m above both ranges, with ranges that do not
// overlap (so A != B), is one.  Anything else is left to the exact test,
// and so is every pixel where m or one of its neighbours is not finite: min
// and max drop a NaN, whereas in the exact test a NaN neighbour (even one
// of weight 0) makes A or B NaN and the pixel no maximum.
enum class Verdict { kNo, kYes, kAsk };

constexpr float kHuge = 3.0e38f;  // finite magnitudes lie below it; NaN fails the test
// |dy/dx| must lie in (kFlatRatio, kSteepRatio) and differ from 1 by more than
// kFlatRatio for the quick decision; its ranges widen by kMarginScale times the
// larger neighbour magnitude.
constexpr float kFlatRatio = 1e-5f, kSteepRatio = 1e5f, kMarginScale = 0x1p-20f;

bool finite_magnitude(float v) { return std::fabs(v) < kHuge; }

Verdict quick_verdict(const Pass &pass, const float *mag, ptrdiff_t p, float m, float gx, float gy) {
    if (gx == 0.0f) return Verdict::kAsk;
    const float r = gy / gx;
    const float ar = std::fabs(r);
    if (!(ar > kFlatRatio && ar < kSteepRatio) || std::fabs(ar - 1.0f) <= kFlatRatio) return Verdict::kAsk;
    const int k = r < 0.0f ? (r < -1.0f ? 0 : 1) : (r < 1.0f ? 2 : 3);
    const float a1 = mag[p + pass.offset1[k]], a2 = mag[p + pass.offset2[k]];
    const float b1 = mag[p - pass.offset1[k]], b2 = mag[p - pass.offset2[k]];
    if (!(finite_magnitude(m) && finite_magnitude(a1) && finite_magnitude(a2) && finite_magnitude(b1) &&
          finite_magnitude(b2)))
        return Verdict::kAsk;
    struct Range {
        float lo, hi;
    };
    auto range = [](float u, float v) {
        const float margin = std::max(std::fabs(u), std::fabs(v)) * kMarginScale;
        return Range{std::min(u, v) - margin, std::max(u, v) + margin};
    };
    const Range a = range(a1, a2);
    const Range b = range(b1, b2);
    if (m < a.lo || m < b.lo) return Verdict::kNo;
    if (m >= a.hi && m >= b.hi && (a.hi < b.lo || b.hi < a.lo)) return Verdict::kYes;
    return Verdict::kAsk;
}

bool maximum_at(const Pass &pass, const float *mag, ptrdiff_t p, float m, float gx, float gy) {
    switch (quick_verdict(pass, mag, p, m, gx, gy)) {
        case Verdict::kNo: return false;
        case Verdict::kYes: return true;
        default: return is_maximum(pass, mag, p, m, gx, gy);
    }
}

#ifdef __SSE2__
// Pixels x = 1, 2, ... of the interior row starting at index `row`, four at a
// time, as mark_row_scalar labels them: the threshold test and quick_verdict's
// decisions side by side; pixels they leave open take `label`, the exact test.
// Returns the first pixel it left to mark_row_scalar.
template <class Label, class Strong>
[[gnu::always_inline]] inline int mark_row_sse2(const float *dx, const float *dy, const float *mag, signed char *edges,
                                                int w, ptrdiff_t row, float low, float high, const Label &label,
                                                const Strong &strong) {
    const __m128 lo_t = _mm_set1_ps(low), hi_t = _mm_set1_ps(high);
    const __m128 sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 flat = _mm_set1_ps(kFlatRatio), steep_end = _mm_set1_ps(kSteepRatio), huge = _mm_set1_ps(kHuge);
    const __m128 margin = _mm_set1_ps(kMarginScale), minus_one = _mm_set1_ps(-1.0f);
    const bool whole_sectors = kDirectionFalling == 1.0f && kDirectionFlat == 2.0f && kDirectionRising == 3.0f;
    auto abs = [&](__m128 v) { return _mm_andnot_ps(sign, v); };
    auto finite = [&](__m128 v) { return _mm_cmplt_ps(abs(v), huge); };  // false for NaN
    auto pick = [](__m128 k0, __m128 k1, __m128 k2, __m128 k3, __m128 a0, __m128 a1, __m128 a2, __m128 a3) {
        return _mm_or_ps(_mm_or_ps(_mm_and_ps(k0, a0), _mm_and_ps(k1, a1)),
                         _mm_or_ps(_mm_and_ps(k2, a2), _mm_and_ps(k3, a3)));
    };
    int x = 1;
    for (; x + 4 < w; x += 4) {
        const ptrdiff_t p = row + x;
        const float *c = mag + p;
        const __m128 m = _mm_loadu_ps(c);
        const int candidate = _mm_movemask_ps(_mm_cmpnlt_ps(m, lo_t));
        if (candidate == 0) {
            std::memset(edges + p, kNotEdge, 4);
            continue;
        }
        const __m128 gx = _mm_loadu_ps(dx + p), r = _mm_div_ps(_mm_loadu_ps(dy + p), gx);
        const __m128 ar = abs(r);
        __m128 sure = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(ar, flat), _mm_cmplt_ps(ar, steep_end)),
                                 _mm_cmpgt_ps(abs(_mm_sub_ps(ar, one)), flat));
        sure = _mm_and_ps(sure, _mm_cmpneq_ps(gx, zero));
        const __m128 neg = _mm_cmplt_ps(r, zero), steep = _mm_cmpgt_ps(ar, one);
        const __m128 k0 = _mm_and_ps(neg, steep), k1 = _mm_andnot_ps(steep, neg);
        const __m128 k3 = _mm_andnot_ps(neg, steep), k2 = _mm_andnot_ps(_mm_or_ps(neg, steep), sure);
        const __m128 n = _mm_loadu_ps(c - w), nw = _mm_loadu_ps(c - w - 1), ne = _mm_loadu_ps(c - w + 1);
        const __m128 wv = _mm_loadu_ps(c - 1), e = _mm_loadu_ps(c + 1);
        const __m128 sv = _mm_loadu_ps(c + w), sw = _mm_loadu_ps(c + w - 1), se = _mm_loadu_ps(c + w + 1);
        // Ahead (offset1, offset2) and behind (their negatives), by sector.
        const __m128 a1 = pick(k0, k1, k2, k3, sv, sw, e, se), a2 = pick(k0, k1, k2, k3, sw, wv, se, sv);
        const __m128 b1 = pick(k0, k1, k2, k3, n, ne, wv, nw), b2 = pick(k0, k1, k2, k3, ne, e, nw, n);
        // Finite values only, each tested on its own: a maximum of
        // several would drop a NaN.
        const __m128 all_finite =
            _mm_and_ps(_mm_and_ps(_mm_and_ps(finite(m), finite(n)), _mm_and_ps(finite(nw), finite(ne))),
                       _mm_and_ps(_mm_and_ps(finite(wv), finite(e)),
                                  _mm_and_ps(_mm_and_ps(finite(sv), finite(sw)), finite(se))));
        sure = _mm_and_ps(sure, all_finite);
        const __m128 da = _mm_mul_ps(_mm_max_ps(abs(a1), abs(a2)), margin);
        const __m128 db = _mm_mul_ps(_mm_max_ps(abs(b1), abs(b2)), margin);
        const __m128 alo = _mm_sub_ps(_mm_min_ps(a1, a2), da), ahi = _mm_add_ps(_mm_max_ps(a1, a2), da);
        const __m128 blo = _mm_sub_ps(_mm_min_ps(b1, b2), db), bhi = _mm_add_ps(_mm_max_ps(b1, b2), db);
        const __m128 below = _mm_or_ps(_mm_cmplt_ps(m, alo), _mm_cmplt_ps(m, blo));
        const __m128 apart = _mm_or_ps(_mm_cmplt_ps(ahi, blo), _mm_cmplt_ps(bhi, alo));
        const __m128 above = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(m, ahi), _mm_cmpge_ps(m, bhi)), apart);
        int no = _mm_movemask_ps(_mm_and_ps(sure, below));
        int yes = _mm_movemask_ps(_mm_and_ps(sure, above));
        if (whole_sectors) {
            // Directions of exactly 0, 1, 2 or 3 (gx == 0, dy/dx == -1,
            // 0, 1): f = 0, so with finite values A and B are the first
            // neighbours themselves and the test is exact.  (A NaN or
            // infinite second neighbour, of weight 0, would still make A
            // or B NaN: such pixels take the exact test.)
            const __m128 vertical = _mm_cmpeq_ps(gx, zero);
            const __m128 along = _mm_andnot_ps(vertical, _mm_cmpeq_ps(r, zero));
            const __m128 rising = _mm_cmpeq_ps(r, one), falling = _mm_cmpeq_ps(r, minus_one);
            const __m128 exact =
                _mm_and_ps(all_finite, _mm_or_ps(_mm_or_ps(vertical, along), _mm_or_ps(rising, falling)));
            const __m128 a = pick(vertical, falling, along, rising, sv, sw, e, se);
            const __m128 b = pick(vertical, falling, along, rising, n, ne, wv, nw);
            const __m128 is_max = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(m, a), _mm_cmpge_ps(m, b)), _mm_cmpneq_ps(a, b));
            const int exact_bits = _mm_movemask_ps(exact);
            yes |= _mm_movemask_ps(_mm_and_ps(exact, is_max));
            no |= exact_bits & ~_mm_movemask_ps(is_max);
        }
        const int high_enough = _mm_movemask_ps(_mm_cmpge_ps(m, hi_t));
        for (int i = 0; i < 4; ++i) {
            const int bit = 1 << i;
            signed char v = kNotEdge;
            if ((candidate & ~no) & bit) {
                if (yes & bit) {
                    v = kWeak;
                    if (high_enough & bit) {
                        strong(p + i);
                        v = kEdge;
                    }
                } else {
                    v = label(p + i);
                }
            }
            edges[p + i] = v;
        }
    }
    return x;
}
#endif

// Pixels x .. w-2 of the interior row starting at index `row`, one at a time.
template <class Label>
[[gnu::always_inline]] inline void mark_row_scalar(signed char *edges, int w, ptrdiff_t row, int x,
                                                   const Label &label) {
    for (; x + 1 < w; ++x) edges[row + x] = label(row + x);
}

// Labels every interior pixel: 0 below `low` or not a maximum, else 1 when
// m >= high (and strong(p) is called), else 2.  Single-threshold marking is
// the case high == low without a strong callback.  The frame is not touched.
template <class Strong>
void mark_interior(const Pass &pass, const float *dx, const float *dy, const float *mag, signed char *edges,
                   int w, int h, float low, float high, Strong strong) {
    auto label = [&](ptrdiff_t p) -> signed char {
        const float m = mag[p];
        if (m < low || !maximum_at(pass, mag, p, m, dx[p], dy[p])) return kNotEdge;
        if (m >= high) {
            strong(p);
            return kEdge;
        }
        return kWeak;
    };
    [[maybe_unused]] const bool vector = greylib::vectorEnabled();
    for (int y = 1; y + 1 < h; ++y) {
        const ptrdiff_t row = static_cast<ptrdiff_t>(y) * w;
        int x = 1;
#ifdef __SSE2__
        if (vector) x = mark_row_sse2(dx, dy, mag, edges, w, row, low, high, label, strong);
#endif
        mark_row_scalar(edges, w, row, x, label);
    }
}

int canny_edge(const float *dx, const float *dy, const float *mag, signed char *edges, int w, int h,
               float threshold) {
    const Pass pass = make_pass(w, this_threads_memo());
    mark_interior(pass, dx, dy, mag, edges, w, h, threshold, threshold, [](ptrdiff_t) {});
    return 0;
}

// The work stack holds pixel indices; it has room for every pixel, and each
// is pushed at most once (when it becomes 1).
template <class Index>
void mark_and_follow(const Pass &pass, const float *dx, const float *dy, const float *mag, signed char *edges,
                     int w, int h, float low, float high, Index *stack) {
    size_t top = 0;
    mark_interior(pass, dx, dy, mag, edges, w, h, low, high,
                  [&](ptrdiff_t p) { stack[top++] = static_cast<Index>(p); });
    // Only interior pixels are ever 2 here (the caller clears 2s on the
    // frame), so following 2s never leaves the interior.
    const ptrdiff_t W = w;
    const ptrdiff_t around[8] = {-W - 1, -W, -W + 1, 1, -1, W - 1, W, W + 1};
    while (top > 0) {
        const ptrdiff_t q = static_cast<ptrdiff_t>(stack[--top]);
        for (ptrdiff_t o : around) {
            if (edges[q + o] == kWeak) {
                edges[q + o] = kEdge;
                stack[top++] = static_cast<Index>(q + o);
            }
        }
    }
}

// Two-threshold marking with hysteresis; -1 when the work stack cannot be
// made (nothing written then).
int canny_edge2(const float *dx, const float *dy, const float *mag, signed char *edges, int w, int h,
                float low, float high) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // The image store hands out large zeroed blocks on huge pages, which are
    // far cheaper to touch than fresh 4 KiB pages: borrow it for the stack.
    const bool wide = n > UINT32_MAX;
    void *store = may_allocate(CANNY_ALLOC_WORK_STACK) ? imNew(wide ? IMAGE_DOUBLE : IMAGE_LONG, w, h, 0, 0) : nullptr;
    if (!store) return -1;

    // A caller's edge image may hold 2 on its frame: clear those first.
    if (h > 0 && w > 0) {
        for (int x = 0; x < w; ++x) {
            if (edges[x] == kWeak) edges[x] = kNotEdge;
            signed char &last = edges[static_cast<size_t>(h - 1) * w + x];
            if (last == kWeak) last = kNotEdge;
        }
        for (int y = 0; y < h; ++y) {
            signed char *row = edges + static_cast<size_t>(y) * w;
            if (row[0] == kWeak) row[0] = kNotEdge;
            if (row[w - 1] == kWeak) row[w - 1] = kNotEdge;
        }
    }

    const Pass pass = make_pass(w, this_threads_memo());
    if (wide)
        mark_and_follow(pass, dx, dy, mag, edges, w, h, low, high, static_cast<uint64_t *>(imPixels(store)));
    else
        mark_and_follow(pass, dx, dy, mag, edges, w, h, low, high, static_cast<uint32_t *>(imPixels(store)));

    size_t p = 0;
#ifdef __SSE2__
    const __m128i weak = _mm_set1_epi8(kWeak);
    for (; p + 16 <= n; p += 16) {
        __m128i *at = reinterpret_cast<__m128i *>(edges + p);
        const __m128i v = _mm_loadu_si128(at);
        _mm_storeu_si128(at, _mm_andnot_si128(_mm_cmpeq_epi8(v, weak), v));
    }
#endif
    for (; p < n; ++p)
        if (edges[p] == kWeak) edges[p] = kNotEdge;
    imFree(store);
    return 0;
}

// Single precision square, optionally formed with 4 in double: the working
// threshold of one given threshold, signed like it.
float working_threshold(float t, bool relative, float noise) {
    const float square = t * t;
    float value = relative ? square * noise : static_cast<float>(4.0 * static_cast<double>(square));
    return t < 0.0f ? -value : value;
}

// ---------------------------------------------------------------------------
// Noise estimation.
// ---------------------------------------------------------------------------

constexpr int kBins = 1000;
constexpr double kCutoffFactor = 0.0225;  // (15% of the largest magnitude)^2
constexpr double kQuantile = 0.4;
constexpr double kSigmaPerBin = 0.1;
constexpr float kMinSigma = 5.0f;
constexpr float kMaxSigma = 15.0f;
constexpr float kMaskExtent = 2.5f;
constexpr double kBinCentre = 0.5;

// The histograms of one thread, made on its first estimate and released
// when the thread ends.
struct NoiseTables {
    FloatVector hist = nullptr;   // counts
    FloatVector hists = nullptr;  // smoothed counts
    FloatVector histd = nullptr;  // first differences of the smoothed counts
    int last_quantile = 0;
    float last_sigma = 0.0f;
    NoiseTables() = default;
    NoiseTables(const NoiseTables &) = delete;
    NoiseTables &operator=(const NoiseTables &) = delete;
    ~NoiseTables() {
        for (FloatVector v : {hist, hists, histd})
            if (v) vecFree(v);
    }
};
thread_local NoiseTables noise_tables;

bool make_histograms(NoiseTables &t) {
    for (FloatVector *v : {&t.hist, &t.hists, &t.histd}) {
        if (*v) continue;
        if (!may_allocate(CANNY_ALLOC_HISTOGRAM)) return false;
        *v = static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, kBins, 0, 0, 0, 0));
        if (!*v) return false;
    }
    return true;
}

float *bins(FloatVector v) { return v->data + v->header->first; }

#ifdef __SSE2__
// largest_value over v[0 .. i-1], 16 then 4 values at a time; returns i and
// leaves the maximum in `best`.
size_t largest_value_sse2(const float *v, size_t n, float &best) {
    // _mm_max_ps(v, lane) is v > lane ? v : lane; four chains keep the
    // comparisons from waiting on each other.
    size_t i = 0;
    __m128 lane[4];
    for (__m128 &l : lane) l = _mm_set1_ps(-1.0f);
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 4; ++k) lane[k] = _mm_max_ps(_mm_loadu_ps(v + i + 4 * k), lane[k]);
    for (; i + 4 <= n; i += 4) lane[0] = _mm_max_ps(_mm_loadu_ps(v + i), lane[0]);
    for (const __m128 &l : lane) {
        alignas(16) float x[4];
        _mm_store_ps(x, l);
        for (float y : x) best = y > best ? y : best;
    }
    return i;
}
#endif

float largest_value(const float *v, size_t n) {
    // Running maxima; NaN never wins a comparison, and the order of
    // comparisons cannot change a maximum (only 0 against -0, which both
    // give a zero cutoff).
    float best = -1.0f;
    size_t i = 0;
#ifdef __SSE2__
    if (greylib::vectorEnabled()) i = largest_value_sse2(v, n, best);
#endif
    for (; i < n; ++i) best = v[i] > best ? v[i] : best;
    return best;
}

// Bin (int)(sqrt(x) * scale) in double, a value at bin 1000 (the cutoff
// itself) going to bin 999; values that do not count go to the spare bin 1000.
constexpr int kSpareBin = kBins;

int exact_bin(float x, float cutoff, float scale) {
    if (!(x >= 0.0f && x <= cutoff)) return kSpareBin;
    const double b = std::sqrt(static_cast<double>(x)) * static_cast<double>(scale);
    return b < static_cast<double>(kBins) ? static_cast<int>(b) : kBins - 1;
}

#ifdef __SSE2__
// count_small_values over v[0 .. i-1], four at a time; returns i.
size_t count_small_values_sse2(const float *v, size_t n, float cutoff, float scale,
                               uint32_t (&table)[4][kBins + 1]) {
    // The bin is first found in single precision, whose error here stays
    // below 2^-12 of a bin; only a value that close to a bin boundary needs
    // the double-precision computation to settle its side.
    const __m128 zero = _mm_setzero_ps(), cut = _mm_set1_ps(cutoff), s = _mm_set1_ps(scale);
    const __m128 near_low = _mm_set1_ps(0x1p-10f), near_high = _mm_set1_ps(1.0f - 0x1p-10f);
    const __m128i last = _mm_set1_epi32(kBins - 1), spare = _mm_set1_epi32(kSpareBin), zero_i = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(v + i);
        const __m128 valid = _mm_and_ps(_mm_cmpge_ps(x, zero), _mm_cmple_ps(x, cut));
        const __m128 position = _mm_mul_ps(_mm_sqrt_ps(x), s);
        __m128i b = _mm_cvttps_epi32(position);
        const __m128 frac = _mm_sub_ps(position, _mm_cvtepi32_ps(b));
        // Just above a boundary might truly lie just below it, but not below
        // 0: the many zeros are sure.
        const __m128 above = _mm_and_ps(_mm_cmplt_ps(frac, near_low), _mm_castsi128_ps(_mm_cmpgt_epi32(b, zero_i)));
        const __m128 unsure = _mm_and_ps(valid, _mm_or_ps(above, _mm_cmpgt_ps(frac, near_high)));
        const __m128i over = _mm_cmpgt_epi32(b, last);
        b = _mm_or_si128(_mm_andnot_si128(over, b), _mm_and_si128(over, last));
        const __m128i ok = _mm_castps_si128(valid);
        b = _mm_or_si128(_mm_and_si128(ok, b), _mm_andnot_si128(ok, spare));
        alignas(16) int32_t bin[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(bin), b);
        if (const int redo = _mm_movemask_ps(unsure))
            for (int k = 0; k < 4; ++k)
                if (redo & (1 << k)) bin[k] = exact_bin(v[i + k], cutoff, scale);
        ++table[0][bin[0]];
        ++table[1][bin[1]];
        ++table[2][bin[2]];
        ++table[3][bin[3]];
    }
    return i;
}
#endif

// Integer counts, exact at any image size, by exact_bin.  The cutoff is
// finite here, so every counted value has a finite bin.  Four interleaved
// tables (value i in table i % 4) keep runs of equal bins from waiting on
// each other.
void count_small_values(const float *v, size_t n, float cutoff, float scale, uint32_t (&table)[4][kBins + 1]) {
    size_t i = 0;
#ifdef __SSE2__
    if (greylib::vectorEnabled()) i = count_small_values_sse2(v, n, cutoff, scale, table);
#endif
    for (; i < n; ++i) ++table[i & 3][exact_bin(v[i], cutoff, scale)];
}

// 32-bit tables (small enough to stay in the first-level cache), emptied
// into the 64-bit counts before they could overflow.
void count_all(const float *v, size_t n, float cutoff, float scale, uint64_t *counts) {
    constexpr size_t kChunk = size_t{1} << 30;
    for (size_t start = 0; start < n; start += kChunk) {
        uint32_t table[4][kBins + 1] = {};
        count_small_values(v + start, std::min(kChunk, n - start), cutoff, scale, table);
        for (int b = 0; b < kBins; ++b) counts[b] += uint64_t{table[0][b]} + table[1][b] + table[2][b] + table[3][b];
    }
}

// Peak of largest area of the smoothed histogram (position of the first bin
// of its descent), or -1 when it never falls.
int dominant_peak(const float *histd) {
    struct Slot {
        int position;
        float area;
    } slot[2];
    int filled = 0;
    int i = 0;
    while (i <= kBins - 2) {
        if (!(histd[i] >= 0.0f && histd[i + 1] < 0.0f)) {
            ++i;
            continue;
        }
        const int k = i + 1;
        float area;
        if (k == kBins - 1) {
            area = -histd[kBins - 1];
            i = kBins;
        } else {
            float sum = 2.0f * histd[k];  // the first bin of the descent counts twice
            int e = k;
            while (e + 1 <= kBins - 2 && histd[e + 1] < 0.0f) sum += histd[++e];
            area = -sum;
            i = e + 1;
        }
        if (filled < 2)
            slot[filled++] = {k, area};
        else if (slot[0].area < slot[1].area)
            slot[0] = {k, area};
        else
            slot[1] = {k, area};
    }
    if (filled == 0) return -1;
    if (filled == 1) return slot[0].position;
    return slot[0].area <= slot[1].area ? slot[1].position : slot[0].position;
}

// The estimate, or -1 with this thread's failure text set ("<routine>: ...").
float noise_estimate(FloatImage image, const char *routine) {
    if (!image) {
        greySetError("%s: the squared-magnitude image is null", routine);
        return -1.0f;
    }
    if (image->header->type != IMAGE_FLOAT) {
        greySetError("%s: the squared-magnitude image must be a FloatImage, not a %s", routine,
                     imTypeName(image->header->type));
        return -1.0f;
    }
    NoiseTables &tables = noise_tables;
    if (!make_histograms(tables)) {
        greySetError("%s: not enough memory for the noise histograms", routine);
        return -1.0f;
    }
    float *hist = bins(tables.hist), *hists = bins(tables.hists), *histd = bins(tables.histd);
    std::fill(hist, hist + kBins, 0.0f);

    const float *v = float_pixels(image);
    const size_t n = imPixelCount(image);
    const float max = largest_value(v, n);
    const float cutoff = static_cast<float>(static_cast<double>(max) * kCutoffFactor);
    if (!(max > 0.0f) || !(cutoff > 0.0f)) return CannyNoiseEstimate = 0.0f;
    const float scale = static_cast<float>(1000.0 / std::sqrt(static_cast<double>(cutoff)));

    // An infinite cutoff gives scale 0: every finite value falls in bin 0,
    // which is cleared, and an infinite one has no bin.  Nothing counts.
    uint64_t counts[kBins] = {};
    if (std::isfinite(cutoff)) count_all(v, n, cutoff, scale, counts);
    for (int i = 3; i < kBins; ++i) hist[i] = static_cast<float>(counts[i]);  // bins 0..2 stay 0

    float total = 0.0f;
    for (int i = 0; i < kBins; ++i) total += hist[i];
    const float target = static_cast<float>(static_cast<double>(total) * kQuantile);
    int q = 0;
    if (target > 0.0f) {
        float run = 0.0f;
        q = kBins;
        for (int i = 0; i < kBins; ++i) {
            run += hist[i];
            if (run >= target) {
                q = i + 1;
                break;
            }
        }
    }
    tables.last_quantile = q;
    float sigma = static_cast<float>(static_cast<double>(q) * kSigmaPerBin);
    sigma = std::clamp(sigma, kMinSigma, kMaxSigma);
    tables.last_sigma = sigma;

    FloatVector mask = may_allocate(CANNY_ALLOC_MASK) ? smoothMakeGaussianMask(sigma, kMaskExtent) : nullptr;
    if (!mask) {
        greySetError("%s: not enough memory for the noise histogram's smoothing mask", routine);
        return -1.0f;
    }
    const float *w = bins(mask);
    // The mask reaches at most ceil(15 * 2.5) = 38 bins, far less than the
    // histogram, so the mirrored index j - i stays inside it.
    const int taps = std::min(vecGetLength(mask), kBins);
    for (int i = 0; i < kBins; ++i) {
        float s = w[0] * hist[i];
        for (int j = 1; j < taps; ++j) {
            const float left = i - j >= 0 ? hist[i - j] : -hist[j - i];
            const float right = i + j <= kBins - 1 ? hist[i + j] : 0.0f;
            s += w[j] * (left + right);
        }
        hists[i] = s;
    }
    vecFree(mask);

    histd[0] = 0.0f;
    for (int i = 1; i < kBins; ++i) histd[i] = hists[i] - hists[i - 1];

    const int position = dominant_peak(histd);
    float noise = 0.0f;
    if (position >= 0) {
        const float r = static_cast<float>((static_cast<double>(position) + kBinCentre) / static_cast<double>(scale));
        noise = r * r;
    }
    return CannyNoiseEstimate = noise;
}

}  // namespace

extern "C" {

float cannyNoiseEstimate(FloatImage magsqrd) { return noise_estimate(magsqrd, "cannyNoiseEstimate"); }

BinaryImage cannyEdges_(FloatImage input, float t1, float t2, CannyKeywords kw) {
    const char *text = kw.text ? kw.text : "";
    const bool mutate = _kwSpec_(" mutate:", text) && kw.mutate;
    const bool relative = _kwSpec_(" relative:", text) && kw.relative;
    const bool recompute = _kwSpec_(" recompute:", text) && kw.recompute;
    FloatImage *vars[3] = {
        _kwSpec_(" dx:", text) ? kw.dx : nullptr,
        _kwSpec_(" dy:", text) ? kw.dy : nullptr,
        _kwSpec_(" mag:", text) ? kw.mag : nullptr,
    };
    static constexpr const char *kGradientName[3] = {"dx", "dy", "mag"};
    BinaryImage into = _kwSpec_(" into:", text) ? kw.into : nullptr;
    if (!input) {
        greySetError("cannyEdges: the input image is null");
        return nullptr;
    }
    const ImageHeader *size = input->header;
    const int w = size->width, h = size->height;

    // An image of the wrong type or size for `what`: says why, false.
    auto fits = [&](auto im, int type, const char *what) {
        const ImageHeader *head = im->header;
        if (head->type != type) {
            greySetError("cannyEdges: the %s image must be a %s, not a %s", what, imTypeName(type),
                         imTypeName(head->type));
            return false;
        }
        if (head->width != w || head->height != h) {
            greySetError("cannyEdges: the %s image is %d x %d, not the input's %d x %d", what, head->width,
                         head->height, w, h);
            return false;
        }
        return true;
    };

    FloatImage grad[3];
    for (int i = 0; i < 3; ++i) grad[i] = vars[i] ? *vars[i] : nullptr;
    const bool supplied = grad[0] && grad[1] && grad[2];
    const bool compute = recompute || !supplied;

    // Refusals that need nothing made yet, each with its reason.  gradientFull
    // would refuse the same input and gradient images, but silently.
    if (into && !fits(into, IMAGE_BINARY, "into")) return nullptr;
    if (compute && size->type != IMAGE_FLOAT) {
        greySetError("cannyEdges: the input must be a FloatImage, not a %s", imTypeName(size->type));
        return nullptr;
    }
    for (int i = 0; i < 3; ++i)
        if (grad[i] && !fits(grad[i], IMAGE_FLOAT, kGradientName[i])) return nullptr;

    BinaryImage edges = into;
    if (!into) {
        edges = static_cast<BinaryImage>(imNew(IMAGE_BINARY, w, h, 0, 0));
        if (!edges) {
            greySetError("cannyEdges: not enough memory for a %d x %d edge image", w, h);
            return nullptr;
        }
    }

    // Releases the gradient images not handed back and an edge image made here.
    auto finish = [&](bool success) -> BinaryImage {
        for (int i = 0; i < 3; ++i) {
            if (vars[i] && !*vars[i]) {
                if (success) *vars[i] = grad[i];
                else imFree(grad[i]);
            } else if (!vars[i]) {
                imFree(grad[i]);
            }
        }
        if (success) return edges;
        if (!into) imFree(edges);
        return nullptr;
    };

    if (compute && gradientFull(input, &grad[0], &grad[1], &grad[2]) != 0) {
        greySetError("cannyEdges: not enough memory for the %d x %d gradient images", w, h);
        return finish(false);
    }
    const float *dx = float_pixels(grad[0]), *dy = float_pixels(grad[1]);
    float *mag = float_pixels(grad[2]);

    float noise = 0.0f;
    if (relative) {
        noise = noise_estimate(grad[2], "cannyEdges");
        if (noise < 0.0f) return finish(false);
        CannyThreshold1 = t1 * noise;
        CannyThreshold2 = t2 * noise;
    } else {
        CannyThreshold1 = t1;
        CannyThreshold2 = t2;
    }
    float low = working_threshold(t1, relative, noise);
    float high = working_threshold(t2, relative, noise);
    if (low <= 0.0f) low = kThresholdFloor;
    if (high == 0.0f) high = kThresholdFloor;

    signed char *marks = static_cast<signed char *>(edges->header->pixels);
    if (high < 0.0f) {
        canny_edge(dx, dy, mag, marks, w, h, low);
    } else {
        if (low > high) std::swap(low, high);
        if (canny_edge2(dx, dy, mag, marks, w, h, low, high) != 0) {
            greySetError("cannyEdges: not enough memory for the hysteresis work stack (%d x %d entries)", w, h);
            return finish(false);
        }
    }

    if (mutate) {
        const size_t n = imPixelCount(edges);
        for (size_t p = 0; p < n; ++p)
            mag[p] = marks[p] ? static_cast<float>(std::sqrt(static_cast<double>(mag[p])) / 2.0) : 0.0f;
    }
    return finish(true);
}

const float *cannyTestingHist(void) { return noise_tables.hist ? bins(noise_tables.hist) : nullptr; }
const float *cannyTestingHists(void) { return noise_tables.hists ? bins(noise_tables.hists) : nullptr; }
const float *cannyTestingHistd(void) { return noise_tables.histd ? bins(noise_tables.histd) : nullptr; }
int cannyTestingLastQuantile(void) { return noise_tables.last_quantile; }
float cannyTestingLastSigma(void) { return noise_tables.last_sigma; }
void cannyTestingSetAllocationHook(CannyAllocationHook hook) { allocation_hook = hook; }

}  // extern "C"
