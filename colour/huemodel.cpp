// huemodel: single colours between RGB and HSV (hexcone model)
#include "colour/huemodel.h"

#include <cmath>

namespace {

// Above this magnitude a float hue no longer changes by a step of 360 (half
// its spacing exceeds 360), so the stepping loops would never end.
constexpr float kLargestSteppedHue = 8589934592.0f;  // 2^33

float step_into_circle(float h) {
    while (h < 0) h = static_cast<float>(static_cast<double>(h) + 360.0);
    while (h >= 360) h = static_cast<float>(static_cast<double>(h) - 360.0);
    return h;
}

unsigned char to_byte(float c) {
    double x = std::trunc(static_cast<double>(c) * 255.0 + 0.5);
    if (!std::isfinite(x)) return 0;
    // The low eight bits of the integer, as a two's complement store keeps them.
    double low = std::fmod(x, 256.0);
    if (low < 0) low += 256.0;
    return static_cast<unsigned char>(low);
}

}  // namespace

extern "C" {

HSV RGBFtoHSV(RGBF c) {
    float max = c.r, min = c.r;
    if (c.g > max) max = c.g;
    if (c.b > max) max = c.b;
    if (c.g < min) min = c.g;
    if (c.b < min) min = c.b;

    HSV out;
    out.v = max;
    out.s = max != 0 ? (max - min) / max : 0.0f;
    if (out.s == 0) {
        out.h = -1;
        return out;
    }
    float d = max - min;
    float sector;
    if (c.r == max)
        sector = (c.g - c.b) / d;
    else if (c.g == max)
        sector = static_cast<float>(2.0 + static_cast<double>((c.b - c.r) / d));
    else
        sector = static_cast<float>(4.0 + static_cast<double>((c.r - c.g) / d));
    out.h = step_into_circle(static_cast<float>(static_cast<double>(sector) * 60.0));
    return out;
}

HSV RGBtoHSV(RGB c) {
    RGBF f = {static_cast<float>(c.r / 255.0), static_cast<float>(c.g / 255.0), static_cast<float>(c.b / 255.0)};
    return RGBFtoHSV(f);
}

RGBF HSVtoRGBF(HSV c) {
    const RGBF invalid = {-1, -1, -1};
    float v = c.v, s = c.s;
    if (s == 0) {
        if (c.h == -1) return RGBF{v, v, v};
        return invalid;
    }
    if (!std::isfinite(c.h)) return invalid;
    float h = c.h;
    if (std::fabs(h) > kLargestSteppedHue) h = static_cast<float>(std::fmod(static_cast<double>(h), 360.0));
    h = step_into_circle(h);

    float x = static_cast<float>(static_cast<double>(h) / 60.0);
    int i = static_cast<int>(x);  // 0 ... 5: x < 6 for every float h < 360
    float f = x - static_cast<float>(i);
    double vd = v, sd = s, fd = f;
    float p = static_cast<float>(vd * (1.0 - sd));
    float q = static_cast<float>(vd * (1.0 - static_cast<double>(s * f)));
    float t = static_cast<float>(vd * (1.0 - sd * (1.0 - fd)));

    switch (i) {
        case 0: return RGBF{v, t, p};
        case 1: return RGBF{q, v, p};
        case 2: return RGBF{p, v, t};
        case 3: return RGBF{p, q, v};
        case 4: return RGBF{t, p, v};
        default: return RGBF{v, p, q};
    }
}

RGB HSVtoRGB(HSV c) {
    RGBF f = HSVtoRGBF(c);
    return RGB{to_byte(f.r), to_byte(f.g), to_byte(f.b)};
}

}  // extern "C"
