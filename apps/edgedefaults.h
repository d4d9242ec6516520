// edgedefaults: greyedges' smoothing methods and its default thresholds, shared with its tests
#ifndef GREYLIB_APPS_EDGEDEFAULTS_H
#define GREYLIB_APPS_EDGEDEFAULTS_H

#include <algorithm>
#include <cmath>
#include <string>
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

// Smooths `image` by `method`: "gauss" on one thread, "threads" the same
// smoothing shared among the processors (identical results), "box" the box
// passes approximating a Gaussian.  The box passes count pixels outside the
// image as 0, which would darken the border into a false frame of edges; the
// image is therefore padded first by repeating its edge pixels, as the Gaussian
// smoothing does, and the result cropped.  A new image of the input's size
// (with its bases for gauss and threads, bases 0 for box), or null.
// `achieved` receives the sigma of the box passes.
inline FloatImage smooth_with(const std::string &method, FloatImage image, float sigma, FloatVector mask, float *achieved) {
    *achieved = sigma;
    if (method == "gauss") return static_cast<FloatImage>(smooth_Image_(image, mask));
    if (method == "threads") return static_cast<FloatImage>(bandsmooth_Image_(image, mask, 0));
    // Four box passes reach sqrt(12 s^2 + 4) < 4 s + 2 pixels on each side for an achieved
    // sigma s of up to 1.15 times the sigma asked for.
    const int width = image->header->width, height = image->header->height;
    const int pad = static_cast<int>(std::ceil(4.6 * sigma)) + 2;
    OwnedImage<FloatImage> padded(static_cast<FloatImage>(imNew(IMAGE_FLOAT, width + 2 * pad, height + 2 * pad, 0, 0)));
    if (!padded) return nullptr;
    const float *in = static_cast<float *>(imPixels(image));
    float *p = static_cast<float *>(imPixels(padded.get()));
    const size_t pw = static_cast<size_t>(width) + 2 * pad;
    for (int y = 0; y < height + 2 * pad; ++y) {
        const float *row = in + static_cast<size_t>(std::clamp(y - pad, 0, height - 1)) * width;
        for (int x = 0; x < width + 2 * pad; ++x) p[y * pw + x] = row[std::clamp(x - pad, 0, width - 1)];
    }
    OwnedImage<FloatImage> blurred(flatblurFloatSigma(padded.get(), sigma));
    if (!blurred) return nullptr;
    *achieved = FlatblurApproxSigma;
    return static_cast<FloatImage>(im_Crop_Into_(blurred.get(), blurred->header, nullptr, pad, pad, 0, 0, width, height));
}

// Noise of the input before smoothing, in its grey levels: the median absolute
// value of the diagonal difference (a - b - c + d) / 2 of every 2 x 2 cell,
// which has the noise's own standard deviation for independent noise, divided
// by 0.6745 (the median absolute value of a unit normal variable).  The median
// ignores edges and any texture that covers less than half of the image.
inline double input_noise(FloatImage image) {
    const int width = image->header->width, height = image->header->height;
    const float *p = static_cast<float *>(imPixels(image));
    std::vector<float> cells;
    cells.reserve(static_cast<size_t>(std::max(width - 1, 0)) * std::max(height - 1, 0));
    for (int y = 0; y + 1 < height; ++y)
        for (int x = 0; x + 1 < width; ++x) {
            const float *a = p + static_cast<size_t>(y) * width + x, *c = a + width;
            const float d = std::fabs((a[0] - a[1] - c[0] + c[1]) * 0.5f);
            if (std::isfinite(d)) cells.push_back(d);
        }
    if (cells.empty()) return 0.0;
    auto middle = cells.begin() + cells.size() / 2;
    std::nth_element(cells.begin(), middle, cells.end());
    return *middle / 0.6745;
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
    OwnedImage<FloatImage> response(smooth_with(method == "threads" ? "gauss" : method, impulse.get(), sigma, mask, &achieved));
    if (!response) return -1.0;
    FloatImage magnitude = nullptr;
    if (gradientMagSqrd(response.get(), &magnitude) != 0) return -1.0;
    OwnedImage<FloatImage> owned(magnitude);
    double sum = 0.0;
    const float *m = static_cast<float *>(imPixels(magnitude));
    for (size_t i = 0; i < imPixelCount(magnitude); ++i) sum += m[i];
    // sum = E(dx^2 + dy^2) of the operator's differences; one component is half of it, and
    // the gradient is half the difference sum.
    return std::sqrt(sum / 2.0) / 2.0;
}

// The default thresholds for `image` smoothed by `method` at `sigma` (`mask`: the Gaussian mask
// of that sigma, extent 4): the input's noise, at least half a grey level of `span` (the
// image's range: the maxval of integer files, the data range of float files), carried
// through the smoothing to the gradient.  False when memory runs out.
struct Defaults {
    double noise;           // in the input's grey levels
    double gradient_noise;  // in gradient units, one component, after smoothing
    float low, high;        // thresholds in gradient units
};
inline bool default_thresholds(const std::string &method, FloatImage image, float sigma, FloatVector mask, double span,
                               Defaults *out) {
    const double gain = noise_gain(method, sigma, mask);
    if (gain < 0.0) return false;
    out->noise = std::max(input_noise(image), 0.5 * std::fabs(span) / 255.0);
    out->gradient_noise = out->noise * gain;
    out->low = static_cast<float>(kDefaultLow * out->gradient_noise);
    out->high = static_cast<float>(kDefaultHigh * out->gradient_noise);
    return true;
}

}  // namespace greyedges

#endif
