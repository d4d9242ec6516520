// flatblur: box filters by running sums, and Gaussian blur approximated by up to four box passes
#include "filters/flatblur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/assert_private.h"
#include "core/lasterror.h"
#include "core/simd_private.h"
#include "core/vector.h"
#include "filters/flatblur_testing.h"

namespace {
// The box-width table printed by "widthgen 25 50" at build time: PARAMS params[nparams].
#include "flatblur_widths.h"
}  // namespace
static_assert(MXPASS == FLATBLUR_MAX_PASSES, "the table rows hold FLATBLUR_MAX_PASSES widths");
#undef MXPASS
#undef SCALE
#undef MXSIGMA
#undef MXWIDTH

extern "C" {
GREYLIB_THREAD_LOCAL float FlatblurApproxSigma = 0.0f;
}

namespace {

using greylib::OwnedImage;
using greylib::OwnedVector;

constexpr greylib::Assertion check{"greylib flatblur", "flatblur"};
// Line numbers carried by the even-width parity report: fixed values of the report's documented
// form, independent of where the check sits in this file.
constexpr int kGrayParityLine = 348;
constexpr int kFloatParityLine = 459;

constexpr double kRowsPerSigma = 25.0;  // table row i serves sigma i / 25
constexpr double kRowRounding = 0.5;
constexpr double kTolerance = 0.15;  // largest relative miss of the achieved sigma

struct Extents {
    int left, right, up, down;
};

// ---------------------------------------------------------------------------------------------
// Box pass.
//
// The row sums are serial along x (each one's order of additions is fixed), so one row alone is
// bound by the latency of two dependent additions per pixel.  A pass therefore advances a strip
// of kStripRows rows at once, one row per vector lane: the column sums of each strip row are
// parked in its output row, transposed into `lanes` (column x of the strip in kGroups vectors),
// run along x with one independent sum per lane, and transposed back into the output rows.
// Every lane performs exactly the scalar sequence of operations of its row.

using Lanes = greylib::Float4;
constexpr int kLanes = 4;
constexpr int kGroups = 2;  // more groups spill the running sums and tiles out of the registers
constexpr int kStripRows = kLanes * kGroups;

using greylib::vectorLoad;
using greylib::vectorStore;
using greylib::vectorTranspose4;

template <class Pixel>
struct BoxPass {
    const Pixel *src;
    float *dst;
    int w, h;
    Extents e;
    float *colsum;  // w entries
    Lanes *lanes;   // w * kGroups vectors: the strip's column sums, column-major
};

template <bool Sub, bool Add, class Pixel>
void column_step(float *__restrict colsum, const Pixel *__restrict gone, const Pixel *__restrict come,
                 float *__restrict parked, int w) {
    for (int x = 0; x < w; ++x) {
        float v = colsum[x];
        if constexpr (Sub) v = v - (float)gone[x];
        if constexpr (Add) v = v + (float)come[x];
        colsum[x] = v;
        parked[x] = v;
    }
}

// Moves the column sums to row y (dropping row y-up-1, taking row y+down) and parks them in
// output row y.
template <class Pixel>
void advance_columns(const BoxPass<Pixel> &p, int y) {
    const size_t w = (size_t)p.w;
    const bool sub = y > p.e.up, add = p.e.down <= p.h - 1 - y;
    const Pixel *gone = sub ? p.src + (size_t)(y - p.e.up - 1) * w : nullptr;
    const Pixel *come = add ? p.src + (size_t)(y + p.e.down) * w : nullptr;
    float *parked = p.dst + (size_t)y * w;
    if (sub && add)
        column_step<true, true>(p.colsum, gone, come, parked, p.w);
    else if (sub)
        column_step<true, false>(p.colsum, gone, come, parked, p.w);
    else if (add)
        column_step<false, true>(p.colsum, gone, come, parked, p.w);
    else
        column_step<false, false>(p.colsum, gone, come, parked, p.w);
}

// Rows y0 .. y0+nrows-1 (nrows <= kStripRows).  Lanes beyond nrows repeat the last row and are
// never stored.
template <class Pixel>
void box_strip(const BoxPass<Pixel> &p, int y0, int nrows) {
    const int w = p.w;
    for (int r = 0; r < nrows; ++r) advance_columns(p, y0 + r);

    const float *parked[kStripRows];
    float *out[kStripRows];
    for (int r = 0; r < kStripRows; ++r) {
        parked[r] = p.dst + (size_t)(y0 + std::min(r, nrows - 1)) * (size_t)w;
        out[r] = p.dst + (size_t)(y0 + std::min(r, nrows - 1)) * (size_t)w;  // stored only for r < nrows
    }
    Lanes *lanes = p.lanes;
    int x = 0;
    for (; x + kLanes <= w; x += kLanes)
        for (int g = 0; g < kGroups; ++g) {
            const float *const *rows = parked + g * kLanes;
            Lanes a = vectorLoad<Lanes>(rows[0] + x), b = vectorLoad<Lanes>(rows[1] + x);
            Lanes c = vectorLoad<Lanes>(rows[2] + x), d = vectorLoad<Lanes>(rows[3] + x);
            vectorTranspose4(a, b, c, d);
            lanes[(size_t)x * kGroups + g] = a;
            lanes[(size_t)(x + 1) * kGroups + g] = b;
            lanes[(size_t)(x + 2) * kGroups + g] = c;
            lanes[(size_t)(x + 3) * kGroups + g] = d;
        }
    for (; x < w; ++x)
        for (int g = 0; g < kGroups; ++g) {
            const float *const *rows = parked + g * kLanes;
            lanes[(size_t)x * kGroups + g] = Lanes{rows[0][x], rows[1][x], rows[2][x], rows[3][x]};
        }

    // x subtracts column x-left-1 from x = first_sub on, and adds column x+right before end_add.
    const int left = p.e.left, right = p.e.right;
    const int first_sub = left < w ? left + 1 : w;
    const int end_add = right < w ? w - right : 0;
    Lanes sum[kGroups] = {};
    for (int k = 0, n = std::min(right, w); k < n; ++k)
        for (int g = 0; g < kGroups; ++g) sum[g] = sum[g] + lanes[(size_t)k * kGroups + g];
    auto step = [&](int xi) {
        if (xi >= first_sub) {
            const Lanes *gone = lanes + (size_t)(xi - left - 1) * kGroups;
            for (int g = 0; g < kGroups; ++g) sum[g] = sum[g] - gone[g];
        }
        if (xi < end_add) {
            const Lanes *come = lanes + (size_t)(xi + right) * kGroups;
            for (int g = 0; g < kGroups; ++g) sum[g] = sum[g] + come[g];
        }
    };
    int valid[kGroups];  // rows of each group that exist
    for (int g = 0; g < kGroups; ++g) valid[g] = std::clamp(nrows - g * kLanes, 0, kLanes);
    int x0 = 0;
    for (; x0 + kLanes <= w; x0 += kLanes) {
        Lanes at0[kGroups], at1[kGroups], at2[kGroups], at3[kGroups];
        step(x0);
        for (int g = 0; g < kGroups; ++g) at0[g] = sum[g];
        step(x0 + 1);
        for (int g = 0; g < kGroups; ++g) at1[g] = sum[g];
        step(x0 + 2);
        for (int g = 0; g < kGroups; ++g) at2[g] = sum[g];
        step(x0 + 3);
        for (int g = 0; g < kGroups; ++g) at3[g] = sum[g];
        for (int g = 0; g < kGroups; ++g) {
            vectorTranspose4(at0[g], at1[g], at2[g], at3[g]);
            float *const *rows = out + g * kLanes;
            const Lanes by_row[kLanes] = {at0[g], at1[g], at2[g], at3[g]};
            for (int j = 0; j < valid[g]; ++j) vectorStore(rows[j] + x0, by_row[j]);
        }
    }
    for (; x0 < w; ++x0) {
        step(x0);
        for (int g = 0; g < kGroups; ++g)
            for (int j = 0; j < valid[g]; ++j) out[g * kLanes + j][x0] = sum[g][j];
    }
}

template <class Pixel>
void box_pass(const BoxPass<Pixel> &p) {
    for (int y = 0, n = std::min(p.e.down, p.h); y < n; ++y) {
        const Pixel *row = p.src + (size_t)y * (size_t)p.w;
        for (int x = 0; x < p.w; ++x) p.colsum[x] = p.colsum[x] + (float)row[x];
    }
    for (int y0 = 0; y0 < p.h; y0 += kStripRows) box_strip(p, y0, std::min(kStripRows, p.h - y0));
}

bool shares_pixels(const ImageHeader *a, const ImageHeader *b) {
    const uintptr_t a0 = reinterpret_cast<uintptr_t>(a->pixels), b0 = reinterpret_cast<uintptr_t>(b->pixels);
    const uintptr_t a1 = a0 + (size_t)a->width * (size_t)a->height * a->pixel_bytes;
    const uintptr_t b1 = b0 + (size_t)b->width * (size_t)b->height * b->pixel_bytes;
    return a0 < a1 && b0 < b1 && a0 < b1 && b0 < a1;
}

// A given output must be a FloatImage of the input's geometry that does not overlap it; false
// with the failure text of `routine` otherwise.
bool output_fits(const char *routine, const ImageHeader *in, FloatImage out) {
    const ImageHeader *o = out->header;
    if (o->type != IMAGE_FLOAT) {
        greySetError("%s: the output must be a FloatImage, not a %s", routine, imTypeName(o->type));
        return false;
    }
    if (o->xbase != in->xbase || o->ybase != in->ybase || o->width != in->width || o->height != in->height) {
        greySetError("%s: the output (%d x %d at %d, %d) must have the input's size and bases (%d x %d at %d, %d)",
                     routine, o->width, o->height, o->xbase, o->ybase, in->width, in->height, in->xbase, in->ybase);
        return false;
    }
    if (shares_pixels(in, o)) {
        greySetError("%s: the output must not share pixels with the input", routine);
        return false;
    }
    return true;
}

// The input must be of `type`: false with the failure text of `routine` otherwise.
bool input_is(const char *routine, const void *image, int type) {
    if (!image) {
        greySetError("%s: the image is null", routine);
        return false;
    }
    if (imHeader(image)->type != type) {
        greySetError("%s: the image must be a %s, not a %s", routine, imTypeName(type),
                     imTypeName(imHeader(image)->type));
        return false;
    }
    return true;
}

template <class Image>
FloatImage box_using_storage(const char *routine, Image image, Extents e, FloatImage out) {
    using Pixel = typename greylib::ImageTraits<Image>::Pixel;
    if (!input_is(routine, image, greylib::ImageTraits<Image>::code)) return nullptr;
    if (e.left < 0 || e.right < 0 || e.up < 0 || e.down < 0) {
        greySetError("%s: the box extents must not be negative, got left %d, right %d, up %d, down %d", routine, e.left,
                     e.right, e.up, e.down);
        return nullptr;
    }
    const ImageHeader *h = image->header;
    if (out && !output_fits(routine, h, out)) return nullptr;

    OwnedImage<FloatImage> created;
    if (!out) {
        created.reset(static_cast<FloatImage>(imNew(IMAGE_FLOAT, h->width, h->height, h->xbase, h->ybase)));
        if (!created) {
            greySetError("%s: out of memory for the %d x %d result", routine, h->width, h->height);
            return nullptr;
        }
    }
    FloatImage target = out ? out : created.get();
    if (h->width > 0 && h->height > 0) {
        OwnedVector<FloatVector> colsum(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, h->width, h->xbase, 0, 0, 0)));
        std::unique_ptr<Lanes[]> lanes(colsum ? new (std::nothrow) Lanes[(size_t)h->width * kGroups] : nullptr);
        if (!colsum || !lanes) {
            greySetError("%s: out of memory for the column sums of a %d-pixel row", routine, h->width);
            return nullptr;
        }
        const float zero = 0.0f;
        vec_Init_(colsum.get(), colsum->header, &zero);
        box_pass(BoxPass<Pixel>{static_cast<const Pixel *>(h->pixels), static_cast<float *>(target->header->pixels),
                                h->width, h->height, e, &colsum->data[h->xbase], lanes.get()});
    }
    created.release();
    return target;
}

// ---------------------------------------------------------------------------------------------
// Gaussian approximation.

// Extents of an even box of width m after `even_before` even boxes: the shifts cancel in pairs.
Extents even_box(int m, int even_before) {
    const int hi = m / 2, lo = m / 2 - 1;
    switch (even_before % 4) {
        case 0: return {hi, lo, hi, lo};
        case 1: return {lo, hi, lo, hi};
        case 2: return {lo, hi, hi, lo};
        default: return {hi, lo, lo, hi};
    }
}

bool valid_input(const char *routine, const void *image, int type, FloatImage out) {
    return input_is(routine, image, type) && (!out || output_fits(routine, imHeader(image), out));
}

// Passes of one width row into `out` (or a new image), then normalisation.  `image` has passed
// valid_input.
FloatImage run_widths(const char *routine, void *image, const unsigned char *wlst, FloatImage out) {
    const bool gray = imHeader(image)->type == IMAGE_GRAY;
    Extents passes[FLATBLUR_MAX_PASSES];
    int npass = 0, neven = 0;
    float norm = 1.0f;
    for (; npass < FLATBLUR_MAX_PASSES && wlst[npass] >= 2; ++npass) {
        const int m = wlst[npass];
        norm = norm * (float)(m * m);
        if (m % 2 != 0)
            passes[npass] = {(m - 1) / 2, (m - 1) / 2, (m - 1) / 2, (m - 1) / 2};
        else
            passes[npass] = even_box(m, neven++);
    }
    if (npass == 0) {
        greySetError("%s: the first box width must be at least 2, got %d", routine, wlst[0]);
        return nullptr;
    }

    // Pass k (from 1) writes the result when npass - k is even, else the temporary, so the last
    // pass writes the result and no pass reads the image it writes.
    FloatImage result = out, temp = nullptr;
    OwnedImage<FloatImage> created_result, created_temp;
    void *previous = image;
    for (int k = 1; k <= npass; ++k) {
        const bool to_result = (npass - k) % 2 == 0;
        const Extents &e = passes[k - 1];
        FloatImage target = to_result ? result : temp;
        FloatImage written =
            k == 1 && gray
                ? flatblurGrayUsingStorage(static_cast<GrayImage>(previous), e.left, e.right, e.up, e.down, target)
                : flatblurFloatUsingStorage(static_cast<FloatImage>(previous), e.left, e.right, e.up, e.down, target);
        if (!written) {
            greySetError("%s: out of memory for box pass %d of %d", routine, k, npass);
            return nullptr;
        }
        if (!target) {
            (to_result ? created_result : created_temp).reset(written);
            (to_result ? result : temp) = written;
        }
        previous = written;
    }
    created_temp.reset();

    check((neven & 0x1) == 0, "!((neven & 0x1) == 0)", gray ? kGrayParityLine : kFloatParityLine);

    const float factor = (float)(1.0 / (double)norm);
    float *px = static_cast<float *>(result->header->pixels);
    for (size_t i = 0, n = imPixelCount(result); i < n; ++i) px[i] = px[i] * factor;
    created_result.release();
    return result;
}

FloatImage sigma_using_storage(const char *routine, void *image, int type, float sigma, FloatImage out) {
    if (!valid_input(routine, image, type, out)) return nullptr;
    // Not greater than 0 includes -0 and NaN: the tolerance test below divides by sigma.
    if (!(sigma > 0.0f)) {
        greySetError("%s: sigma must be greater than 0, got %g", routine, (double)sigma);
        return nullptr;
    }
    const double index = (double)sigma * kRowsPerSigma + kRowRounding;
    if (!(index < (double)nparams)) {
        greySetError("%s: sigma %g is beyond the box-width table, which ends at %g", routine, (double)sigma,
                     (double)params[nparams - 1].sigma);
        return nullptr;
    }
    const PARAMS &row = params[(int)index];
    if ((double)std::fabs(sigma - row.sigma) / (double)sigma > kTolerance) {
        greySetError("%s: no box widths approximate sigma %g closely enough (the nearest row has sigma %g)", routine,
                     (double)sigma, (double)row.sigma);
        return nullptr;
    }
    FlatblurApproxSigma = row.sigma;
    return run_widths(routine, image, row.wlst, out);
}

}  // namespace

extern "C" {

FloatImage flatblurFloatUsingStorage(FloatImage image, int left, int right, int up, int down, FloatImage out) {
    return box_using_storage("flatblurFloatUsingStorage", image, {left, right, up, down}, out);
}

FloatImage flatblurFloat(FloatImage image, int left, int right, int up, int down) {
    return box_using_storage("flatblurFloat", image, {left, right, up, down}, nullptr);
}

FloatImage flatblurGrayUsingStorage(GrayImage image, int left, int right, int up, int down, FloatImage out) {
    return box_using_storage("flatblurGrayUsingStorage", image, {left, right, up, down}, out);
}

FloatImage flatblurGray(GrayImage image, int left, int right, int up, int down) {
    return box_using_storage("flatblurGray", image, {left, right, up, down}, nullptr);
}

float square(float x) { return x * x; }

FloatImage flatblurGraySigmaUsingStorage(GrayImage image, float sigma, FloatImage out) {
    return sigma_using_storage("flatblurGraySigmaUsingStorage", image, IMAGE_GRAY, sigma, out);
}

FloatImage flatblurGraySigma(GrayImage image, float sigma) {
    return sigma_using_storage("flatblurGraySigma", image, IMAGE_GRAY, sigma, nullptr);
}

FloatImage flatblurFloatSigmaUsingStorage(FloatImage image, float sigma, FloatImage out) {
    return sigma_using_storage("flatblurFloatSigmaUsingStorage", image, IMAGE_FLOAT, sigma, out);
}

FloatImage flatblurFloatSigma(FloatImage image, float sigma) {
    return sigma_using_storage("flatblurFloatSigma", image, IMAGE_FLOAT, sigma, nullptr);
}

}  // extern "C"

namespace greylib {

FloatImage flatblurWidthsUsingStorage(void *image, const unsigned char (&widths)[FLATBLUR_MAX_PASSES], FloatImage out) {
    const char *const routine = "flatblurWidthsUsingStorage";
    if (!image) {
        greySetError("%s: the image is null", routine);
        return nullptr;
    }
    const int type = imHeader(image)->type;
    if (type != IMAGE_GRAY && type != IMAGE_FLOAT) {
        greySetError("%s: the image must be a GrayImage or FloatImage, not a %s", routine, imTypeName(type));
        return nullptr;
    }
    if (!valid_input(routine, image, type, out)) return nullptr;
    return run_widths(routine, image, widths, out);
}

}  // namespace greylib
