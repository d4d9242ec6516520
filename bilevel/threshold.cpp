// threshold: binary images from scalar images by one threshold or by hysteresis
#include "bilevel/threshold.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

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
// frame rows and columns and the bits past the last column stay 0, so no
// growth ever reaches them.  Growth only adds `weak` pixels 8-adjacent to `set`
// ones, and it ends with the full closure, which is thus the result whatever
// the order of the steps:
//   1. two raster sweeps, down then up, each joining a row to the set pixels
//      of the row before it and then filling along the row's weak runs,
//      64 pixels a step; they settle all but the regions that wind back;
//   2. from every weak pixel still touching a set one, a depth-first growth
//      pixel by pixel, so the whole stays linear for any image.
class Planes {
public:
    Planes(size_t w, size_t h) : w_(w), h_(h), words_((w + 63) / 64) {
        bits_ = static_cast<uint64_t *>(std::calloc(2 * h * words_, sizeof(uint64_t)));
    }
    ~Planes() {
        std::free(bits_);
        std::free(stack_);
    }
    bool ok() const { return bits_ != nullptr; }

    uint64_t *weak(size_t y) { return bits_ + y * words_; }
    uint64_t *set(size_t y) { return bits_ + (h_ + y) * words_; }

    // Packs one row of marks (0 below low, 1 weak, 3 strong) into the planes.
    void pack(size_t y, const unsigned char *marks) {
        uint64_t *wk = weak(y), *st = set(y);
        size_t x = 0;
        for (; x + 8 <= w_; x += 8) {
            uint64_t b;
            std::memcpy(&b, marks + x, sizeof b);
            wk[x / 64] |= gather(b & kByteLsb) << (x % 64);
            st[x / 64] |= gather((b >> 1) & kByteLsb) << (x % 64);
        }
        for (; x < w_; ++x) {
            wk[x / 64] |= (uint64_t)(marks[x] & 1) << (x % 64);
            st[x / 64] |= (uint64_t)(marks[x] >> 1) << (x % 64);
        }
    }

    // False when the depth-first work list cannot grow.
    bool grow() {
        for (size_t y = 1; y + 1 < h_; ++y) join_row(y, y - 1);
        for (size_t y = h_ - 2; y >= 1; --y) join_row(y, y + 1);
        for (size_t y = 1; y + 1 < h_; ++y) {
            const uint64_t *above = set(y - 1), *row = set(y), *below = set(y + 1), *wk = weak(y);
            for (size_t k = 0; k < words_; ++k) {
                uint64_t touching = wk[k] & ~row[k] &
                                    (dilate(above, k) | dilate(row, k) | dilate(below, k));
                while (touching) {
                    const size_t x = k * 64 + (size_t)__builtin_ctzll(touching);
                    touching &= touching - 1;
                    if (!add(y, x) || !drain()) return false;
                }
            }
        }
        return true;
    }

    // Writes the set plane as 0/1 bytes into the interior rows.
    void expand(signed char *out) {
        for (size_t y = 1; y + 1 < h_; ++y) {
            const uint64_t *st = set(y);
            signed char *o = out + y * w_;
            size_t x = 0;
            for (; x + 8 <= w_; x += 8) {
                const uint64_t b = spread((st[x / 64] >> (x % 64)) & 0xFF);
                std::memcpy(o + x, &b, sizeof b);
            }
            for (; x < w_; ++x) o[x] = (signed char)((st[x / 64] >> (x % 64)) & 1);
        }
    }

private:
    static constexpr uint64_t kByteLsb = 0x0101010101010101ull;

    // Bit 0 of byte i goes to bit i.  (Each product term lands on its own bit.)
    static uint64_t gather(uint64_t lsbs) { return (lsbs * 0x0102040810204080ull) >> 56; }
    // Bit i goes to byte i, as 0 or 1.
    static uint64_t spread(uint64_t byte) {
        const uint64_t picked = (byte * kByteLsb) & 0x8040201008040201ull;
        return ((picked + 0x7F7F7F7F7F7F7F7Full) >> 7) & kByteLsb;
    }

    // Word k of a row dilated by one column each way.
    uint64_t dilate(const uint64_t *row, size_t k) const {
        uint64_t d = row[k] | row[k] << 1 | row[k] >> 1;
        if (k > 0) d |= row[k - 1] >> 63;
        if (k + 1 < words_) d |= row[k + 1] << 63;
        return d;
    }

    // Seeds spread along the runs of `runs` toward higher bits, within one word.
    static uint64_t fill_up(uint64_t seeds, uint64_t runs) {
        uint64_t g = seeds & runs, p = runs;
        g |= p & (g << 1), p &= p << 1;
        g |= p & (g << 2), p &= p << 2;
        g |= p & (g << 4), p &= p << 4;
        g |= p & (g << 8), p &= p << 8;
        g |= p & (g << 16), p &= p << 16;
        return g | (p & (g << 32));
    }
    static uint64_t fill_down(uint64_t seeds, uint64_t runs) {
        uint64_t g = seeds & runs, p = runs;
        g |= p & (g >> 1), p &= p >> 1;
        g |= p & (g >> 2), p &= p >> 2;
        g |= p & (g >> 4), p &= p >> 4;
        g |= p & (g >> 8), p &= p >> 8;
        g |= p & (g >> 16), p &= p >> 16;
        return g | (p & (g >> 32));
    }

    // Joins row y to the set pixels of row `from`, then fills its weak runs
    // that hold a set pixel, across word boundaries.
    void join_row(size_t y, size_t from) {
        uint64_t *st = set(y);
        const uint64_t *wk = weak(y), *nb = set(from);
        for (size_t k = 0; k < words_; ++k) st[k] |= dilate(nb, k) & wk[k];
        // Each word is filled on its own; a run carried in from the next word
        // down (or up) then only adds the word's lowest (highest) run of weak
        // pixels, which keeps the serial part short.
        uint64_t carry = 0;
        for (size_t k = 0; k < words_; ++k) {
            uint64_t g = fill_up(st[k], wk[k]);
            if (carry) g |= wk[k] & ~(wk[k] + 1);
            st[k] = g;
            carry = g >> 63;
        }
        carry = 0;
        for (size_t k = words_; k-- > 0;) {
            uint64_t g = fill_down(st[k], wk[k]);
            if (carry) g |= highest_run(wk[k]);
            st[k] = g;
            carry = g & 1;
        }
    }

    // The run of set bits that includes bit 63, or 0.
    static uint64_t highest_run(uint64_t runs) {
        const uint64_t gaps = ~runs;
        if (!gaps) return runs;
        const int top_gap = 63 - __builtin_clzll(gaps);
        return top_gap == 63 ? 0 : ~0ull << (top_gap + 1);
    }

    bool test(const uint64_t *row, size_t x) const { return (row[x / 64] >> (x % 64)) & 1; }

    bool add(size_t y, size_t x) {
        set(y)[x / 64] |= (uint64_t)1 << (x % 64);
        if (top_ == capacity_) {
            const size_t capacity = capacity_ ? capacity_ * 2 : 1024;
            auto grown = static_cast<Position *>(std::realloc(stack_, capacity * sizeof(Position)));
            if (!grown) return false;
            stack_ = grown;
            capacity_ = capacity;
        }
        stack_[top_++] = Position{y, x};
        return true;
    }

    // Every pushed pixel is interior, so its eight neighbours are in the planes.
    bool drain() {
        while (top_) {
            const Position p = stack_[--top_];
            for (size_t y = p.y - 1; y <= p.y + 1; ++y)
                for (size_t x = p.x - 1; x <= p.x + 1; ++x)
                    if (test(weak(y), x) && !test(set(y), x) && !add(y, x)) return false;
        }
        return true;
    }

    struct Position {
        size_t y, x;
    };

    size_t w_, h_, words_;
    uint64_t *bits_ = nullptr;
    Position *stack_ = nullptr;
    size_t top_ = 0, capacity_ = 0;
};

// Interior rows are marked 0 below low, 1 weak, 3 strong (low <= high; a NaN
// pixel fails both tests), in the output row as scratch, then packed.
template <class Pixel>
void mark_interior(const Pixel *in, signed char *out, Planes &planes, size_t w, size_t h, float low_t,
                   float high_t) {
    using C = Compare<Pixel>;
    const C low = (C)low_t, high = (C)high_t;
    for (size_t y = 1; y + 1 < h; ++y) {
        const Pixel *row = in + y * w;
        unsigned char *marks = reinterpret_cast<unsigned char *>(out + y * w);
        for (size_t x = 1; x + 1 < w; ++x) {
            const C v = (C)row[x];
            marks[x] = (unsigned char)((int)(v >= low) | 2 * (int)(v >= high));
        }
        planes.pack(y, marks);
    }
}

template <class H>
BinaryImage threshold_image(H image, float first, float second) {
    using Pixel = typename greylib::ImageTraits<H>::Pixel;
    const ImageHeader *h = image->header;
    auto out = static_cast<BinaryImage>(im_NewOrWrap_(IMAGE_BINARY, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0));
    if (!out) return nullptr;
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
        return nullptr;
    }
    mark_interior(in, o, planes, w, ht, low, high);
    if (!planes.grow()) {
        im_Free_(out, IMAGE_BINARY);
        return nullptr;
    }
    planes.expand(o);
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

// Calls f(typed handle) for the accepted types; `refused` otherwise.
template <class R, class F>
R dispatch(void *image, R refused, F f) {
    if (!image) return refused;
    switch (imHeader(image)->type) {
        case IMAGE_GRAY: return f(static_cast<GrayImage>(image));
        case IMAGE_FLOAT: return f(static_cast<FloatImage>(image));
        case IMAGE_DOUBLE: return f(static_cast<DoubleImage>(image));
        case IMAGE_LONG: return f(static_cast<LongImage>(image));
        case IMAGE_SHORT: return f(static_cast<ShortImage>(image));
        default: return refused;
    }
}

}  // namespace

extern "C" {

BinaryImage thresh_Image_(void *image, float first, float second) {
    return dispatch(image, BinaryImage(nullptr), [&](auto typed) { return threshold_image(typed, first, second); });
}

int thresh_ImageMutate_(void *image, float first, float second) {
    return dispatch(image, -1, [&](auto typed) {
        BinaryImage result = threshold_image(typed, first, second);
        if (!result) return -1;
        zero_unset(typed, result);
        im_Free_(result, IMAGE_BINARY);
        return 0;
    });
}

}  // extern "C"
