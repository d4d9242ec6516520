// smooth: Gaussian masks and separable Gaussian smoothing with lent or created storage
#include "filters/smooth.h"

#include <climits>
#include <cmath>
#include <numbers>

extern "C" FloatVector smoothMakeGaussianMask(float sigma, float extent) {
    if (std::isnan(sigma) || std::isnan(extent)) return nullptr;
    if (!(extent > 0.0f && extent < 20.0f)) extent = 4.0f;
    if (sigma < 0.0f) sigma = 1.0f;

    const float reach = sigma * extent;
    const double last = std::ceil(static_cast<double>(reach));
    if (!(last < static_cast<double>(INT_MAX))) return nullptr;  // n = last + 1 must fit
    const int n = static_cast<int>(last) + 1;

    auto mask = static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, n, 0, 0, 0, 0));
    if (!mask) return nullptr;

    const double s = static_cast<double>(sigma);
    const double scale = s * std::sqrt(2.0 * std::numbers::pi);
    for (int i = 0; i < n; ++i) {
        double weight;
        if (sigma == 0.0f) {
            weight = i == 0 ? 1.0 : 0.0;
        } else {
            const double q = static_cast<double>(static_cast<float>(i)) / s;
            weight = std::exp(-0.5 * (q * q)) / scale;
        }
        mask->data[i] = static_cast<float>(weight);
    }
    return smoothNormalizeMask(mask);
}

extern "C" FloatVector smoothNormalizeMask(FloatVector mask) {
    if (!mask) return nullptr;
    const int n = mask->header->length;
    if (n < 1) return mask;
    float *w = mask->data + mask->header->first;
    float sum = std::fabs(w[0]);
    for (int k = 1; k < n; ++k)
        sum = static_cast<float>(static_cast<double>(sum) + 2.0 * static_cast<double>(std::fabs(w[k])));
    for (int k = 0; k < n; ++k) w[k] = w[k] / sum;
    return mask;
}
