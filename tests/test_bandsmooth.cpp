// labels: threads vector
// Tests of smoothing by bands on several threads: bit-identical to one-thread smoothing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/image.h"
#include "core/lasterror.h"
#include "core/vector.h"
#include "filters/bandsmooth.h"
#include "filters/smooth.h"
#include "support/images.h"

using namespace greylib;

namespace {

using Mask = OwnedVector<FloatVector>;
using greytest::AnyOwned;
using greytest::random_image;

// Same geometry, type and pixel bits.
void expect_same(void *a, void *b) {
    // The ASSERT lines return from this helper alone, so the calling test goes on with its next
    // case; pixels are compared only once type and size agree.
    const ImageHeader *ha = imHeader(a), *hb = imHeader(b);
    ASSERT_EQ(ha->type, hb->type);
    ASSERT_EQ(ha->width, hb->width);
    ASSERT_EQ(ha->height, hb->height);
    EXPECT_EQ(ha->xbase, hb->xbase);
    EXPECT_EQ(ha->ybase, hb->ybase);
    // The byte count comes from `a` alone and fits `b` because of the checks above. Comparing
    // bytes is stricter than comparing floats: 0.0 and -0.0 would count as different.
    EXPECT_EQ(std::memcmp(ha->pixels, hb->pixels, imPixelCount(a) * ha->pixel_bytes), 0);
}

// One input image and the sigma of its mask. The tests build masks with a cut of 4 sigmas, so
// sigma 1 gives half-width h = 4, and both sides of the image must exceed 2h = 8; the 301 x 11
// colour shape just clears that with its 11 rows.
struct Shape {
    const char *label;
    int type, width, height, xbase, ybase;
    float sigma;
};

// clang-format off
const Shape kShapes[] = {
    {"grey odd sizes, based", IMAGE_GRAY, 37, 53, 5, -7, 1.0f},
    {"float odd sizes, based", IMAGE_FLOAT, 41, 67, -3, 11, 1.5f},
    {"colour odd sizes", IMAGE_COLOR, 29, 45, 2, 2, 1.0f},
    {"float, band of 16 rows", IMAGE_FLOAT, 23, 33, 0, 0, 0.5f},
    {"float, mask as long as allowed", IMAGE_FLOAT, 19, 200, 0, 0, 2.25f},  // h = 9, 2h = 18 < 19
    {"float, one-element mask", IMAGE_FLOAT, 5, 70, 0, 0, 0.0f},
    {"grey, tall and narrow", IMAGE_GRAY, 11, 301, 1, 1, 1.0f},
    {"colour, wide and low", IMAGE_COLOR, 301, 11, 0, 0, 1.0f},
    {"float, single pixel", IMAGE_FLOAT, 1, 1, 0, 0, 0.0f},
    {"float, large sigma", IMAGE_FLOAT, 120, 150, 0, 0, 8.0f},
};
// clang-format on

TEST(BandSmooth, CreatedStorageEqualsOneThreadSmoothing) {
    for (const Shape &s : kShapes) {
        AnyOwned in = random_image(s.type, s.width, s.height, 7, s.xbase, s.ybase);
        Mask mask(smoothMakeGaussianMask(s.sigma, 4.0f));
        // The one-thread result is made once per shape and serves as the reference for every
        // worker count below.
        AnyOwned expected(smooth_Image_(in.get(), mask.get()));
        ASSERT_TRUE(expected) << s.label;
        // 1 worker, the default, a few, and more workers than rows.
        for (int workers : {1, 0, 2, 3, 7, s.height + 5}) {
            // Failures inside expect_same are reported at the helper's own lines, so this trace is
            // what tells which shape and worker count failed.
            SCOPED_TRACE(testing::Message() << s.label << ", workers " << workers);
            AnyOwned got(bandsmooth_Image_(in.get(), mask.get(), workers));
            ASSERT_TRUE(got) << greyLastError();
            expect_same(got.get(), expected.get());
        }
    }
}

// Runs both smoothers on lent images, then compares the output and also what is left in the
// scratch image, so a change to the order of the two passes or to the scratch layout shows up
// here.
TEST(BandSmooth, LentStorageEqualsOneThreadSmoothing) {
    for (const Shape &s : kShapes) {
        AnyOwned in = random_image(s.type, s.width, s.height, 11, s.xbase, s.ybase);
        Mask mask(smoothMakeGaussianMask(s.sigma, 4.0f));
        // Grey and float inputs both give float results, so only colour needs another result type;
        // lent images must already have it.
        const int result = s.type == IMAGE_COLOR ? IMAGE_FLOAT_COLOR : IMAGE_FLOAT;
        // The scratch swaps the sides: a 37 x 53 input needs one of 53 x 37. Both outputs start at
        // base 9, 9 because expect_same compares bases as well.
        AnyOwned scratch1(imNew(result, s.height, s.width, 0, 0)), out1(imNew(result, s.width, s.height, 9, 9));
        ASSERT_EQ(smooth_ImageUsingStorage_(in.get(), mask.get(), scratch1.get(), out1.get()), out1.get()) << s.label;
        for (int workers : {1, 2, 5, s.height + 1}) {
            SCOPED_TRACE(testing::Message() << s.label << ", workers " << workers);
            AnyOwned scratch2(imNew(result, s.height, s.width, 3, 4)), out2(imNew(result, s.width, s.height, 9, 9));
            // Success returns the lent output itself, which out2 already owns, so the result must
            // not be wrapped in a second owner.
            ASSERT_EQ(bandsmooth_ImageUsingStorage_(in.get(), mask.get(), scratch2.get(), out2.get(), workers),
                      out2.get())
                << greyLastError();
            expect_same(out2.get(), out1.get());
            // The scratch holds the row-smoothed input transposed, as one thread leaves it.
            EXPECT_EQ(std::memcmp(imPixels(scratch2.get()), imPixels(scratch1.get()),
                                  imPixelCount(scratch1.get()) * imPixelBytes(result)),
                      0);
            // Without a lent scratch the pixels must still be the same. This output starts at
            // another base than out1, so only pixels are compared.
            AnyOwned out3(imNew(result, s.width, s.height, 0, 0));
            ASSERT_EQ(bandsmooth_ImageUsingStorage_(in.get(), mask.get(), nullptr, out3.get(), workers), out3.get());
            EXPECT_EQ(std::memcmp(imPixels(out3.get()), imPixels(out1.get()),
                                  imPixelCount(out1.get()) * imPixelBytes(result)),
                      0);
        }
    }
}

TEST(BandSmooth, InPlaceEqualsOneThreadSmoothing) {
    AnyOwned in = random_image(IMAGE_FLOAT, 40, 90, 3);
    // The reference needs its own copy of the input, taken first, because the call under test
    // overwrites `in`.
    AnyOwned copy(im_Crop_Into_(in.get(), imHeader(in.get()), nullptr, 0, 0, 0, 0, 40, 90));
    Mask mask(smoothMakeGaussianMask(1.0f, 4.0f));
    AnyOwned expected(smooth_Image_(copy.get(), mask.get()));
    // The input can double as the output only because it is a float image; a grey one would have
    // the wrong type for the result.
    ASSERT_EQ(bandsmooth_ImageUsingStorage_(in.get(), mask.get(), nullptr, in.get(), 4), in.get());
    EXPECT_EQ(std::memcmp(imPixels(in.get()), imPixels(expected.get()), 40 * 90 * sizeof(float)), 0);
}

TEST(BandSmooth, RefusalsGiveNullAndSayWhy) {
    AnyOwned grey = random_image(IMAGE_GRAY, 20, 30, 1);
    // Eight columns are one too few for half-width 4, since the width must exceed 8; the 40 rows
    // would be enough.
    AnyOwned tiny = random_image(IMAGE_FLOAT, 8, 40, 1);
    AnyOwned shorts(imNew(IMAGE_SHORT, 20, 30, 0, 0));
    AnyOwned right_out(imNew(IMAGE_FLOAT, 20, 30, 0, 0));
    AnyOwned wrong_out(imNew(IMAGE_FLOAT, 30, 20, 0, 0));
    AnyOwned wrong_type_out(imNew(IMAGE_DOUBLE, 20, 30, 0, 0));
    AnyOwned untransposed(imNew(IMAGE_FLOAT, 20, 30, 0, 0));
    Mask mask(smoothMakeGaussianMask(1.0f, 4.0f));  // h = 4: needs more than 8 x 8
    Mask empty(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 0, 0, 0, 0, 0)));
    // A null scratch or output means that none is lent. In the last case right_out is also
    // untransposed, yet the sharing message is expected, so sharing has to be tested before the
    // scratch's shape.
    struct Case {
        const char *label;
        void *image;
        FloatVector mask;
        void *scratch, *output;
        const char *text;
        // clang-format off
    } cases[] = {
        {"null image", nullptr, mask.get(), nullptr, nullptr, "bandsmooth_ImageUsingStorage_: the image is null"},
        {"null mask", grey.get(), nullptr, nullptr, nullptr, "the mask is null or empty"},
        {"empty mask", grey.get(), empty.get(), nullptr, nullptr, "the mask is null or empty"},
        {"mask too long", tiny.get(), mask.get(), nullptr, nullptr,
         "a mask of half-width 4 needs an image wider and taller than 8 pixels, not 8 x 40"},
        {"pixel type", shorts.get(), mask.get(), nullptr, nullptr,
         "must be a GrayImage, FloatImage or ColorImage, not a ShortImage"},
        {"output of another size", grey.get(), mask.get(), nullptr, wrong_out.get(),
         "the output image must be a FloatImage of 20 x 30 pixels"},
        {"output of another type", grey.get(), mask.get(), nullptr, wrong_type_out.get(),
         "the output image must be a FloatImage of 20 x 30 pixels"},
        {"scratch not transposed", grey.get(), mask.get(), untransposed.get(), right_out.get(),
         "the scratch image must be a FloatImage of 30 x 20 pixels (the input transposed)"},
        {"scratch is the output", grey.get(), mask.get(), right_out.get(), right_out.get(),
         "the scratch image shares pixels with the input or the output"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Refilled for each case, so a write made in one cannot carry over into the next. The
        // checks below sample the first and last of the 2400 bytes.
        std::memset(imPixels(right_out.get()), 0x55, 20 * 30 * sizeof(float));
        // Cleared first so that the text found afterwards can only come from this call.
        greyClearError();
        EXPECT_EQ(bandsmooth_ImageUsingStorage_(c.image, c.mask, c.scratch, c.output, 2), nullptr);
        EXPECT_NE(std::string(greyLastError()).find(c.text), std::string::npos) << greyLastError();
        // Lent images are not written by a refusal.
        const uint8_t *p = static_cast<const uint8_t *>(imPixels(right_out.get()));
        EXPECT_EQ(p[0], 0x55);
        EXPECT_EQ(p[20 * 30 * sizeof(float) - 1], 0x55);
    }
    // The shorter entry point must put its own name in the message, not that of the function
    // taking storage, hence the comparison of the whole text.
    greyClearError();
    EXPECT_EQ(bandsmooth_Image_(nullptr, mask.get(), 0), nullptr);
    EXPECT_STREQ(greyLastError(), "bandsmooth_Image_: the image is null");
}

// The count depends on the machine, so only the lower bound of one worker can be checked.
TEST(BandSmooth, DefaultWorkersAreTheProcessors) { EXPECT_GE(bandsmoothWorkers(), 1); }

}  // namespace
