// cannybands: greyedges' Canny edges found band by band on several threads, the bits of one whole-image call
#ifndef GREYLIB_APPS_CANNYBANDS_H
#define GREYLIB_APPS_CANNYBANDS_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/image.h"
#include "core/lasterror.h"
#include "edges/canny.h"

namespace greyedges {

// The working threshold that cannyEdges makes of a threshold t in absolute
// mode (edges/canny.h, step 2): 4 t t, the square in float and the product
// with 4 in double, rounded to float; negative for a negative t.
inline float canny_working_threshold(float t) {
    const float square = t * t;
    const float T = static_cast<float>(4.0 * static_cast<double>(square));
    return t < 0.0f ? -T : T;
}

namespace band_detail {

// Edge states in the whole image while the bands are joined: a maximum at
// or above the weak threshold, and one at or above the strong threshold.
constexpr signed char kWeak = 2, kStrong = 3;

// One thread's gradient and edge images, reused from band to band while the
// band's height stays the same.
struct BandImages {
    FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
    BinaryImage into = nullptr;
    int height = 0;
    ~BandImages() { clear(); }
    void clear() {
        imFree(dx);
        imFree(dy);
        imFree(mag);
        imFree(into);
        dx = dy = mag = nullptr;
        into = nullptr;
        height = 0;
    }
};

}  // namespace band_detail

// The edges of `smoothed` exactly as cannyEdges(smoothed, t1, t2) gives them
// in absolute mode (single threshold when t2 < 0), as a new BinaryImage of its
// size with bases 0 (the caller frees it), or null with this thread's failure
// text set when memory runs out.
//
// The image is cut into bands of `band_rows` output rows.  Each band is
// detected by cannyEdges on a view of the smoothed rows it needs (one above,
// two below: the 2 x 2 gradient looks one row down, the maximum test one row
// up and down), so the gradient images exist for one band per thread at a
// time instead of for the whole image; `workers` threads (at least 1) take
// the bands in turn.  With two thresholds the bands are detected with the
// weak one alone, their maxima at or above the strong one noted, and the
// hysteresis is then run over the whole image: a weak maximum is kept exactly
// when 8-connected maxima link it to a strong one, as in the whole-image
// call.  Images of fewer than 2 * band_rows rows are detected whole.
//
// Thread safety: keeps no state; `smoothed` is only read.
inline BinaryImage canny_in_bands(FloatImage smoothed, float t1, float t2, int workers, int band_rows = 64) {
    using namespace band_detail;
    const int width = smoothed->header->width, height = smoothed->header->height;
    band_rows = std::max(band_rows, 1);
    if (height < 2 * band_rows || width < 3) return cannyEdges(smoothed, t1, t2);

    // Thresholds as the detector makes them (floors at 1e-5, the larger one strong).
    float T1 = canny_working_threshold(t1), T2 = canny_working_threshold(t2);
    if (T1 <= 0.0f) T1 = 1e-5f;
    if (T2 == 0.0f) T2 = 1e-5f;
    const bool hysteresis = !(T2 < 0.0f);
    float weak_t = t1, strong_T = T2;
    if (hysteresis && T1 > T2) weak_t = t2, strong_T = T1;
    const float band_t2 = hysteresis ? -1.0f : t2;

    greylib::OwnedImage<BinaryImage> edges(greylib::newImage<BinaryImage>(width, height));
    if (!edges) {
        greySetError("cannyEdges: not enough memory for a %d x %d edge image", width, height);
        return nullptr;
    }
    const float *source = static_cast<const float *>(imPixels(smoothed));
    signed char *marks = static_cast<signed char *>(imPixels(edges.get()));
    const int bands = (height - 2 + band_rows - 1) / band_rows;  // output rows 1 .. height - 2
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};

    // Detects bands until none is left: output rows [y0, y1) from the view of rows [y0 - 1, y1 + 2).
    auto detect = [&] {
        BandImages own;
        for (int b; !failed && (b = next++) < bands;) {
            const int y0 = 1 + b * band_rows, y1 = std::min(y0 + band_rows, height - 1);
            const int view_height = std::min(y1 + 2, height) - (y0 - 1);
            if (own.height != view_height) own.clear();
            own.height = view_height;
            greylib::OwnedImage<FloatImage> view(static_cast<FloatImage>(im_NewOrWrap_(
                IMAGE_FLOAT, width, view_height, 0, 0,
                const_cast<float *>(source + static_cast<size_t>(y0 - 1) * width), nullptr, nullptr, nullptr)));
            if (!own.into) own.into = greylib::newImage<BinaryImage>(width, view_height).release();
            if (!view || !own.into ||
                !cannyEdges(view.get(), weak_t, band_t2, .recompute = 1, .dx = &own.dx, .dy = &own.dy, .mag = &own.mag,
                            .into = own.into)) {
                failed = true;
                break;
            }
            const signed char *in = static_cast<const signed char *>(imPixels(own.into));
            const float *m = static_cast<const float *>(imPixels(own.mag));
            for (int y = y0; y < y1; ++y) {
                const size_t local = static_cast<size_t>(y - y0 + 1) * width, global = static_cast<size_t>(y) * width;
                for (int x = 0; x < width; ++x) {
                    const signed char v = in[local + x];
                    marks[global + x] = !v ? 0 : !hysteresis ? v : m[local + x] >= strong_T ? kStrong : kWeak;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int k = 1; k < std::min(workers, bands); ++k) {
        try {
            threads.emplace_back(detect);
        } catch (const std::system_error &) {
            break;  // the threads started and this one share the bands
        }
    }
    detect();
    for (std::thread &t : threads) t.join();
    if (failed) {
        greySetError("cannyEdges: not enough memory for the gradient images of a band of %d x %d pixels", width,
                     band_rows + 3);
        return nullptr;
    }
    if (!hysteresis) return edges.release();

    // Hysteresis: from every strong maximum, through 8-connected maxima.  Only
    // interior pixels hold marks, so a neighbour is never outside the image.
    std::vector<uint32_t> stack;
    const int offsets[8] = {-width - 1, -width, -width + 1, -1, 1, width - 1, width, width + 1};
    try {
        for (int y = 1; y + 1 < height; ++y)
            for (int x = 1; x + 1 < width; ++x) {
                const uint32_t p = static_cast<uint32_t>(y) * static_cast<uint32_t>(width) + static_cast<uint32_t>(x);
                if (marks[p] != kStrong) continue;
                marks[p] = 1;
                stack.push_back(p);
                while (!stack.empty()) {
                    const uint32_t q = stack.back();
                    stack.pop_back();
                    for (int offset : offsets) {
                        const uint32_t n = q + static_cast<uint32_t>(offset);
                        if (marks[n] == kWeak || marks[n] == kStrong) {
                            marks[n] = 1;
                            stack.push_back(n);
                        }
                    }
                }
            }
    } catch (const std::bad_alloc &) {
        greySetError("cannyEdges: not enough memory for the hysteresis work stack");
        return nullptr;
    }
    for (size_t i = 0, n = imPixelCount(edges.get()); i < n; ++i)
        if (marks[i] == kWeak) marks[i] = 0;
    return edges.release();
}

}  // namespace greyedges

#endif
