// screenio: X windows, a grey ramp, pens, line drawing, image display, button polling and image views
#include "display/screenio.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    double q[4] = {double(x1 - kCoordMin), double(kCoordMax - x1), double(y1 - kCoordMin), double(kCoordMax - y1)};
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

void draw_segment(ScreenWindow w, ScreenPen pen, long long x1, long long y1, long long x2, long long y2) {
    if (clip_segment(x1, y1, x2, y2))
        XDrawLine(st.display, w.id, static_cast<GC>(pen.gc), int(x1), int(y1), int(x2), int(y2));
}

// Cached X images.  On an 8-bit display the X image's data is the image's own
// pixel block; it must be detached before Xlib frees the X image.
void destroy_ximage(XImage *xi, const ImageHeader *h) {
    if (xi->data == static_cast<char *>(h->pixels)) xi->data = nullptr;
    XDestroyImage(xi);
}

extern "C" void release_display_cache(ImageHeader *h) { destroy_ximage(static_cast<XImage *>(h->display_cache), h); }

// An X image that shares the grey image's bytes, or null when this display
// cannot take them as they are (one byte per pixel, rows without padding).
XImage *make_shared_ximage(ImageHeader *h) {
    if (st.depth != 8) return nullptr;
    XImage *xi = XCreateImage(st.display, st.visual, 8, ZPixmap, 0, static_cast<char *>(h->pixels), unsigned(h->width),
                              unsigned(h->height), 8, 0);
    if (xi && (xi->bits_per_pixel != 8 || xi->bytes_per_line != h->width)) {
        destroy_ximage(xi, h);
        xi = nullptr;
    }
    return xi;
}

// An X image of the display's own depth with a buffer of its own.
XImage *make_converted_ximage(const ImageHeader *h) {
    XImage *xi = XCreateImage(st.display, st.visual, unsigned(st.depth), ZPixmap, 0, nullptr, unsigned(h->width),
                              unsigned(h->height), 32, 0);
    if (!xi) return nullptr;
    size_t bytes;
    if (xi->bytes_per_line <= 0 || __builtin_mul_overflow(size_t(xi->bytes_per_line), size_t(h->height), &bytes) ||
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
    if (!st.display || width < 1 || width > kSizeMax || height < 1 || height > kSizeMax || !coord_fits(x) ||
        !coord_fits(y))
        return {0};
    Window w = XCreateSimpleWindow(st.display, st.root, x, y, unsigned(width), unsigned(height), 2, st.black, st.white);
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
    XDrawRectangle(st.display, window.id, static_cast<GC>(pen.gc), int(x1), int(y1), unsigned(x2 - x1),
                   unsigned(y2 - y1));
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
    if (v.function < GXclear || v.function > GXset || v.line_width < 0 || v.line_width > kSizeMax ||
        v.line_style < LineSolid || v.line_style > LineDoubleDash || v.fill_style < FillSolid ||
        v.fill_style > FillOpaqueStippled)
        return {nullptr};
    const unsigned long mask = GCFunction | GCForeground | GCBackground | GCLineWidth | GCLineStyle | GCFillStyle;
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
        ucharRemap(static_cast<unsigned char *>(h->pixels), imPixelCount(image), GrayMapUChar, nullptr);
    else
        fill_converted(xi, image);
    XPutImage(st.display, window.id, st.copy_gc, xi, 0, 0, 0, 0, unsigned(h->width), unsigned(h->height));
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
    if (XCheckWindowEvent(st.display, window.id, ButtonPressMask, &ev) && ev.xbutton.window == window.id)
        return int(ev.xbutton.button);
    return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Views: an image in a window that looks after itself

namespace {

// The picture lives in a pixmap that is the window's background, so the server
// repaints every exposed part by itself, also while the program is busy.
struct ViewState {
    Display *display;  // the connection the window and picture belong to
    Window window;
    Pixmap picture;
    int width, height;        // of the window and the picture
    double scale_x, scale_y;  // window pixels per image pixel, at most 1
    int xbase, ybase;         // of the image shown
    Atom protocols, delete_window;
    bool window_gone;  // destroyed by someone else: nothing left to destroy
};

// The largest scale, at most 1, at which an image of w x h pixels fits the
// screen with a border of `border` pixels on each side.
double fitting_scale(int w, int h, int border) {
    const int screen_w = DisplayWidth(st.display, st.screen) - 2 * border;
    const int screen_h = DisplayHeight(st.display, st.screen) - 2 * border;
    double scale = std::min({1.0, double(std::max(screen_w, 1)) / w, double(std::max(screen_h, 1)) / h});
    return scale;
}

// The image shrunk to w x h by averaging the pixels of the source that fall
// into each destination pixel (every source pixel belongs to exactly one).
greylib::OwnedImage<GrayImage> shrink(GrayImage image, int w, int h) {
    const ImageHeader *hd = image->header;
    auto out = greylib::newImage<GrayImage>(w, h);
    if (!out) return out;
    const auto *src = static_cast<const unsigned char *>(hd->pixels);
    auto *dst = greylib::pixels(out.get());
    const long long sw = hd->width, sh = hd->height;
    for (int y = 0; y < h; ++y) {
        const long long y0 = y * sh / h, y1 = std::max(y0 + 1, (y + 1) * sh / h);
        for (int x = 0; x < w; ++x) {
            const long long x0 = x * sw / w, x1 = std::max(x0 + 1, (x + 1) * sw / w);
            unsigned long long sum = 0;
            for (long long yy = y0; yy < y1; ++yy)
                for (long long xx = x0; xx < x1; ++xx) sum += src[yy * sw + xx];
            const unsigned long long n = (unsigned long long)((y1 - y0) * (x1 - x0));
            dst[size_t(y) * size_t(w) + size_t(x)] = (unsigned char)((sum + n / 2) / n);
        }
    }
    return out;
}

// Another client may destroy a view's window at any moment, so a request for
// it can fail before its DestroyNotify is seen.  Such errors are expected and
// passed over; every other error goes to the handler that was there before.
std::vector<Window> view_windows;
XErrorHandler earlier_handler = nullptr;

int view_error_handler(Display *d, XErrorEvent *e) {
    if ((e->error_code == BadWindow || e->error_code == BadDrawable) &&
        std::find(view_windows.begin(), view_windows.end(), Window(e->resourceid)) != view_windows.end())
        return 0;
    return earlier_handler ? earlier_handler(d, e) : 0;
}

void watch_view_window(Window w) {
    XErrorHandler current = XSetErrorHandler(view_error_handler);
    if (current != view_error_handler) earlier_handler = current;
    view_windows.push_back(w);
}

void forget_view_window(Window w) {
    view_windows.erase(std::remove(view_windows.begin(), view_windows.end(), w), view_windows.end());
}

}  // namespace

struct ScreenView {
    ViewState v;
};

extern "C" {

ScreenView *xViewOpen(GrayImage image, const char *title, int x, int y) {
    if (!st.display || !image || !image->header || image->header->type != IMAGE_GRAY) return nullptr;
    const ImageHeader *h = image->header;
    if (h->width < 1 || h->height < 1 || !coord_fits(x) || !coord_fits(y)) return nullptr;
    constexpr int kBorder = 2;
    const double scale = fitting_scale(h->width, h->height, kBorder);
    const int w = std::max(1, int(std::floor(h->width * scale))), ht = std::max(1, int(std::floor(h->height * scale)));
    if (w > kSizeMax || ht > kSizeMax) return nullptr;

    // A copy at the window's size: showing remaps its bytes, never the caller's.
    auto shown = shrink(image, w, ht);
    auto *view = static_cast<ScreenView *>(std::calloc(1, sizeof(ScreenView)));
    if (!shown || !view) {
        std::free(view);
        return nullptr;
    }
    ViewState &v = view->v;
    v.display = st.display;
    v.width = w;
    v.height = ht;
    v.scale_x = double(w) / h->width;
    v.scale_y = double(ht) / h->height;
    v.xbase = h->xbase;
    v.ybase = h->ybase;
    v.picture = XCreatePixmap(st.display, st.root, unsigned(w), unsigned(ht), unsigned(st.depth));
    if (xShowImageIn(shown.get(), ScreenWindow{v.picture}) != 0) {
        XFreePixmap(st.display, v.picture);
        std::free(view);
        return nullptr;
    }

    XSetWindowAttributes a{};
    a.background_pixmap = v.picture;
    a.border_pixel = st.black;
    a.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask;
    v.window = XCreateWindow(st.display, st.root, x, y, unsigned(w), unsigned(ht), kBorder, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixmap | CWBorderPixel | CWEventMask, &a);
    const char *name = title ? title : "";
    XStoreName(st.display, v.window, name);
    XSetIconName(st.display, v.window, name);
    // Asking for the close request makes the window manager send a message
    // instead of cutting the connection.
    v.protocols = XInternAtom(st.display, "WM_PROTOCOLS", False);
    v.delete_window = XInternAtom(st.display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(st.display, v.window, &v.delete_window, 1);
    // Window managers keep a window at its requested size and leave it there.
    XSizeHints *hints = XAllocSizeHints();
    if (hints) {
        hints->flags = PPosition | PMinSize | PMaxSize;
        hints->x = x;
        hints->y = y;
        hints->min_width = hints->max_width = w;
        hints->min_height = hints->max_height = ht;
        XSetWMNormalHints(st.display, v.window, hints);
        XFree(hints);
    }
    watch_view_window(v.window);
    XMapRaised(st.display, v.window);
    XFlush(st.display);
    return view;
}

// Whether the view's window and picture belong to the open connection.
bool live(const ScreenView *view) { return view && st.display && view->v.display == st.display; }

double xViewScale(const ScreenView *view) { return view ? std::min(view->v.scale_x, view->v.scale_y) : 0; }

ScreenWindow xViewWindow(const ScreenView *view) { return {live(view) && !view->v.window_gone ? view->v.window : 0}; }

void xViewLine(ScreenView *view, ScreenPen pen, double x0, double y0, double x1, double y1) {
    if (!live(view) || !pen.gc) return;
    const ViewState &v = view->v;
    // Pixel centres map to pixel centres.
    auto at = [](double c, int base, double scale) {
        double p = (c - base + 0.5) * scale - 0.5;
        return (long long)std::llround(std::clamp(p, -1e15, 1e15));
    };
    draw_segment(ScreenWindow{v.picture}, pen, at(x0, v.xbase, v.scale_x), at(y0, v.ybase, v.scale_y),
                 at(x1, v.xbase, v.scale_x), at(y1, v.ybase, v.scale_y));
}

void xViewVector(ScreenView *view, ScreenPen pen, int x, int y, int dx, int dy) {
    if (!view) return;
    const double tx = double(x) + dx, ty = double(y) + dy;
    const double bx = double(x + (3 * (long long)dx) / 4), by = double(y + (3 * (long long)dy) / 4);
    const double ox = dx / 4, oy = dy / 4;
    xViewLine(view, pen, x, y, tx, ty);
    xViewLine(view, pen, tx, ty, bx + oy, by - ox);
    xViewLine(view, pen, tx, ty, bx - oy, by + ox);
}

void xViewText(ScreenView *view, ScreenPen pen, int x, int y, const char *text) {
    if (live(view)) xDrawString(ScreenWindow{view->v.picture}, pen, x, y, text);
}

void xViewRefresh(ScreenView *view) {
    if (!live(view) || view->v.window_gone) return;
    XClearWindow(st.display, view->v.window);  // repaints from the picture
    XFlush(st.display);
}

int xViewWait(ScreenView *view, double seconds) {
    if (!live(view)) return -1;
    ViewState &v = view->v;
    if (v.window_gone) return X_VIEW_CLOSED;
    xViewRefresh(view);
    const bool forever = !(seconds >= 0);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(forever ? 0.0 : std::min(seconds, 1e9));
    const int fd = ConnectionNumber(st.display);
    for (;;) {
        // Only this window's events are taken; others stay queued for their owners.
        XEvent ev;
        while (XCheckTypedWindowEvent(st.display, v.window, ClientMessage, &ev))
            if (ev.xclient.message_type == v.protocols && ev.xclient.format == 32 &&
                Atom(ev.xclient.data.l[0]) == v.delete_window)
                return X_VIEW_CLOSED;
        while (XCheckWindowEvent(st.display, v.window, KeyPressMask | ButtonPressMask | StructureNotifyMask, &ev)) {
            if (ev.type == KeyPress) return X_VIEW_KEY;
            if (ev.type == ButtonPress) return X_VIEW_BUTTON;
            if (ev.type == DestroyNotify) {
                v.window_gone = true;
                return X_VIEW_CLOSED;
            }
        }
        int timeout_ms = -1;
        if (!forever) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return X_VIEW_TIMEOUT;
            timeout_ms = int(std::min<long long>(left.count(), 1000));
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, forever ? 1000 : timeout_ms);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLIN)) return -1;
    }
}

void xViewClose(ScreenView *view) {
    if (!view) return;
    if (live(view)) {
        if (!view->v.window_gone) XDestroyWindow(st.display, view->v.window);
        XFreePixmap(st.display, view->v.picture);
        // Errors about the window come back by this round trip, while they
        // are still known to be expected.
        XSync(st.display, False);
    }
    forget_view_window(view->v.window);
    std::free(view);
}

}  // extern "C"
