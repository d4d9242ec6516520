// showimage: shows an 8-bit PGM image in an X window with its brightness gradients drawn as arrows
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/datadir.h"
#include "core/image.h"
#include "display/screenio.h"

namespace {

const char kUsage[] =
    "usage: showimage [image.pgm [seconds]]\n"
    "Shows a binary PGM (P5, maxval up to 255; default the bundled camera.pgm) with arrows\n"
    "along its brightness gradients, until a mouse button is pressed in the window\n"
    "or, when given, the number of seconds has passed.\n";

// Reads the next header number of a PGM file, skipping blanks and # comments.
bool read_number(FILE *f, long *value) {
    int c = std::fgetc(f);
    while (c != EOF && (std::isspace(c) || c == '#')) {
        if (c == '#')
            while (c != EOF && c != '\n') c = std::fgetc(f);
        c = std::fgetc(f);
    }
    if (c == EOF || !std::isdigit(c)) return false;
    long v = 0;
    for (; c != EOF && std::isdigit(c); c = std::fgetc(f)) {
        v = v * 10 + (c - '0');
        if (v > 1000000) return false;
    }
    *value = v;
    return c != EOF && std::isspace(c);  // exactly one blank before the pixels
}

greylib::OwnedImage<GrayImage> load_pgm(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return {};
    long w = 0, h = 0, maxval = 0;
    bool ok = std::fgetc(f) == 'P' && std::fgetc(f) == '5' && read_number(f, &w) &&
              read_number(f, &h) && read_number(f, &maxval) && w > 0 && h > 0 && w <= 65535 &&
              h <= 65535 && maxval > 0 && maxval <= 255;
    greylib::OwnedImage<GrayImage> im;
    if (ok) im = greylib::newImage<GrayImage>(int(w), int(h));
    if (im) {
        uint8_t *p = greylib::pixels(im.get());
        const size_t n = imPixelCount(im.get());
        if (std::fread(p, 1, n, f) != n) {
            im.reset();
        } else if (maxval != 255) {
            for (size_t i = 0; i < n; ++i) p[i] = uint8_t(std::lround(std::min<long>(p[i], maxval) * 255.0 / maxval));
        }
    }
    std::fclose(f);
    return im;
}

struct Arrow { int x, y, dx, dy; };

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
    struct G { int x, y; double gx, gy; };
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
        seconds = std::strtod(argv[2], &end);
        if (*end || !(seconds >= 0)) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    auto im = load_pgm(path);
    if (!im) {
        std::fprintf(stderr, "showimage: cannot read %s as a binary PGM image\n", path);
        return 1;
    }
    if (!xOpenDisplay()) {
        std::fputs("showimage: cannot open the X display (is DISPLAY set?)\n", stderr);
        return 1;
    }
    if (!xAllocateGreyColorMap()) std::fputs("showimage: the grey ramp is incomplete\n", stderr);

    // The arrows come from the grey levels, which showing the image may remap.
    const std::vector<Arrow> arrows = gradient_arrows(im.get(), 32);
    const std::string title = std::string("showimage: ") + path;
    ScreenWindow win = xShowImage(im.get(), title.c_str(), 0, 0);
    if (!win.id) {
        std::fputs("showimage: cannot show the image\n", stderr);
        xCloseDisplay();
        return 1;
    }

    ScreenColor red = xAllocateNamedColor("red");
    ScreenColor yellow = xAllocateNamedColor("yellow");
    ScreenPen arrow_pen = xMakePen(fg: red.pixel ? red.pixel : GrayMap[255], width: 2);
    ScreenPen frame_pen = xMakePen(fg: yellow.pixel ? yellow.pixel : GrayMap[255]);
    for (const Arrow &a : arrows) xDrawVector(win, arrow_pen, a.x, a.y, a.dx, a.dy);
    xDrawRectangle(win, frame_pen, 4, 4, im->header->width - 9, im->header->height - 9);
    xDrawString(win, frame_pen, 12, 22, "brightness gradients; press a button to quit");
    xFlushDisplay();

    const timespec tick{0, 20 * 1000 * 1000};
    for (double waited = 0; seconds < 0 || waited < seconds; waited += 0.02) {
        if (xGetButton(win)) break;
        nanosleep(&tick, nullptr);
    }
    xFreePen(arrow_pen);
    xFreePen(frame_pen);
    xCloseDisplay();
    return 0;
}
