// canny: Canny edge detection with non-maximum suppression, hysteresis and noise estimation
#include "edges/canny.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <thread>

#include <sys/mman.h>

#include <immintrin.h>

#include "core/lasterror.h"
#include "core/simd_private.h"
#include "core/threads.h"
#include "edges/canny_testing.h"
#include "filters/gradient.h"
#include "filters/smooth.h"

extern "C" {
GREYLIB_THREAD_LOCAL float CannyThreshold1 = 0.0f;
GREYLIB_THREAD_LOCAL float CannyThreshold2 = 0.0f;
GREYLIB_THREAD_LOCAL float CannyNoiseEstimate = 0.0f;
}

// The lane types of the vector kernels are passed only between always-inlined
// functions; the 8-lane ones live only inside AVX2 functions.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using greylib::vectorLoad;
using greylib::vectorStore;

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
// two neighbours, first[k] and second[k] (column, row):
//
//      k=1: (-1,+1)..(-1, 0)      k=0: (0,+1)..(-1,+1)
//      k=2: (+1, 0)..(+1,+1)      k=3: (+1,+1)..(0,+1)      k=4: as k=0
//
// The squared magnitude is interpolated between them with weight f = d - k
// on the second, ahead of p (A) and, with negated steps, behind it (B).
// ---------------------------------------------------------------------------

// One interior row y to mark: the squared magnitudes of rows y-1, y and y+1,
// the derivatives of row y and the edge-image row y.  Rows come from whole
// gradient images or from the rolling rows of the fused pass alike.
struct Row {
    const float *up, *mid, *down;
    const float *dx, *dy;
    signed char *out;
};

struct Step {
    int column, row;
};
constexpr Step kFirst[5] = {{0, 1}, {-1, 1}, {1, 0}, {1, 1}, {0, 1}};
constexpr Step kSecond[5] = {{-1, 1}, {-1, 0}, {1, 1}, {0, 1}, {-1, 1}};

// The squared magnitude one step ahead of pixel x (sign +1) or behind it (-1).
float neighbour(const Row &r, int x, Step s, int sign) {
    const int dr = sign * s.row;
    const float *line = dr < 0 ? r.up : dr > 0 ? r.down : r.mid;
    return line[x + sign * s.column];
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

float direction(float gx, float gy) {
    if (gx == 0.0f) return 0.0f;
    const float r = gy / gx;
    if (r == 0.0f) return kDirectionFlat;
    if (r == 1.0f) return kDirectionRising;
    if (r == -1.0f) return kDirectionFalling;
    if (r != r) return r;
    uint32_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    DirectionMemo &e = direction_memo.entry[(bits * 2654435761u) >> (32 - kMemoBits)];
    if (e.ratio_bits != bits) {
        e.ratio_bits = bits;
        e.direction = direction_of_ratio(r);
    }
    return e.direction;
}

// The maximum test exactly as defined.
bool is_maximum(const Row &r, int x, float m, float gx, float gy) {
    const float d = direction(gx, gy);
    if (!(d >= 0.0f && d <= 4.0f)) return false;  // NaN direction
    const int k = static_cast<int>(d);
    const float f = d - static_cast<float>(k);
    const float g = 1.0f - f;
    const float a = g * neighbour(r, x, kFirst[k], 1) + f * neighbour(r, x, kSecond[k], 1);
    const float b = g * neighbour(r, x, kFirst[k], -1) + f * neighbour(r, x, kSecond[k], -1);
    return m >= a && m >= b && a != b;
}

// Cheap decisions that agree with is_maximum, so that most arc tangents are
// never computed.  Away from the sector boundaries (|dy/dx| near 0, 1 or
// beyond 1e5) the sector k follows from the sign and size of dy/dx alone,
// and the interpolated value on each side lies between its two neighbours:
// a rounded convex combination strays from that range by at most 2^-22 of
// the larger magnitude (2^-20 is used as the margin), or by a few units of
// 2^-149 among numbers too small for a normal float (kMarginFloor).  So m below a side's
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
// Below the smallest normal float rounding errors no longer shrink with the
// values (a product rounds to a multiple of 2^-149), so every margin is at
// least this much.
constexpr float kMarginFloor = 0x1p-120f;

bool finite_magnitude(float v) { return std::fabs(v) < kHuge; }

Verdict quick_verdict(const Row &row, int x, float m, float gx, float gy) {
    if (gx == 0.0f) return Verdict::kAsk;
    const float r = gy / gx;
    const float ar = std::fabs(r);
    if (!(ar > kFlatRatio && ar < kSteepRatio) || std::fabs(ar - 1.0f) <= kFlatRatio) return Verdict::kAsk;
    const int k = r < 0.0f ? (r < -1.0f ? 0 : 1) : (r < 1.0f ? 2 : 3);
    const float a1 = neighbour(row, x, kFirst[k], 1), a2 = neighbour(row, x, kSecond[k], 1);
    const float b1 = neighbour(row, x, kFirst[k], -1), b2 = neighbour(row, x, kSecond[k], -1);
    if (!(finite_magnitude(m) && finite_magnitude(a1) && finite_magnitude(a2) && finite_magnitude(b1) &&
          finite_magnitude(b2)))
        return Verdict::kAsk;
    struct Range {
        float lo, hi;
    };
    auto range = [](float u, float v) {
        const float margin = std::max(std::fabs(u), std::fabs(v)) * kMarginScale + kMarginFloor;
        return Range{std::min(u, v) - margin, std::max(u, v) + margin};
    };
    const Range a = range(a1, a2);
    const Range b = range(b1, b2);
    if (m < a.lo || m < b.lo) return Verdict::kNo;
    if (m >= a.hi && m >= b.hi && (a.hi < b.lo || b.hi < a.lo)) return Verdict::kYes;
    return Verdict::kAsk;
}

bool maximum_at(const Row &row, int x, float m, float gx, float gy) {
    switch (quick_verdict(row, x, m, gx, gy)) {
        case Verdict::kNo: return false;
        case Verdict::kYes: return true;
        default: return is_maximum(row, x, m, gx, gy);
    }
}

// The label of pixel x: 0 below `low` or not a maximum, else 1 when m >= high
// (and strong(x) is called), else 2.
template <class Strong>
signed char label(const Row &row, int x, float low, float high, const Strong &strong) {
    const float m = row.mid[x];
    if (m < low || !maximum_at(row, x, m, row.dx[x], row.dy[x])) return kNotEdge;
    if (m >= high) {
        strong(x);
        return kEdge;
    }
    return kWeak;
}

#define CANNY_INLINE [[gnu::always_inline]] inline

constexpr int kBins = 1000;

// Bin (int)(sqrt(x) * scale) in double, a value at bin 1000 (the cutoff
// itself) going to bin 999; values that do not count go to the spare bin 1000.
constexpr int kSpareBin = kBins;

// Counting tables taken in turn, value i in table i % kTables, so that runs
// of equal bins do not wait on each other's increments (8 tables of 32-bit
// counts: 32 KiB of stack; 16 measured only a few per cent faster).
constexpr int kTables = 8;

// The bins of one estimate: the cutoff, the scale, and the boundaries of the
// bins as floats, so that a bin found in single precision can be settled by
// comparisons alone.
struct Bins {
    float cutoff, scale;
    float least[kBins + 2];  // least[b]: the least float whose bin, uncapped, is b or more (+inf when none)
};

// (int)(sqrt(x) * scale) in double, for x >= 0 (not capped at bin 999).
int uncapped_bin(float x, float scale) {
    return static_cast<int>(std::sqrt(static_cast<double>(x)) * static_cast<double>(scale));
}

int exact_bin(float x, const Bins &bins) {
    if (!(x >= 0.0f && x <= bins.cutoff)) return kSpareBin;
    const double b = std::sqrt(static_cast<double>(x)) * static_cast<double>(bins.scale);
    return b < static_cast<double>(kBins) ? static_cast<int>(b) : kBins - 1;
}

// The bins for a finite cutoff > 0 and its scale.  The uncapped bin never
// decreases as x grows (a square root and a product by a positive number,
// each rounded), so each boundary is found from its value in double
// precision by stepping a few floats down or up.
void make_bins(float cutoff, float scale, Bins &bins) {
    bins.cutoff = cutoff;
    bins.scale = scale;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    bins.least[0] = -kInf;
    for (int b = 1; b < kBins + 2; ++b) {
        const double root = static_cast<double>(b) / static_cast<double>(scale);
        float x = static_cast<float>(root * root);
        while (x > 0.0f && uncapped_bin(std::nextafter(x, 0.0f), scale) >= b) x = std::nextafter(x, 0.0f);
        while (x < kInf && uncapped_bin(x, scale) < b) x = std::nextafter(x, kInf);
        bins.least[b] = x;
    }
}

// The vector kernels, once for the 4- and 8-lane paths (the 8-lane ones run
// only inside AVX2 functions) and once compiled for AVX-512, for the 16-lane
// paths: a template compiled for the baseline target cannot hold 16-lane
// comparisons that the compiler turns into mask instructions.
namespace lanes {
#include "edges/canny_lanes_private.h"
}  // namespace lanes

// 16-lane kernels in GCC builds only: clang checks every shared vector helper
// (vectorLoad, vectorStore) against the caller's target, so its builds stand
// the 8-lane kernels in for them (never chosen, see lane_count; the same
// results in any case).
#if defined(__clang__)
#define CANNY_WIDEST 8
namespace lanes16 = lanes;
#else
#define CANNY_WIDEST 16
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2")
namespace lanes16 {
#include "edges/canny_lanes_private.h"
}  // namespace lanes16
#pragma GCC pop_options
#endif

#define CANNY_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2")))

template <class Strong>
__attribute__((target("avx2"))) int mark_row_avx2(const Row &row, int w, float low, float high, const Strong &strong) {
    return lanes::mark_row_lanes<8>(row, w, low, high, strong);
}

template <class Strong>
CANNY_AVX512 int mark_row_avx512(const Row &row, int w, float low, float high, const Strong &strong) {
    return lanes16::mark_row_lanes<CANNY_WIDEST>(row, w, low, high, strong);
}

// How a marking pass runs its rows: 16, 8 or 4 lanes, or none.
int lane_count() {
    if (!greylib::vectorEnabled()) return 1;
    if (CANNY_WIDEST == 16 && greylib::vectorHasAvx512()) return 16;
    return greylib::vectorHasAvx2() ? 8 : 4;
}

// Labels pixels 1 .. w-2 of one interior row (strong(x) for each 1).
template <class Strong>
void mark_row(const Row &row, int w, int lanes, float low, float high, const Strong &strong) {
    int x = 1;
    if (lanes == 16)
        x = mark_row_avx512(row, w, low, high, strong);
    else if (lanes == 8)
        x = mark_row_avx2(row, w, low, high, strong);
    else if (lanes == 4)
        x = lanes::mark_row_lanes<4>(row, w, low, high, strong);
    for (; x + 1 < w; ++x) row.out[x] = label(row, x, low, high, strong);
}

// ---------------------------------------------------------------------------
// Gradient rows.  When the caller neither lends nor takes the gradient
// images, the marking pass makes the gradient three rows at a time (rows
// y-1, y and y+1 around the row it marks) in a small block that stays in the
// cache, instead of writing and reading back three whole images.  Each value
// is the one gradientFull stores: p = d - a, q = b - c, dx = p + q,
// dy = p - q, squared magnitude dx*dx + dy*dy, 0 in the last column and the
// last row.
// ---------------------------------------------------------------------------

CANNY_AVX512 void gradient_cells_avx512(const float *r0, const float *r1, float *gx, float *gy, float *mag, int w) {
    lanes16::gradient_cells<CANNY_WIDEST>(r0, r1, gx, gy, mag, w);
}

__attribute__((target("avx2"))) void gradient_cells_avx2(const float *r0, const float *r1, float *gx, float *gy,
                                                         float *mag, int w) {
    lanes::gradient_cells<8>(r0, r1, gx, gy, mag, w);
}

// The gradient of rows j-1 .. j+1 of an input image, computed on demand in
// three slots of three rows each (dx, dy, squared magnitude).
struct GradientRows {
    const float *input = nullptr;
    int w = 0, h = 0, lanes = 1;
    float *block = nullptr;  // 9 rows of w floats

    float *slot(int j, int which) const { return block + (static_cast<size_t>(j % 3) * 3 + which) * w; }
    float *dx(int j) const { return slot(j, 0); }
    float *dy(int j) const { return slot(j, 1); }
    float *mag(int j) const { return slot(j, 2); }

    void make(int j) const {
        if (j == h - 1) {
            for (int which = 0; which < 3; ++which) std::fill_n(slot(j, which), w, 0.0f);
            return;
        }
        const float *r0 = input + static_cast<size_t>(j) * w, *r1 = r0 + w;
        if (lanes == 16)
            gradient_cells_avx512(r0, r1, dx(j), dy(j), mag(j), w);
        else if (lanes == 8)
            gradient_cells_avx2(r0, r1, dx(j), dy(j), mag(j), w);
        else if (lanes == 4)
            lanes::gradient_cells<4>(r0, r1, dx(j), dy(j), mag(j), w);
        else
            lanes::gradient_cells<1>(r0, r1, dx(j), dy(j), mag(j), w);
    }
};

// Where the marking pass finds its rows: whole gradient images, or an input
// whose gradient rows it makes as it goes (rows are asked for in order).
struct GradientSource {
    const float *dx = nullptr, *dy = nullptr, *mag = nullptr;  // whole images, or
    const GradientRows *rows = nullptr;                        // rows made on demand

    // Prepares for rows_around(first), first + 1, ... in turn (first >= 1).
    void start(int first) const {
        if (!rows) return;
        if (first - 1 < rows->h) rows->make(first - 1);
        if (first < rows->h) rows->make(first);
    }
    Row rows_around(int y, signed char *edges, int w) const {
        const size_t at = static_cast<size_t>(y) * w;
        if (!rows) return Row{mag + at - w, mag + at, mag + at + w, dx + at, dy + at, edges + at};
        rows->make(y + 1);
        return Row{rows->mag(y - 1), rows->mag(y), rows->mag(y + 1), rows->dx(y), rows->dy(y), edges + at};
    }
};

// Bands of rows shared among threads: greyThreads() of them (core/threads.h), each of at
// least kPixelsPerBand pixels, at most kMaxBands.  Every pixel is computed by
// the same expression whatever band it falls in, so results do not depend on
// the number of bands.
constexpr size_t kPixelsPerBand = size_t{1} << 18;
constexpr int kMaxBands = 8;
thread_local size_t band_pixels = kPixelsPerBand;  // canny_testing.h may lower it

int band_count(int w, int h) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    const size_t cores = static_cast<size_t>(greyThreads());
    return static_cast<int>(std::max<size_t>(1, std::min({cores, n / band_pixels, static_cast<size_t>(kMaxBands),
                                                          static_cast<size_t>(std::max(h - 2, 1))})));
}

// Row `b` of `bands` bands over rows first .. last-1: the band's first row.
int band_start(int b, int bands, int first, int last) {
    return first + static_cast<int>(static_cast<int64_t>(last - first) * b / bands);
}

// Runs job(b) for every band b, band 0 on the calling thread and the others
// on threads of their own (a band whose thread cannot be started runs here
// too); returns when all are done.
template <class Job>
void run_bands(int bands, const Job &job) {
    std::thread threads[kMaxBands];
    for (int b = 1; b < bands; ++b) {
        try {
            threads[b] = std::thread([&job, b] { job(b); });
        } catch (...) {
            job(b);
        }
    }
    job(0);
    for (int b = 1; b < bands; ++b)
        if (threads[b].joinable()) threads[b].join();
}

// Labels interior rows first .. last-1: 0 below `low` or not a maximum, else
// 1 when m >= high (and strong(p) is called with its index), else 2.
// Single-threshold marking is the case high == low without a strong
// callback.  The frame is not touched.
template <class Strong>
void mark_interior(const GradientSource &source, signed char *edges, int w, int first, int last, float low, float high,
                   Strong strong) {
    const int lanes = lane_count();
    if (first >= last) return;
    source.start(first);
    for (int y = first; y < last; ++y) {
        const Row row = source.rows_around(y, edges, w);
        const ptrdiff_t start = static_cast<ptrdiff_t>(y) * w;
        mark_row(row, w, lanes, low, high, [&](int x) { strong(start + x); });
    }
}

// Where each band finds its rows: whole gradient images serve every band;
// rolling rows are made by each band in its own block.
struct BandSources {
    int count = 1;
    GradientSource source[kMaxBands];
};

// The interior rows of band b.
int interior_start(int b, int bands, int h) { return band_start(b, bands, 1, std::max(h - 1, 1)); }

int canny_edge(const BandSources &bands, signed char *edges, int w, int h, float threshold) {
    run_bands(bands.count, [&](int b) {
        mark_interior(bands.source[b], edges, w, interior_start(b, bands.count, h),
                      interior_start(b + 1, bands.count, h), threshold, threshold, [](ptrdiff_t) {});
    });
    return 0;
}

// Looks at the eight neighbours of the 1 at q, up-left, up, up-right,
// right, left, down-left, down, down-right (rows of w pixels): each 2 becomes
// 1 and is handed to reached(index).  Only interior pixels are ever 2 while
// following (the caller clears 2s on the frame), so it never leaves the
// interior.
template <class Reached>
CANNY_INLINE void follow_from(signed char *edges, ptrdiff_t q, ptrdiff_t w, const Reached &reached) {
    signed char *const at = edges + q;
    const ptrdiff_t around[8] = {-w - 1, -w, -w + 1, 1, -1, w - 1, w, w + 1};
    for (ptrdiff_t o : around) {
        if (at[o] == kWeak) {
            at[o] = kEdge;
            reached(q + o);
        }
    }
}

// Entries of the work stack beyond one per pixel: two rows for each band.
size_t row_entries(int w, int bands) { return 2 * static_cast<size_t>(bands) * static_cast<size_t>(w); }

// Marks and follows: a weak maximum ends as 1 exactly when a chain of
// 8-connected weak maxima links it to a strong one, whatever the order in
// which pixels that became 1 have their neighbours looked at, as long as each
// is looked at once all of its neighbours are labelled.  So each band follows
// as it goes, while its rows are still in the cache: once row y is labelled,
// the pixels of row y-1 that are 1 (strong, or reached from a 1) are followed,
// and so is every pixel they reach above row y; a pixel reached in row y waits
// for row y+1.  A band never reads or writes a row of another band (they are
// labelled at the same time): pixels of its first and last rows that become 1
// are set aside, and followed on one thread once every band is done.
//
// The work stack has room for one entry per pixel plus row_entries(w, bands).
// Band b keeps, in entries (first row - 1) * w up to the next band's (no
// fewer than its pixels; band 0 starts at entry 0), the pixels set aside
// (from the front) and its following stack (from the back); the two rows at
// n + 2 * w * b hold the pixels of rows y-1 and y waiting to be followed.
// Each pixel becomes 1 once and sits in one of them at a time.
template <class Index>
void mark_and_follow(const BandSources &bands, signed char *edges, int w, int h, float low, float high, Index *stack) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    const ptrdiff_t W = w;
    size_t aside[kMaxBands] = {};
    auto base = [&](int b) { return static_cast<size_t>(interior_start(b, bands.count, h) - 1) * w; };
    run_bands(bands.count, [&](int b) {
        const int first = interior_start(b, bands.count, h), last = interior_start(b + 1, bands.count, h);
        if (first >= last) return;
        Index *const own = stack + base(b);
        Index *const own_end = stack + (b + 1 < bands.count ? base(b + 1) : n);
        Index *waiting = stack + n + 2 * static_cast<size_t>(w) * b;  // row y-1
        Index *fresh = waiting + w;                                   // row y
        size_t set_aside = 0, waiting_count = 0, fresh_count = 0;
        Index *top = own_end;  // following stack, growing down
        const int lanes = lane_count();
        const GradientSource &source = bands.source[b];
        source.start(first);
        for (int y = first; y < last; ++y) {
            const Row row = source.rows_around(y, edges, w);
            const ptrdiff_t start = static_cast<ptrdiff_t>(y) * w;
            mark_row(row, w, lanes, low, high, [&](int x) { fresh[fresh_count++] = static_cast<Index>(start + x); });
            // Row y is labelled: follow from the 1s of row y-1.
            const ptrdiff_t row_y = start;
            auto reached = [&](ptrdiff_t p) {
                if (p >= row_y)
                    fresh[fresh_count++] = static_cast<Index>(p);
                else if (p < static_cast<ptrdiff_t>(first + 1) * W)
                    own[set_aside++] = static_cast<Index>(p);
                else
                    *--top = static_cast<Index>(p);
            };
            if (y - 1 == first) {
                for (size_t i = 0; i < waiting_count; ++i) own[set_aside++] = waiting[i];
            } else if (waiting_count) {
                for (size_t i = 0; i < waiting_count; ++i) *--top = waiting[i];
                while (top < own_end) follow_from(edges, static_cast<ptrdiff_t>(*top++), W, reached);
            }
            std::swap(waiting, fresh);
            waiting_count = fresh_count;
            fresh_count = 0;
        }
        // The band's last row waits for the next band's first.
        for (size_t i = 0; i < waiting_count; ++i) own[set_aside++] = waiting[i];
        aside[b] = set_aside;
    });
    size_t top = aside[0];
    for (int b = 1; b < bands.count; ++b) {
        std::memmove(stack + top, stack + base(b), aside[b] * sizeof(Index));
        top += aside[b];
    }
    while (top > 0)
        follow_from(edges, static_cast<ptrdiff_t>(stack[--top]), W,
                    [stack, &top](ptrdiff_t p) { stack[top++] = static_cast<Index>(p); });
}

// The hysteresis work stack: room for one index per pixel, of which a pass
// touches only the entries it pushes (a few per cent of the pixels).  The
// block is mapped on a 2 MiB boundary and marked for huge pages, so that the
// first touch of the pages it uses costs little, and it is never cleared:
// every entry is written before it is read.
class WorkStack {
public:
    // False when the block cannot be mapped (or the allocation hook says no).
    bool make(size_t entries, size_t entry_bytes) {
        if (!may_allocate(CANNY_ALLOC_WORK_STACK)) return false;
        constexpr size_t kHugePage = size_t{2} << 20;
        if (entries > (SIZE_MAX - 2 * kHugePage) / entry_bytes) return false;
        const size_t used = (std::max<size_t>(entries, 1) * entry_bytes + kHugePage - 1) & ~(kHugePage - 1);
        const size_t len = used + kHugePage;
        void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED) return false;
        const uintptr_t start = reinterpret_cast<uintptr_t>(map);
        const uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
        if (aligned > start) munmap(map, aligned - start);
        const size_t tail = len - (aligned - start) - used;
        if (tail) munmap(reinterpret_cast<void *>(aligned + used), tail);
        madvise(reinterpret_cast<void *>(aligned), used, MADV_HUGEPAGE);
        block_ = reinterpret_cast<void *>(aligned);
        bytes_ = used;
        return true;
    }
    void *get() const { return block_; }
    WorkStack() = default;
    WorkStack(const WorkStack &) = delete;
    WorkStack &operator=(const WorkStack &) = delete;
    ~WorkStack() {
        if (block_) munmap(block_, bytes_);
    }

private:
    void *block_ = nullptr;
    size_t bytes_ = 0;
};

// Two-threshold marking with hysteresis; -1 when the work stack cannot be
// made (nothing written then).
int canny_edge2(const BandSources &source, signed char *edges, int w, int h, float low, float high) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    const bool wide = n > UINT32_MAX;
    WorkStack store;
    if (!store.make(n + row_entries(w, source.count), wide ? sizeof(uint64_t) : sizeof(uint32_t))) return -1;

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

    if (wide)
        mark_and_follow(source, edges, w, h, low, high, static_cast<uint64_t *>(store.get()));
    else
        mark_and_follow(source, edges, w, h, low, high, static_cast<uint32_t *>(store.get()));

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

CANNY_AVX512 size_t largest_values_avx512(const float *v, size_t n, float &best) {
    return lanes16::largest_values<CANNY_WIDEST>(v, n, best);
}

float largest_value(const float *v, size_t n) {
    // Running maxima; NaN never wins a comparison, and the order of
    // comparisons cannot change a maximum (only 0 against -0, which both
    // give a zero cutoff).
    float best = -1.0f;
    size_t i = 0;
    if (CANNY_WIDEST == 16 && greylib::vectorHasAvx512()) i = largest_values_avx512(v, n, best);
#ifdef __SSE2__
    else if (greylib::vectorEnabled())
        i = largest_value_sse2(v, n, best);
#endif
    for (; i < n; ++i) best = v[i] > best ? v[i] : best;
    return best;
}

CANNY_AVX512 size_t count_lanes_avx512(const float *v, size_t n, const Bins &bins,
                                       uint32_t (&table)[kTables][kBins + 1]) {
    return lanes16::count_lanes<CANNY_WIDEST>(v, n, bins, table);
}

__attribute__((target("avx2"))) size_t count_lanes_avx2(const float *v, size_t n, const Bins &bins,
                                                        uint32_t (&table)[kTables][kBins + 1]) {
    return lanes::count_lanes<8>(v, n, bins, table);
}

// Integer counts, exact at any image size, by exact_bin, of bins 3 and above
// (bins 0 to 2 may be counted or not: they are cleared).  The cutoff is
// finite here, so every counted value has a finite bin.  Interleaved
// tables (value i in table i % kTables) keep runs of equal bins from waiting on
// each other.
void count_small_values(const float *v, size_t n, const Bins &bins, uint32_t (&table)[kTables][kBins + 1]) {
    const int lanes = lane_count();
    size_t i = 0;
    if (lanes == 16)
        i = count_lanes_avx512(v, n, bins, table);
    else if (lanes == 8)
        i = count_lanes_avx2(v, n, bins, table);
    else if (lanes == 4)
        i = lanes::count_lanes<4>(v, n, bins, table);
    for (; i < n; ++i) ++table[i % kTables][exact_bin(v[i], bins)];
}

// 32-bit tables (small enough to stay in the first-level cache), emptied
// into the 64-bit counts before they could overflow.
void count_all(const float *v, size_t n, const Bins &bins, uint64_t *counts) {
    constexpr size_t kChunk = size_t{1} << 30;
    for (size_t start = 0; start < n; start += kChunk) {
        uint32_t table[kTables][kBins + 1] = {};
        count_small_values(v + start, std::min(kChunk, n - start), bins, table);
        for (int b = 0; b < kBins; ++b)
            for (const auto &t : table) counts[b] += t[b];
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

// The estimate from the squared magnitudes that `largest()` and
// `count(bins, counts)` see (the largest value, and the exact
// integer counts per bin added to counts[0 .. kBins-1]), or -1 with this
// thread's failure text set ("<routine>: ...").
template <class Largest, class Count>
float estimate_noise(const char *routine, const Largest &largest, const Count &count) {
    NoiseTables &tables = noise_tables;
    if (!make_histograms(tables)) {
        greySetError("%s: not enough memory for the noise histograms", routine);
        return -1.0f;
    }
    float *hist = bins(tables.hist), *hists = bins(tables.hists), *histd = bins(tables.histd);
    std::fill(hist, hist + kBins, 0.0f);

    const float max = largest();
    const float cutoff = static_cast<float>(static_cast<double>(max) * kCutoffFactor);
    if (!(max > 0.0f) || !(cutoff > 0.0f)) return CannyNoiseEstimate = 0.0f;
    const float scale = static_cast<float>(1000.0 / std::sqrt(static_cast<double>(cutoff)));

    // An infinite cutoff gives scale 0: every finite value falls in bin 0,
    // which is cleared, and an infinite one has no bin.  Nothing counts.
    uint64_t counts[kBins] = {};
    if (std::isfinite(cutoff)) {
        Bins edges;
        make_bins(cutoff, scale, edges);
        count(edges, counts);
    }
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

// The estimate of a squared-magnitude image.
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
    const float *v = float_pixels(image);
    const size_t n = imPixelCount(image);
    return estimate_noise(
        routine, [&] { return largest_value(v, n); },
        [&](const Bins &bins, uint64_t *counts) { count_all(v, n, bins, counts); });
}

CANNY_AVX512 int largest_lanes_avx512(const float *r0, const float *r1, int w, float &best) {
    return lanes16::largest_lanes<CANNY_WIDEST>(r0, r1, w, best);
}
__attribute__((target("avx2"))) int largest_lanes_avx2(const float *r0, const float *r1, int w, float &best) {
    return lanes::largest_lanes<8>(r0, r1, w, best);
}
CANNY_AVX512 int count_row_avx512(const float *r0, const float *r1, int w, const Bins &bins,
                                  uint32_t (&table)[kTables][kBins + 1]) {
    return lanes16::count_row_lanes<CANNY_WIDEST>(r0, r1, w, bins, table);
}
__attribute__((target("avx2"))) int count_row_avx2(const float *r0, const float *r1, int w, const Bins &bins,
                                                   uint32_t (&table)[kTables][kBins + 1]) {
    return lanes::count_row_lanes<8>(r0, r1, w, bins, table);
}

// The squared magnitude of cell i of the gradient row made from input rows
// r0 and r1, as gradient_cells computes it.
float magnitude_at(const float *r0, const float *r1, int i) {
    const float p = r1[i + 1] - r0[i], q = r0[i + 1] - r1[i];
    const float x = p + q, y = p - q;
    return x * x + y * y;
}

// The largest squared magnitude of gradient row j of a w x h input (the 0
// of its last cell, and of every cell of the last row, included), or -1 for
// an empty row: what largest_value finds in that row of gradientFull's image.
float largest_of_row(const float *input, int w, int h, int j, int lanes) {
    if (w <= 0) return -1.0f;
    float best = -1.0f;
    if (j < h - 1) {
        const float *r0 = input + static_cast<size_t>(j) * w, *r1 = r0 + w;
        int i = 0;
        if (lanes == 16)
            i = largest_lanes_avx512(r0, r1, w, best);
        else if (lanes == 8)
            i = largest_lanes_avx2(r0, r1, w, best);
        else if (lanes == 4)
            i = lanes::largest_lanes<4>(r0, r1, w, best);
        for (; i + 1 < w; ++i) {
            const float m = magnitude_at(r0, r1, i);
            best = m > best ? m : best;
        }
    }
    return 0.0f > best ? 0.0f : best;
}

// count_small_values over gradient row j of a w x h input.  Its last cell,
// and every cell of the last row, is 0, whose bin is cleared: they are left
// out.
void count_row(const float *input, int w, int h, int j, int lanes, const Bins &bins,
               uint32_t (&table)[kTables][kBins + 1]) {
    if (j >= h - 1) return;
    const float *r0 = input + static_cast<size_t>(j) * w, *r1 = r0 + w;
    int i = 0;
    if (lanes == 16)
        i = count_row_avx512(r0, r1, w, bins, table);
    else if (lanes == 8)
        i = count_row_avx2(r0, r1, w, bins, table);
    else if (lanes == 4)
        i = lanes::count_row_lanes<4>(r0, r1, w, bins, table);
    for (; i + 1 < w; ++i) ++table[i % kTables][exact_bin(magnitude_at(r0, r1, i), bins)];
}

// The estimate of the squared magnitudes that the bands' rows make from
// their input, band by band: the same values as in the image gradientFull
// would fill, so the same estimate (the largest value of the largest of each
// band, whose order cannot matter; the counts are sums of integers).
float noise_estimate_of_rows(const GradientRows *rows, int bands) {
    const int w = rows[0].w, h = rows[0].h;
    auto largest = [&] {
        float best[kMaxBands];
        run_bands(bands, [&](int b) {
            float m = -1.0f;
            for (int j = band_start(b, bands, 0, h); j < band_start(b + 1, bands, 0, h); ++j) {
                const float row_best = largest_of_row(rows[b].input, w, h, j, rows[b].lanes);
                m = row_best > m ? row_best : m;
            }
            best[b] = m;
        });
        float m = -1.0f;
        for (int b = 0; b < bands; ++b) m = best[b] > m ? best[b] : m;
        return m;
    };
    auto count = [&](const Bins &bins, uint64_t *counts) {
        uint64_t band_counts[kMaxBands][kBins] = {};
        run_bands(bands, [&](int b) {
            // 32-bit tables emptied into the 64-bit counts before they could overflow.
            constexpr size_t kChunk = size_t{1} << 30;
            uint32_t table[kTables][kBins + 1] = {};
            size_t in_table = 0;
            auto flush = [&] {
                for (int k = 0; k < kBins; ++k)
                    for (const auto &t : table) band_counts[b][k] += t[k];
                std::memset(table, 0, sizeof table);
                in_table = 0;
            };
            for (int j = band_start(b, bands, 0, h); j < band_start(b + 1, bands, 0, h); ++j) {
                if (in_table + static_cast<size_t>(w) > kChunk) flush();
                count_row(rows[b].input, w, h, j, rows[b].lanes, bins, table);
                in_table += static_cast<size_t>(w);
            }
            flush();
        });
        for (int b = 0; b < bands; ++b)
            for (int k = 0; k < kBins; ++k) counts[k] += band_counts[b][k];
    };
    return estimate_noise("cannyEdges", largest, count);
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
                if (success)
                    *vars[i] = grad[i];
                else
                    imFree(grad[i]);
            } else if (!vars[i]) {
                imFree(grad[i]);
            }
        }
        if (success) return edges;
        if (!into) imFree(edges);
        return nullptr;
    };

    // Without a gradient keyword nobody sees the gradient images: the marking
    // pass then makes the gradient row by row as it goes (so does the noise
    // estimate), with the same values and far less memory.
    // Large images are shared among the processors in bands of rows.
    const bool rolling = !vars[0] && !vars[1] && !vars[2];
    BandSources bands;
    bands.count = band_count(w, h);
    GradientRows rows[kMaxBands];
    std::unique_ptr<float[]> row_block;
    if (rolling) {
        const size_t floats = 9 * static_cast<size_t>(std::max(w, 1));
        if (may_allocate(CANNY_ALLOC_GRADIENT_ROWS))
            row_block.reset(new (std::nothrow) float[floats * static_cast<size_t>(bands.count)]);
        if (!row_block) {
            greySetError("cannyEdges: not enough memory for the gradient rows (9 x %d pixels)", w);
            return finish(false);
        }
        for (int b = 0; b < bands.count; ++b) {
            rows[b] = GradientRows{float_pixels(input), w, h, lane_count(), row_block.get() + floats * b};
            bands.source[b].rows = &rows[b];
        }
    } else {
        if (compute && gradientFull(input, &grad[0], &grad[1], &grad[2]) != 0) {
            greySetError("cannyEdges: not enough memory for the %d x %d gradient images", w, h);
            return finish(false);
        }
        for (GradientSource &source : bands.source) {
            source.dx = float_pixels(grad[0]);
            source.dy = float_pixels(grad[1]);
            source.mag = float_pixels(grad[2]);
        }
    }

    float noise = 0.0f;
    if (relative) {
        noise = rolling ? noise_estimate_of_rows(rows, bands.count) : noise_estimate(grad[2], "cannyEdges");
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
        canny_edge(bands, marks, w, h, low);
    } else {
        if (low > high) std::swap(low, high);
        if (canny_edge2(bands, marks, w, h, low, high) != 0) {
            greySetError("cannyEdges: not enough memory for the hysteresis work stack (%d x %d entries)", w, h);
            return finish(false);
        }
    }

    // (Rolling rows leave no magnitude image to rewrite: none is handed back.)
    if (mutate && !rolling) {
        float *mag = float_pixels(grad[2]);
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
void cannyTestingSetBandPixels(unsigned long pixels) { band_pixels = pixels ? pixels : kPixelsPerBand; }

}  // extern "C"
