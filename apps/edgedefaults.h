// edgedefaults: greyedges' smoothing methods and its default thresholds, shared with its tests
#ifndef GREYLIB_APPS_EDGEDEFAULTS_H
#define GREYLIB_APPS_EDGEDEFAULTS_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/image.h"
#include "core/vector.h"
#include "filters/bandsmooth.h"
#include "filters/flatblur.h"
#include "filters/gradient.h"
#include "filters/smooth.h"

namespace greyedges {

using greylib::OwnedImage;

// Default thresholds: multiples of the standard deviation that the input's noise leaves in one
// component of the smoothed image's gradient (see noise_gain).  The noise itself is
// input_noise, at least half a grey level of the image's range.
constexpr double kDefaultLow = 5.0;
constexpr double kDefaultHigh = 10.0;

// `image` padded by `pad` pixels on every side that repeat its edge pixels; bases 0.
template <class Image, class Pixel>
OwnedImage<Image> padded_copy(Image image, int type, int pad) {
    const int width = image->header->width, height = image->header->height;
    OwnedImage<Image> padded(static_cast<Image>(imNew(type, width + 2 * pad, height + 2 * pad, 0, 0)));
    if (!padded) return padded;
    const Pixel *in = static_cast<Pixel *>(imPixels(image));
    Pixel *p = static_cast<Pixel *>(imPixels(padded.get()));
    const size_t pw = static_cast<size_t>(width) + 2 * pad;
    for (int y = 0; y < height + 2 * pad; ++y) {
        const Pixel *row = in + static_cast<size_t>(std::clamp(y - pad, 0, height - 1)) * width;
        for (int x = 0; x < width + 2 * pad; ++x) p[y * pw + x] = row[std::clamp(x - pad, 0, width - 1)];
    }
    return padded;
}

// Smooths `image` by `method`: "gauss" on one thread, "threads" the same
// smoothing shared among the processors (identical results), "box" the box
// passes approximating a Gaussian.  The box passes count pixels outside the
// image as 0, which would darken the border into a false frame of edges; the
// image is therefore padded first by repeating its edge pixels, as the Gaussian
// smoothing does, and the result cropped.  A new FloatImage of the input's size
// (with its bases for gauss and threads, bases 0 for box), or null.
// `achieved` receives the sigma of the box passes.  `image` is a FloatImage or
// a GrayImage: every method widens 8-bit pixels to floats exactly, so a
// GrayImage gives the very bits of its FloatImage copy.
inline FloatImage smooth_with(const std::string &method, void *image, float sigma, FloatVector mask, float *achieved) {
    *achieved = sigma;
    if (method == "gauss") return static_cast<FloatImage>(smooth_Image_(image, mask));
    if (method == "threads") return static_cast<FloatImage>(bandsmooth_Image_(image, mask, 0));
    // Four box passes reach sqrt(12 s^2 + 4) < 4 s + 2 pixels on each side for an achieved
    // sigma s of up to 1.15 times the sigma asked for.
    const ImageHeader *h = imHeader(image);
    const int width = h->width, height = h->height;
    const int pad = static_cast<int>(std::ceil(4.6 * sigma)) + 2;
    OwnedImage<FloatImage> blurred;
    if (h->type == IMAGE_GRAY) {
        OwnedImage<GrayImage> padded = padded_copy<GrayImage, uint8_t>(static_cast<GrayImage>(image), IMAGE_GRAY, pad);
        if (!padded) return nullptr;
        blurred.reset(flatblurGraySigma(padded.get(), sigma));
    } else {
        OwnedImage<FloatImage> padded =
            padded_copy<FloatImage, float>(static_cast<FloatImage>(image), IMAGE_FLOAT, pad);
        if (!padded) return nullptr;
        blurred.reset(flatblurFloatSigma(padded.get(), sigma));
    }
    if (!blurred) return nullptr;
    *achieved = FlatblurApproxSigma;
    return static_cast<FloatImage>(
        im_Crop_Into_(blurred.get(), blurred->header, nullptr, pad, pad, 0, 0, width, height));
}

// Noise of the input before smoothing, in its grey levels: the median absolute
// value of the diagonal difference (a - b - c + d) / 2 of every 2 x 2 cell,
// which has the noise's own standard deviation for independent noise, divided
// by 0.6745 (the median absolute value of a unit normal variable).  The median
// ignores edges and any texture that covers less than half of the image.
// Cells whose difference is not finite are left out; "median" is the value of
// rank n / 2 (from 0) among the n cells left, 0 when none is.
//
// The median is selected exactly without a copy of the cells: their values
// are non-negative floats, whose bit patterns sort as the values do, so three
// passes count 11, 11 and 9 bits of them (the cells of the bin holding the
// median, from the second pass on) in counters small enough to stay in cache.
// `workers` threads (at least 1) share the rows; the result does not depend on
// their number.  -1 when a thread's counters cannot be made (memory).
namespace noise_detail {
constexpr size_t kBins = 2048;
using Bins = std::array<uint64_t, kBins>;
// Bits of |a - b - c + d| / 2 of the cell at a; 0x7F800000 or more is not finite.
inline uint32_t cell_bits(const float *a, const float *c) {
    const float d = std::fabs((a[0] - a[1] - c[0] + c[1]) * 0.5f);
    uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}
// One pass: counts the finite cells of rows [y0, y1) whose bits shifted right by
// `prefix_shift` equal `prefix`, in the bin of their bits (bits >> key_shift) & 2047.
struct Pass {
    int prefix_shift;
    uint32_t prefix;
    int key_shift;
};
inline void count_cells(const float *p, int width, int y0, int y1, Pass pass, Bins *bins) {
    for (int y = y0; y < y1; ++y) {
        const float *a = p + static_cast<size_t>(y) * width, *c = a + width;
        for (int x = 0; x + 1 < width; ++x) {
            const uint32_t bits = cell_bits(a + x, c + x);
            if (bits < 0x7F800000u && (bits >> pass.prefix_shift) == pass.prefix)
                ++(*bins)[(bits >> pass.key_shift) & (kBins - 1)];
        }
    }
}
// The bins of all rows [0, height - 1), counted by `workers` threads and summed.
inline bool count_all(const float *p, int width, int height, Pass pass, int workers, Bins &sum) {
    const int rows = std::max(height - 1, 0);
    workers = std::clamp(workers, 1, std::max(rows, 1));
    std::vector<Bins> parts;
    try {
        parts.resize(static_cast<size_t>(workers - 1));
    } catch (const std::bad_alloc &) {
        return false;
    }
    sum.fill(0);
    for (Bins &part : parts) part.fill(0);
    std::vector<std::thread> threads;
    auto band = [&](int k) { return static_cast<int>(static_cast<long long>(rows) * k / workers); };
    for (int k = 1; k < workers; ++k) {
        try {
            threads.emplace_back(count_cells, p, width, band(k), band(k + 1), pass, &parts[k - 1]);
        } catch (const std::system_error &) {
            count_cells(p, width, band(k), band(k + 1), pass, &parts[k - 1]);
        }
    }
    count_cells(p, width, 0, band(1), pass, &sum);
    for (std::thread &t : threads) t.join();
    for (const Bins &part : parts)
        for (size_t i = 0; i < kBins; ++i) sum[i] += part[i];
    return true;
}

// The same median from 8-bit pixels: every cell is finite and |a - b - c + d| / 2 is
// n / 2 for a whole n of 0 .. 1020, exactly as in floats, so the cells are counted
// once by n (`workers` threads share the rows) and the median is the float n / 2 of
// rank cells / 2 - the value the float version gives for the image widened to floats.
constexpr size_t kByteCells = 1021;
using ByteBins = std::array<uint64_t, kByteCells>;
inline void count_byte_cells(const uint8_t *p, int width, int y0, int y1, ByteBins *bins) {
    for (int y = y0; y < y1; ++y) {
        const uint8_t *a = p + static_cast<size_t>(y) * width, *c = a + width;
        for (int x = 0; x + 1 < width; ++x) ++(*bins)[std::abs(a[x] - a[x + 1] - c[x] + c[x + 1])];
    }
}
}  // namespace noise_detail

inline double input_noise(GrayImage image, int workers = 1) {
    using namespace noise_detail;
    const int width = image->header->width, height = image->header->height;
    const uint8_t *p = static_cast<uint8_t *>(imPixels(image));
    const int rows = std::max(height - 1, 0);
    workers = std::clamp(workers, 1, std::max(rows, 1));
    std::vector<ByteBins> parts;
    try {
        parts.resize(static_cast<size_t>(workers));
    } catch (const std::bad_alloc &) {
        return -1.0;
    }
    for (ByteBins &part : parts) part.fill(0);
    std::vector<std::thread> threads;
    auto band = [&](int k) { return static_cast<int>(static_cast<long long>(rows) * k / workers); };
    for (int k = 1; k < workers; ++k) {
        try {
            threads.emplace_back(count_byte_cells, p, width, band(k), band(k + 1), &parts[k]);
        } catch (const std::system_error &) {
            count_byte_cells(p, width, band(k), band(k + 1), &parts[k]);
        }
    }
    count_byte_cells(p, width, 0, band(1), &parts[0]);
    for (std::thread &t : threads) t.join();
    ByteBins &sum = parts[0];
    for (size_t k = 1; k < parts.size(); ++k)
        for (size_t i = 0; i < kByteCells; ++i) sum[i] += parts[k][i];
    uint64_t total = 0;
    for (uint64_t n : sum) total += n;
    if (total == 0) return 0.0;
    uint64_t rank = total / 2;
    size_t n = 0;
    while (rank >= sum[n]) rank -= sum[n++];
    const float middle = static_cast<float>(n) * 0.5f;
    return middle / 0.6745;
}

inline double input_noise(FloatImage image, int workers = 1) {
    using namespace noise_detail;
    const int width = image->header->width, height = image->header->height;
    const float *p = static_cast<float *>(imPixels(image));
    Bins bins;
    // Bits 31..20, 19..9 and 8..0 (bit 31, the sign, is 0 for every cell).
    const Pass passes[3] = {{31, 0, 20}, {20, 0, 9}, {9, 0, 0}};
    uint32_t bits = 0;
    uint64_t rank = 0;
    for (int k = 0; k < 3; ++k) {
        Pass pass = passes[k];
        pass.prefix = bits >> pass.prefix_shift;
        if (!count_all(p, width, height, pass, workers, bins)) return -1.0;
        if (k == 0) {
            uint64_t total = 0;
            for (uint64_t n : bins) total += n;
            if (total == 0) return 0.0;
            rank = total / 2;  // the rank of the median among all cells, then within its bin
        }
        uint32_t bin = 0;
        while (rank >= bins[bin]) rank -= bins[bin++];
        bits |= bin << pass.key_shift;
    }
    float middle;
    std::memcpy(&middle, &bits, sizeof middle);
    return middle / 0.6745;
}

// Standard deviation of one component of the gradient (in gradient units:
// half the 2 x 2 operator's difference sums) that independent noise of
// standard deviation 1 leaves after smoothing by `method`: the root of the sum
// of the squared responses of the smoothing and the gradient to one impulse.
// -1 when memory runs out.
inline double noise_gain(const std::string &method, float sigma, FloatVector mask) {
    const int reach = static_cast<int>(std::ceil(5.0 * sigma)) + 4;
    const int side = 2 * std::max(reach, vecGetLength(mask)) + 3;
    OwnedImage<FloatImage> impulse(static_cast<FloatImage>(imNew(IMAGE_FLOAT, side, side, 0, 0)));
    if (!impulse) return -1.0;
    static_cast<float *>(imPixels(impulse.get()))[static_cast<size_t>(side / 2) * side + side / 2] = 1.0f;
    float achieved;
    OwnedImage<FloatImage> response(
        smooth_with(method == "threads" ? "gauss" : method, impulse.get(), sigma, mask, &achieved));
    if (!response) return -1.0;
    FloatImage magnitude = nullptr;
    if (gradientMagSqrd(response.get(), &magnitude) != 0) return -1.0;
    OwnedImage<FloatImage> owned(magnitude);
    double sum = 0.0;
    const float *m = static_cast<float *>(imPixels(magnitude));
    for (size_t i = 0, n = imPixelCount(magnitude); i < n; ++i) sum += m[i];
    // sum = E(dx^2 + dy^2) of the operator's differences; one component is half of it, and
    // the gradient is half the difference sum.
    return std::sqrt(sum / 2.0) / 2.0;
}

// The default thresholds for `image` smoothed by `method` at `sigma` (`mask`: the Gaussian mask
// of that sigma, extent 4): the input's noise, at least half a grey level of `span` (the
// image's range: the maxval of integer files, the data range of float files), carried
// through the smoothing to the gradient; the input's noise is measured by `workers` threads
// (the same result for any number).  False when memory runs out.
struct Defaults {
    double noise;           // in the input's grey levels
    double gradient_noise;  // in gradient units, one component, after smoothing
    float low, high;        // thresholds in gradient units
};
// `image` is a FloatImage or a GrayImage (the same result as for its FloatImage copy).
template <class Image>
bool default_thresholds(const std::string &method, Image image, float sigma, FloatVector mask, double span,
                        Defaults *out, int workers = 1) {
    const double gain = noise_gain(method, sigma, mask);
    if (gain < 0.0) return false;
    const double measured = input_noise(image, workers);
    if (measured < 0.0) return false;
    out->noise = std::max(measured, 0.5 * std::fabs(span) / 255.0);
    out->gradient_noise = out->noise * gain;
    out->low = static_cast<float>(kDefaultLow * out->gradient_noise);
    out->high = static_cast<float>(kDefaultHigh * out->gradient_noise);
    return true;
}

}  // namespace greyedges

#endif
