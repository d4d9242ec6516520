// nearmap: chamfer distance maps of feature pixels, and run maps derived from them
#include "bilevel/nearmap.h"

#include <algorithm>
#include <cstdint>

#include <immintrin.h>

#include "core/assert_private.h"
#include "core/lasterror.h"
#include "core/simd_private.h"

namespace {

constexpr greylib::Assertion check{"greylib nearmap", "nearmap"};

// Chamfer step weights, in hundredths of a pixel step.
constexpr int32_t kStraight = 100;  // one pixel along a row or column
constexpr int32_t kDiagonal = 141;  // one pixel diagonally
constexpr int32_t kKnight = 224;    // two pixels along one axis and one along the other

// Run-map counters: the start value of a run with no pixel within the
// threshold, and the largest value a ShortImage pixel holds.
constexpr int32_t kRunStart = 0x4000;
constexpr int32_t kRunMax = INT16_MAX;

// A new map, or null with the failure text of `routine`.
LongImage new_map(const char *routine, int width, int height, int xbase, int ybase) {
    auto map = static_cast<LongImage>(im_NewOrWrap_(IMAGE_LONG, width, height, xbase, ybase, 0, 0, 0, 0));
    if (map) return map;
    if (width < 0 || height < 0)
        greySetError("%s: width and height must not be negative, got %d x %d", routine, width, height);
    else if ((int64_t)xbase + width - 1 > INT32_MAX || (int64_t)ybase + height - 1 > INT32_MAX)
        greySetError("%s: the last column or row (base %d, %d plus size %d x %d) is beyond the 32-bit range", routine,
                     xbase, ybase, width, height);
    else
        greySetError("%s: out of memory for the %d x %d distance map", routine, width, height);
    return nullptr;
}

LongImage pts_to_lim(int width, int height, int xbase, int ybase, unsigned npts, const point *points) {
    check(points != nullptr, "!(points != (point *)NULL)", __LINE__);
    LongImage map = new_map("nearmap_pts", width, height, xbase, ybase);
    if (!map) return nullptr;
    int32_t *p = greylib::pixels(map);
    std::fill(p, p + imPixelCount(map), NEARMAP_FAR);
    for (unsigned i = 0; i < npts; ++i) {
        // 64-bit offsets: no overflow for any coordinate or base.
        const int64_t x = (int64_t)points[i].x - xbase, y = (int64_t)points[i].y - ybase;
        if (x >= 0 && x < width && y >= 0 && y < height) p[y * width + x] = 0;
    }
    return map;
}

LongImage bim_to_lim(BinaryImage bim) {
    check(bim != nullptr, "!(bim != (BinaryImage)NULL)", __LINE__);
    const ImageHeader *h = bim->header;
    LongImage map = new_map("nearmap_image", h->width, h->height, h->xbase, h->ybase);
    if (!map) return nullptr;
    const signed char *in = static_cast<const signed char *>(h->pixels);
    int32_t *out = greylib::pixels(map);
    const size_t count = imPixelCount(map);
    for (size_t i = 0; i < count; ++i) out[i] = in[i] ? 0 : NEARMAP_FAR;
    return map;
}

// The terms of one row's update that come from the two neighbouring rows on
// the side already visited in this pass (near: one row away, far: two rows
// away, null where outside the image).  Both passes use the same horizontal
// offsets: -2..2 in the near row, -1 and +1 in the far row.  Those rows are
// final for the pass, so their terms can be taken before the in-row term:
// the minimum of exact integers does not depend on grouping.
//
// row_terms_at gives one pixel's value after those terms, each neighbour tested against the
// row's ends (near not null).
int32_t row_terms_at(const int32_t *row, const int32_t *near, const int32_t *far, int w, int x) {
    int32_t v = row[x];
    const int32_t weights[5] = {kKnight, kDiagonal, kStraight, kDiagonal, kKnight};
    for (int dx = -2; dx <= 2; ++dx)
        if (x + dx >= 0 && x + dx < w) v = std::min(v, near[x + dx] + weights[dx + 2]);
    if (far) {
        if (x - 1 >= 0) v = std::min(v, far[x - 1] + kKnight);
        if (x + 1 < w) v = std::min(v, far[x + 1] + kKnight);
    }
    return v;
}

void take_row_terms(int32_t *__restrict row, const int32_t *__restrict near, const int32_t *__restrict far, int w) {
    if (!near) return;
    auto edge_pixel = [&](int x) { row[x] = row_terms_at(row, near, far, w, x); };
    if (w < 5) {
        for (int x = 0; x < w; ++x) edge_pixel(x);
        return;
    }
    edge_pixel(0);
    edge_pixel(1);
    if (far) {
        for (int x = 2; x < w - 2; ++x) {
            int32_t v = std::min(row[x], near[x] + kStraight);
            v = std::min(v, std::min(near[x - 1], near[x + 1]) + kDiagonal);
            v = std::min(v, std::min(near[x - 2], near[x + 2]) + kKnight);
            v = std::min(v, std::min(far[x - 1], far[x + 1]) + kKnight);
            row[x] = v;
        }
    } else {
        for (int x = 2; x < w - 2; ++x) {
            int32_t v = std::min(row[x], near[x] + kStraight);
            v = std::min(v, std::min(near[x - 1], near[x + 1]) + kDiagonal);
            v = std::min(v, std::min(near[x - 2], near[x + 2]) + kKnight);
            row[x] = v;
        }
    }
    edge_pixel(w - 2);
    edge_pixel(w - 1);
}

// The in-row term, which reads the value just written: a serial scan.
void scan_forward(int32_t *row, int w) {
    for (int x = 1; x < w; ++x) row[x] = std::min(row[x], row[x - 1] + kStraight);
}

void scan_backward(int32_t *row, int w) {
    for (int x = w - 2; x >= 0; --x) row[x] = std::min(row[x], row[x + 1] + kStraight);
}

// One row of the forward (or backward) pass, one pixel at a time: the scalar twin of
// pass_row_avx2.
void pass_row_scalar(int32_t *row, const int32_t *near, const int32_t *far, int w, bool forward) {
    take_row_terms(row, near, far, w);
    if (forward)
        scan_forward(row, w);
    else
        scan_backward(row, w);
}

// Helpers of the 8-lane kernel, compiled for AVX2 and always inlined into it.
#define NEARMAP_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

NEARMAP_AVX2 __m256i load8(const int32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

// Pixels x .. x+7 of `row` (2 <= x, x + 8 <= w - 2) after the terms from the neighbouring rows,
// lane by lane as in take_row_terms.
NEARMAP_AVX2 __m256i row_terms8(const int32_t *row, const int32_t *near, const int32_t *far, int x) {
    const __m256i straight = _mm256_set1_epi32(kStraight), diagonal = _mm256_set1_epi32(kDiagonal);
    const __m256i knight = _mm256_set1_epi32(kKnight);
    __m256i v = _mm256_min_epi32(load8(row + x), _mm256_add_epi32(load8(near + x), straight));
    v = _mm256_min_epi32(v, _mm256_add_epi32(_mm256_min_epi32(load8(near + x - 1), load8(near + x + 1)), diagonal));
    v = _mm256_min_epi32(v, _mm256_add_epi32(_mm256_min_epi32(load8(near + x - 2), load8(near + x + 2)), knight));
    if (far)
        v = _mm256_min_epi32(v, _mm256_add_epi32(_mm256_min_epi32(load8(far + x - 1), load8(far + x + 1)), knight));
    return v;
}

// Lane i takes min(lane i, lane index[i] + 100 s), index[i] being i - s (forward) or i + s
// (backward) where that lane exists and i itself where it does not, which never wins.
NEARMAP_AVX2 __m256i shifted_min(__m256i v, __m256i index, int s) {
    return _mm256_min_epi32(v,
                            _mm256_add_epi32(_mm256_permutevar8x32_epi32(v, index), _mm256_set1_epi32(kStraight * s)));
}

// The same row 8 pixels at a time.  The in-row scan r[x] = min(t[x], r[x - 1] + 100) unrolls to
// r[x] = min over j <= x of t[j] + 100 (x - j), a minimum of exact integers that may be taken in
// any grouping: within a vector by three shifted minima (1, 2 and 4 lanes), then against the last
// result of the vector before.  No sum exceeds NEARMAP_FAR + 800, far below overflow.  Rows
// narrower than 16 pixels and rows without a near row take the scalar twin.
[[gnu::target("avx2")]] void pass_row_avx2(int32_t *row, const int32_t *near, const int32_t *far, int w, bool forward) {
    if (!near || w < 16) return pass_row_scalar(row, near, far, w, forward);
    // Pixels other than x .. x+7 of the vector loop: the scalar terms and scan.
    auto one_pixel = [&](int x, int32_t before) {
        row[x] = std::min(row_terms_at(row, near, far, w, x), before + kStraight);
    };
    if (forward) {
        const __m256i by1 = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6), by2 = _mm256_setr_epi32(0, 1, 0, 1, 2, 3, 4, 5);
        const __m256i by4 = _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3), last = _mm256_set1_epi32(7);
        const __m256i steps = _mm256_setr_epi32(100, 200, 300, 400, 500, 600, 700, 800);
        one_pixel(0, NEARMAP_FAR);  // nothing before the first pixel: NEARMAP_FAR + 100 never wins
        one_pixel(1, row[0]);
        __m256i carry = _mm256_set1_epi32(row[1]);
        int x = 2;
        for (; x + 8 <= w - 2; x += 8) {
            __m256i v = row_terms8(row, near, far, x);
            v = shifted_min(v, by1, 1);
            v = shifted_min(v, by2, 2);
            v = shifted_min(v, by4, 4);
            v = _mm256_min_epi32(v, _mm256_add_epi32(carry, steps));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(row + x), v);
            carry = _mm256_permutevar8x32_epi32(v, last);
        }
        for (; x < w; ++x) one_pixel(x, row[x - 1]);
    } else {
        const __m256i by1 = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7), by2 = _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 6, 7);
        const __m256i by4 = _mm256_setr_epi32(4, 5, 6, 7, 4, 5, 6, 7), first = _mm256_setzero_si256();
        const __m256i steps = _mm256_setr_epi32(800, 700, 600, 500, 400, 300, 200, 100);
        one_pixel(w - 1, NEARMAP_FAR);
        one_pixel(w - 2, row[w - 1]);
        __m256i carry = _mm256_set1_epi32(row[w - 2]);
        int end = w - 2;  // pixels from here on are done
        for (; end - 8 >= 2; end -= 8) {
            __m256i v = row_terms8(row, near, far, end - 8);
            v = shifted_min(v, by1, 1);
            v = shifted_min(v, by2, 2);
            v = shifted_min(v, by4, 4);
            v = _mm256_min_epi32(v, _mm256_add_epi32(carry, steps));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(row + end - 8), v);
            carry = _mm256_permutevar8x32_epi32(v, first);
        }
        for (int x = end - 1; x >= 0; --x) one_pixel(x, row[x + 1]);
    }
}

// Values never rise above NEARMAP_FAR, so no sum overflows.
void do_nearmap(LongImage im) {
    check(im != nullptr, "!(im != (LongImage)NULL)", __LINE__);
    const int w = im->header->width, h = im->header->height;
    int32_t *p = greylib::pixels(im);
    auto pass_row = greylib::vectorHasAvx2() ? pass_row_avx2 : pass_row_scalar;
    auto row = [&](int y) { return p + (size_t)y * (size_t)w; };
    for (int y = 0; y < h; ++y) pass_row(row(y), y >= 1 ? row(y - 1) : nullptr, y >= 2 ? row(y - 2) : nullptr, w, true);
    for (int y = h - 1; y >= 0; --y)
        pass_row(row(y), y + 1 < h ? row(y + 1) : nullptr, y + 2 < h ? row(y + 2) : nullptr, w, false);
}

ShortImage new_run_map(const char *routine, LongImage dt) {
    check(dt != nullptr, "!(dt != (LongImage)NULL)", __LINE__);
    if (dt->header->type != IMAGE_LONG) {
        greySetError("%s: the distance map must be a LongImage, not a %s", routine, imTypeName(dt->header->type));
        return nullptr;
    }
    const ImageHeader *h = dt->header;
    auto runs =
        static_cast<ShortImage>(im_NewOrWrap_(IMAGE_SHORT, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0));
    if (!runs) greySetError("%s: out of memory for the %d x %d run map", routine, h->width, h->height);
    return runs;
}

int32_t next_count(int32_t distance, int32_t threshold, int32_t count) {
    return distance > threshold ? std::min(count + 1, kRunMax) : 0;
}

}  // namespace

extern "C" {

LongImage nearmap_pts(int width, int height, int xbase, int ybase, unsigned npts, const point *points) {
    check(points != nullptr, "!(points != (point *)NULL)", __LINE__);
    LongImage map = pts_to_lim(width, height, xbase, ybase, npts, points);
    if (map) do_nearmap(map);
    return map;
}

LongImage nearmap_image(BinaryImage bim) {
    check(bim != nullptr, "!(bim != (BinaryImage)NULL)", __LINE__);
    LongImage map = bim_to_lim(bim);
    if (map) do_nearmap(map);
    return map;
}

ShortImage nearmap_plusx(LongImage dt, int32_t threshold) {
    ShortImage runs = new_run_map("nearmap_plusx", dt);
    if (!runs) return nullptr;
    const size_t w = (size_t)dt->header->width, h = (size_t)dt->header->height;
    const int32_t *d = greylib::pixels(dt);
    int16_t *r = greylib::pixels(runs);
    for (size_t y = 0; y < h; ++y) {
        int32_t count = kRunStart;
        for (size_t x = w; x-- > 0;) {
            count = next_count(d[y * w + x], threshold, count);
            r[y * w + x] = (int16_t)count;
        }
    }
    return runs;
}

// Row by row from the last: each row's counters continue those stored in the
// row below it.
ShortImage nearmap_plusy(LongImage dt, int32_t threshold) {
    ShortImage runs = new_run_map("nearmap_plusy", dt);
    if (!runs) return nullptr;
    const size_t w = (size_t)dt->header->width, h = (size_t)dt->header->height;
    const int32_t *d = greylib::pixels(dt);
    int16_t *r = greylib::pixels(runs);
    for (size_t y = h; y-- > 0;) {
        const int32_t *drow = d + y * w;
        int16_t *rrow = r + y * w;
        if (y + 1 == h) {
            for (size_t x = 0; x < w; ++x) rrow[x] = (int16_t)next_count(drow[x], threshold, kRunStart);
        } else {
            const int16_t *below = rrow + w;
            for (size_t x = 0; x < w; ++x) rrow[x] = (int16_t)next_count(drow[x], threshold, below[x]);
        }
    }
    return runs;
}

}  // extern "C"
