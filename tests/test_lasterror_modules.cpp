// Tests that each routine family says why it refused a call, and that successes leave the text alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bilevel/dotload.h"
#include "bilevel/nearmap.h"
#include "bilevel/threshold.h"
#include "core/image.h"
#include "core/lasterror.h"
#include "core/vector.h"
#include "edges/chainfit.h"
#include "filters/convolve.h"
#include "filters/flatblur.h"
#include "filters/gradient.h"
#include "filters/smooth.h"
#include "support/files.h"
#include "text/textaid.h"

using namespace greylib;

namespace {

// A call and what it tells about itself: true when it failed (null or -1).
// Whatever a call makes on success it releases itself.
struct Case {
    const char *label;
    std::function<bool()> call;
    std::vector<const char *> words;  // expected in greyLastError(), in order
};

// Meant for calls that make a new image. A call that writes into a lent image must not go through
// here: on an unexpected success this would free an image that an OwnedImage still owns. Such
// cases compare the result with null directly. The comparison after the release looks at the
// pointer and not at what it pointed to.
bool released(void *image) {
    imFree(image);
    return image == nullptr;
}

// The same for vectors, taken as a plain pointer so that vectors of different element types fit.
bool released_vector(void *vector) {
    vecFree(vector);
    return vector == nullptr;
}

// read_pts on an in-memory text; true when it failed.
bool read_text(const char *text, bool want_image = false) {
    greytest::MemoryFile file(text, "r");
    // A stream that could not be opened counts as "did not fail". A refusal case then stops with a
    // message and does not pass without read_pts having run.
    if (!file.get()) return false;
    unsigned w = 0, h = 0, n = 0;
    BinaryImage bim = nullptr;
    // The image variable is handed over on request, because the frame limits of an image matter
    // only when one is to be made. "2000000000 2000000000 0" is tested that way: it has no points,
    // and the refusal concerns the image.
    point *pts = read_pts(file.get(), &w, &h, &n, want_image ? &bim : nullptr);
    // Both results are released whatever the outcome; `bim` is still null when no image was asked
    // for or made.
    imFree(bim);
    std::free(pts);
    return pts == nullptr;
}

// An image with every pixel set to `value`.
template <class H>
OwnedImage<H> filled(int width, int height, typename ImageTraits<H>::Pixel value, int xbase = 0, int ybase = 0) {
    OwnedImage<H> im = newImage<H>(width, height, xbase, ybase);
    // Relies on the pixels lying in one unbroken run of imPixelCount values, so no row needs
    // handling of its own.
    std::fill(pixels(im.get()), pixels(im.get()) + imPixelCount(im.get()), value);
    return im;
}

// Checks a message piece by piece, so the wording between the pieces may change. It also holds
// every message to one form: a single line, not empty, without a full stop at the end.
void expect_words(const std::string &text, const std::vector<const char *> &words) {
    size_t at = 0;
    for (const char *w : words) {
        // The search goes on behind the previous find, which enforces the order. Once
        // "im_NewOrWrap_: " is found at 0, the next piece is looked for from 15 on.
        size_t found = text.find(w, at);
        EXPECT_NE(found, std::string::npos) << "\"" << w << "\" missing from \"" << text << "\"";
        // A missing piece leaves the position as it was, so the pieces after it are still checked
        // and one run reports all that are absent.
        if (found != std::string::npos) at = found + std::strlen(w);
    }
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Has to be an ASSERT, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '.');
}

// Each row makes one routine refuse a call and lists the routine name followed by parts of the
// reason, often with the offending numbers. Several rows cast an image to a wrong handle type; the
// routine has to notice this from the type stored in the image, as the cast hides it from the
// compiler.
TEST(LastErrorModules, EachFamilyNamesRoutineArgumentAndReason) {
    auto grey4 = filled<GrayImage>(4, 4, 7);
    auto float4 = filled<FloatImage>(4, 4, 1.0f);
    // Large enough for the 5-weight mask below, which needs 9 x 9 pixels. Rows that use it
    // therefore reach the check they are about, such as the null mask or the shared scratch image,
    // and are not refused for size.
    auto float10 = filled<FloatImage>(10, 10, 1.0f);
    // Differs in size from the 4 x 4 input, which makes it a wrong output for gradientMag.
    auto float3 = filled<FloatImage>(3, 3, 1.0f);
    auto binary = filled<BinaryImage>(10, 10, 0);
    auto colour = newImage<ColorImage>(4, 4);
    // Four columns starting at 32766 end at 32766 + 4 - 1 = 32769, past the largest 16-bit
    // coordinate, 32767. The image itself is valid, so the refusal must come from splitAndMerge.
    auto far_edges = filled<BinaryImage>(4, 4, 0, 32766, 0);
    FloatVector mask = smoothMakeGaussianMask(1.0f, 4.0f);  // 5 weights
    // With a null mask the size and type rows would be refused for the wrong reason, so the test
    // stops here.
    ASSERT_NE(mask, nullptr);
    point inside{1, 1};

    // clang-format off
    const Case cases[] = {
        {"image: unknown type", [] { return released(imNew(3, 2, 2, 0, 0)); },
         {"im_NewOrWrap_: ", "unknown image type code 3"}},
        {"image: negative size", [] { return released(imNew(IMAGE_GRAY, -1, 2, 0, 0)); },
         {"im_NewOrWrap_: ", "must not be negative, got -1 x 2"}},
        {"image: bases past the 32-bit range", [] { return released(imNew(IMAGE_GRAY, 2, 2, INT_MAX, 0)); },
         {"im_NewOrWrap_: ", "beyond the 32-bit range"}},
        {"image: too large for the address space",
         [] { return released(imNew(IMAGE_DOUBLE, INT_MAX, INT_MAX, 0, 0)); },
         {"im_NewOrWrap_: ", "2147483647 x 2147483647 DoubleImage", "too large"}},
        {"image: out of memory (4 TiB of pixels)", [] { return released(imNew(IMAGE_GRAY, 1 << 30, 1 << 12, 0, 0)); },
         {"im_NewOrWrap_: ", "out of memory", "1073741824 x 4096 GrayImage"}},
        {"crop: block outside the source",
         [&] { return released(im_Crop_Into_(grey4.get(), grey4->header, nullptr, 2, 0, 0, 0, 3, 1)); },
         {"im_Crop_Into_: ", "3 x 1 block at 2, 0 is not inside the 4 x 4 source"}},
        {"crop: destination of another type",
         [&] { return im_Crop_Into_(grey4.get(), grey4->header, float4.get(), 0, 0, 0, 0, 1, 1) == nullptr; },
         {"im_Crop_Into_: ", "must be a GrayImage like the source, not a FloatImage"}},
        {"vector: unknown kind", [] { return released_vector(vec_New_(7, 3, 0, 4, 0, 0)); },
         {"vec_New_: ", "unknown element kind 7"}},
        {"vector: negative length", [] { return released_vector(vec_New_(VECTOR_FLOAT, -3, 0, 0, 0, 0)); },
         {"vec_New_: ", "length must not be negative, got -3"}},
        {"mask: NaN sigma", [] { return released_vector(smoothMakeGaussianMask(NAN, 4.0f)); },
         {"smoothMakeGaussianMask: ", "sigma is not a number"}},
        {"mask: infinite sigma", [] { return released_vector(smoothMakeGaussianMask(INFINITY, 4.0f)); },
         {"smoothMakeGaussianMask: ", "too long"}},
        {"normalise: null mask", [] { return smoothNormalizeMask(nullptr) == nullptr; },
         {"smoothNormalizeMask: ", "mask is null"}},
        {"smooth: image too small for the mask", [&] { return released(smooth_Image_(float4.get(), mask)); },
         {"smooth_Image_: ", "mask of 5 weights needs an image of at least 9 x 9 pixels, got 4 x 4"}},
        {"smooth: unsupported type", [&] { return released(smooth_Image_(binary.get(), mask)); },
         {"smooth_Image_: ", "GrayImage, FloatImage or ColorImage, not a BinaryImage"}},
        {"smooth: null mask", [&] { return released(smooth_Image_(float10.get(), nullptr)); },
         {"smooth_Image_: ", "mask is null"}},
        {"smooth: lent output of another size",
         [&] { return smooth_ImageUsingStorage_(float10.get(), mask, nullptr, float4.get()) == nullptr; },
         {"smooth_ImageUsingStorage_: ", "output image must be 10 x 10", "got 4 x 4"}},
        {"smooth: scratch that is the input",
         [&] { return smooth_ImageUsingStorage_(float10.get(), mask, float10.get(), nullptr) == nullptr; },
         {"smooth_ImageUsingStorage_: ", "scratch image must not share its pixels with the input"}},
        {"convolve: grey image", [&] { return released(convolveFloatWithFloat((FloatImage)grey4.get(), float3.get())); },
         {"convolveFloatWithFloat: ", "image must be a FloatImage, not a GrayImage"}},
        {"convolve: null kernel", [&] { return released(convolveFloatWithFloat(float4.get(), nullptr)); },
         {"convolveFloatWithFloat: ", "kernel is null"}},
        {"box: negative extent", [&] { return released(flatblurFloat(float4.get(), 1, -1, 1, 1)); },
         {"flatblurFloat: ", "extents must not be negative", "right -1"}},
        {"box: image of another type", [&] { return released(flatblurGray((GrayImage)float4.get(), 1, 1, 1, 1)); },
         {"flatblurGray: ", "must be a GrayImage, not a FloatImage"}},
        {"box: output sharing the input's pixels",
         [&] { return flatblurFloatUsingStorage(float4.get(), 1, 1, 1, 1, float4.get()) == nullptr; },
         {"flatblurFloatUsingStorage: ", "must not share pixels with the input"}},
        {"box Gaussian: sigma 0", [&] { return released(flatblurGraySigma(grey4.get(), 0.0f)); },
         {"flatblurGraySigma: ", "sigma must be greater than 0"}},
        {"box Gaussian: sigma past the table", [&] { return released(flatblurFloatSigma(float4.get(), 1000.0f)); },
         {"flatblurFloatSigma: ", "sigma 1000 is beyond the box-width table"}},
        {"gradient: grey input",
         [&] {
             // All three start as null, so no output is lent and the type of the input is the one
             // thing to object to.
             FloatImage dx = nullptr, dy = nullptr, m = nullptr;
             return gradientFull((FloatImage)grey4.get(), &dx, &dy, &m) == -1;
         },
         {"gradientFull: ", "must be a FloatImage, not a GrayImage"}},
        {"gradient: output of another size",
         [&] {
             // A non-null variable lends its image as the output, so the size has to match the
             // input. The local copy of the pointer leaves the owner `float3` untouched whatever
             // the call does to the variable.
             FloatImage out = float3.get();
             return gradientMag(float4.get(), &out) == -1;
         },
         {"gradientMag: ", "mag image must be 4 x 4 like the input, got 3 x 3"}},
        {"gradient: null out-parameter address", [&] { return gradientX(float4.get(), nullptr) == -1; },
         {"gradientX: ", "address of the dx variable is null"}},
        {"split-and-merge: coordinates past 16 bits",
         [&] { return released_vector(splitAndMerge(far_edges.get(), 2.0f, 2.0f)); },
         {"splitAndMerge: ", "columns 32766 to 32769", "-32768 to 32767"}},
        {"split-and-merge: null image", [&] { return released_vector(splitAndMerge(nullptr, 2.0f, 2.0f)); },
         {"splitAndMerge: ", "image is null"}},
        {"intensities: null segments", [&] { return released_vector(getEdgeIntensities(grey4.get(), nullptr, 1)); },
         {"getEdgeIntensities: ", "segment vector is null"}},
        {"threshold: colour image", [&] { return released(thresh_Image_(colour.get(), 1.0f, NAN)); },
         {"thresh_Image_: ", "not a ColorImage"}},
        {"threshold in place: null image", [] { return thresh_ImageMutate_(nullptr, 1.0f, 2.0f) == -1; },
         {"thresh_ImageMutate_: ", "image is null"}},
        {"distance map: negative width", [&] { return released(nearmap_pts(-2, 3, 0, 0, 1, &inside)); },
         {"nearmap_pts: ", "must not be negative, got -2 x 3"}},
        {"run map: not a distance map", [&] { return released(nearmap_plusx((LongImage)float4.get(), 100)); },
         {"nearmap_plusx: ", "must be a LongImage, not a FloatImage"}},
        {"point file: empty", [] { return read_text(""); }, {"read_pts: ", "empty"}},
        {"point file: bad frame", [] { return read_text("4 x 1"); }, {"read_pts: ", "frame width and height"}},
        {"point file: bad count", [] { return read_text("4 3 -1"); }, {"read_pts: ", "point count"}},
        {"point file: point outside the frame", [] { return read_text("4 3 2  1 1  4 0"); },
         {"read_pts: ", "point 2 of 2", "outside the 4 x 3 frame"}},
        {"point file: frame past the image limits", [] { return read_text("2000000000 2000000000 0", true); },
         {"read_pts: ", "beyond the image limits"}},
        {"point file: unreadable image", [] { return read_text("P4 not an image"); }, {"read_pts: "}},
        {"rasterise: width past INT_MAX",
         [&] { return released(pts_to_bim(3000000000u, 2, 0, 0, 0, &inside)); },
         {"pts_to_bim: ", "must not exceed 2147483647, got 3000000000 x 2"}},
        {"format: null format", [] { return strPrintF(nullptr, nullptr) == nullptr; },
         {"strPrintF: ", "format is null"}},
        {"environment: null name", [] { return strGetEnvVar(nullptr) == nullptr; },
         {"strGetEnvVar: ", "name is null"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Plants a text that holds none of the expected pieces. A routine that fails without
        // giving a reason is then caught, where otherwise the message of the row before might
        // still be found.
        greySetError("stale text");
        // Stops the test at the first call that unexpectedly succeeds, since the text would then
        // be the planted one and the word checks would mean nothing.
        ASSERT_TRUE(c.call()) << "the call did not fail";
        expect_words(greyLastError(), c.words);
    }
    // The mask is a bare handle without an owner object, and the rows borrow it by reference, so
    // it is released after the last of them.
    vecFree(mask);
}

// Works like errno: a successful call neither sets nor clears the text. Callers must therefore
// judge by the result of a call and read the text only after a failure.
TEST(LastErrorModules, SuccessLeavesTheTextAlone) {
    // At 12 x 12 the images exceed the 9 x 9 that the 5-weight mask requires, so the smoothing row
    // succeeds.
    auto grey = filled<GrayImage>(12, 12, 9);
    auto image = filled<FloatImage>(12, 12, 2.0f);
    auto edges = filled<BinaryImage>(12, 12, 0);
    // Draws a horizontal run of eight edge pixels, columns 2 to 9 of row 6, to give splitAndMerge
    // a chain to work on.
    for (int x = 2; x < 10; ++x) edges->data[6][x] = 1;
    FloatVector mask = smoothMakeGaussianMask(1.0f, 4.0f);
    ASSERT_NE(mask, nullptr);
    // Both points lie inside the 5 x 5 frame at base 0, 0 that the distance map and rasterise rows
    // use.
    point pts[2] = {{1, 1}, {3, 2}};
    // Writable arrays, because the elements of `argv` are pointers to non-const char. The list
    // ends with null as the one passed to main does, and the count given below, 2, leaves that
    // null out.
    char arg0[] = "prog", arg1[] = "-x";
    char *argv[] = {arg0, arg1, nullptr};

    // clang-format off
    const Case cases[] = {
        {"image and crop", [&] { return released(im_Crop_Into_(grey.get(), grey->header, nullptr, 1, 1, 0, 0, 2, 2)); }, {}},
        {"vector", [] { return released_vector(vec_New_(VECTOR_RECORD, 3, 0, 8, 0, 0)); }, {}},
        {"mask", [] { return released_vector(smoothMakeGaussianMask(2.0f, 3.0f)); }, {}},
        {"smooth", [&] { return released(smooth_Image_(grey.get(), mask)); }, {}},
        {"convolve", [&] { return released(convolveFloatWithFloat(image.get(), image.get())); }, {}},
        {"box", [&] { return released(flatblurGray(grey.get(), 1, 1, 1, 1)); }, {}},
        {"box Gaussian", [&] { return released(flatblurFloatSigma(image.get(), 2.0f)); }, {}},
        {"gradient",
         [&] {
             // Starts as null so that the routine makes the image, which then belongs to this row
             // and is released before the result is returned.
             FloatImage m = nullptr;
             // The gradient routines report through an int, 0 for success, so the status is turned
             // into the table's "true when failed" here.
             bool failed = gradientMagSqrd(image.get(), &m) != 0;
             imFree(m);
             return failed;
         },
         {}},
        {"split-and-merge", [&] { return released_vector(splitAndMerge(edges.get(), 1.0f, 1.0f)); }, {}},
        {"threshold", [&] { return released(thresh_Image_(grey.get(), 5.0f, 20.0f)); }, {}},
        {"distance map", [&] { return released(nearmap_pts(5, 5, 0, 0, 2, pts)); }, {}},
        {"rasterise", [&] { return released(pts_to_bim(5, 5, 0, 0, 2, pts)); }, {}},
        {"point text file", [] { return read_text("4 3 1  1 2", true); }, {}},
        {"point image file", [] { return read_text("P1 3 2 0 1 0 1 0 1"); }, {}},
        {"provenance", [&] {
             // The result is a string and neither an image nor a vector, so this row does its own
             // release.
             DynStr s = strNewComment(2, argv, nullptr, nullptr, nullptr);
             strFree(s);
             return s == nullptr;
         },
         {}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Set anew for each row, so a changed text can be traced to the one call in between.
        greySetError("earlier failure");
        // Prints the text when a call fails against expectation, which gives the routine's own
        // reason in the test log.
        ASSERT_FALSE(c.call()) << greyLastError();
        // Compares the complete text: clearing it is as wrong here as replacing it.
        EXPECT_STREQ(greyLastError(), "earlier failure");
    }
    // Released after the loop because the smoothing row uses it through a reference.
    vecFree(mask);
}

}  // namespace
