// showimage: shows an image file in an X window with its brightness gradients drawn as arrows
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/datadir.h"
#include "core/image.h"
#include "core/lasterror.h"
#include "core/textread_private.h"
#include "display/screenio.h"
#include "io/imagefile.h"

namespace {

const char kUsage[] =
    "usage: showimage [image [seconds]]\n"
    "Shows an image (PGM, PPM, PBM, PFM or PNG, 8 or 16 bits; default the bundled camera.pgm)\n"
    "with arrows along its brightness gradients, shrunk to fit the screen when it is\n"
    "larger, until a key or a mouse button is pressed in the window, the window is\n"
    "closed or, when given, the number of seconds has passed.\n";

using greylib::OwnedImage;

// Grey levels 0..255 for values running from lo to hi (all 128 when flat).
uint8_t stretched(double v, double lo, double hi) {
    if (!(hi > lo)) return 128;
    return uint8_t(std::lround(std::clamp((v - lo) / (hi - lo), 0.0, 1.0) * 255.0));
}

// The file as grey levels for the screen, read through the library so that
// every format it reads is shown: 8-bit grey as stored; PBM with set bits
// black; 16-bit samples scaled by their maxval; samples that do not read as
// 8-bit grey (fractions, values beyond 0..255) stretched from their darkest
// to their brightest value; colour as its luminance (Rec. 601 weights).
OwnedImage<GrayImage> load_for_screen(const char *path, std::string *why) {
    greyClearError();
    ImageFileInfo info;
    OwnedImage<GrayImage> grey(static_cast<GrayImage>(imLoadInfoPath(IMAGE_GRAY, path, &info)));
    if (grey) {
        // A bitmap reads as grey levels 0 and 1, 1 for a set (black) bit.
        if (std::strcmp(info.kind, "PBM") == 0) {
            uint8_t *g = greylib::pixels(grey.get());
            for (size_t i = 0, n = imPixelCount(grey.get()); i < n; ++i) g[i] = g[i] ? 0 : 255;
        }
        return grey;
    }
    *why = greyLastError();
    if (info.format < 0) return {};  // not an image file the library reads

    auto to_grey = [](int w, int h, auto &&value_at) {
        auto out = greylib::newImage<GrayImage>(w, h);
        if (!out) return out;
        const size_t n = imPixelCount(out.get());
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        for (size_t i = 0; i < n; ++i) {
            const double v = value_at(i);
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
        }
        uint8_t *g = greylib::pixels(out.get());
        for (size_t i = 0; i < n; ++i) g[i] = stretched(value_at(i), lo, hi);
        return out;
    };
    if (OwnedImage<FloatImage> f{static_cast<FloatImage>(imLoadPath(IMAGE_FLOAT, path))}) {
        const float *p = greylib::pixels(f.get());
        return to_grey(f->header->width, f->header->height, [p](size_t i) { return double(p[i]); });
    }
    if (OwnedImage<ColorImage> c{static_cast<ColorImage>(imLoadPath(IMAGE_COLOR, path))}) {
        auto out = greylib::newImage<GrayImage>(c->header->width, c->header->height);
        if (!out) return out;
        const ColorPixel *p = greylib::pixels(c.get());
        uint8_t *g = greylib::pixels(out.get());
        for (size_t i = 0, n = imPixelCount(out.get()); i < n; ++i)
            g[i] = uint8_t((299 * p[i].r + 587 * p[i].g + 114 * p[i].b + 500) / 1000);
        return out;
    }
    if (OwnedImage<FloatColorImage> c{static_cast<FloatColorImage>(imLoadPath(IMAGE_FLOAT_COLOR, path))}) {
        const FloatColorPixel *p = greylib::pixels(c.get());
        return to_grey(c->header->width, c->header->height,
                       [p](size_t i) { return 0.299 * p[i].r + 0.587 * p[i].g + 0.114 * p[i].b; });
    }
    return {};
}

struct Arrow {
    int x, y, dx, dy;
};

// Gradient of the 9 x 9 box mean on a grid, scaled so that the longest arrow
// spans most of a grid cell; weak gradients get no arrow.
std::vector<Arrow> gradient_arrows(GrayImage im, int step) {
    const int w = im->header->width, h = im->header->height, r = 4;
    auto mean = [&](int cx, int cy) {
        long sum = 0;
        for (int y = cy - r; y <= cy + r; ++y)
            for (int x = cx - r; x <= cx + r; ++x) sum += im->data[y][x];
        return double(sum) / ((2 * r + 1) * (2 * r + 1));
    };
    struct G {
        int x, y;
        double gx, gy;
    };
    std::vector<G> grads;
    double strongest = 0;
    const int first = std::max(step / 2, 2 * r);
    for (int y = first; y + 2 * r < h; y += step)
        for (int x = first; x + 2 * r < w; x += step) {
            G g{x, y, mean(x + r, y) - mean(x - r, y), mean(x, y + r) - mean(x, y - r)};
            strongest = std::max(strongest, std::hypot(g.gx, g.gy));
            grads.push_back(g);
        }
    std::vector<Arrow> arrows;
    if (strongest <= 0) return arrows;
    const double scale = 0.9 * step / strongest;
    for (const G &g : grads)
        if (std::hypot(g.gx, g.gy) > 0.15 * strongest)
            arrows.push_back({g.x, g.y, int(std::lround(g.gx * scale)), int(std::lround(g.gy * scale))});
    return arrows;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 3 || (argc > 1 && argv[1][0] == '-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string bundled = argc > 1 ? "" : bundled_data_file("camera.pgm");
    if (argc == 1 && bundled.empty()) {
        std::fputs("showimage: no image given and the bundled camera.pgm is not installed\n", stderr);
        return 1;
    }
    const char *path = argc > 1 ? argv[1] : bundled.c_str();
    double seconds = -1;
    if (argc > 2) {
        char *end = nullptr;
        seconds = greylib::cStrtod(argv[2], &end);
        if (*end || !(seconds >= 0)) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    std::string why;
    auto im = load_for_screen(path, &why);
    if (!im) {
        std::fprintf(stderr, "showimage: cannot read %s%s%s\n", path, why.empty() ? "" : ": ", why.c_str());
        return 1;
    }
    if (im->header->width == 0 || im->header->height == 0) {
        std::fprintf(stderr, "showimage: %s is empty (%d x %d pixels)\n", path, im->header->width, im->header->height);
        return 1;
    }
    if (!xOpenDisplay()) {
        std::fputs("showimage: cannot open the X display (is DISPLAY set?)\n", stderr);
        return 1;
    }
    if (!xAllocateGreyColorMap()) std::fputs("showimage: the grey ramp is incomplete\n", stderr);

    const std::string title = std::string("showimage: ") + path;
    ScreenView *view = xViewOpen(im.get(), title.c_str(), 0, 0);
    if (!view) {
        std::fputs("showimage: cannot show the image\n", stderr);
        xCloseDisplay();
        return 1;
    }
    // Arrows on a grid of 32 window pixels, whatever the image was shrunk by.
    const int step = std::max(32, int(std::lround(32 / xViewScale(view))));
    const std::vector<Arrow> arrows = gradient_arrows(im.get(), step);
    im.reset();  // the view keeps its own picture

    ScreenColor red = xAllocateNamedColor("red");
    ScreenColor yellow = xAllocateNamedColor("yellow");
    ScreenPen arrow_pen = xMakePen(.fg = red.pixel ? red.pixel : GrayMap[255], .width = 2);
    ScreenPen text_pen = xMakePen(.fg = yellow.pixel ? yellow.pixel : GrayMap[255]);
    for (const Arrow &a : arrows) xViewVector(view, arrow_pen, a.x, a.y, a.dx, a.dy);
    xViewText(view, text_pen, 12, 22, "brightness gradients; press a key or a button to quit");

    const int ended = xViewWait(view, seconds);
    xViewClose(view);
    xFreePen(arrow_pen);
    xFreePen(text_pen);
    xCloseDisplay();
    return ended < 0 ? 1 : 0;
}
