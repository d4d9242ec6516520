// Tests of Gaussian masks and separable smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/image.h"
#include "core/vector.h"
#include "filters/smooth.h"

using namespace greylib;

namespace {

using Mask = OwnedVector<FloatVector>;

std::vector<float> weights(FloatVector m) {
    return std::vector<float>(m->data + m->header->first, m->data + m->header->first + m->header->length);
}

TEST(GaussianMask, WorkedValues) {
    struct Case { float sigma, extent; std::vector<double> expected; } cases[] = {
        {1.0f, 4.0f, {0.3989435, 0.2419714, 0.05399113, 0.004431861, 0.0001338306}},
        {0.5f, 4.0f, {0.7865707, 0.1064508, 0.0002638651}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sigma);
        Mask m(smoothMakeGaussianMask(c.sigma, c.extent));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->header->kind, VECTOR_FLOAT);
        EXPECT_EQ(m->header->first, 0);
        std::vector<float> w = weights(m.get());
        ASSERT_EQ(w.size(), c.expected.size());
        for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], c.expected[i] * 6e-7) << i;
    }
}

TEST(GaussianMask, LengthsAndReplacedArguments) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { const char *label; float sigma, extent; int n; float same_sigma, same_extent; } cases[] = {
        {"sigma 1 default", 1, 4, 5, 1, 4},
        {"sigma 1.5 extent 2.5", 1.5f, 2.5f, 5, 1.5f, 2.5f},
        {"exact product not rounded up", 1, 3, 4, 1, 3},
        {"float product 0.1 x 10 is 1", 0.1f, 10, 2, 0.1f, 10},
        {"float product 1.2 x 2.5 is 3", 1.2f, 2.5f, 4, 1.2f, 2.5f},
        {"sigma 2 extent 2.5", 2, 2.5f, 6, 2, 2.5f},
        {"negative sigma becomes 1", -3, 4, 5, 1, 4},
        {"extent 0 becomes 4", 0.5f, 0, 3, 0.5f, 4},
        {"extent -1 becomes 4", 0.5f, -1, 3, 0.5f, 4},
        {"extent 20 becomes 4", 0.5f, 20, 3, 0.5f, 4},
        {"extent 25 becomes 4", 0.5f, 25, 3, 0.5f, 4},
        {"infinite extent becomes 4", 0.5f, inf, 3, 0.5f, 4},
        {"extent -inf becomes 4", 0.5f, -inf, 3, 0.5f, 4},
        {"extent 19.9 is kept", 0.5f, 19.9f, 11, 0.5f, 19.9f},
        {"sigma 0", 0, 7, 1, 0, 7},
        {"sigma 0, infinite extent", 0, inf, 1, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Mask m(smoothMakeGaussianMask(c.sigma, c.extent));
        Mask same(smoothMakeGaussianMask(c.same_sigma, c.same_extent));
        ASSERT_TRUE(m && same);
        EXPECT_EQ(vecGetLength(m.get()), c.n);
        EXPECT_EQ(weights(m.get()), weights(same.get()));
        std::vector<float> w = weights(m.get());
        double sum = w[0];
        for (size_t k = 1; k < w.size(); ++k) {
            EXPECT_GE(w[k], 0.0f);
            EXPECT_LE(w[k], w[k - 1]);
            sum += 2.0 * w[k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    Mask zero(smoothMakeGaussianMask(0, 4));
    EXPECT_EQ(weights(zero.get()), std::vector<float>{1.0f});
}

TEST(GaussianMask, RefusesWhatCannotBeAMask) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(smoothMakeGaussianMask(nan, 4), nullptr);
    EXPECT_EQ(smoothMakeGaussianMask(1, nan), nullptr);
    EXPECT_EQ(smoothMakeGaussianMask(inf, 4), nullptr);
    EXPECT_EQ(smoothMakeGaussianMask(1e9f, 4), nullptr);  // n would overflow an int
}

TEST(GaussianMask, NormaliseKeepsSignsAndIsIdempotent) {
    Mask m(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 1, 0, 0, 0, 0)));
    m->data[0] = -2.0f;
    EXPECT_EQ(smoothNormalizeMask(m.get()), m.get());
    EXPECT_EQ(m->data[0], -1.0f);

    Mask g(smoothMakeGaussianMask(2, 2.5f));
    std::vector<float> before = weights(g.get());
    smoothNormalizeMask(g.get());
    std::vector<float> after = weights(g.get());
    for (size_t k = 0; k < before.size(); ++k) EXPECT_NEAR(after[k], before[k], 1e-7f);

    // Mixed signs: the sum runs over absolute values, accumulated as a float.
    Mask mixed(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 3, 2, 0, 0, 0)));
    mixed->data[2] = 0.5f;
    mixed->data[3] = -0.25f;
    mixed->data[4] = 0.125f;
    smoothNormalizeMask(mixed.get());
    EXPECT_EQ(weights(mixed.get()), (std::vector<float>{0.5f / 1.25f, -0.25f / 1.25f, 0.125f / 1.25f}));

    Mask empty(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 0, 0, 0, 0, 0)));
    EXPECT_EQ(smoothNormalizeMask(empty.get()), empty.get());
    EXPECT_EQ(smoothNormalizeMask(nullptr), nullptr);

    Mask zeros(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 2, 0, 0, 0, 0)));
    smoothNormalizeMask(zeros.get());
    EXPECT_TRUE(std::isnan(zeros->data[0]));
}

}  // namespace
