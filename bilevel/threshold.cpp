// threshold: binary images from scalar images by one threshold or by hysteresis
#include "bilevel/threshold.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// Output states during hysteresis: 0 below low, 2 weak (>= low, not yet joined
// to a strong pixel), 1 set.  Clearing keeps bit 0, turning the remaining 2s to 0.
constexpr signed char kOff = 0, kSet = 1, kWeak = 2;

// Grey, float, long and short pixels compare in float, double pixels in double.
template <class Pixel>
using Compare = std::conditional_t<std::is_same_v<Pixel, double>, double, float>;

template <class Pixel>
void threshold_single(const Pixel *in, signed char *out, size_t count, float t) {
    using C = Compare<Pixel>;
    const C threshold = (C)t;
    for (size_t i = 0; i < count; ++i) out[i] = (signed char)((C)in[i] >= threshold);
}

// Interior rows: 2 * (v >= low) - (v >= high) gives 0, 2 or 1 (low <= high, and
// a NaN pixel fails both tests).  The frame stays 0.
template <class Pixel>
void mark_interior(const Pixel *in, signed char *out, size_t w, size_t h, float low_t, float high_t) {
    using C = Compare<Pixel>;
    const C low = (C)low_t, high = (C)high_t;
    for (size_t y = 1; y + 1 < h; ++y) {
        const Pixel *row = in + y * w;
        signed char *o = out + y * w;
        for (size_t x = 1; x + 1 < w; ++x) {
            const C v = (C)row[x];
            o[x] = (signed char)(2 * (int)(v >= low) - (int)(v >= high));
        }
    }
}

// Grows the set pixels into the weak ones they touch.  Every set or weak pixel
// is interior, so all eight neighbours of a popped position lie in the image.
// Each pixel is pushed only when it turns from weak to set, so the stack of
// w * h entries never overflows.  The result does not depend on the order in
// which set pixels are visited; seeds are taken in raster order and grown at
// once, which keeps the stack shallow.
template <class Index>
void grow(signed char *out, size_t w, size_t h, Index *stack) {
    const ptrdiff_t sw = (ptrdiff_t)w;
    // up-left, up, up-right, right, left, down-left, down, down-right
    const ptrdiff_t offsets[8] = {-sw - 1, -sw, -sw + 1, 1, -1, sw - 1, sw, sw + 1};
    auto has_weak_neighbour = [&](size_t p) {
        for (ptrdiff_t d : offsets)
            if (out[p + d] == kWeak) return true;
        return false;
    };
    for (size_t y = 1; y + 1 < h; ++y) {
        const size_t row = y * w;
        size_t x = 1;
        while (x + 1 < w) {
            // Skip eight pixels at a time while none of them is set (bit 0).
            if (x + 9 <= w) {
                uint64_t word;
                std::memcpy(&word, out + row + x, sizeof word);
                if ((word & 0x0101010101010101ull) == 0) {
                    x += 8;
                    continue;
                }
            }
            const size_t seed = row + x++;
            if (out[seed] != kSet || !has_weak_neighbour(seed)) continue;
            size_t top = 0;
            stack[top++] = (Index)seed;
            while (top) {
                const size_t p = stack[--top];
                for (ptrdiff_t d : offsets) {
                    const size_t q = p + d;
                    if (out[q] == kWeak) {
                        out[q] = kSet;
                        stack[top++] = (Index)q;
                    }
                }
            }
        }
    }
}

template <class Index>
bool hysteresis_grow(signed char *out, size_t w, size_t h) {
    auto stack = static_cast<Index *>(std::malloc(w * h * sizeof(Index)));
    if (!stack) return false;
    grow(out, w, h, stack);
    std::free(stack);
    return true;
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
    mark_interior(in, o, w, ht, low, high);
    const bool grown = w * ht <= UINT32_MAX ? hysteresis_grow<uint32_t>(o, w, ht) : hysteresis_grow<size_t>(o, w, ht);
    if (!grown) {
        im_Free_(out, IMAGE_BINARY);
        return nullptr;
    }
    for (size_t i = 0; i < w * ht; ++i) o[i] &= kSet;
    return out;
}

template <class H>
int zero_unset(H image, BinaryImage result) {
    using Pixel = typename greylib::ImageTraits<H>::Pixel;
    Pixel *p = static_cast<Pixel *>(image->header->pixels);
    const signed char *r = static_cast<const signed char *>(result->header->pixels);
    const size_t count = imPixelCount(image);
    for (size_t i = 0; i < count; ++i)
        if (r[i] == kOff) p[i] = Pixel(0);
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
