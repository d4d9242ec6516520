// Tests of the X display routines against private Xvfb servers of depth 8 and 24.
// labels: x11
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/image.h"
#include "display/screenio.h"
#include "io/imagefile.h"
#include "support/files.h"
#include "xvfb_server.h"

using namespace greylib;

namespace {

// ---------------------------------------------------------------------------
// Xvfb servers, one per depth, started on first use and stopped when the
// program ends (or dies).

std::map<int, Server> servers;

// googletest calls TearDown once, after the last test, so a server is shared by the tests of its
// depth. Waiting for each server after SIGTERM makes sure it has ended and leaves no zombie.
struct StopServers : testing::Environment {
    void TearDown() override {
        for (auto &[depth, s] : servers) {
            kill(s.pid, SIGTERM);
            waitpid(s.pid, nullptr, 0);
        }
        servers.clear();
    }
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] testing::Environment *const stop_servers = testing::AddGlobalTestEnvironment(new StopServers);

// Points DISPLAY at the server of that depth, starting it if need be.
void use_server(int depth) {
    auto it = servers.find(depth);
    if (it == servers.end()) {
        Server s;
        std::string error = start_xvfb(depth, &s);
        // A failed ASSERT leaves just this function. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE, or they would go on with the DISPLAY of an earlier test.
        ASSERT_EQ(error, "");
        it = servers.emplace(depth, s).first;
    }
    // Set on each call, because tests of both depths share one process. It has to happen before
    // xOpenDisplay, since an Xlib connection picks its server when it is opened.
    setenv("DISPLAY", it->second.display.c_str(), 1);
}

// Asks the library each time instead of keeping the pointer, because the connection is closed and
// opened again between tests.
Display *dpy() { return static_cast<Display *>(xGetDisplay()); }

// The window's pixels as X pixel values, row by row; flushes and waits for the
// server first, so everything drawn before is in.
struct Grab {
    int w, h;
    std::vector<unsigned long> px;
    unsigned long at(int x, int y) const { return px[size_t(y) * w + x]; }
};
Grab grab(ScreenWindow win, int w, int h) {
    XSync(dpy(), False);
    Grab g{w, h, {}};
    // The server refuses this request with an error unless the window is mapped and the rectangle
    // lies fully on the screen, so tests have to place the windows they read accordingly.
    XImage *xi = XGetImage(dpy(), win.id, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!xi) {
        ADD_FAILURE() << "XGetImage failed";
        return g;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) g.px.push_back(XGetPixel(xi, x, y));
    XDestroyImage(xi);
    return g;
}

// Collects coordinates in a set, so drawing order and pixels painted twice make no difference.
// Tests compare the result with the exact shape expected, or its size with the window's area when
// the whole window should have one colour.
std::set<std::pair<int, int>> painted(const Grab &g, unsigned long colour) {
    std::set<std::pair<int, int>> s;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x)
            if (g.at(x, y) == colour) s.insert({x, y});
    return s;
}

// Just the fields named in the mask are filled in; the rest stay zero from the initialiser. A test
// that looks at a further field has to add its bit here.
XGCValues pen_values(ScreenPen pen) {
    XGCValues v{};
    EXPECT_TRUE(XGetGCValues(dpy(), static_cast<GC>(pen.gc),
                             GCFunction | GCForeground | GCBackground | GCLineWidth | GCLineStyle | GCFillStyle, &v));
    return v;
}

// Counts the top-level windows of all clients, so tests compare the number before and after
// instead of expecting a fixed one. Xlib allocates the child list, which the caller frees.
unsigned int root_children() {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(dpy(), DefaultRootWindow(dpy()), &root, &parent, &children, &n);
    if (children) XFree(children);
    return n;
}

// ---------------------------------------------------------------------------

class Screen : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The order matters: the server must be running and DISPLAY set before the library
        // connects, and the grey ramp and the two basic pixel values are looked up on that
        // connection.
        ASSERT_NO_FATAL_FAILURE(use_server(GetParam()));
        ASSERT_EQ(xOpenDisplay(), 1);
        ASSERT_EQ(xAllocateGreyColorMap(), 1);
        white = WhitePixel(dpy(), DefaultScreen(dpy()));
        black = BlackPixel(dpy(), DefaultScreen(dpy()));
    }
    // Closing the connection also makes the server destroy the windows that a test left open, so
    // they do not cover those of the next test.
    void TearDown() override { xCloseDisplay(); }

    // A pen in a colour that nothing else on the window uses.
    ScreenPen marker(int width = 1) {
        // The colour has unequal channels, so it cannot match a level of the grey ramp. Its pixel
        // value is kept in `colour`, which is what painted() is later asked to find.
        ScreenColor c = xAllocateColor({200, 30, 90});
        EXPECT_NE(c.pixel, 0u);
        colour = c.pixel;
        // The `name : value` form is the GNU spelling of a designated initialiser, which is not
        // valid in a function call, so xMakePen has to be a macro that builds a structure from its
        // arguments.
        return xMakePen(fg : c.pixel, width : width);
    }

    unsigned long white = 0, black = 0, colour = 0;
};

// Each TEST_P of this suite runs twice, with GetParam() giving the depth, and the test names end
// in "Depth8" or "Depth24".
INSTANTIATE_TEST_SUITE_P(Depth, Screen, testing::Values(8, 24),
                         [](const testing::TestParamInfo<int> &i) { return "Depth" + std::to_string(i.param); });

TEST_P(Screen, ServerHasTheExpectedDefaultVisual) {
    Visual *v = DefaultVisual(dpy(), DefaultScreen(dpy()));
    EXPECT_EQ(DefaultDepth(dpy(), DefaultScreen(dpy())), GetParam());
    // With PseudoColor a pixel is an index into a colour table, while with TrueColor it holds the
    // colour bits themselves. Exact pixel numbers such as 0xff0000 are therefore checked at depth
    // 24 alone.
    EXPECT_EQ(v->c_class, GetParam() == 8 ? PseudoColor : TrueColor);
    // Opening again keeps the connection.
    Display *before = dpy();
    EXPECT_EQ(xOpenDisplay(), 1);
    EXPECT_EQ(dpy(), before);
}

TEST_P(Screen, GreyRampHas64ColoursSharedByFourLevels) {
    std::set<unsigned long> distinct(GrayMap, GrayMap + 256);
    EXPECT_EQ(distinct.size(), 64u);
    Colormap cmap = DefaultColormap(dpy(), DefaultScreen(dpy()));
    for (int g = 0; g < 256; ++g) {
        SCOPED_TRACE(g);
        // Clearing the two lowest bits groups the levels in fours: 4, 5, 6 and 7 share the pixel
        // of 4. That makes 256 / 4 = 64 different colours.
        EXPECT_EQ(GrayMap[g], GrayMap[g & ~3]);
        XColor c{};
        c.pixel = GrayMap[g];
        XQueryColor(dpy(), cmap, &c);
        // Asked for (g & ~3) * 256; the server keeps eight bits per channel.
        const unsigned short want = (unsigned short)((g & ~3) * 257);
        // Multiplying by 257 repeats the byte in both halves of the 16-bit channel. Level 255
        // becomes 252, or 0xfc, and reads back as 0xfcfc.
        EXPECT_EQ(c.red, want);
        EXPECT_EQ(c.green, want);
        EXPECT_EQ(c.blue, want);
    }
    if (GetParam() == 24) {
        EXPECT_EQ(GrayMap[255], 0xfcfcfcu);
    }
}

TEST_P(Screen, ColoursByValueAndByName) {
    Colormap cmap = DefaultColormap(dpy(), DefaultScreen(dpy()));
    ScreenColor red = xAllocateColor({255, 0, 0});
    ASSERT_NE(red.pixel, 0u);
    XColor c{};
    c.pixel = red.pixel;
    XQueryColor(dpy(), cmap, &c);
    EXPECT_EQ(c.red, 65535);  // 65280 requested
    EXPECT_EQ(c.green, 0);
    EXPECT_EQ(c.blue, 0);
    // The name and the numbers must lead to the same pixel, although 65280 was requested for one
    // and full red is 65535: both are the same in eight bits.
    EXPECT_EQ(xAllocateNamedColor("red").pixel, red.pixel);
    EXPECT_EQ(xAllocateNamedColor("no such colour").pixel, 0u);
    EXPECT_EQ(xAllocateNamedColor(nullptr).pixel, 0u);
    if (GetParam() == 24) {
        EXPECT_EQ(red.pixel, 0xff0000u);
    }
}

TEST_P(Screen, PensCarryTheirKeywords) {
    ScreenPen plain = xMakePen();
    XGCValues v = pen_values(plain);
    EXPECT_EQ(v.function, GXcopy);
    EXPECT_EQ(v.foreground, black);
    EXPECT_EQ(v.background, white);
    EXPECT_EQ(v.line_width, 1);
    EXPECT_EQ(v.line_style, LineSolid);
    EXPECT_EQ(v.fill_style, FillSolid);

    // Naming one field must not disturb the others, so the remaining values are compared with the
    // defaults again.
    ScreenPen wide = xMakePen(width : 2);
    XGCValues w = pen_values(wide);
    EXPECT_EQ(w.line_width, 2);
    EXPECT_EQ(w.function, GXcopy);
    EXPECT_EQ(w.foreground, black);
    EXPECT_EQ(w.background, white);
    EXPECT_EQ(w.line_style, LineSolid);
    EXPECT_EQ(w.fill_style, FillSolid);

    ScreenPen all = xMakePen(fg
                             : GrayMap[255], bg
                             : GrayMap[0], func
                             : GXxor, width : 3, style
                             : LineOnOffDash, fill
                             : FillStippled);
    XGCValues a = pen_values(all);
    EXPECT_EQ(a.foreground, GrayMap[255]);
    EXPECT_EQ(a.background, GrayMap[0]);
    EXPECT_EQ(a.function, GXxor);
    EXPECT_EQ(a.line_width, 3);
    EXPECT_EQ(a.line_style, LineOnOffDash);
    EXPECT_EQ(a.fill_style, FillStippled);

    // Values the server would refuse give no pen instead of a protocol error.
    EXPECT_EQ(xMakePen(func : 16).gc, nullptr);
    EXPECT_EQ(xMakePen(width : -1).gc, nullptr);
    // Drawing functions run from 0 to 15, line styles from 0 to 2 and fill styles from 0 to 3, so
    // 16, 3 and 4 are the first values past each range.
    EXPECT_EQ(xMakePen(style : 3).gc, nullptr);
    EXPECT_EQ(xMakePen(fill : 4).gc, nullptr);
    // Zero in a named field is the value given, not the default.
    ScreenPen zero = xMakePen(fg : 0);
    EXPECT_EQ(pen_values(zero).foreground, 0u);
    for (ScreenPen p : {plain, wide, all, zero}) xFreePen(p);
}

TEST_P(Screen, WindowHasTheRequestedGeometry) {
    const unsigned int before = root_children();
    ScreenWindow w = xNewWindow("geometry", 120, 70, 15, 25);
    ASSERT_NE(w.id, 0u);
    XSync(dpy(), False);
    EXPECT_EQ(root_children(), before + 1);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy(), w.id, &a));
    // Width and height are those of the inside; the border of 2 is reported on its own and adds 4
    // to the space taken on the screen.
    EXPECT_EQ(a.width, 120);
    EXPECT_EQ(a.height, 70);
    EXPECT_EQ(a.x, 15);
    EXPECT_EQ(a.y, 25);
    EXPECT_EQ(a.border_width, 2);
    EXPECT_EQ(a.map_state, IsViewable);
    char *name = nullptr;
    ASSERT_TRUE(XFetchName(dpy(), w.id, &name));
    EXPECT_STREQ(name, "geometry");
    XFree(name);
    Grab g = grab(w, 120, 70);
    EXPECT_EQ(painted(g, white).size(), 120u * 70u);

    ScreenWindow untitled = xNewWindow(nullptr, 10, 10, 0, 0);
    ASSERT_NE(untitled.id, 0u);
    ASSERT_TRUE(XFetchName(dpy(), untitled.id, &name));
    EXPECT_STREQ(name, "");
    XFree(name);

    // Sizes and positions the protocol cannot carry give no window.
    EXPECT_EQ(xNewWindow("t", 0, 10, 0, 0).id, 0u);
    // Sizes travel as unsigned 16-bit numbers and must not be zero, so 65536 is one too many.
    // Positions are signed 16-bit numbers that end at 32767, so 40000 does not fit.
    EXPECT_EQ(xNewWindow("t", 10, -1, 0, 0).id, 0u);
    EXPECT_EQ(xNewWindow("t", 65536, 10, 0, 0).id, 0u);
    EXPECT_EQ(xNewWindow("t", 10, 10, 40000, 0).id, 0u);

    xKillWindow(w);
    xKillWindow(untitled);
    XSync(dpy(), False);
    // Back to the starting count: both windows are gone, and the refused calls left none behind.
    EXPECT_EQ(root_children(), before);
}

TEST_P(Screen, PointLineAndRectanglePaintExactlyTheirPixels) {
    ScreenWindow w = xNewWindow("shapes", 80, 60, 0, 0);
    ScreenPen pen = marker();
    xDrawPoint(w, pen, 3, 4);
    xDrawLine(w, pen, 10, 50, 30, 50);
    xDrawRectangle(w, pen, 40, 10, 30, 15);
    std::set<std::pair<int, int>> want{{3, 4}};
    for (int x = 10; x < 30; ++x) want.insert({x, 50});  // butt cap: the end pixel is not drawn
    // X draws the outline of a rectangle through x + width and y + height, so a width of 30 from
    // column 40 reaches column 70 and covers 31 pixels. The same holds for rows 10 to 25.
    for (int x = 40; x <= 70; ++x) want.insert({x, 10}), want.insert({x, 25});
    for (int y = 10; y <= 25; ++y) want.insert({40, y}), want.insert({70, y});
    EXPECT_EQ(painted(grab(w, 80, 60), colour), want);

    // Clearing restores the background.
    xClearWindow(w);
    EXPECT_EQ(painted(grab(w, 80, 60), white).size(), 80u * 60u);
    // A negative size draws nothing; nothing is drawn with a null pen or window.
    xDrawRectangle(w, pen, 10, 10, -5, 5);
    xDrawLine(w, ScreenPen{nullptr}, 0, 0, 50, 50);
    xDrawLine(ScreenWindow{0}, pen, 0, 0, 50, 50);
    EXPECT_EQ(painted(grab(w, 80, 60), white).size(), 80u * 60u);
    xFreePen(pen);
}

// An arrow is three lines; the server draws those same lines for comparison.
TEST_P(Screen, VectorsDrawShaftAndHeadAsSpecifiedLines) {
    struct Case {
        const char *label;
        int x, y, dx, dy;
        // The shaft comes first, then two head strokes from the tip. The stroke ends in the table
        // fit the start plus (3dx/4 + dy/4, 3dy/4 - dx/4) and plus (3dx/4 - dy/4, 3dy/4 + dx/4),
        // each quotient cut towards zero. From (70, 70) with (-9, -7) the first is 70 - 6 - 1 = 63
        // and 70 - 5 + 2 = 67.
        int lines[3][4];
        // clang-format off
    } cases[] = {
        {"right", 10, 40, 40, 0, {{10, 40, 50, 40}, {50, 40, 40, 30}, {50, 40, 40, 50}}},
        {"short left truncates", 60, 40, -5, 0, {{60, 40, 55, 40}, {55, 40, 57, 41}, {55, 40, 57, 39}}},
        {"slanted", 10, 10, 40, 20, {{10, 10, 50, 30}, {50, 30, 45, 15}, {50, 30, 35, 35}}},
        {"up left, odd", 70, 70, -9, -7, {{70, 70, 61, 63}, {61, 63, 63, 67}, {61, 63, 65, 63}}},
        {"zero", 30, 30, 0, 0, {{30, 30, 30, 30}, {30, 30, 30, 30}, {30, 30, 30, 30}}},
    };
    // clang-format on
    ScreenWindow w = xNewWindow("vectors", 90, 90, 0, 0);
    ScreenPen pen = marker();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        xClearWindow(w);
        xDrawVector(w, pen, c.x, c.y, c.dx, c.dy);
        auto got = painted(grab(w, 90, 90), colour);
        // Guards against two empty pictures comparing equal. The zero vector is left out, since
        // lines without length need not paint a pixel.
        if (c.dx || c.dy) {
            EXPECT_FALSE(got.empty());
        }
        xClearWindow(w);
        // Uses the same pen on the cleared window, so both pictures follow the server's own rules
        // for lines and differ if an end point does. `got` had to be read before the clearing.
        for (auto &l : c.lines) XDrawLine(dpy(), w.id, static_cast<GC>(pen.gc), l[0], l[1], l[2], l[3]);
        EXPECT_EQ(got, painted(grab(w, 90, 90), colour));
    }
    xFreePen(pen);
}

// Coordinates beyond 16 bits must neither wrap around nor overflow.
TEST_P(Screen, FarCoordinatesAreClippedNotWrapped) {
    ScreenWindow w = xNewWindow("far", 100, 100, 0, 0);
    ScreenPen pen = marker();
    // Wrapped to 16 bits this would run from (0, 0) up and out of the window.
    xDrawLine(w, pen, 0, 0, 70000, 35000);
    auto line = painted(grab(w, 100, 100), colour);
    // The slope is one half, so a correct line crosses the 100 columns and paints about one pixel
    // in each. The bound of 2 on 2 * y - x allows y to be off by one through rounding.
    EXPECT_GE(line.size(), 95u);
    for (auto [x, y] : line) EXPECT_LE(std::abs(2 * y - x), 2) << x << "," << y;

    xClearWindow(w);
    // 5 + INT_MAX does not fit in an int, so the tip cannot be worked out in that type. Tip and
    // head lie far outside, and just the shaft from column 5 to the right edge is visible.
    xDrawVector(w, pen, 5, 50, INT_MAX, 0);
    xDrawVector(w, pen, 50, 5, 0, INT_MIN);  // runs up, out of the window
    std::set<std::pair<int, int>> shaft;
    for (int x = 5; x < 100; ++x) shaft.insert({x, 50});
    for (int y = 0; y < 5; ++y) shaft.insert({50, y});  // butt cap at the start (50, 5)
    EXPECT_EQ(painted(grab(w, 100, 100), colour), shaft);

    xClearWindow(w);
    // The right edge is at -100000 + 100050 = 50 and the bottom at 20 + 30 = 50. The left edge is
    // out of sight: clamping it to the window would paint column 0 between the rows, which the
    // expected set does not contain.
    xDrawRectangle(w, pen, -100000, 20, 100050, 30);
    std::set<std::pair<int, int>> rect;
    for (int x = 0; x <= 50; ++x) rect.insert({x, 20}), rect.insert({x, 50});
    for (int y = 20; y <= 50; ++y) rect.insert({50, y});
    EXPECT_EQ(painted(grab(w, 100, 100), colour), rect);

    xClearWindow(w);
    xDrawPoint(w, pen, 65536 + 10, 10);  // would land on (10, 10) if wrapped
    EXPECT_TRUE(painted(grab(w, 100, 100), colour).empty());
    xFreePen(pen);
}

TEST_P(Screen, StringsAreDrawnInThePenColour) {
    ScreenWindow w = xNewWindow("text", 100, 40, 0, 0);
    ScreenPen pen = marker();
    // The position is the left end of the baseline, not the top corner, so the letters stand
    // mostly above row 25. The bounds below follow from that.
    xDrawString(w, pen, 5, 25, "Hello");
    auto text = painted(grab(w, 100, 40), colour);
    ASSERT_FALSE(text.empty());
    for (auto [x, y] : text) {
        EXPECT_GE(x, 5);
        EXPECT_LT(x, 5 + 5 * 9);  // "fixed" is at most 9 pixels wide per character
        EXPECT_LT(y, 25 + 4);
        EXPECT_GT(y, 25 - 16);
    }
    xClearWindow(w);
    xDrawString(w, pen, 5, 25, nullptr);
    xDrawString(w, pen, 5, 25, "");
    EXPECT_TRUE(painted(grab(w, 100, 40), colour).empty());
    xFreePen(pen);
}

TEST_P(Screen, ShownImageAppearsThroughTheGreyRamp) {
    // The origin of (-3, 5) must have no effect here: the first pixel stored still appears in the
    // window's top left corner.
    auto im = newImage<GrayImage>(70, 40, -3, 5);
    ASSERT_TRUE(im);
    // The levels are kept apart from the image, because showing it on depth 8 overwrites the
    // image's own pixels and would leave nothing to compare with.
    std::vector<uint8_t> grey(70 * 40);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 37 + i / 70);
    std::copy(grey.begin(), grey.end(), pixels(im.get()));

    ScreenWindow w = xShowImage(im.get(), "image", 10, 10);
    ASSERT_NE(w.id, 0u);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy(), w.id, &a));
    EXPECT_EQ(a.width, 70);
    EXPECT_EQ(a.height, 40);
    EXPECT_EQ(a.border_width, 2);
    // The X image made by the first showing hangs on the image's header. The pointer is remembered
    // so that the second showing can be checked for using it again.
    void *cache = im->header->display_cache;
    EXPECT_NE(cache, nullptr);

    auto check_screen = [&] {
        Grab g = grab(w, 70, 40);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 70; ++x) ASSERT_EQ(g.at(x, y), GrayMap[grey[size_t(y) * 70 + x]]) << x << "," << y;
    };
    // On 8 bits the image now holds display pixels; deeper displays leave it alone.
    auto check_image = [&] {
        const uint8_t *p = pixels(im.get());
        for (size_t i = 0; i < grey.size(); ++i)
            ASSERT_EQ(p[i], GetParam() == 8 ? uint8_t(GrayMap[grey[i]] & 0xff) : grey[i]) << i;
    };
    check_screen();
    check_image();

    // Showing again: fresh grey levels go through the same cached X image.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(255 - i % 256);
    // All pixels have to be written anew before the second showing. On depth 8 the image now holds
    // display pixels, which would otherwise be taken for grey levels and sent through the ramp
    // twice.
    std::copy(grey.begin(), grey.end(), pixels(im.get()));
    ASSERT_EQ(xShowImageIn(im.get(), w), 0);
    EXPECT_EQ(im->header->display_cache, cache);
    check_screen();
    check_image();
    // Freeing the image (end of scope) releases the X image; ASan checks that
    // the pixels are freed exactly once.
}

TEST_P(Screen, ImagesThatCannotBeShownAreRefused) {
    const unsigned int before = root_children();
    auto floats = newImage<FloatImage>(8, 8);
    // The cast hides the pixel type from the compiler, so the refusal has to come from a check
    // made while running. No window may be left over and no cache attached to the image.
    EXPECT_EQ(xShowImage(reinterpret_cast<GrayImage>(floats.get()), "f", 0, 0).id, 0u);
    ScreenWindow w = xNewWindow("w", 8, 8, 0, 0);
    EXPECT_EQ(xShowImageIn(reinterpret_cast<GrayImage>(floats.get()), w), -1);
    EXPECT_EQ(floats->header->display_cache, nullptr);
    EXPECT_EQ(xShowImageIn(nullptr, w), -1);

    auto empty = newImage<GrayImage>(0, 5);
    // Nothing to draw counts as success in a window that exists, but showing the same image in a
    // window of its own fails, since a window cannot be zero pixels wide.
    EXPECT_EQ(xShowImageIn(empty.get(), w), 0);
    EXPECT_EQ(xShowImage(empty.get(), "e", 0, 0).id, 0u);
    auto wide = newImage<GrayImage>(65536, 1);
    EXPECT_EQ(xShowImageIn(wide.get(), w), -1);
    auto fine = newImage<GrayImage>(8, 8);
    EXPECT_EQ(xShowImageIn(fine.get(), ScreenWindow{0}), -1);

    xKillWindow(w);
    XSync(dpy(), False);
    EXPECT_EQ(root_children(), before);
}

TEST_P(Screen, ButtonPressesAreReturnedOldestFirst) {
    ScreenWindow w = xNewWindow("buttons", 50, 50, 0, 0);
    ScreenWindow other = xNewWindow("other", 50, 50, 60, 0);
    EXPECT_EQ(xGetButton(w), 0);  // none waiting; selects presses from now on
    EXPECT_EQ(xGetButton(other), 0);
    XSync(dpy(), False);

    // Sends an artificial press through the server, which delivers it to clients that selected
    // presses on that window. Hence the first xGetButton calls above: before them the event would
    // be lost.
    auto press = [&](ScreenWindow win, unsigned int button) {
        XEvent ev{};
        ev.xbutton.type = ButtonPress;
        ev.xbutton.display = dpy();
        ev.xbutton.window = win.id;
        ev.xbutton.root = DefaultRootWindow(dpy());
        ev.xbutton.x = ev.xbutton.y = 5;
        ev.xbutton.button = button;
        ev.xbutton.same_screen = True;
        ASSERT_TRUE(XSendEvent(dpy(), win.id, False, ButtonPressMask, &ev));
    };
    press(w, 3);
    // Sent between the two presses for `w`, so reading those must step over this one and leave it
    // queued for its own window.
    press(other, 1);
    press(w, 2);
    XSync(dpy(), False);  // the events are queued once the round trip is done
    EXPECT_EQ(xGetButton(w), 3);
    EXPECT_EQ(xGetButton(w), 2);
    EXPECT_EQ(xGetButton(w), 0);
    EXPECT_EQ(xGetButton(other), 1);
    EXPECT_EQ(xGetButton(other), 0);
    EXPECT_EQ(xGetButton(ScreenWindow{0}), 0);
}

// ---------------------------------------------------------------------------
// Views

// A second client of the same server, standing in for the user, another
// program's window or the window manager.
struct OtherClient {
    // Connects to the server named by DISPLAY, so use_server must have run before. The pointer is
    // null if that fails, which tests check before use.
    Display *d = XOpenDisplay(nullptr);
    ~OtherClient() {
        if (d) XCloseDisplay(d);
    }
};

TEST_P(Screen, ViewIsRepaintedAfterBeingCovered) {
    auto im = newImage<GrayImage>(60, 40, 7, -2);
    std::vector<uint8_t> grey(60 * 40);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 29 + i / 60);
    std::copy(grey.begin(), grey.end(), pixels(im.get()));
    ScreenView *view = xViewOpen(im.get(), "view", 30, 20);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(xViewScale(view), 1.0);
    // The caller's image is left as it was, on every depth.
    EXPECT_TRUE(std::equal(grey.begin(), grey.end(), pixels(im.get())));
    ScreenWindow w = xViewWindow(view);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy(), w.id, &a));
    EXPECT_EQ(a.width, 60);
    EXPECT_EQ(a.height, 40);
    EXPECT_EQ(a.border_width, 2);
    // A line in absolute image coordinates: row 10 of the image is row 12 of the window.
    ScreenPen pen = marker();
    // Taking off the origin of 7 gives window columns 5 to 25, and the last one stays unpainted as
    // with other lines. This is why the check below expects columns 5 to 24.
    xViewLine(view, pen, 7 + 5, 10, 7 + 25, 10);
    EXPECT_EQ(xViewWait(view, 0), X_VIEW_TIMEOUT);
    for (int x = 5; x < 25; ++x) grey[12 * 60 + x] = 0;  // marked below
    auto check = [&] {
        Grab g = grab(w, 60, 40);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; ++x) {
                const bool on_line = y == 12 && x >= 5 && x < 25;
                ASSERT_EQ(g.at(x, y), on_line ? colour : GrayMap[grey[size_t(y) * 60 + x]]) << x << "," << y;
            }
    };
    check();

    // Another client's window covers the view, then goes away; nobody waits
    // in xViewWait meanwhile, yet the uncovered part shows the picture again.
    OtherClient other;
    ASSERT_NE(other.d, nullptr);
    // At 200 by 100 from the screen's corner it hides the view completely: with its borders the
    // view ends at column 30 + 60 + 4 = 94 and row 20 + 40 + 4 = 64.
    Window cover = XCreateSimpleWindow(other.d, DefaultRootWindow(other.d), 0, 0, 200, 100, 0, 0, 0);
    XMapRaised(other.d, cover);
    // Waits until the server has handled the mapping. The second XSync does the same for the
    // removal, as the order of requests on two connections is otherwise open and the picture could
    // be read too early.
    XSync(other.d, False);
    XDestroyWindow(other.d, cover);
    XSync(other.d, False);
    // check() handles no events; it just synchronises and reads. The picture must therefore come
    // back without help from this program's event loop.
    check();
    xViewClose(view);
    xFreePen(pen);
}

TEST_P(Screen, ViewWaitEndsOnKeyButtonCloseRequestOrDestruction) {
    auto im = newImage<GrayImage>(20, 20);
    OtherClient other;
    ASSERT_NE(other.d, nullptr);
    // Atoms belong to the server, not to a connection, so the numbers obtained by this client
    // equal those the library uses on its own connection.
    Atom protocols = XInternAtom(other.d, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(other.d, "WM_DELETE_WINDOW", False);

    auto send_key = [&](Window w) {
        XEvent ev{};
        ev.xkey.type = KeyPress;
        ev.xkey.window = w;
        ev.xkey.root = DefaultRootWindow(other.d);
        ev.xkey.keycode = 38;
        ev.xkey.same_screen = True;
        XSendEvent(other.d, w, False, KeyPressMask, &ev);
    };
    auto send_button = [&](Window w) {
        XEvent ev{};
        ev.xbutton.type = ButtonPress;
        ev.xbutton.window = w;
        ev.xbutton.root = DefaultRootWindow(other.d);
        ev.xbutton.button = 1;
        ev.xbutton.same_screen = True;
        XSendEvent(other.d, w, False, ButtonPressMask, &ev);
    };
    // What a window manager sends when its close button is used: to the
    // window's owner, whatever events it selected.
    auto send_close_request = [&](Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(delete_window);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(other.d, w, False, NoEventMask, &ev);
    };
    auto send_other_message = [&](Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        // Message type and format are those of a close request, and just the first data word
        // differs. A wait that looked at the type alone would end here by mistake.
        ev.xclient.data.l[0] = long(XInternAtom(other.d, "WM_TAKE_FOCUS", False));
        XSendEvent(other.d, w, False, NoEventMask, &ev);
    };
    const struct {
        const char *label;
        std::function<void(Window)> act;
        int want;
        // clang-format off
    } cases[] = {
        {"nothing happens", [](Window) {}, X_VIEW_TIMEOUT},
        {"a key", send_key, X_VIEW_KEY},
        {"a button", send_button, X_VIEW_BUTTON},
        {"the close request", send_close_request, X_VIEW_CLOSED},
        {"another protocol message", send_other_message, X_VIEW_TIMEOUT},
        {"destroyed by another client", [&](Window w) { XDestroyWindow(other.d, w); }, X_VIEW_CLOSED},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ScreenView *view = xViewOpen(im.get(), "wait", 0, 0);
        ASSERT_NE(view, nullptr);
        Window w = xViewWindow(view).id;
        // The window takes part in the close protocol.
        Atom *atoms = nullptr;
        int count = 0;
        ASSERT_TRUE(XGetWMProtocols(dpy(), w, &atoms, &count));
        EXPECT_EQ(count, 1);
        if (count == 1) {
            EXPECT_EQ(atoms[0], delete_window);
        }
        XFree(atoms);
        // Makes sure the server knows which events the view wants before the other client acts.
        // Without it a key or button could arrive first and be dropped.
        XSync(dpy(), False);
        c.act(w);
        // The server has dealt with the other client's request once this returns, so the event is
        // on its way before the wait starts.
        XSync(other.d, False);
        // The 10 seconds are just an upper limit, as the wait ends when the event is seen. Cases
        // that expect a timeout have to sit out their time and get 0.05 seconds.
        EXPECT_EQ(xViewWait(view, c.want == X_VIEW_TIMEOUT ? 0.05 : 10), c.want);
        xViewClose(view);  // also after destruction by someone else: no X error
        // Xlib reports errors late. The round trip brings one caused by closing a destroyed window
        // to light in the case that caused it.
        XSync(dpy(), False);
    }
    // The connection is still good.
    ScreenWindow after = xNewWindow("after", 10, 10, 0, 0);
    XSync(dpy(), False);
    EXPECT_NE(after.id, 0u);
    xKillWindow(after);
}

TEST_P(Screen, ViewWaitLeavesOtherWindowsEventsQueued) {
    auto im = newImage<GrayImage>(20, 20);
    ScreenWindow plain = xNewWindow("plain", 20, 20, 40, 0);
    EXPECT_EQ(xGetButton(plain), 0);
    ScreenView *view = xViewOpen(im.get(), "view", 0, 0);
    ASSERT_NE(view, nullptr);
    XSync(dpy(), False);
    OtherClient other;
    ASSERT_NE(other.d, nullptr);
    // The press for `plain` is sent first, so the wait meets it before its own. It must return for
    // button 1 on the view and still leave button 3 for xGetButton.
    for (Window w : {plain.id, xViewWindow(view).id}) {
        XEvent ev{};
        ev.xbutton.type = ButtonPress;
        ev.xbutton.window = w;
        ev.xbutton.root = DefaultRootWindow(other.d);
        ev.xbutton.button = w == plain.id ? 3 : 1;
        ev.xbutton.same_screen = True;
        XSendEvent(other.d, w, False, ButtonPressMask, &ev);
    }
    XSync(other.d, False);
    EXPECT_EQ(xViewWait(view, 10), X_VIEW_BUTTON);
    EXPECT_EQ(xGetButton(plain), 3);
    xViewClose(view);
    xKillWindow(plain);
}

TEST_P(Screen, LargeImageViewFitsTheScreenWithItsLines) {
    // 2400 x 1600 on a 1024 x 768 screen: shrunk by 0.425 to 1020 x 680, which
    // with its border of 2 fills the screen's width exactly.
    auto im = newImage<GrayImage>(2400, 1600, -100, 50);
    uint8_t *p = pixels(im.get());
    for (int y = 0; y < 1600; ++y)
        for (int x = 0; x < 2400; ++x) p[size_t(y) * 2400 + x] = x <= 1200 ? 40 : 200;
    ScreenView *view = xViewOpen(im.get(), "large", 0, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_DOUBLE_EQ(xViewScale(view), 0.425);
    ScreenWindow w = xViewWindow(view);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy(), w.id, &a));
    EXPECT_EQ(a.width, 1020);
    EXPECT_EQ(a.height, 680);
    EXPECT_LE(a.x + a.width + 2 * a.border_width, DisplayWidth(dpy(), DefaultScreen(dpy())));
    EXPECT_LE(a.y + a.height + 2 * a.border_width, DisplayHeight(dpy(), DefaultScreen(dpy())));

    // A segment along image row 850 (absolute; row 800 of the pixels) lands on
    // window row round(800.5 * 0.425 - 0.5) = 340.
    ScreenPen pen = marker();
    xViewLine(view, pen, -100, 850, -100 + 2399, 850);
    EXPECT_EQ(xViewWait(view, 0), X_VIEW_TIMEOUT);
    Grab g = grab(w, 1020, 680);
    // Image column 2399 lands on round(2399.5 * 0.425 - 0.5) = 1019. The end pixel is not drawn,
    // so columns 0 to 1018 carry the line.
    for (int x = 0; x < 1019; ++x) ASSERT_EQ(g.at(x, 340), colour) << x;
    // Window column 509 covers image columns 1197..1199 (all 40), column 511
    // covers 1202 and 1203 (200); column 510 covers 1200 (40) and 1201 (200),
    // across the step, and shows their mean.
    EXPECT_EQ(g.at(509, 100), GrayMap[40]);
    EXPECT_EQ(g.at(511, 100), GrayMap[200]);
    EXPECT_EQ(g.at(510, 100), GrayMap[120]);
    EXPECT_EQ(g.at(0, 0), GrayMap[40]);
    EXPECT_EQ(g.at(1019, 679), GrayMap[200]);
    xViewClose(view);
    xFreePen(pen);
}

TEST_P(Screen, ImagesAViewCannotShowAreRefused) {
    const unsigned int before = root_children();
    auto floats = newImage<FloatImage>(8, 8);
    auto empty = newImage<GrayImage>(0, 8);
    auto fine = newImage<GrayImage>(8, 8);
    EXPECT_EQ(xViewOpen(nullptr, "t", 0, 0), nullptr);
    EXPECT_EQ(xViewOpen(reinterpret_cast<GrayImage>(floats.get()), "t", 0, 0), nullptr);
    EXPECT_EQ(xViewOpen(empty.get(), "t", 0, 0), nullptr);
    // The image itself is fine here; the position is what a 16-bit coordinate cannot hold.
    EXPECT_EQ(xViewOpen(fine.get(), "t", 40000, 0), nullptr);
    XSync(dpy(), False);
    EXPECT_EQ(root_children(), before);
    // Without a view each call has a fixed answer: -1, a scale of 0, window 0, and closing does
    // nothing.
    EXPECT_EQ(xViewWait(nullptr, 0), -1);
    EXPECT_EQ(xViewScale(nullptr), 0.0);
    EXPECT_EQ(xViewWindow(nullptr).id, 0u);
    xViewClose(nullptr);
}

#ifdef SHOWIMAGE_PATH
// showimage end to end: it reads a 16-bit PNG through the library, opens a
// view that fits the screen, and ends with status 0 on a key or on the window
// manager's close request.
TEST(ShowImage, ReadsAnyFormatFitsTheScreenAndClosesCleanly) {
    ASSERT_NO_FATAL_FAILURE(use_server(24));
    greytest::TempDir folder("greylib_showimage");
    const std::string path = (folder / "wide16.png").string();
    {
        auto im = newImage<LongImage>(1500, 300);
        int32_t *p = pixels(im.get());
        for (int i = 0; i < 1500 * 300; ++i) p[i] = (i % 1500) * 40;  // up to 59960
        ASSERT_EQ(imSavePath(im.get(), path.c_str(), nullptr), 0);
    }
    const std::string title = "showimage: " + path;

    struct Case {
        const char *label;
        bool close_request;  // else a key
    } cases[] = {{"close request", true}, {"key", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl(SHOWIMAGE_PATH, "showimage", path.c_str(), static_cast<char *>(nullptr));
            // Reached if the program could not be started. _exit keeps the copied test process
            // from going on with the tests and stopping the servers it shares with the parent.
            _exit(127);
        }
        OtherClient user;
        ASSERT_NE(user.d, nullptr);
        // The window may go at any time; errors about it are expected.
        XErrorHandler earlier = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
        // Looks for the title among the direct children of the root window, which is where the
        // window stays as long as no window manager wraps it in a frame. Windows without a name
        // are skipped.
        auto find = [&]() -> Window {
            Window root, parent, *children = nullptr;
            unsigned int n = 0;
            Window found = 0;
            XQueryTree(user.d, DefaultRootWindow(user.d), &root, &parent, &children, &n);
            for (unsigned int i = 0; i < n && !found; ++i) {
                char *name = nullptr;
                if (XFetchName(user.d, children[i], &name) && name) {
                    if (title == name) found = children[i];
                    XFree(name);
                }
            }
            if (children) XFree(children);
            return found;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Window w = 0;
        XWindowAttributes a{};
        int status = -1;
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // Asked first in each round, so the loop ends soon after the program does. WNOHANG
            // returns 0 while the child is still running.
            if (waitpid(child, &status, WNOHANG) == child) {
                ended = true;
                break;
            }
            // The size is read once, when the window is first seen, because the window may be gone
            // by the time the size is checked.
            if (!w && (w = find()) != 0) XGetWindowAttributes(user.d, w, &a);
            // The event is sent again in each round. One that arrives before the program has
            // selected key presses is lost, so a single try could leave both sides waiting.
            if (w) {
                XEvent ev{};
                if (c.close_request) {
                    ev.xclient.type = ClientMessage;
                    ev.xclient.window = w;
                    ev.xclient.message_type = XInternAtom(user.d, "WM_PROTOCOLS", False);
                    ev.xclient.format = 32;
                    ev.xclient.data.l[0] = long(XInternAtom(user.d, "WM_DELETE_WINDOW", False));
                    XSendEvent(user.d, w, False, NoEventMask, &ev);
                } else {
                    ev.xkey.type = KeyPress;
                    ev.xkey.window = w;
                    ev.xkey.root = DefaultRootWindow(user.d);
                    ev.xkey.keycode = 24;
                    ev.xkey.same_screen = True;
                    XSendEvent(user.d, w, False, KeyPressMask, &ev);
                }
                XSync(user.d, False);
            }
            usleep(50000);
        }
        // Past the deadline the child is killed and reaped, so it does not outlive the test. Its
        // status then tells of a signal, and the WIFEXITED check fails as well.
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        // Errors about the vanished window may still be on their way. They have to arrive while
        // the tolerant handler is in place, as the default one ends the process.
        XSync(user.d, False);
        XSetErrorHandler(earlier);
        EXPECT_NE(w, 0u);
        EXPECT_EQ(a.width, 1020);  // 1500 x 300 shrunk by 0.68
        EXPECT_EQ(a.height, 204);
        EXPECT_TRUE(ended);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
#endif

// A cached X image made for one depth is remade when the image is shown on a
// display of another depth.
TEST(ScreenDepthChange, CachedImageFollowsTheDisplayDepth) {
    auto im = newImage<GrayImage>(16, 4);
    ASSERT_TRUE(im);
    // Going from 8 to 24 and back covers the change in both directions. The image lives through
    // all three rounds, so its cached X image outlasts the connection it was made for.
    for (int depth : {8, 24, 8}) {
        SCOPED_TRACE(depth);
        ASSERT_NO_FATAL_FAILURE(use_server(depth));
        ASSERT_EQ(xOpenDisplay(), 1);
        ASSERT_EQ(xAllocateGreyColorMap(), 1);
        uint8_t *p = pixels(im.get());
        // Filled again in each round, because showing on depth 8 replaces the levels. Steps of 4
        // from 0 to 252 touch each of the 64 colours of the ramp once.
        for (int i = 0; i < 64; ++i) p[i] = uint8_t(i * 4);
        ScreenWindow w = xShowImage(im.get(), "depth", 0, 0);
        ASSERT_NE(w.id, 0u);
        Grab g = grab(w, 16, 4);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(g.px[i], GrayMap[i * 4]) << i;
        xCloseDisplay();
    }
}

TEST(ScreenWithoutDisplay, EveryCallReturnsAtOnce) {
    // Changes the whole process; tests that need a server set the variable again through
    // use_server.
    unsetenv("DISPLAY");
    EXPECT_EQ(xOpenDisplay(), 0);
    EXPECT_EQ(xGetDisplay(), nullptr);
    EXPECT_EQ(xAllocateGreyColorMap(), 0);
    EXPECT_EQ(xAllocateColor({1, 2, 3}).pixel, 0u);
    EXPECT_EQ(xAllocateNamedColor("red").pixel, 0u);
    EXPECT_EQ(xNewWindow("t", 10, 10, 0, 0).id, 0u);
    EXPECT_EQ(xMakePen(width : 2).gc, nullptr);
    auto im = newImage<GrayImage>(4, 4);
    pixels(im.get())[0] = 77;
    EXPECT_EQ(xShowImage(im.get(), "t", 0, 0).id, 0u);
    EXPECT_EQ(xShowImageIn(im.get(), ScreenWindow{1}), -1);
    // A refused image keeps its grey levels: they must not be converted before it is certain that
    // there is a display.
    EXPECT_EQ(pixels(im.get())[0], 77);
    EXPECT_EQ(im->header->display_cache, nullptr);
    EXPECT_EQ(xGetButton(ScreenWindow{1}), 0);
    // Handles from nowhere are ignored too.
    ScreenWindow w{1};
    // 8 is no address of a real pen, so the drawing calls have to notice the absent connection
    // before they touch the handle.
    ScreenPen pen{reinterpret_cast<void *>(8)};
    xDrawPoint(w, pen, 1, 1);
    xDrawLine(w, pen, 1, 1, 2, 2);
    xDrawRectangle(w, pen, 1, 1, 2, 2);
    xDrawVector(w, pen, 1, 1, 2, 2);
    xDrawString(w, pen, 1, 1, "x");
    xClearWindow(w);
    xKillWindow(w);
    xFreePen(pen);
    xFlushDisplay();
    xCloseDisplay();
}

}  // namespace
