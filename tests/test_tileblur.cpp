// labels: threads
// Tests of four-thread smoothing by quarters.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/image.h"
#include "core/vector.h"
#include "filters/smooth.h"
#include "filters/tileblur.h"
#include "support/images.h"

using namespace greylib;

namespace {

using Mask = OwnedVector<FloatVector>;
using greytest::AnyOwned;
using greytest::random_image;

// Pixel (x, y) counted from the first pixel.
float at(void *im, int x, int y) {
    return static_cast<const float *>(imPixels(im))[(size_t)y * imHeader(im)->width + x];
}

// The quarters as documented: left/top halves rounded down, right/bottom take the rest.
struct Quarter {
    int x, y, w, h;
};
std::vector<Quarter> quarters(int width, int height) {
    const int w2 = width / 2, h2 = height / 2;
    return {{0, 0, w2, h2}, {w2, 0, width - w2, h2}, {0, h2, w2, height - h2}, {w2, h2, width - w2, height - h2}};
}

// Every quarter of the result is smooth_Image_ of a copy of that quarter, bit for bit; this
// also shows that every pixel, odd sizes included, is written.
void expect_quarters_smoothed_alone(void *in, FloatVector mask, FloatImage out) {
    const ImageHeader *h = imHeader(in);
    for (const Quarter &q : quarters(h->width, h->height)) {
        SCOPED_TRACE(testing::Message() << "quarter at " << q.x << "," << q.y);
        AnyOwned piece(im_Crop_Into_(in, imHeader(in), nullptr, q.x, q.y, 0, 0, q.w, q.h));
        AnyOwned smoothed(smooth_Image_(piece.get(), mask));
        ASSERT_TRUE(smoothed);
        for (int y = 0; y < q.h; ++y)
            for (int x = 0; x < q.w; ++x)
                ASSERT_EQ(at(out, q.x + x, q.y + y), at(smoothed.get(), x, y)) << x << "," << y;
    }
}

TEST(Tileblur, QuartersAreSmoothedAsImagesOfTheirOwn) {
    // clang-format off
    struct Case { int type, width, height; float sigma; } cases[] = {
        {IMAGE_FLOAT, 64, 48, 1}, {IMAGE_GRAY, 40, 60, 1.5f}, {IMAGE_FLOAT, 18, 18, 1},
        // odd sizes: the right and bottom quarters are one pixel larger
        {IMAGE_FLOAT, 19, 21, 1}, {IMAGE_GRAY, 37, 18, 1}, {IMAGE_FLOAT, 1201, 301, 2},
    };
    // clang-format on
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << imTypeName(c.type) << " " << c.width << "x" << c.height);
        AnyOwned in = random_image(c.type, c.width, c.height, seed++, -5, 12);
        Mask m(smoothMakeGaussianMask(c.sigma, 4));
        OwnedImage<FloatImage> out(smoothImage_mp(in.get(), m.get()));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->header->type, IMAGE_FLOAT);
        EXPECT_EQ(out->header->width, c.width);
        EXPECT_EQ(out->header->height, c.height);
        EXPECT_EQ(out->header->xbase, 0);
        EXPECT_EQ(out->header->ybase, 0);
        expect_quarters_smoothed_alone(in.get(), m.get(), out.get());
    }
}

// Away from the seams (h columns and rows on each side of the middle), the result is that of
// smoothing the whole image, outer borders included.
TEST(Tileblur, EqualsWholeImageSmoothingAwayFromTheSeams) {
    for (int type : {IMAGE_FLOAT, IMAGE_GRAY}) {
        SCOPED_TRACE(imTypeName(type));
        const int width = 80, height = 60;
        AnyOwned in = random_image(type, width, height, 7, 3, 4);
        Mask m(smoothMakeGaussianMask(1.3f, 4));
        const int h = vecGetLength(m.get()) - 1;
        OwnedImage<FloatImage> out(smoothImage_mp(in.get(), m.get()));
        AnyOwned whole(smooth_Image_(in.get(), m.get()));
        int compared = 0, differing_at_seams = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool seam =
                    (x >= width / 2 - h && x < width / 2 + h) || (y >= height / 2 - h && y < height / 2 + h);
                if (!seam) {
                    ASSERT_EQ(at(out.get(), x, y), at(whole.get(), x, y)) << x << "," << y;
                    ++compared;
                } else if (at(out.get(), x, y) != at(whole.get(), x, y)) {
                    ++differing_at_seams;
                }
            }
        EXPECT_EQ(compared, (width - 2 * h) * (height - 2 * h));
        EXPECT_GT(differing_at_seams, 0);
    }
}

// At the seams each quarter is an image of its own: a constant stays constant, and a step on the
// middle column stays sharp.
TEST(Tileblur, SeamsBehaveAsImageBorders) {
    Mask m(smoothMakeGaussianMask(1, 4));
    auto constant = newImage<FloatImage>(30, 26);
    std::fill_n(pixels(constant.get()), 30 * 26, 7.0f);
    OwnedImage<FloatImage> flat(smoothImage_mp(constant.get(), m.get()));
    for (int k = 0; k < 30 * 26; ++k) ASSERT_NEAR(pixels(flat.get())[k], 7.0f, 7.0f * 4e-7f);

    auto step = newImage<FloatImage>(30, 26);
    for (int y = 0; y < 26; ++y)
        for (int x = 15; x < 30; ++x) step->data[y][x] = 100.0f;
    OwnedImage<FloatImage> out(smoothImage_mp(step.get(), m.get()));
    for (int y = 0; y < 26; ++y) {
        EXPECT_NEAR(out->data[y][14], 0.0f, 1e-4f);
        EXPECT_NEAR(out->data[y][15], 100.0f, 1e-4f);
    }
}

class TileblurDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TileblurDeathTest, RefusalsAreFatalAssertions) {
    Mask m(smoothMakeGaussianMask(1, 4));  // h = 4: quarters need more than 8 pixels each way
    auto small = newImage<FloatImage>(16, 16);
    EXPECT_EXIT(smoothImage_mp(small.get(), m.get()), testing::ExitedWithCode(134),
                "Assert failure: !\\(outpiece != NULL\\) \\(tileblur:");
    auto narrow = newImage<GrayImage>(17, 40);  // left quarters 8 wide, right ones 9
    EXPECT_EXIT(smoothImage_mp(narrow.get(), m.get()), testing::ExitedWithCode(134), "!\\(outpiece != NULL\\)");
    auto colour = newImage<ColorImage>(40, 40);
    EXPECT_EXIT(smoothImage_mp(colour.get(), m.get()), testing::ExitedWithCode(134), "!\\(type != ColorImage\\)");
    auto longs = newImage<LongImage>(40, 40);
    EXPECT_EXIT(smoothImage_mp(longs.get(), m.get()), testing::ExitedWithCode(134), "!\\(outpiece != NULL\\)");
    auto fine = newImage<FloatImage>(40, 40);
    EXPECT_EXIT(smoothImage_mp(fine.get(), nullptr), testing::ExitedWithCode(134), "!\\(outpiece != NULL\\)");
    EXPECT_EXIT(smoothImage_mp(nullptr, m.get()), testing::ExitedWithCode(134), "!\\(image != NULL\\)");
}

}  // namespace
