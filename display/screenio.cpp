// screenio: X windows, a grey ramp, pens, line drawing, image display and button polling
#include "display/screenio.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "display/bytelut.h"

extern "C" {
unsigned long GrayMap[256];
}

namespace {

// The one connection of the process and what xOpenDisplay records from its
// default screen.  `display` null means no display is open.
struct State {
    Display *display;
    int screen;
    Colormap colour_map;
    Visual *visual;
    Window root;
    int depth;
    unsigned long black, white;
    Font fixed_font;
    GC copy_gc;
};
State st;

unsigned char GrayMapUChar[256];

// X protocol coordinates are INT16, sizes CARD16.
constexpr long long kCoordMin = -32768, kCoordMax = 32767;
constexpr long long kSizeMax = 65535;
bool coord_fits(long long v) { return v >= kCoordMin && v <= kCoordMax; }

bool usable(ScreenWindow w, ScreenPen pen) { return st.display && w.id && pen.gc; }

// Clips the segment to the protocol's coordinate square (Liang-Barsky).
// Returns false when nothing of it lies inside.
bool clip_segment(long long &x1, long long &y1, long long &x2, long long &y2) {
    if (coord_fits(x1) && coord_fits(y1) && coord_fits(x2) && coord_fits(y2)) return true;
    double dx = double(x2 - x1), dy = double(y2 - y1);
    double p[4] = {-dx, dx, -dy, dy};
    double q[4] = {double(x1 - kCoordMin), double(kCoordMax - x1), double(y1 - kCoordMin),
                   double(kCoordMax - y1)};
    double t0 = 0, t1 = 1;
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    auto at = [](long long a, double d, double t) {
        return std::clamp((long long)std::llround(double(a) + d * t), kCoordMin, kCoordMax);
    };
    long long nx1 = at(x1, dx, t0), ny1 = at(y1, dy, t0);
    long long nx2 = at(x1, dx, t1), ny2 = at(y1, dy, t1);
    x1 = nx1, y1 = ny1, x2 = nx2, y2 = ny2;
    return true;
}

void draw_segment(ScreenWindow w, ScreenPen pen, long long x1, long long y1, long long x2,
                  long long y2) {
    if (clip_segment(x1, y1, x2, y2))
        XDrawLine(st.display, w.id, static_cast<GC>(pen.gc), int(x1), int(y1), int(x2), int(y2));
}

// Cached X images.  On an 8-bit display the X image's data is the image's own
// pixel block; it must be detached before Xlib frees the X image.
void destroy_ximage(XImage *xi, const ImageHeader *h) {
    if (xi->data == static_cast<char *>(h->pixels)) xi->data = nullptr;
    XDestroyImage(xi);
}

extern "C" void release_display_cache(ImageHeader *h) {
    destroy_ximage(static_cast<XImage *>(h->display_cache), h);
}

// An X image that shares the grey image's bytes, or null when this display
// cannot take them as they are (one byte per pixel, rows without padding).
XImage *make_shared_ximage(ImageHeader *h) {
    if (st.depth != 8) return nullptr;
    XImage *xi = XCreateImage(st.display, st.visual, 8, ZPixmap, 0, static_cast<char *>(h->pixels),
                              unsigned(h->width), unsigned(h->height), 8, 0);
    if (xi && (xi->bits_per_pixel != 8 || xi->bytes_per_line != h->width)) {
        destroy_ximage(xi, h);
        xi = nullptr;
    }
    return xi;
}

// An X image of the display's own depth with a buffer of its own.
XImage *make_converted_ximage(const ImageHeader *h) {
    XImage *xi = XCreateImage(st.display, st.visual, unsigned(st.depth), ZPixmap, 0, nullptr,
                              unsigned(h->width), unsigned(h->height), 32, 0);
    if (!xi) return nullptr;
    size_t bytes;
    if (xi->bytes_per_line <= 0 ||
        __builtin_mul_overflow(size_t(xi->bytes_per_line), size_t(h->height), &bytes) ||
        !(xi->data = static_cast<char *>(std::calloc(bytes, 1)))) {
        XDestroyImage(xi);
        return nullptr;
    }
    return xi;
}

// Writes GrayMap of every grey level of the image into the converted X image.
void fill_converted(XImage *xi, GrayImage image) {
    const ImageHeader *h = image->header;
    const auto *grey = static_cast<const unsigned char *>(h->pixels);
    const int host_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    if (xi->bits_per_pixel == 32 && xi->byte_order == host_order) {
        uint32_t wide[256];
        for (int v = 0; v < 256; ++v) wide[v] = uint32_t(GrayMap[v]);
        for (int y = 0; y < h->height; ++y) {
            char *row = xi->data + size_t(y) * size_t(xi->bytes_per_line);
            for (int x = 0; x < h->width; ++x, ++grey) std::memcpy(row + 4 * size_t(x), &wide[*grey], 4);
        }
        return;
    }
    for (int y = 0; y < h->height; ++y)
        for (int x = 0; x < h->width; ++x, ++grey) XPutPixel(xi, x, y, GrayMap[*grey]);
}

}  // namespace

extern "C" {

int xOpenDisplay(void) {
    if (st.display) return 1;
    Display *d = XOpenDisplay(nullptr);
    if (!d) return 0;
    State s{};
    s.display = d;
    s.screen = DefaultScreen(d);
    s.colour_map = DefaultColormap(d, s.screen);
    s.visual = DefaultVisual(d, s.screen);
    s.root = RootWindow(d, s.screen);
    s.depth = DefaultDepth(d, s.screen);
    s.black = BlackPixel(d, s.screen);
    s.white = WhitePixel(d, s.screen);

    s.fixed_font = XLoadFont(d, "fixed");
    XGCValues v{};
    v.function = GXcopy;
    v.foreground = s.black;
    v.background = s.white;
    v.font = s.fixed_font;
    s.copy_gc = XCreateGC(d, s.root, GCFunction | GCForeground | GCBackground | GCFont, &v);
    st = s;
    XFlush(d);
    return 1;
}

void xCloseDisplay(void) {
    if (!st.display) return;
    XFreeGC(st.display, st.copy_gc);
    XCloseDisplay(st.display);
    st = State{};
}

void xFlushDisplay(void) {
    if (st.display) XFlush(st.display);
}

void *xGetDisplay(void) { return st.display; }

int xAllocateGreyColorMap(void) {
    if (!st.display) return 0;
    for (int g = 0; g < 256; g += 4) {
        XColor c{};
        c.red = c.green = c.blue = (unsigned short)(g * 256);
        c.flags = DoRed | DoGreen | DoBlue;
        if (!XAllocColor(st.display, st.colour_map, &c)) return 0;
        for (int i = g; i < g + 4; ++i) {
            GrayMap[i] = c.pixel;
            GrayMapUChar[i] = (unsigned char)(c.pixel & 0xff);
        }
    }
    return 1;
}

ScreenColor xAllocateColor(ColorPixel rgb) {
    if (!st.display) return {0};
    XColor c{};
    c.red = (unsigned short)(rgb.r * 256);
    c.green = (unsigned short)(rgb.g * 256);
    c.blue = (unsigned short)(rgb.b * 256);
    c.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(st.display, st.colour_map, &c)) return {0};
    return {c.pixel};
}

ScreenColor xAllocateNamedColor(const char *name) {
    if (!st.display || !name) return {0};
    XColor screen_colour, exact;
    if (!XAllocNamedColor(st.display, st.colour_map, name, &screen_colour, &exact)) return {0};
    return {screen_colour.pixel};
}

ScreenWindow xNewWindow(const char *title, int width, int height, int x, int y) {
    if (!st.display || width < 1 || width > kSizeMax || height < 1 || height > kSizeMax ||
        !coord_fits(x) || !coord_fits(y))
        return {0};
    Window w = XCreateSimpleWindow(st.display, st.root, x, y, unsigned(width), unsigned(height), 2,
                                   st.black, st.white);
    const char *name = title ? title : "";
    XStoreName(st.display, w, name);
    XSetIconName(st.display, w, name);
    XMapRaised(st.display, w);
    return {w};
}

void xClearWindow(ScreenWindow window) {
    if (!st.display || !window.id) return;
    XClearWindow(st.display, window.id);
    XFlush(st.display);
}

void xKillWindow(ScreenWindow window) {
    if (st.display && window.id) XDestroyWindow(st.display, window.id);
}

void xDrawPoint(ScreenWindow window, ScreenPen pen, int x, int y) {
    if (usable(window, pen) && coord_fits(x) && coord_fits(y))
        XDrawPoint(st.display, window.id, static_cast<GC>(pen.gc), x, y);
}

void xDrawLine(ScreenWindow window, ScreenPen pen, int x1, int y1, int x2, int y2) {
    if (usable(window, pen)) draw_segment(window, pen, x1, y1, x2, y2);
}

void xDrawRectangle(ScreenWindow window, ScreenPen pen, int x, int y, int width, int height) {
    if (!usable(window, pen) || width < 0 || height < 0) return;
    // Clamped edges land outside every drawable, so the visible part is unchanged.
    long long x1 = std::clamp<long long>(x, kCoordMin, kCoordMax);
    long long y1 = std::clamp<long long>(y, kCoordMin, kCoordMax);
    long long x2 = std::clamp<long long>((long long)x + width, kCoordMin, kCoordMax);
    long long y2 = std::clamp<long long>((long long)y + height, kCoordMin, kCoordMax);
    XDrawRectangle(st.display, window.id, static_cast<GC>(pen.gc), int(x1), int(y1),
                   unsigned(x2 - x1), unsigned(y2 - y1));
}

void xDrawVector(ScreenWindow window, ScreenPen pen, int x, int y, int dx, int dy) {
    if (!usable(window, pen)) return;
    long long tx = (long long)x + dx, ty = (long long)y + dy;
    long long bx = x + (3 * (long long)dx) / 4, by = y + (3 * (long long)dy) / 4;
    long long ox = dx / 4, oy = dy / 4;
    draw_segment(window, pen, x, y, tx, ty);
    draw_segment(window, pen, tx, ty, bx + oy, by - ox);
    draw_segment(window, pen, tx, ty, bx - oy, by + ox);
}

void xDrawString(ScreenWindow window, ScreenPen pen, int x, int y, const char *text) {
    if (!usable(window, pen) || !text || !coord_fits(x) || !coord_fits(y)) return;
    GC gc = static_cast<GC>(pen.gc);
    XSetFont(st.display, gc, st.fixed_font);
    size_t len = std::strlen(text);
    XDrawString(st.display, window.id, gc, x, y, text, int(std::min<size_t>(len, 1u << 30)));
}

ScreenPen xMakePen_(PenKeywords kw) {
    if (!st.display) return {nullptr};
    const char *text = kw.text ? kw.text : "";
    XGCValues v{};
    v.foreground = _kwSpec_(" fg:", text) ? kw.fg : st.black;
    v.background = _kwSpec_(" bg:", text) ? kw.bg : st.white;
    v.function = _kwSpec_(" func:", text) ? kw.func : GXcopy;
    v.line_width = _kwSpec_(" width:", text) ? kw.width : 1;
    v.line_style = _kwSpec_(" style:", text) ? kw.style : LineSolid;
    v.fill_style = _kwSpec_(" fill:", text) ? kw.fill : FillSolid;
    // Values the server would refuse end the program in Xlib's error handler.
    if (v.function < GXclear || v.function > GXset || v.line_width < 0 ||
        v.line_width > kSizeMax || v.line_style < LineSolid || v.line_style > LineDoubleDash ||
        v.fill_style < FillSolid || v.fill_style > FillOpaqueStippled)
        return {nullptr};
    const unsigned long mask =
        GCFunction | GCForeground | GCBackground | GCLineWidth | GCLineStyle | GCFillStyle;
    return {XCreateGC(st.display, st.root, mask, &v)};
}

void xFreePen(ScreenPen pen) {
    if (st.display && pen.gc) XFreeGC(st.display, static_cast<GC>(pen.gc));
}

int xShowImageIn(GrayImage image, ScreenWindow window) {
    if (!st.display || !image || !window.id) return -1;
    ImageHeader *h = image->header;
    if (h->type != IMAGE_GRAY || h->width > kSizeMax || h->height > kSizeMax) return -1;
    if (h->width == 0 || h->height == 0) return 0;

    auto *xi = static_cast<XImage *>(h->display_cache);
    if (xi && xi->depth != st.depth) {  // cached for a display of another depth
        destroy_ximage(xi, h);
        h->display_cache = xi = nullptr;
    }
    if (!xi) {
        xi = make_shared_ximage(h);
        if (!xi) xi = make_converted_ximage(h);
        if (!xi) return -1;
        imSetReleaseHook(release_display_cache);
        h->display_cache = xi;
    }

    if (xi->data == static_cast<char *>(h->pixels))
        ucharRemap(static_cast<unsigned char *>(h->pixels), imPixelCount(image), GrayMapUChar,
                   nullptr);
    else
        fill_converted(xi, image);
    XPutImage(st.display, window.id, st.copy_gc, xi, 0, 0, 0, 0, unsigned(h->width),
              unsigned(h->height));
    XFlush(st.display);
    return 0;
}

ScreenWindow xShowImage(GrayImage image, const char *title, int x, int y) {
    if (!st.display || !image) return {0};
    const ImageHeader *h = image->header;
    if (h->type != IMAGE_GRAY) return {0};
    ScreenWindow w = xNewWindow(title, h->width, h->height, x, y);
    if (!w.id) return w;
    if (xShowImageIn(image, w) != 0) {
        xKillWindow(w);
        return {0};
    }
    return w;
}

int xGetButton(ScreenWindow window) {
    if (!st.display || !window.id) return 0;
    XSelectInput(st.display, window.id, ButtonPressMask);
    XEvent ev;
    if (XCheckWindowEvent(st.display, window.id, ButtonPressMask, &ev) &&
        ev.xbutton.window == window.id)
        return int(ev.xbutton.button);
    return 0;
}

}  // extern "C"
