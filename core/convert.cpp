// convert: turns an image into another pixel type, values as they are or mapped from a range
#include "core/convert.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/image.h"
#include "core/lasterror.h"
#include "core/pixeltype_private.h"

namespace {

// Converts an image of one pixel type into a new image of another, either keeping values as they
// are or mapping a given or measured range onto the target's scale range. imConvert settles
// everything that is the same for every pixel in one ValueMap: target_ranges fills the limits, and
// the scaling mode fills the origin and span. Two nested withPixelType calls then turn the
// run-time type codes into typed pointers for convert_block, which passes each sample through
// map_sample as a double. imMeasureRange and the measured mode share measure.
template <class P>
constexpr bool is_colour = std::is_same_v<P, ColorPixel> || std::is_same_v<P, FloatColorPixel>;

using greylib::withPixelType;

template <class P>
void channels_of(const P &p, double *c) {
    if constexpr (is_colour<P>) {
        c[0] = p.r;
        c[1] = p.g;
        c[2] = p.b;
    } else {
        // Only c[0] is written here; c[1] and c[2] stay uninitialised, so callers must fill them
        // before reading them.
        c[0] = static_cast<double>(p);
    }
}

// How values become target samples (see the header's table).
struct ValueMap {
    int scaling;
    double lo, span;  // range maps: t = (v - lo) / span
    bool halves;      // a range wider than the largest double: t = (v/2 - lo/2) / (span/2)
    bool degenerate;  // measured range of one value or none
    double top;       // the target's scale range is 0..top
    double min, max;  // an integer target's own range, for IMAGE_SCALE_NONE
};

template <class T>
constexpr bool is_integer_sample = std::is_integral_v<T>;

// One sample of type T (a channel type) from value v; `far` marks a far value.
template <class T>
T map_sample(double v, bool far, const ValueMap &m) {
    if (m.scaling == IMAGE_SCALE_NONE) {
        if constexpr (is_integer_sample<T>) {
            if (std::isnan(v)) return 0;
            // Halves round away from zero (2.5 to 3, -2.5 to -3). The clamp must come before the
            // cast, since casting an out-of-range double to an integer is undefined; 300 becomes
            // 255 in a grey target, and infinities end at the limits.
            double r = std::round(v);
            return static_cast<T>(r < m.min ? m.min : r > m.max ? m.max : r);
        } else if constexpr (std::is_same_v<T, float>) {
            // Finite doubles too large for a float saturate instead of turning infinite; real
            // infinities and NaN pass through the cast.
            if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return v < 0 ? -FLT_MAX : FLT_MAX;
            return static_cast<float>(v);
        } else {
            return v;
        }
    }
    if (std::isnan(v)) {
        if constexpr (is_integer_sample<T>)
            return 0;
        else
            return std::numeric_limits<T>::quiet_NaN();
    }
    double t;
    if (far)
        t = 1;
    else if (m.degenerate)
        t = v == INFINITY ? 1 : 0;
    else if (m.halves)
        t = (0.5 * v - 0.5 * m.lo) / m.span;
    else
        t = (v - m.lo) / m.span;
    // Values outside the range, infinities included, end at 0 or 1, so the integer cast below
    // stays within 0..top. With top 255, t = 0.5 gives floor(128.0) = 128.
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    if constexpr (is_integer_sample<T>)
        return static_cast<T>(std::floor(m.top * t + 0.5));
    else
        return static_cast<T>(m.top * t);
}

template <class S, class T>
void convert_block(const S *source, T *target, size_t n, bool far_marks, const ValueMap &m) {
    for (size_t i = 0; i < n; ++i) {
        double c[3];
        channels_of(source[i], c);
        bool far = false;
        // The mark is tested on the raw pixel and only for 32-bit sources; with IMAGE_SCALE_NONE
        // far_marks is false and the mark converts like any other number.
        if constexpr (std::is_same_v<S, int32_t>) far = far_marks && source[i] == IMAGE_FAR_VALUE;
        if constexpr (is_colour<T>) {
            using C = decltype(target[i].r);
            if constexpr (!is_colour<S>) c[1] = c[2] = c[0];
            target[i].r = map_sample<C>(c[0], far, m);
            target[i].g = map_sample<C>(c[1], far, m);
            target[i].b = map_sample<C>(c[2], far, m);
        } else {
            double v = c[0];
            // The weights add up to 1000, so a grey colour keeps its value: 100, 100, 100 gives
            // 100. Weighting precedes the mapping, and a NaN channel makes the whole sample NaN.
            if constexpr (is_colour<S>) v = (299.0 * c[0] + 587.0 * c[1] + 114.0 * c[2]) / 1000.0;
            target[i] = map_sample<T>(v, far, m);
        }
    }
}

// The target's scale range top and, for integer targets, its own range.
void target_ranges(int type, ValueMap *m) {
    switch (type) {
        case IMAGE_GRAY:
        case IMAGE_COLOR:
            m->top = 255;
            m->min = 0;
            m->max = 255;
            break;
        case IMAGE_BINARY:
            m->top = 1;
            m->min = 0;
            m->max = 1;
            break;
        case IMAGE_SHORT:
            m->top = 32767;
            m->min = -32768;
            m->max = 32767;
            break;
        case IMAGE_LONG:
            // The scale range is narrower than the clamp range: mapped values fill 0..65535, while
            // unscaled ones may use all 32 bits.
            m->top = 65535;
            m->min = INT32_MIN;
            m->max = INT32_MAX;
            break;
        default:
            // Floating-point targets scale to 0..1; map_sample never reads min and max for them.
            m->top = 1;
            m->min = m->max = 0;
            break;
    }
}

template <class P>
bool measure(const P *px, size_t n, double *lo, double *hi) {
    // The inverted start makes low > high the sign that no finite sample was found; lo and hi are
    // then left untouched.
    double low = INFINITY, high = -INFINITY;
    for (size_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<P, int32_t>)
            if (px[i] == IMAGE_FAR_VALUE) continue;
        double c[3];
        channels_of(px[i], c);
        // Each channel counts on its own, so a colour pixel with one NaN channel still contributes
        // the other two.
        for (int k = 0; k < (is_colour<P> ? 3 : 1); ++k)
            if (std::isfinite(c[k])) {
                if (c[k] < low) low = c[k];
                if (c[k] > high) high = c[k];
            }
    }
    if (low > high) return false;
    *lo = low;
    *hi = high;
    return true;
}

}  // namespace

extern "C" {

int imMeasureRange(const void *image, double *lo, double *hi) {
    if (!image || !lo || !hi)
        return greySetError("imMeasureRange: %s is null", !image ? "the image" : "a range address");
    ImageHeader *h = imHeader(image);
    bool found =
        withPixelType(h->type, imPixels(image), [&](auto *px) { return measure(px, imPixelCount(image), lo, hi); });
    if (!found) return greySetError("imMeasureRange: the %s has no finite value to measure", imTypeName(h->type));
    return 0;
}

void *imConvert(const void *image, int type, int scaling, double lo, double hi) {
    if (!image) {
        greySetError("imConvert: the image is null");
        return nullptr;
    }
    // This check must precede target_ranges, whose default case would treat an unknown code as a
    // floating-point type.
    if (imPixelBytes(type) == 0) {
        greySetError("imConvert: unknown target type code %d", type);
        return nullptr;
    }
    ValueMap m{scaling, 0, 1, false, false, 1, 0, 0};
    target_ranges(type, &m);
    const ImageHeader *h = imHeader(image);
    if (scaling == IMAGE_SCALE_RANGE) {
        // lo may exceed hi: the span is then negative and the mapping inverted, so with 255..0 the
        // value 255 maps to t = 0 and 0 to t = 1.
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo == hi) {
            greySetError("imConvert: the range %g..%g must be finite and not empty", lo, hi);
            return nullptr;
        }
        m.lo = lo;
        m.span = hi - lo;
        // The difference of two finite doubles can overflow: for -1e308..1e308 the halved span is
        // 1e308, and v = 0 gives 0.5e308 / 1e308 = 0.5.
        if (!std::isfinite(m.span)) {
            m.halves = true;
            m.span = 0.5 * hi - 0.5 * lo;
        }
    } else if (scaling == IMAGE_SCALE_MEASURED) {
        double low = 0, high = 0;
        bool found = withPixelType(h->type, imPixels(image),
                                   [&](auto *px) { return measure(px, imPixelCount(image), &low, &high); });
        // A span of zero must not reach the division in map_sample, which tests this flag first.
        m.degenerate = !found || low == high;
        m.lo = low;
        m.span = high - low;
        if (!std::isfinite(m.span)) {
            m.halves = true;
            m.span = 0.5 * high - 0.5 * low;
        }
    } else if (scaling != IMAGE_SCALE_NONE) {
        greySetError("imConvert: unknown scaling %d (IMAGE_SCALE_NONE, _RANGE or _MEASURED)", scaling);
        return nullptr;
    }
    // Allocation comes after all argument checks, so no error return has an image to free.
    void *target = imNew(type, h->width, h->height, h->xbase, h->ybase);
    if (!target) {
        greySetError("imConvert: no memory for a %d x %d %s", h->width, h->height, imTypeName(type));
        return nullptr;
    }
    const size_t n = imPixelCount(image);
    const bool far_marks = scaling != IMAGE_SCALE_NONE;
    withPixelType(h->type, imPixels(image), [&](auto *s) {
        return withPixelType(type, imPixels(target), [&](auto *t) {
            convert_block(s, t, n, far_marks, m);
            return true;
        });
    });
    return target;
}

}  // extern "C"
