// End-to-end tests of the greyedges program: known shapes, outputs, failures, -show.
// labels: x11
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/image.h"
#include "io/imagefile.h"
#include "xvfb_server.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class GreyEdges : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("greyedges-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Outcome run(const std::string &arguments) {
        std::string command = std::string(GREYEDGES_PATH) + " " + arguments + " > " + (dir / "stdout").string() +
                              " 2> " + (dir / "stderr").string() + " < /dev/null";
        int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "stdout"), slurp(dir / "stderr")};
    }

    // A grey image of `width` x `height`, 200 inside `inside(x, y)` and 40 outside.
    template <class Inside>
    fs::path shape(const char *name, int width, int height, Inside inside) {
        greylib::OwnedImage<GrayImage> image = greylib::newImage<GrayImage>(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) image->data[y][x] = inside(x, y) ? 200 : 40;
        fs::path path = dir / name;
        EXPECT_EQ(imSavePath(image.get(), path.c_str(), "drawn by the test\nsecond line"), 0);
        return path;
    }
};

struct Seg {
    int x0, y0, x1, y1, left, right;
};

std::vector<Seg> read_segments(const fs::path &path) {
    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "# x0 y0 x1 y1 left right");
    std::vector<Seg> segs;
    Seg s;
    while (in >> s.x0 >> s.y0 >> s.x1 >> s.y1 >> s.left >> s.right) segs.push_back(s);
    return segs;
}

double length(const Seg &s) { return std::hypot(s.x1 - s.x0, s.y1 - s.y0); }

TEST_F(GreyEdges, SquareGivesFourSidesAlongItsBorder) {
    // Square of columns and rows 20..43: its border lies between 19 and 20 and between 43 and 44.
    // Synthetic images have no noise to measure, so the thresholds are absolute.
    fs::path input = shape("square.pgm", 64, 64, [](int x, int y) { return x >= 20 && x < 44 && y >= 20 && y < 44; });
    Outcome r = run(input.string() + " -o " + (dir / "out").string() + " -s 1 -a -t 10 20 -q");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<Seg> segs = read_segments(dir / "out/segments.txt");
    ASSERT_FALSE(segs.empty());
    const double lo = 19.5, hi = 43.5;
    double side_length[4] = {0, 0, 0, 0};  // left, right, top, bottom
    for (const Seg &s : segs) {
        auto near = [](double a, double b) { return std::fabs(a - b) <= 1.0; };
        int side = near(s.x0, lo) && near(s.x1, lo)   ? 0
                   : near(s.x0, hi) && near(s.x1, hi) ? 1
                   : near(s.y0, lo) && near(s.y1, lo) ? 2
                   : near(s.y0, hi) && near(s.y1, hi) ? 3
                                                      : -1;
        ASSERT_NE(side, -1) << s.x0 << "," << s.y0 << " - " << s.x1 << "," << s.y1;
        side_length[side] += length(s);
        // One side of the segment sees the bright inside, the other the dark outside.
        EXPECT_GT(std::max(s.left, s.right), 150);
        EXPECT_LT(std::min(s.left, s.right), 90);
    }
    // The corners are rounded off by the smoothing; the straight parts remain.
    for (double l : side_length) EXPECT_GE(l, 12.0);
}

TEST_F(GreyEdges, DiscSegmentsLieOnItsRim) {
    const double cx = 40, cy = 40, radius = 22;
    fs::path input = shape("disc.pgm", 80, 80, [&](int x, int y) { return std::hypot(x - cx, y - cy) <= radius; });
    Outcome r = run(input.string() + " -o " + (dir / "out").string() + " -s 1.5 -a -t 10 20 -q -tol 1");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Seg> segs = read_segments(dir / "out/segments.txt");
    ASSERT_GE(segs.size(), 8u);
    double total = 0;
    for (const Seg &s : segs) {
        EXPECT_NEAR(std::hypot(s.x0 - cx, s.y0 - cy), radius, 1.5);
        EXPECT_NEAR(std::hypot(s.x1 - cx, s.y1 - cy), radius, 1.5);
        total += length(s);
    }
    EXPECT_GT(total, 0.7 * 2 * M_PI * radius);  // the shortest pieces are dropped
}

TEST_F(GreyEdges, OutputsCarryTheInputCommentsAndANewProvenanceEntry) {
    fs::path input = shape("square.pgm", 48, 40, [](int x, int y) { return x > 10 && y > 10 && x < 30 && y < 30; });
    Outcome r = run(input.string() + " -o " + (dir / "out").string() + " -s 1 -a -t 10 20 -d");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("48 x 40"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("segments:"), std::string::npos) << r.out;

    for (const char *name : {"edges.pbm", "distance.pgm"}) {
        std::string text = slurp(dir / "out" / name);
        size_t entry = text.find("#\n#>> By ");
        EXPECT_NE(text.find("#drawn by the test\n#second line\n"), std::string::npos) << name;
        ASSERT_NE(entry, std::string::npos) << name;
        EXPECT_LT(text.find("#second line"), entry) << name;
        EXPECT_NE(text.find("greyedges", entry), std::string::npos) << name;  // the command line is recorded
    }
    greylib::OwnedImage<BinaryImage> edges(static_cast<BinaryImage>(imLoadPath(IMAGE_BINARY, (dir / "out/edges.pbm").c_str())));
    ASSERT_TRUE(edges);
    EXPECT_EQ(edges->header->width, 48);
    greylib::OwnedImage<LongImage> distance(static_cast<LongImage>(imLoadPath(IMAGE_LONG, (dir / "out/distance.pgm").c_str())));
    ASSERT_TRUE(distance);
    // Chamfer hundredths: 0 on the left side, about ten diagonal steps at the corner.
    EXPECT_EQ(std::min({distance->data[20][10], distance->data[20][11]}), 0);
    EXPECT_GE(distance->data[0][0], 1000);
    EXPECT_LE(distance->data[0][0], 1700);
    std::string svg = slurp(dir / "out/overlay.svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    EXPECT_NE(svg.find("<line "), std::string::npos);
}

TEST_F(GreyEdges, BundledImageWithEveryMethod) {
    for (const char *method : {"gauss", "threads", "box"}) {
        Outcome r = run(std::string(GREYLIB_SOURCE_DIR) + "/data/camera.pgm -o " + (dir / method).string() + " -m " + method);
        ASSERT_EQ(r.status, 0) << method << ": " << r.err;
        EXPECT_GT(read_segments(dir / method / "segments.txt").size(), 100u) << method;
        EXPECT_NE(r.out.find("noise:"), std::string::npos) << r.out;
    }
}

TEST_F(GreyEdges, BadInputFailsCleanlyAndWritesNothing) {
    fs::path small = shape("small.pgm", 12, 12, [](int x, int) { return x > 5; });
    std::ofstream(dir / "notes.txt") << "this is not an image\n";
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    } cases[] = {
        {(dir / "missing.pgm").string(), 1, "cannot read"},
        {(dir / "notes.txt").string(), 1, "is not an image"},
        {small.string() + " -s 4", 1, "too large"},
        {small.string() + " -s 2 -m threads", 1, "too large"},
        {small.string() + " -s 0.3 -m box", 1, "box method"},
        {small.string() + " -s 80", 1, "sigma"},
        {small.string() + " -a", 2, "usage"},
        {small.string() + " -m median", 2, "usage"},
        {small.string() + " -show -q", 2, "usage"},
        {small.string() + " -t 1 2 3", 2, "usage"},
        {small.string() + " -s x", 2, "usage"},
        {small.string() + " " + small.string(), 2, "usage"},
    };
    for (const Case &c : cases) {
        fs::path out = dir / "out";
        Outcome r = run(c.arguments + " -o " + out.string());
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n" << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.arguments;
    }
}

TEST_F(GreyEdges, UnwritableOutputIsReportedAndOldOutputsSurvive) {
    fs::path input = shape("square.pgm", 32, 32, [](int x, int y) { return x > 8 && y > 8 && x < 24 && y < 24; });
    std::ofstream(dir / "blocker") << "a file where the output directory should be\n";
    Outcome r = run(input.string() + " -o " + (dir / "blocker").string() + " -q");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("output directory"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir / "blocker"), "a file where the output directory should be\n");
}

// The window of the given title among the root's children, or 0.
Window find_window(Display *display, const char *title) {
    Window root, parent, *children = nullptr, found = 0;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char *name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::string(name) == title) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

bool has_pixel(Display *display, Window window, unsigned long value) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    XImage *image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    bool found = false;
    for (int y = 0; y < attributes.height && !found; ++y)
        for (int x = 0; x < attributes.width && !found; ++x) found = XGetPixel(image, x, y) == value;
    XDestroyImage(image);
    return found;
}

TEST_F(GreyEdges, ShowDrawsTheSegmentsInAWindowThatAClickCloses) {
    Server server;
    ASSERT_EQ(start_xvfb(24, &server), "");
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop_server{server.pid};
    fs::path input = shape("square.pgm", 64, 48, [](int x, int y) { return x > 15 && y > 10 && x < 45 && y < 35; });
    const std::string out = (dir / "out").string();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("DISPLAY", server.display.c_str(), 1);
        execl(GREYEDGES_PATH, "greyedges", input.c_str(), "-o", out.c_str(), "-s", "1", "-a", "-t", "10", "20",
              "-show", static_cast<char *>(nullptr));
        _exit(127);
    }
    Display *display = XOpenDisplay(server.display.c_str());
    ASSERT_NE(display, nullptr);
    // The window goes away between our requests once the click is taken; Xlib's
    // default handler would end the test program on the resulting error.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    XColor red, exact;
    ASSERT_TRUE(XAllocNamedColor(display, DefaultColormap(display, 0), "red", &red, &exact));

    // Wait for the window and its red segments, then click until the program ends.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Window window = 0;
    bool drawn = false;
    int status = -1;
    while (Clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) break;
        if (!window) window = find_window(display, "greyedges");
        if (window && !drawn) drawn = has_pixel(display, window, red.pixel);
        if (drawn) {
            XEvent event{};
            event.xbutton.type = ButtonPress;
            event.xbutton.display = display;
            event.xbutton.window = window;
            event.xbutton.root = DefaultRootWindow(display);
            event.xbutton.x = event.xbutton.y = 5;
            event.xbutton.button = 1;
            event.xbutton.same_screen = True;
            XSendEvent(display, window, False, ButtonPressMask, &event);
            XSync(display, False);
        }
        usleep(100000);
    }
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    XCloseDisplay(display);
    EXPECT_TRUE(window != 0);
    EXPECT_TRUE(drawn);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(out + "/segments.txt"));
}

TEST_F(GreyEdges, ShowWithoutADisplayStillWritesTheOutputs) {
    fs::path input = shape("square.pgm", 32, 32, [](int x, int y) { return x > 8 && y > 8 && x < 24 && y < 24; });
    const char *saved = std::getenv("DISPLAY");
    const std::string display = saved ? saved : "";
    unsetenv("DISPLAY");
    Outcome r = run(input.string() + " -o " + (dir / "out").string() + " -show");
    if (saved) setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no X display"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out/overlay.svg"));
}

}  // namespace

