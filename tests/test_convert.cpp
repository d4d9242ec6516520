// Tests of pixel-type conversion: as is, given and measured ranges, colour and grey, non-finite and far values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bilevel/nearmap.h"
#include "core/convert.h"
#include "core/image.h"
#include "core/lasterror.h"

using namespace greylib;

namespace {

using AnyOwned = OwnedImage<AnyImage>;
// NaN compares unequal to everything, itself included, so a wanted NaN can't be checked with
// EXPECT_EQ; expect_values tests for it with isnan instead.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// An image of `type`, w x 1, bases -2, 7, from channel values (3 a pixel for colour).
AnyOwned make(int type, std::vector<double> v) {
    const bool colour = type == IMAGE_COLOR || type == IMAGE_FLOAT_COLOR;
    // Colour images take three list entries a pixel, so six values make two pixels. The division
    // drops an incomplete last pixel without notice.
    const int w = static_cast<int>(v.size() / (colour ? 3 : 1));
    AnyOwned im(static_cast<AnyImage>(imNew(type, w, 1, -2, 7)));
    void *p = imPixels(im.get());
    // Each value must fit the source type, because converting an out-of-range double to a narrower
    // type is undefined in C++. Far or huge inputs therefore need a wide enough source, as with
    // 1e300 in a double image.
    for (int i = 0; i < w; ++i) switch (type) {
            case IMAGE_GRAY: static_cast<uint8_t *>(p)[i] = static_cast<uint8_t>(v[i]); break;
            case IMAGE_BINARY: static_cast<signed char *>(p)[i] = static_cast<signed char>(v[i]); break;
            case IMAGE_SHORT: static_cast<int16_t *>(p)[i] = static_cast<int16_t>(v[i]); break;
            case IMAGE_LONG: static_cast<int32_t *>(p)[i] = static_cast<int32_t>(v[i]); break;
            case IMAGE_FLOAT: static_cast<float *>(p)[i] = static_cast<float>(v[i]); break;
            case IMAGE_DOUBLE: static_cast<double *>(p)[i] = v[i]; break;
            case IMAGE_COLOR:
                static_cast<ColorPixel *>(p)[i] = {static_cast<uint8_t>(v[3 * i]), static_cast<uint8_t>(v[3 * i + 1]),
                                                   static_cast<uint8_t>(v[3 * i + 2])};
                break;
            case IMAGE_FLOAT_COLOR:
                static_cast<FloatColorPixel *>(p)[i] = {static_cast<float>(v[3 * i]), static_cast<float>(v[3 * i + 1]),
                                                        static_cast<float>(v[3 * i + 2])};
                break;
        }
    return im;
}

// Reads the pixels back in the layout that make takes: pixel order, with r, g, b in turn for
// colour. Every channel type here widens to double without loss, so results can be compared
// exactly.
std::vector<double> values(const void *image) {
    std::vector<double> out;
    const size_t n = imPixelCount(image);
    const void *p = imPixels(image);
    // A type without a case adds nothing to the list, which then shows up as a size mismatch in
    // expect_values.
    for (size_t i = 0; i < n; ++i) switch (imHeader(image)->type) {
            case IMAGE_GRAY: out.push_back(static_cast<const uint8_t *>(p)[i]); break;
            case IMAGE_BINARY: out.push_back(static_cast<const signed char *>(p)[i]); break;
            case IMAGE_SHORT: out.push_back(static_cast<const int16_t *>(p)[i]); break;
            case IMAGE_LONG: out.push_back(static_cast<const int32_t *>(p)[i]); break;
            case IMAGE_FLOAT: out.push_back(static_cast<const float *>(p)[i]); break;
            case IMAGE_DOUBLE: out.push_back(static_cast<const double *>(p)[i]); break;
            case IMAGE_COLOR: {
                ColorPixel c = static_cast<const ColorPixel *>(p)[i];
                out.insert(out.end(), {double(c.r), double(c.g), double(c.b)});
                break;
            }
            case IMAGE_FLOAT_COLOR: {
                FloatColorPixel c = static_cast<const FloatColorPixel *>(p)[i];
                out.insert(out.end(), {double(c.r), double(c.g), double(c.b)});
                break;
            }
        }
    return out;
}

void expect_values(const std::vector<double> &got, const std::vector<double> &want) {
    // The size check comes first because the loop indexes want by the length of got. A fatal
    // failure here leaves only this helper; the calling test runs on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "value " << i;
        else
            EXPECT_EQ(got[i], want[i]) << "value " << i;
    }
}

}  // namespace

// The distance map cases below feed IMAGE_FAR_VALUE, so they speak for maps holding NEARMAP_FAR
// only while the two constants are equal.
TEST(Convert, FarValueMatchesTheDistanceMap) { EXPECT_EQ(IMAGE_FAR_VALUE, NEARMAP_FAR); }

// Luminance weighs r, g, b by 299, 587, 114 over 1000: pure red 255 gives 76.245, so 76, and green
// gives 149.685, so 150. Three equal float channels of 0.1 must return exactly 0.1f, with no
// rounding error from the weighted sum. Between float types a finite 1e300 clamps to the largest
// float, while infinity stays infinite.
TEST(Convert, FollowsTheStatedRules) {
    // One case sends this value through a float image and wants the same number back, so it must
    // be exactly representable as a float.
    const double far = IMAGE_FAR_VALUE;
    struct Case {
        const char *label;
        int from;
        std::vector<double> in;
        // A scaled map fills 0..255 in a grey target, 0..65535 in a long one and 0..1 in a float
        // one. The middle of a range lands on a half and rounds up: 0.5 * 255 = 127.5 gives 128,
        // and 0.5 * 65535 = 32767.5 gives 32768.
        int to, scaling;
        // Ends of the range for IMAGE_SCALE_RANGE; the other modes pass 0, 0. The ends may be
        // reversed, and 255 to 0 inverts a grey image. Values beyond them clamp, so with 0..1 an
        // input of 2 gives 255. The ends may also lie 3e308 apart, a difference that overflows a
        // double.
        double lo, hi;
        // In a measured case the range comes from ordinary values alone. Inputs NaN, 2, 4,
        // infinity, 3 measure 2..4, so 3 becomes 128, infinity 255 and NaN 0. A long image of 0,
        // 100, far, 200 measures 0..200: 100 becomes 128 and far takes the top, 255. If every
        // value is the same, the range has no width and the result is 0.
        std::vector<double> want;
        // clang-format off
    } cases[] = {
        // As is: rounding halves away from zero, clamping to the type's own range.
        {"float to grey rounds and clamps", IMAGE_FLOAT, {-3, 0.5, 1.49, 254.5, 300}, IMAGE_GRAY, IMAGE_SCALE_NONE, 0, 0,
         {0, 1, 1, 255, 255}},
        {"float to short: negative halves away from zero", IMAGE_FLOAT, {-2.5, 2.5, 1e6, -1e6}, IMAGE_SHORT,
         IMAGE_SCALE_NONE, 0, 0, {-3, 3, 32767, -32768}},
        {"double to long clamps to 32 bits", IMAGE_DOUBLE, {3e9, -3e9, 7}, IMAGE_LONG, IMAGE_SCALE_NONE, 0, 0,
         {2147483647, -2147483648.0, 7}},
        {"grey to binary clamps to 0..1", IMAGE_GRAY, {0, 1, 200}, IMAGE_BINARY, IMAGE_SCALE_NONE, 0, 0, {0, 1, 1}},
        {"non-finite to an integer type", IMAGE_FLOAT, {kNaN, kInf, -kInf}, IMAGE_GRAY, IMAGE_SCALE_NONE, 0, 0,
         {0, 255, 0}},
        {"non-finite kept by float", IMAGE_DOUBLE, {kNaN, kInf, -kInf, 1e300}, IMAGE_FLOAT, IMAGE_SCALE_NONE, 0, 0,
         {kNaN, kInf, -kInf, double(std::numeric_limits<float>::max())}},
        {"16-bit to float exactly", IMAGE_LONG, {65535, 40000, 1}, IMAGE_FLOAT, IMAGE_SCALE_NONE, 0, 0,
         {65535, 40000, 1}},
        {"far value as is", IMAGE_LONG, {far}, IMAGE_FLOAT, IMAGE_SCALE_NONE, 0, 0, {far}},
        // Channels.
        {"colour to grey by luminance, halves up", IMAGE_COLOR, {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 1, 2, 7, 7, 7},
         IMAGE_GRAY, IMAGE_SCALE_NONE, 0, 0, {76, 150, 29, 1, 7}},
        {"colour to double by luminance", IMAGE_COLOR, {10, 20, 30}, IMAGE_DOUBLE, IMAGE_SCALE_NONE, 0, 0,
         {(2990.0 + 11740.0 + 3420.0) / 1000.0}},
        {"grey float colour stays exact", IMAGE_FLOAT_COLOR, {0.1, 0.1, 0.1}, IMAGE_FLOAT, IMAGE_SCALE_NONE, 0, 0,
         {double(0.1f)}},
        {"grey to colour replicates", IMAGE_GRAY, {9, 200}, IMAGE_COLOR, IMAGE_SCALE_NONE, 0, 0, {9, 9, 9, 200, 200, 200}},
        {"float colour to colour per channel", IMAGE_FLOAT_COLOR, {-1, 1.5, 999}, IMAGE_COLOR, IMAGE_SCALE_NONE, 0, 0,
         {0, 2, 255}},
        // Given ranges.
        {"range onto 8 bits", IMAGE_FLOAT, {0, 0.5, 1, -1, 2}, IMAGE_GRAY, IMAGE_SCALE_RANGE, 0, 1,
         {0, 128, 255, 0, 255}},
        {"range onto 16 bits of a LongImage", IMAGE_FLOAT, {0, 0.5, 1}, IMAGE_LONG, IMAGE_SCALE_RANGE, 0, 1,
         {0, 32768, 65535}},
        {"range upside down", IMAGE_GRAY, {0, 255}, IMAGE_GRAY, IMAGE_SCALE_RANGE, 255, 0, {255, 0}},
        {"range onto float 0..1", IMAGE_GRAY, {0, 51, 255}, IMAGE_FLOAT, IMAGE_SCALE_RANGE, 0, 255,
         {0, double(float(51.0 / 255.0)), 1}},
        {"non-finite in a range map", IMAGE_FLOAT, {kNaN, kInf, -kInf}, IMAGE_GRAY, IMAGE_SCALE_RANGE, 0, 1,
         {0, 255, 0}},
        {"NaN stays NaN in a float range map", IMAGE_FLOAT, {kNaN, kInf}, IMAGE_FLOAT, IMAGE_SCALE_RANGE, 0, 1,
         {kNaN, 1}},
        // Measured ranges.
        {"measured, non-finite left out", IMAGE_FLOAT, {kNaN, 2, 4, kInf, 3}, IMAGE_GRAY, IMAGE_SCALE_MEASURED, 0, 0,
         {0, 0, 255, 255, 128}},
        {"measured, wider than a double", IMAGE_DOUBLE, {-1.5e308, 0, 1.5e308}, IMAGE_GRAY, IMAGE_SCALE_MEASURED, 0,
         0, {0, 128, 255}},
        {"given range wider than a double", IMAGE_DOUBLE, {-1.5e308, 1.5e308}, IMAGE_LONG, IMAGE_SCALE_RANGE,
         -1.5e308, 1.5e308, {0, 65535}},
        {"measured, one value", IMAGE_FLOAT, {5, 5}, IMAGE_GRAY, IMAGE_SCALE_MEASURED, 0, 0, {0, 0}},
        {"distance map: far at the top, left out of the range", IMAGE_LONG, {0, 100, far, 200}, IMAGE_GRAY,
         IMAGE_SCALE_MEASURED, 0, 0, {0, 128, 255, 255}},
        {"distance map without features", IMAGE_LONG, {far, far}, IMAGE_GRAY, IMAGE_SCALE_MEASURED, 0, 0, {255, 255}},
        {"far with a given range", IMAGE_LONG, {far, 50}, IMAGE_LONG, IMAGE_SCALE_RANGE, 0, 100, {65535, 32768}},
    };
    // clang-format on
    for (const auto &c : cases) {
        // The checks in expect_values report their own position, so the label is what tells which
        // case failed.
        SCOPED_TRACE(c.label);
        AnyOwned in = make(c.from, c.in);
        AnyOwned out(static_cast<AnyImage>(imConvert(in.get(), c.to, c.scaling, c.lo, c.hi)));
        // A null result ends the whole test, since the header is read next; the message shows the
        // library's reason.
        ASSERT_TRUE(out) << greyLastError();
        const ImageHeader *h = out->header;
        EXPECT_EQ(h->type, c.to);
        EXPECT_EQ(h->width, in->header->width);
        // The bases set by make must carry over. They are neither zero nor equal, so a lost or
        // swapped base would show.
        EXPECT_EQ(h->xbase, -2);
        EXPECT_EQ(h->ybase, 7);
        expect_values(values(out.get()), c.want);
    }
}

// Every 8-bit colour to grey against the integer formula (exhaustive over a lattice).
TEST(Convert, LuminanceOfEveryColourLattice) {
    // Steps of 5 from 0 to 255 give 52 levels a channel, so the image needs 52 * 52 * 52 = 140608
    // pixels, one for each colour.
    AnyOwned im(static_cast<AnyImage>(imNew(IMAGE_COLOR, 52 * 52, 52, 0, 0)));
    auto *px = static_cast<ColorPixel *>(imPixels(im.get()));
    size_t i = 0;
    for (int r = 0; r < 256; r += 5)
        for (int g = 0; g < 256; g += 5)
            for (int b = 0; b < 256; b += 5) px[i++] = {uint8_t(r), uint8_t(g), uint8_t(b)};
    AnyOwned grey(static_cast<AnyImage>(imConvert(im.get(), IMAGE_GRAY, IMAGE_SCALE_NONE, 0, 0)));
    ASSERT_TRUE(grey);
    const auto *g = static_cast<const uint8_t *>(imPixels(grey.get()));
    // After the loops i holds the number of pixels written. Adding 500 before the integer division
    // rounds halves up: (1, 1, 2) gives (1114 + 500) / 1000 = 1. ASSERT stops at the first
    // mismatch instead of printing thousands.
    for (size_t k = 0; k < i; ++k) ASSERT_EQ(g[k], (299 * px[k].r + 587 * px[k].g + 114 * px[k].b + 500) / 1000) << k;
}

// Converts each of the 64 ordered pairs of types, a type to itself included, and then back to the
// starting type.
TEST(Convert, EveryTypeToEveryTypeAndBack) {
    const int types[] = {IMAGE_GRAY,   IMAGE_FLOAT, IMAGE_COLOR, IMAGE_DOUBLE,
                         IMAGE_BINARY, IMAGE_LONG,  IMAGE_SHORT, IMAGE_FLOAT_COLOR};
    for (int from : types)
        for (int to : types) {
            SCOPED_TRACE(std::string(imTypeName(from)) + " to " + imTypeName(to));
            const bool colour = from == IMAGE_COLOR || from == IMAGE_FLOAT_COLOR;
            // Both lists make two pixels, 0 and 1. A binary target clamps to 0..1, so larger
            // values would not survive the round trip. The colour pixels are grey, because a
            // single-channel target keeps only luminance.
            AnyOwned in = make(from, colour ? std::vector<double>{0, 0, 0, 1, 1, 1} : std::vector<double>{0, 1});
            AnyOwned out(static_cast<AnyImage>(imConvert(in.get(), to, IMAGE_SCALE_NONE, 0, 0)));
            ASSERT_TRUE(out);
            AnyOwned back(static_cast<AnyImage>(imConvert(out.get(), from, IMAGE_SCALE_NONE, 0, 0)));
            ASSERT_TRUE(back);
            expect_values(values(back.get()), values(in.get()));  // 0 and 1 survive every type
        }
}

TEST(Convert, RefusalsSayWhy) {
    AnyOwned grey = make(IMAGE_GRAY, {1});
    double lo = 0, hi = 0;
    struct Case {
        const char *label;
        // Borrowed pointer: the grey image above must outlive the table.
        const void *image;
        int type, scaling;
        double lo, hi;
        // A fragment looked for anywhere in the message, so the text around it may change freely.
        const char *words;
        // clang-format off
    } cases[] = {
        {"null image", nullptr, IMAGE_GRAY, IMAGE_SCALE_NONE, 0, 0, "imConvert: the image is null"},
        {"unknown type", grey.get(), 3, IMAGE_SCALE_NONE, 0, 0, "imConvert: unknown target type code 3"},
        {"unknown scaling", grey.get(), IMAGE_FLOAT, 9, 0, 0, "imConvert: unknown scaling 9"},
        {"empty range", grey.get(), IMAGE_FLOAT, IMAGE_SCALE_RANGE, 2, 2, "must be finite and not empty"},
        {"infinite range", grey.get(), IMAGE_FLOAT, IMAGE_SCALE_RANGE, 0, kInf, "must be finite and not empty"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Clearing first keeps a message left by an earlier case from satisfying the search below.
        greyClearError();
        EXPECT_EQ(imConvert(c.image, c.type, c.scaling, c.lo, c.hi), nullptr);
        EXPECT_NE(std::string(greyLastError()).find(c.words), std::string::npos) << greyLastError();
    }
    // With no finite value there is nothing to measure, and the call must return -1 and set a
    // message.
    AnyOwned nothing = make(IMAGE_FLOAT, {kNaN, kInf});
    EXPECT_EQ(imMeasureRange(nothing.get(), &lo, &hi), -1);
    EXPECT_NE(std::string(greyLastError()).find("no finite value"), std::string::npos);
    // All channels share one range: the low end -1 comes from the first pixel and the high end 8
    // from the second. The NaN channel is skipped without discarding the rest of its pixel.
    AnyOwned some = make(IMAGE_FLOAT_COLOR, {3, kNaN, -1, 8, 2, 2});
    ASSERT_EQ(imMeasureRange(some.get(), &lo, &hi), 0);
    EXPECT_EQ(lo, -1);
    EXPECT_EQ(hi, 8);
}
