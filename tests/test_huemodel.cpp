// Tests of the RGB/HSV conversions: exact values, tie rules, wrap-around, invalid input.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "colour/huemodel.h"

namespace {

// Lets a case state its expected float exactly, where a short decimal literal could land on a
// neighbouring value.
float fromBits(uint32_t b) { return std::bit_cast<float>(b); }

// Compares for equality without a tolerance, so a result that is off by one last bit fails.
// Negative and positive zero still count as equal.
void expectHSV(HSV got, float h, float s, float v) {
    EXPECT_EQ(got.h, h);
    EXPECT_EQ(got.s, s);
    EXPECT_EQ(got.v, v);
}

void expectRGBF(RGBF got, float r, float g, float b) {
    EXPECT_EQ(got.r, r);
    EXPECT_EQ(got.g, g);
    EXPECT_EQ(got.b, b);
}

// The components are bytes, compared with plain ints so that the tables can be written as numbers
// from 0 to 255.
void expectRGB(RGB got, int r, int g, int b) {
    EXPECT_EQ(got.r, r);
    EXPECT_EQ(got.g, g);
    EXPECT_EQ(got.b, b);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// Greys have no hue and are marked with h = -1 and s = 0. For 200,100,50 the maximum is 200 and
// the spread 150: s = 150 / 200 = 0.75 and h = 60 * (100 - 50) / 150 = 20, which the float steps
// turn into the value just below 20. Magenta gives 60 * (0 - 255) / 255 = -60, and 360 is added to
// reach 300.
TEST(RGBtoHSV, PrimariesGreysAndExactBits) {
    // clang-format off
    struct Case { const char *label; RGB in; float h, s, v; } cases[] = {
        {"red", {255, 0, 0}, 0, 1, 1},
        {"green", {0, 255, 0}, 120, 1, 1},
        {"blue", {0, 0, 255}, 240, 1, 1},
        {"magenta wraps from -60", {255, 0, 255}, 300, 1, 1},
        {"yellow", {255, 255, 0}, 60, 1, 1},
        {"cyan", {0, 255, 255}, 180, 1, 1},
        {"mid grey", {128, 128, 128}, -1, 0, static_cast<float>(128 / 255.0)},
        {"black", {0, 0, 0}, -1, 0, 0},
        {"white", {255, 255, 255}, -1, 0, 1},
        // Bit patterns from an independent reference of the same steps.
        {"200,100,50", {200, 100, 50}, fromBits(0x419fffff), 0.75f, fromBits(0x3f48c8c9)},
        {"17,240,99", {17, 240, 99}, fromBits(0x430e1012), fromBits(0x3f6dddde), fromBits(0x3f70f0f1)},
        {"3,2,1", {3, 2, 1}, fromBits(0x41f00002), fromBits(0x3f2aaaaa), fromBits(0x3c40c0c1)},
        {"90,10,200", {90, 10, 200}, fromBits(0x4384a1af), fromBits(0x3f733333), fromBits(0x3f48c8c9)},
        {"255,1,0", {255, 1, 0}, fromBits(0x3e70f0f2), 1, 1},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        expectHSV(RGBtoHSV(c.in), c.h, c.s, c.v);
    }
}

// Worked through the formulas: for {1, 1, 0.5} red's gives 60 * (1 - 0.5) / 0.5 = 60. For {1, 0.5,
// 1} it gives -60, raised to 300. For {0.5, 1, 1} green's gives 120 + 60 * (1 - 0.5) / 0.5 = 180.
TEST(RGBFtoHSV, TiesGoToRedThenGreen) {
    // clang-format off
    struct Case { const char *label; RGBF in; float h; } cases[] = {
        {"red and green tie: red's formula", {1, 1, 0.5f}, 60},
        {"red and blue tie: red's formula, wrapped", {1, 0.5f, 1}, 300},
        {"green and blue tie: green's formula", {0.5f, 1, 1}, 180},
        {"quarter step from red", {1, 0.25f, 0}, 15},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        HSV got = RGBFtoHSV(c.in);
        EXPECT_EQ(got.h, c.h);
        EXPECT_EQ(got.v, 1);
    }
}

// Two separate ways to be grey: a maximum of 0, where a division by it has to be avoided, and
// equal components, where the spread in the hue formula is 0.
TEST(RGBFtoHSV, MaximumZeroOrEqualComponentsIsGrey) {
    expectHSV(RGBFtoHSV({0, 0, 0}), -1, 0, 0);
    expectHSV(RGBFtoHSV({0, -0.5f, 0}), -1, 0, 0);  // max 0 means s = 0 whatever min is
    expectHSV(RGBFtoHSV({0.3f, 0.3f, 0.3f}), -1, 0, 0.3f);
}

// The hue divided by 60 gives the sector and a fraction. For 90 that is sector 1 with 0.5, so red
// has fallen to 1 - 0.5 = 0.5 while green is full. Components of -1 mark invalid input, here a
// grey whose hue is not the -1 marker. Just below 360 the fraction is short of 1 by 2^-21, which
// is what remains as blue.
TEST(HSVtoRGBF, SectorsWrapAroundAndGreys) {
    // clang-format off
    struct Case { const char *label; HSV in; float r, g, b; } cases[] = {
        {"grey", {-1, 0, 0.5f}, 0.5f, 0.5f, 0.5f},
        {"grey with a hue is invalid", {30, 0, 0.5f}, -1, -1, -1},
        {"60", {60, 1, 1}, 1, 1, 0},
        {"420 wraps to 60", {420, 1, 1}, 1, 1, 0},
        {"-120 wraps to 240", {-120, 1, 1}, 0, 0, 1},
        {"360 wraps to 0", {360, 1, 1}, 1, 0, 0},
        {"-720 wraps twice", {-720, 1, 1}, 1, 0, 0},
        {"tiny negative rounds up to 360, then to 0", {-1e-6f, 1, 1}, 1, 0, 0},
        {"sector 1", {90, 1, 1}, 0.5f, 1, 0},
        {"sector 2", {150, 1, 1}, 0, 1, 0.5f},
        {"sector 3", {210, 1, 1}, 0, 0.5f, 1},
        {"sector 4", {270, 1, 1}, 0.5f, 0, 1},
        {"sector 5", {330, 1, 1}, 1, 0, 0.5f},
        {"largest hue below 360 stays in sector 5", {std::nextafter(360.0f, 0.0f), 1, 1},
         1, 0, fromBits(0x35000000)},
        // Bit patterns from an independent reference; an all-float evaluation
        // of p, q and t gives different bits for each.
        {"730.94 (two steps)", {fromBits(0x4436bc2f), fromBits(0x3f3d69fe), fromBits(0x3f6c1d7e)},
         fromBits(0x3f6c1d7e), fromBits(0x3eba89a6), fromBits(0x3e75a7d6)},
        {"288.73", {fromBits(0x43905d5e), fromBits(0x3c56dce6), fromBits(0x3e5dee6b)},
         fromBits(0x3e5d6276), fromBits(0x3e5b0558), fromBits(0x3e5dee6b)},
        {"-208.47", {fromBits(0xc3507996), fromBits(0x3f4c11d3), fromBits(0x3e0e190c)},
         fromBits(0x3ce6998d), fromBits(0x3e0e190c), fromBits(0x3db0ae5a)},
        {"340.94", {fromBits(0x43aa78b5), fromBits(0x3e01bd72), fromBits(0x3ae8a27e)},
         fromBits(0x3ae8a27e), fromBits(0x3acb28fc), fromBits(0x3ad48590)},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        expectRGBF(HSVtoRGBF(c.in), c.r, c.g, c.b);
    }
}

TEST(HSVtoRGBF, NonFiniteHueIsInvalid) {
    // A hue that is not finite cannot be brought into range by steps of 360. It is invalid at zero
    // saturation too, as that accepts just the -1 marker.
    for (float h : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(h);
        expectRGBF(HSVtoRGBF({h, 1, 1}), -1, -1, -1);
        expectRGBF(HSVtoRGBF({h, 0, 1}), -1, -1, -1);
        // The invalid marker goes through the ordinary rounding: -1 * 255 + 0.5 is -254.5, cut to
        // -254, whose low byte is 256 - 254 = 2.
        expectRGB(HSVtoRGB({h, 1, 1}), 2, 2, 2);
    }
}

// Regression: the stepping loop never ended above 2^33, where a step of 360
// rounds back to the same float.  Up to 2^33 the steps keep their result.
TEST(HSVtoRGBF, HugeHuesEndAndSteppableHuesKeepTheirSteps) {
    // Spells out the expected reduction: add or subtract 360 in double and round to float after
    // each step, until the hue lies in 0 ... 360. The rounding at each step is part of the result.
    // From 2^33 this takes about 23.9 million steps.
    auto stepped = [](float h) {
        while (h < 0) h = static_cast<float>(static_cast<double>(h) + 360.0);
        while (h >= 360) h = static_cast<float>(static_cast<double>(h) - 360.0);
        return h;
    };
    // Below 2^33 neighbouring floats are 512 apart, so a step of 360 is more than half a gap and
    // moves on. Above it they are 1024 apart, and 360 is less than half of that, so the hue would
    // stay put.
    const float limit = 8589934592.0f;  // 2^33
    for (float h : {limit, -limit}) {
        SCOPED_TRACE(h);
        float reduced = stepped(h);
        // The steps lose precision on the way, so fmod would give another hue.
        EXPECT_NE(reduced, stepped(static_cast<float>(std::fmod(static_cast<double>(h), 360.0))));
        // The reduced hue goes through the same function, so the comparison isolates the reduction
        // from the rest of the conversion.
        RGBF want = HSVtoRGBF({reduced, 0.5f, 1});
        expectRGBF(HSVtoRGBF({h, 0.5f, 1}), want.r, want.g, want.b);
    }
    for (float h : {std::nextafter(limit, kInf), -std::nextafter(limit, kInf), 1e20f, -3e38f,
                    std::numeric_limits<float>::max()}) {
        SCOPED_TRACE(h);
        // Beyond the limit fmod does the work first. It keeps the sign, so a negative hue leaves a
        // remainder between -360 and 0 that still needs one step upwards.
        float reduced = stepped(static_cast<float>(std::fmod(static_cast<double>(h), 360.0)));
        RGBF want = HSVtoRGBF({reduced, 0.5f, 1});
        expectRGBF(HSVtoRGBF({h, 0.5f, 1}), want.r, want.g, want.b);
    }
}

// Components become c * 255 + 0.5, cut toward zero, and the low byte is kept. A value of 2 gives
// 510 and so 510 - 256 = 254, while -0.5 gives -127 and so 129. Nothing is clamped. A NaN
// saturation reaches green and blue at hue 10, but red is the plain value and stays 255.
TEST(HSVtoRGB, RoundsWithoutClamping) {
    // clang-format off
    struct Case { const char *label; HSV in; int r, g, b; } cases[] = {
        {"red", {0, 1, 1}, 255, 0, 0},
        {"invalid -1 becomes -254, low byte 2", {30, 0, 0.5f}, 2, 2, 2},
        {"value 2 gives 510, low byte 254", {-1, 0, 2}, 254, 254, 254},
        {"value -0.5 gives -127 truncated toward zero, low byte 129", {-1, 0, -0.5f}, 129, 129, 129},
        {"huge value keeps the low byte of the integer", {-1, 0, 1e20f}, 0, 0, 0},
        {"NaN value gives 0", {-1, 0, kNaN}, 0, 0, 0},
        {"NaN saturation gives 0 where it enters", {10, kNaN, 1}, 255, 0, 0},
        // The double product c * 255 + 0.5 decides these; in float they round up.
        {"rounding in double 1", {fromBits(0x424980df), fromBits(0x3ea633f6), fromBits(0x3f363636)}, 181, 172, 123},
        {"rounding in double 2", {fromBits(0x438922dc), fromBits(0x3edc1fe5), fromBits(0x3f51db22)}, 170, 119, 209},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        expectRGB(HSVtoRGB(c.in), c.r, c.g, c.b);
    }
}

// Every 8-bit colour: the hue is -1 exactly for greys and in 0 ... 360
// otherwise, and converting back gives the same bytes.
TEST(RGBtoHSV, AllByteTriplesRoundTrip) {
    // Covers 256 * 256 * 256 = 16777216 colours. Mismatches are counted, and only the first five
    // are described, so a broken conversion does not flood the log.
    long mismatches = 0;
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                RGB c = {static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b)};
                HSV hsv = RGBtoHSV(c);
                bool grey = r == g && g == b;
                // Checks both directions: a grey must carry the marker -1 with zero saturation,
                // and any other colour must have a real hue below 360 and some saturation.
                bool hue_ok = grey ? hsv.h == -1 && hsv.s == 0 : hsv.h >= 0 && hsv.h < 360 && hsv.s > 0;
                RGB back = HSVtoRGB(hsv);
                if (!hue_ok || back.r != c.r || back.g != c.g || back.b != c.b) {
                    if (++mismatches <= 5)
                        ADD_FAILURE() << r << "," << g << "," << b << " -> h " << hsv.h << " s " << hsv.s << " -> "
                                      << int(back.r) << "," << int(back.g) << "," << int(back.b);
                }
            }
    EXPECT_EQ(mismatches, 0);
}
