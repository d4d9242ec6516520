// pipeline: the peer program that scripts/bench_pipeline.sh times against greyedges, and its helpers.
//
//   pipeline make SIDE OUT.pgm            a SIDE x SIDE test photo: data/camera.pgm tiled, every other
//                                         tile mirrored so that no seam makes an edge
//   pipeline density EDGES.pbm            prints the fraction of edge pixels of a binary image
//   pipeline calibrate IMAGE DENSITY      prints Canny thresholds "low high density" for which the peer
//                                         marks DENSITY of the pixels (within 2% of it), high about 2 low
//   pipeline opencv IMAGE DIR LOW HIGH    the greyedges pipeline done with OpenCV: read, Gaussian of
//                                         sigma 2, Canny (L2) with the given thresholds, contours,
//                                         polygons of tolerance 2 with sides of at least 5 pixels kept;
//                                         writes DIR/edges.pbm, DIR/segments.txt and DIR/overlay.png
//                                         (the picture greyedges embeds in its overlay)
//
// The library is used for make and density; OpenCV only for calibrate and opencv, which exist only
// when the benchmarks were built with OpenCV.  Exit status 0, or 1 with a message.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/lasterror.h"
#include "io/imagefile.h"

#ifdef GREYLIB_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

int fail(const std::string &text) {
    std::fprintf(stderr, "pipeline: %s\n", text.c_str());
    return 1;
}

int make(int side, const char *out) {
    const std::string source = std::string(GREYLIB_SOURCE_DIR) + "/data/camera.pgm";
    auto tile = static_cast<GrayImage>(imLoadPath(IMAGE_GRAY, source.c_str()));
    if (!tile) return fail(greyLastError());
    const int tw = tile->header->width, th = tile->header->height;
    GrayImage im = static_cast<GrayImage>(imNew(IMAGE_GRAY, side, side, 0, 0));
    if (!im) return imFree(tile), fail("no memory for the test photo");
    const auto *t = static_cast<const uint8_t *>(tile->header->pixels);
    auto *p = static_cast<uint8_t *>(im->header->pixels);
    for (int y = 0; y < side; ++y) {
        const int ty = (y / th) % 2 ? th - 1 - y % th : y % th;
        for (int x = 0; x < side; ++x) {
            const int tx = (x / tw) % 2 ? tw - 1 - x % tw : x % tw;
            p[(size_t)y * side + x] = t[(size_t)ty * tw + tx];
        }
    }
    const int rc = imSavePath(im, out, nullptr);
    imFree(im);
    imFree(tile);
    return rc == 0 ? 0 : fail(greyLastError());
}

int density(const char *path) {
    auto edges = static_cast<BinaryImage>(imLoadPath(IMAGE_BINARY, path));
    if (!edges) return fail(greyLastError());
    const size_t n = imPixelCount(edges);
    const auto *p = static_cast<const signed char *>(edges->header->pixels);
    size_t on = 0;
    for (size_t i = 0; i < n; ++i) on += p[i] != 0;
    imFree(edges);
    std::printf("%.6f\n", n ? (double)on / (double)n : 0.0);
    return 0;
}

#ifdef GREYLIB_HAVE_OPENCV
double edge_fraction(const cv::Mat &smooth, double low, double high, cv::Mat &edges) {
    cv::Canny(smooth, edges, low, high, 3, true);
    return (double)cv::countNonZero(edges) / (double)edges.total();
}

// Bisection on the low threshold (the fraction of edge pixels falls as it
// rises) with high = 2 low, as greyedges' defaults; the peer's gradients are
// integers, so where the fraction jumps past the target other ratios of high
// to low are tried.
int calibrate(const char *path, double target) {
    cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE), smooth, edges;
    if (image.empty()) return fail(std::string(path) + ": cannot be read");
    cv::GaussianBlur(image, smooth, cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REPLICATE);
    double closest = 0;
    for (double ratio : {2.0, 1.9, 2.1, 1.8, 2.2, 1.7, 2.3, 1.6, 2.4, 1.5, 2.5, 3.0}) {
        double lo = 0.5, hi = 4000.0;
        for (int round = 0; round < 60; ++round) {
            const double low = 0.5 * (lo + hi), got = edge_fraction(smooth, low, ratio * low, edges);
            if (std::fabs(got - target) < std::fabs(closest - target)) closest = got;
            if (std::fabs(got - target) <= 0.02 * target) {
                std::printf("%.6g %.6g %.6f\n", low, ratio * low, got);
                return 0;
            }
            (got > target ? lo : hi) = low;
        }
    }
    return fail("no threshold gives " + std::to_string(target) + " edge pixels (closest " + std::to_string(closest) +
                ")");
}

int opencv(const char *path, const std::string &dir, double low, double high) {
    cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE), smooth, edges;
    if (image.empty()) return fail(std::string(path) + ": cannot be read");
    cv::GaussianBlur(image, smooth, cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REPLICATE);
    cv::Canny(smooth, edges, low, high, 3, true);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(edges, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    std::string text;
    std::vector<cv::Point> poly;
    char line[96];
    for (const auto &c : contours) {
        cv::approxPolyDP(c, poly, 2.0, false);
        for (size_t i = 1; i < poly.size(); ++i) {
            const cv::Point a = poly[i - 1], b = poly[i];
            if (std::hypot(b.x - a.x, b.y - a.y) < 5.0) continue;
            std::snprintf(line, sizeof line, "%d %d %d %d\n", a.x, a.y, b.x, b.y);
            text += line;
        }
    }
    if (!cv::imwrite(dir + "/edges.pbm", edges)) return fail(dir + "/edges.pbm: cannot be written");
    FILE *f = std::fopen((dir + "/segments.txt").c_str(), "w");
    if (!f) return fail(dir + "/segments.txt: cannot be written");
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) return fail(dir + "/segments.txt: cannot be written");
    if (!cv::imwrite(dir + "/overlay.png", image)) return fail(dir + "/overlay.png: cannot be written");
    return 0;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 4) return make(std::atoi(argv[2]), argv[3]);
    if (mode == "density" && argc == 3) return density(argv[2]);
#ifdef GREYLIB_HAVE_OPENCV
    if (mode == "calibrate" && argc == 4) return calibrate(argv[2], std::atof(argv[3]));
    if (mode == "opencv" && argc == 6) return opencv(argv[2], argv[3], std::atof(argv[4]), std::atof(argv[5]));
#else
    if (mode == "calibrate" || mode == "opencv") return fail("built without OpenCV");
#endif
    std::fprintf(stderr,
                 "usage: pipeline make SIDE OUT.pgm | density EDGES.pbm | calibrate IMAGE DENSITY |"
                 " opencv IMAGE DIR LOW HIGH\n");
    return 2;
}
