// threshold: binary images from scalar images by one threshold or by hysteresis
#include "bilevel/threshold.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/lasterror.h"
#include "core/simd_private.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Grey, float, long and short pixels compare in float, double pixels in double.
template <class Pixel>
using Compare = std::conditional_t<std::is_same_v<Pixel, double>, double, float>;

template <class Pixel>
void threshold_single(const Pixel *in, signed char *out, size_t count, float t) {
    using C = Compare<Pixel>;
    const C threshold = (C)t;
    for (size_t i = 0; i < count; ++i) out[i] = (signed char)((C)in[i] >= threshold);
}

// Hysteresis works on two bit planes of the interior, one bit per pixel
// (bit x % 64 of word x / 64 of a row is column x): `weak` marks pixels >= low,
// `set` the pixels known to belong to the result, at first those >= high.  The
// frame rows and columns, the bits past the last column and one zero guard word
// at each end of every row stay 0, so no growth ever reaches them.  Growth only
// adds `weak` pixels 8-adjacent to `set` ones, and it ends with the full
// closure, which is thus the result whatever the order of the steps:
//   1. two raster sweeps, down (along with the marking) then up, each joining
//      a row to the set pixels of the row before it and then filling along the
//      row's weak runs, 64 pixels a step.  Behind the upward sweep a row can
//      still gain only next to what the row above it gained in that sweep;
//   2. a work list of words that may still gain pixels, at first the words
//      next to those gains, emptied after each row of the upward sweep while
//      the rows are in the cache: each word taken off is closed within itself
//      against its current neighbours, and when it gains, the neighbouring
//      words its new pixels touch go on the list, unless the sweep has yet to
//      reach them.  A word is on the list at most once at a time and gains at
//      most 64 times, so the whole stays linear.
class Planes {
public:
    Planes(size_t w, size_t h) : w_(w), h_(h), words_((w + 63) / 64), stride_(words_ + 2) {
        bits_ = static_cast<uint64_t *>(std::calloc(2 * h * stride_, sizeof(uint64_t)));
        queued_ = static_cast<unsigned char *>(std::calloc(h * stride_, 1));
        gained_row_ = static_cast<uint64_t *>(std::calloc(stride_, sizeof(uint64_t)));
        gained_ = gained_row_ + 1;
    }
    ~Planes() {
        std::free(bits_);
        std::free(queued_);
        std::free(gained_row_);
        std::free(stack_);
    }
    Planes(const Planes &) = delete;
    Planes &operator=(const Planes &) = delete;

    bool ok() const { return bits_ && queued_ && gained_row_; }

    uint64_t *weak(size_t y) { return bits_ + 2 * y * stride_ + 1; }
    uint64_t *set(size_t y) { return bits_ + (2 * y + 1) * stride_ + 1; }

    // Leaves the frame columns out of a freshly marked row and joins it to the
    // row above: the downward sweep runs along with the marking.
    void marked(size_t y) {
        const uint64_t first = ~(uint64_t)1, last = ~((uint64_t)1 << ((w_ - 1) % 64));
        weak(y)[0] &= first;
        set(y)[0] &= first;
        weak(y)[(w_ - 1) / 64] &= last;
        set(y)[(w_ - 1) / 64] &= last;
        join_row(set(y), weak(y), set(y - 1), words_);
    }

    // False when the work list cannot grow.
    bool grow() {
        for (size_t y = h_ - 2; y >= 1; --y) {
            uint64_t *st = set(y);
            std::memcpy(gained_, st, words_ * sizeof(uint64_t));
            join_row(st, weak(y), set(y + 1), words_);
            front_ = y;
            if (y + 2 < h_ && !queue_touched(y + 1, st)) return false;
            if (!drain()) return false;
        }
        return true;
    }

private:
    // Word k of a row dilated by one column each way (the guard words make
    // the ends plain).
    __attribute__((always_inline)) static inline uint64_t dilate(const uint64_t *row, size_t k) {
        const uint64_t *at = row + k;
        return at[0] | at[0] << 1 | at[0] >> 1 | at[-1] >> 63 | at[1] << 63;
    }

    // Seeds spread along the runs of `runs` toward lower bits, within one word.
    __attribute__((always_inline)) static inline uint64_t fill_down(uint64_t seeds, uint64_t runs) {
        uint64_t g = seeds, p = runs;
        g |= p & (g >> 1), p &= p >> 1;
        g |= p & (g >> 2), p &= p >> 2;
        g |= p & (g >> 4), p &= p >> 4;
        g |= p & (g >> 8), p &= p >> 8;
        g |= p & (g >> 16), p &= p >> 16;
        return g | (p & (g >> 32));
    }

    // Seeds (a subset of `runs`) spread both ways along their runs within one
    // word; toward higher bits by the carries of one addition.
    static uint64_t fill_word(uint64_t seeds, uint64_t runs) {
        return fill_down(seeds | (runs & ~(runs + seeds)), runs);
    }

    // Joins a row to the set pixels of its neighbour row `nb`, then fills the
    // row's weak runs that hold a set pixel.
    // Compiled twice, with AVX2 and without, and chosen at run time by the
    // vector switch (a plain check rather than an ifunc resolver, which runs
    // before sanitizer run times are ready).
    static void join_row(uint64_t *__restrict st, const uint64_t *__restrict wk, const uint64_t *__restrict nb,
                         size_t words) {
        if (greylib::vectorHasAvx2())
            join_row_avx2(st, wk, nb, words);
        else
            join_row_plain(st, wk, nb, words);
    }
    __attribute__((target("avx2"))) static void join_row_avx2(uint64_t *__restrict st, const uint64_t *__restrict wk,
                                                              const uint64_t *__restrict nb, size_t words) {
        join_row_body(st, wk, nb, words);
    }
    static void join_row_plain(uint64_t *__restrict st, const uint64_t *__restrict wk, const uint64_t *__restrict nb,
                               size_t words) {
        join_row_body(st, wk, nb, words);
    }
    __attribute__((always_inline)) static inline void join_row_body(uint64_t *__restrict st,
                                                                    const uint64_t *__restrict wk,
                                                                    const uint64_t *__restrict nb, size_t words) {
        for (size_t k = 0; k < words; ++k) st[k] |= dilate(nb, k) & wk[k];
        // Toward higher columns the whole row is one sum: adding the seeds to
        // the runs carries from each seed to the end of its run, clearing the
        // bits it passes (set bits are a subset of weak bits).
        uint64_t carry = 0;
        for (size_t k = 0; k < words; ++k) {
            const uint64_t partial = wk[k] + st[k];
            const uint64_t sum = partial + carry;
            carry = (uint64_t)(partial < wk[k]) | (uint64_t)(sum < partial);
            st[k] |= wk[k] & ~sum;
        }
        // Toward lower columns: each word on its own, then the run that holds
        // bit 63 of a word joins a set bit 0 of the word above it.
        for (size_t k = 0; k < words; ++k) st[k] = fill_down(st[k], wk[k]);
        carry = 0;
        for (size_t k = words; k-- > 0;) {
            st[k] |= highest_run(wk[k]) & (0 - carry);
            carry = st[k] & 1;
        }
    }

    // The run of set bits that includes bit 63, or 0 (without branches: the
    // carry between words is hard to predict).
    __attribute__((always_inline)) static inline uint64_t highest_run(uint64_t runs) {
        const uint64_t gaps = ~runs;
        const int above_top_gap = 64 - __builtin_clzll(gaps | 1);  // 1..64
        const uint64_t above = above_top_gap == 64 ? 0 : ~0ull << above_top_gap;
        return gaps ? above : runs;
    }

    // Queues the words of row y that hold weak pixels next to what the row
    // `next` (above or below it) has gained since its old state in `gained_`.
    bool queue_touched(size_t y, const uint64_t *next) {
        uint64_t any = 0;
        for (size_t k = 0; k < words_; ++k) any |= gained_[k] = next[k] & ~gained_[k];
        if (!any) return true;
        for (size_t k = 0; k < words_; ++k)
            if (dilate(gained_, k) & weak(y)[k] & ~set(y)[k] && !push(y, k)) return false;
        return true;
    }

    // Closes the words on the work list, and those they open, while the rows
    // around the sweep are still in the cache.
    bool drain() {
        while (top_) {
            const Word at = stack_[--top_];
            queued_[at.y * stride_ + at.k + 1] = 0;
            if (!close_word(at.y, at.k)) return false;
        }
        return true;
    }

    // Puts word k of row y on the work list unless it is there already, has
    // no weak pixel left to gain (frame rows have none), or lies above the
    // upward sweep, which joins it to the rows below anyway.
    bool push(size_t y, size_t k) {
        if (y < front_) return true;
        unsigned char &queued = queued_[y * stride_ + k + 1];
        if (queued || !(weak(y)[k] & ~set(y)[k])) return true;
        if (top_ == capacity_) {
            const size_t capacity = capacity_ ? capacity_ * 2 : 1024;
            auto grown = static_cast<Word *>(std::realloc(stack_, capacity * sizeof(Word)));
            if (!grown) return false;
            stack_ = grown;
            capacity_ = capacity;
        }
        queued = 1;
        stack_[top_++] = Word{y, k};
        return true;
    }

    // Closes word k of row y against its neighbours (y is an interior row);
    // what it gains may open the words next to the new pixels.
    bool close_word(size_t y, size_t k) {
        uint64_t *st = set(y) + k;
        const uint64_t runs = weak(y)[k];
        const uint64_t seeds =
            *st | (runs & (dilate(set(y - 1), k) | dilate(set(y + 1), k) | st[-1] >> 63 | st[1] << 63));
        const uint64_t gained = fill_word(seeds, runs) & ~*st;
        if (!gained) return true;
        *st |= gained;
        const bool first = (gained & 1) && k > 0, last = (gained >> 63) && k + 1 < words_;
        for (size_t r = y - 1; r <= y + 1; ++r) {
            if (r != y && !push(r, k)) return false;
            if (first && !push(r, k - 1)) return false;
            if (last && !push(r, k + 1)) return false;
        }
        return true;
    }

    struct Word {
        size_t y, k;
    };

    size_t w_, h_, words_, stride_;
    size_t front_ = 0;  // the row the upward sweep has reached
    uint64_t *bits_ = nullptr;
    unsigned char *queued_ = nullptr;
    uint64_t *gained_row_ = nullptr, *gained_ = nullptr;  // one row with its guard words
    Word *stack_ = nullptr;
    size_t top_ = 0, capacity_ = 0;
};

// Bit j of `weak` is set when p[j] >= low, of `strong` when p[j] >= high, for
// 64 floats.  An ordered comparison: NaN sets nothing.
inline void compare64_scalar(const float *p, float low, float high, uint64_t &weak, uint64_t &strong) {
    uint64_t wk = 0, st = 0;
    for (int j = 0; j < 64; ++j) {
        wk |= (uint64_t)(p[j] >= low) << j;
        st |= (uint64_t)(p[j] >= high) << j;
    }
    weak = wk, strong = st;
}

#ifdef __SSE2__
// compare64_scalar, 16 floats at a time.
inline void compare64_sse2(const float *p, float low, float high, uint64_t &weak, uint64_t &strong) {
    const __m128 lo = _mm_set1_ps(low), hi = _mm_set1_ps(high);
    uint64_t wk = 0, st = 0;
    for (int j = 0; j < 64; j += 16) {
        const __m128 a = _mm_loadu_ps(p + j), b = _mm_loadu_ps(p + j + 4), c = _mm_loadu_ps(p + j + 8),
                     d = _mm_loadu_ps(p + j + 12);
        auto bits16 = [&](__m128 t) {
            auto mask = [&](__m128 v) { return _mm_castps_si128(_mm_cmpge_ps(v, t)); };
            const __m128i ab = _mm_packs_epi32(mask(a), mask(b)), cd = _mm_packs_epi32(mask(c), mask(d));
            return (uint64_t)(unsigned)_mm_movemask_epi8(_mm_packs_epi16(ab, cd));
        };
        wk |= bits16(lo) << j;
        st |= bits16(hi) << j;
    }
    weak = wk, strong = st;
}
#endif

// One of the two above: the vector one when `vector` (the caller's reading of the vector switch).
inline void compare64(const float *p, float low, float high, uint64_t &weak, uint64_t &strong, bool vector) {
#ifdef __SSE2__
    if (vector) return compare64_sse2(p, low, high, weak, strong);
#else
    (void)vector;
#endif
    compare64_scalar(p, low, high, weak, strong);
}

// The same for `n` <= 64 pixels of any type, compared in its own precision.
template <class Pixel>
void compare_block(const Pixel *p, size_t n, float low, float high, uint64_t &weak, uint64_t &strong, bool vector) {
    if constexpr (std::is_same_v<Pixel, double>) {
        const double lo = low, hi = high;
        uint64_t wk = 0, st = 0;
        for (size_t j = 0; j < n; ++j) {
            wk |= (uint64_t)(p[j] >= lo) << j;
            st |= (uint64_t)(p[j] >= hi) << j;
        }
        weak = wk, strong = st;
    } else {
        if constexpr (std::is_same_v<Pixel, float>) {
            if (n == 64) return compare64(p, low, high, weak, strong, vector);
        }
        float values[64] = {};
        for (size_t j = 0; j < n; ++j) values[j] = (float)p[j];
        compare64(values, low, high, weak, strong, vector);
        if (n < 64) {
            const uint64_t kept = ((uint64_t)1 << n) - 1;
            weak &= kept, strong &= kept;
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// 8 floats at once: all ones where p[j] >= t (ordered: NaN gives none).
__attribute__((target("avx2"), always_inline)) inline __m256i at_least(const float *p, __m256 t) {
    return _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(p), t, _CMP_GE_OQ));
}

// 32 floats at once: bit j is set when p[j] >= t.
__attribute__((target("avx2"), always_inline)) inline uint64_t compare32_avx2(const float *p, __m256 t) {
    const __m256i ab = _mm256_packs_epi32(at_least(p, t), at_least(p + 8, t));
    const __m256i cd = _mm256_packs_epi32(at_least(p + 16, t), at_least(p + 24, t));
    // The packs work within 128-bit lanes; put the 4-byte groups back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), order);
    return (uint32_t)_mm256_movemask_epi8(bytes);
}

__attribute__((target("avx2"))) void mark_row_avx2(const float *row, size_t w, float low, float high, uint64_t *wk,
                                                   uint64_t *st) {
    const __m256 lo = _mm256_set1_ps(low), hi = _mm256_set1_ps(high);
    size_t x = 0;
    for (; x + 64 <= w; x += 64) {
        wk[x / 64] = compare32_avx2(row + x, lo) | compare32_avx2(row + x + 32, lo) << 32;
        st[x / 64] = compare32_avx2(row + x, hi) | compare32_avx2(row + x + 32, hi) << 32;
    }
    if (x < w) compare_block(row + x, w - x, low, high, wk[x / 64], st[x / 64], true);
}
#endif

// Marks the interior rows straight into the planes (low <= high, so every
// strong pixel is weak too).
template <class Pixel>
void mark_interior(const Pixel *in, Planes &planes, size_t w, size_t h, float low, float high) {
    const bool vector = greylib::vectorEnabled();
    [[maybe_unused]] const bool avx2 = greylib::vectorHasAvx2();
    for (size_t y = 1; y + 1 < h; ++y) {
        const Pixel *row = in + y * w;
        uint64_t *wk = planes.weak(y), *st = planes.set(y);
#if defined(__x86_64__) || defined(__i386__)
        if constexpr (std::is_same_v<Pixel, float>) {
            if (avx2) {
                mark_row_avx2(row, w, low, high, wk, st);
                planes.marked(y);
                continue;
            }
        }
#endif
        for (size_t x = 0; x < w; x += 64)
            compare_block(row + x, std::min<size_t>(64, w - x), low, high, wk[x / 64], st[x / 64], vector);
        planes.marked(y);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Bit x of a row to byte x, as 0 or 1, 32 pixels at a time; returns how many
// pixels it wrote.
__attribute__((target("avx2"))) size_t expand_row_avx2(const uint64_t *st, signed char *o, size_t w) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                            3, 3, 3, 3, 3, 3, 3);
    const __m256i select = _mm256_set1_epi64x((long long)0x8040201008040201ull), one = _mm256_set1_epi8(1);
    size_t x = 0;
    for (; x + 32 <= w; x += 32) {
        const int bits = (int)(uint32_t)(st[x / 64] >> (x % 64));
        const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(bits), spread), select);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + x), _mm256_and_si256(_mm256_cmpeq_epi8(v, select), one));
    }
    return x;
}
#endif

#ifdef __SSE2__
// The same, 16 pixels at a time from pixel x on; returns where it stopped.
size_t expand_row_sse2(const uint64_t *st, signed char *o, size_t w, size_t x) {
    const __m128i select = _mm_set1_epi64x((long long)0x8040201008040201ull), one = _mm_set1_epi8(1);
    for (; x + 16 <= w; x += 16) {
        const int bits = (int)((st[x / 64] >> (x % 64)) & 0xFFFF);
        __m128i v = _mm_set1_epi16((short)bits);  // bytes lo, hi, lo, hi, ...
        v = _mm_unpacklo_epi8(v, v);              // lo, lo, hi, hi, ...
        v = _mm_unpacklo_epi16(v, v);             // lo x4, hi x4, ...
        v = _mm_unpacklo_epi32(v, v);             // lo x8, hi x8
        v = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, select), select), one);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + x), v);
    }
    return x;
}
#endif

// The same, one pixel at a time from pixel x on.
void expand_row_scalar(const uint64_t *st, signed char *o, size_t w, size_t x) {
    for (; x < w; ++x) o[x] = (signed char)((st[x / 64] >> (x % 64)) & 1);
}

// Writes the set plane as 0/1 bytes into the interior rows.
void expand(Planes &planes, signed char *out, size_t w, size_t h) {
    [[maybe_unused]] const bool vector = greylib::vectorEnabled(), avx2 = greylib::vectorHasAvx2();
    for (size_t y = 1; y + 1 < h; ++y) {
        const uint64_t *st = planes.set(y);
        signed char *o = out + y * w;
        size_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
        if (avx2) x = expand_row_avx2(st, o, w);
#endif
#ifdef __SSE2__
        if (vector) x = expand_row_sse2(st, o, w, x);
#endif
        expand_row_scalar(st, o, w, x);
    }
}

template <class H>
BinaryImage threshold_image(const char *routine, H image, float first, float second) {
    using Pixel = typename greylib::ImageTraits<H>::Pixel;
    const ImageHeader *h = image->header;
    auto out =
        static_cast<BinaryImage>(im_NewOrWrap_(IMAGE_BINARY, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0));
    if (!out) {
        greySetError("%s: out of memory for the %d x %d result", routine, h->width, h->height);
        return nullptr;
    }
    const size_t w = (size_t)h->width, ht = (size_t)h->height;
    const Pixel *in = static_cast<const Pixel *>(h->pixels);
    signed char *o = static_cast<signed char *>(out->header->pixels);
    if (std::isnan(second)) {
        threshold_single(in, o, w * ht, first);
        return out;
    }
    const float low = first < second ? first : second;
    const float high = first > second ? first : second;
    if (w < 3 || ht < 3) return out;  // no interior: all 0
    Planes planes(w, ht);
    if (!planes.ok()) {
        im_Free_(out, IMAGE_BINARY);
        greySetError("%s: out of memory for the hysteresis planes of a %zu x %zu image", routine, w, ht);
        return nullptr;
    }
    mark_interior(in, planes, w, ht, low, high);
    if (!planes.grow()) {
        im_Free_(out, IMAGE_BINARY);
        greySetError("%s: out of memory for the hysteresis work list", routine);
        return nullptr;
    }
    expand(planes, o, w, ht);
    return out;
}

template <class H>
int zero_unset(H image, BinaryImage result) {
    using Pixel = typename greylib::ImageTraits<H>::Pixel;
    Pixel *p = static_cast<Pixel *>(image->header->pixels);
    const signed char *r = static_cast<const signed char *>(result->header->pixels);
    const size_t count = imPixelCount(image);
    for (size_t i = 0; i < count; ++i)
        if (r[i] == 0) p[i] = Pixel(0);
    return 0;
}

// Calls f(typed handle) for the accepted types; `refused`, with the failure
// text of `routine`, otherwise.
template <class R, class F>
R dispatch(const char *routine, void *image, R refused, F f) {
    if (!image) {
        greySetError("%s: the image is null", routine);
        return refused;
    }
    switch (imHeader(image)->type) {
        case IMAGE_GRAY: return f(static_cast<GrayImage>(image));
        case IMAGE_FLOAT: return f(static_cast<FloatImage>(image));
        case IMAGE_DOUBLE: return f(static_cast<DoubleImage>(image));
        case IMAGE_LONG: return f(static_cast<LongImage>(image));
        case IMAGE_SHORT: return f(static_cast<ShortImage>(image));
        default:
            greySetError(
                "%s: the image must be a GrayImage, FloatImage, DoubleImage, LongImage or ShortImage, "
                "not a %s",
                routine, imTypeName(imHeader(image)->type));
            return refused;
    }
}

}  // namespace

extern "C" {

BinaryImage thresh_Image_(void *image, float first, float second) {
    const char *const routine = "thresh_Image_";
    return dispatch(routine, image, BinaryImage(nullptr),
                    [&](auto typed) { return threshold_image(routine, typed, first, second); });
}

int thresh_ImageMutate_(void *image, float first, float second) {
    const char *const routine = "thresh_ImageMutate_";
    return dispatch(routine, image, -1, [&](auto typed) {
        BinaryImage result = threshold_image(routine, typed, first, second);
        if (!result) return -1;
        zero_unset(typed, result);
        im_Free_(result, IMAGE_BINARY);
        return 0;
    });
}

}  // extern "C"
