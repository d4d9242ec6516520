// pyref: runs one library routine on a raw pixel file, for comparing the Python package with the C library
//
//   pyref OP INPUT WIDTH HEIGHT TYPE OUTPUT [ARGS...]
//
// INPUT holds WIDTH x HEIGHT pixels of image type code TYPE, row after row,
// as they lie in memory; OUTPUT receives the result's pixel block the same
// way (for several result images, one after another).  Numbers the routine
// gives besides its image are printed on standard output, one per line, with
// nine significant digits.  Exit status 0 done, 1 the routine failed, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bilevel/nearmap.h"
#include "bilevel/threshold.h"
#include "core/image.h"
#include "core/vector.h"
#include "edges/canny.h"
#include "edges/chainfit.h"
#include "filters/convolve.h"
#include "filters/flatblur.h"
#include "filters/gradient.h"
#include "filters/smooth.h"
#include "filters/tileblur.h"

namespace {

std::vector<char> read_file(const char *path) {
    std::vector<char> bytes;
    FILE *f = std::fopen(path, "rb");
    if (!f) return bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

void *image_from(const char *path, int type, int width, int height, int xbase = 0, int ybase = 0) {
    std::vector<char> bytes = read_file(path);
    void *image = imNew(type, width, height, xbase, ybase);
    if (!image || bytes.size() != imPixelCount(image) * imPixelBytes(type)) {
        std::fprintf(stderr, "pyref: %s does not hold %d x %d pixels of type %d\n", path, width, height, type);
        std::exit(2);
    }
    if (!bytes.empty()) std::memcpy(imPixels(image), bytes.data(), bytes.size());
    return image;
}

FILE *output;

void write_image(const void *image) {
    if (!image) {
        std::fprintf(stderr, "pyref: the routine failed\n");
        std::exit(1);
    }
    size_t bytes = imPixelCount(image) * imHeader(image)->pixel_bytes;
    if (bytes) std::fwrite(imPixels(image), 1, bytes, output);
    imFree(const_cast<void *>(image));
}

void write_bytes(const void *data, size_t bytes) {
    if (bytes) std::fwrite(data, 1, bytes, output);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: pyref OP INPUT WIDTH HEIGHT TYPE OUTPUT [ARGS...]\n");
        return 2;
    }
    const std::string op = argv[1];
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]), type = std::atoi(argv[5]);
    auto arg = [&](int i) { return i + 7 < argc ? std::atof(argv[i + 7]) : 0.0; };
    auto iarg = [&](int i) { return i + 7 < argc ? std::atoi(argv[i + 7]) : 0; };
    output = std::fopen(argv[6], "wb");
    if (!output) return 2;

    if (op == "smooth" || op == "quarters") {
        void *in = image_from(argv[2], type, width, height);
        FloatVector mask = smoothMakeGaussianMask(static_cast<float>(arg(0)), static_cast<float>(arg(1)));
        write_image(op == "smooth" ? smooth_Image_(in, mask) : smoothImage_mp(in, mask));
        vecFree(mask);
        imFree(in);
    } else if (op == "convolve") {
        // ARGS: the kernel's width, height, xbase, ybase, then its file
        if (argc < 12) return 2;
        auto in = static_cast<FloatImage>(image_from(argv[2], IMAGE_FLOAT, width, height));
        auto kernel = static_cast<FloatImage>(image_from(argv[11], IMAGE_FLOAT, iarg(0), iarg(1), iarg(2), iarg(3)));
        write_image(convolveFloatWithFloat(in, kernel));
        imFree(kernel);
        imFree(in);
    } else if (op == "box") {
        void *in = image_from(argv[2], type, width, height);
        write_image(type == IMAGE_GRAY
                        ? flatblurGray(static_cast<GrayImage>(in), iarg(0), iarg(1), iarg(2), iarg(3))
                        : flatblurFloat(static_cast<FloatImage>(in), iarg(0), iarg(1), iarg(2), iarg(3)));
        imFree(in);
    } else if (op == "boxgauss") {
        void *in = image_from(argv[2], type, width, height);
        float sigma = static_cast<float>(arg(0));
        write_image(type == IMAGE_GRAY ? flatblurGraySigma(static_cast<GrayImage>(in), sigma)
                                       : flatblurFloatSigma(static_cast<FloatImage>(in), sigma));
        std::printf("%.9g\n", FlatblurApproxSigma);
        imFree(in);
    } else if (op == "gradient") {
        // ARGS: x, y, xy, magsqrd, mag or full
        auto in = static_cast<FloatImage>(image_from(argv[2], IMAGE_FLOAT, width, height));
        const std::string which = argv[7];
        FloatImage a = nullptr, b = nullptr, c = nullptr;
        int status = which == "x"         ? gradientX(in, &a)
                     : which == "y"       ? gradientY(in, &a)
                     : which == "xy"      ? gradientXandY(in, &a, &b)
                     : which == "magsqrd" ? gradientMagSqrd(in, &a)
                     : which == "mag"     ? gradientMag(in, &a)
                                          : gradientFull(in, &a, &b, &c);
        if (status != 0) return 1;
        write_image(a);
        if (b) write_image(b);
        if (c) write_image(c);
        imFree(in);
    } else if (op == "canny") {
        // ARGS: t1 t2 relative
        auto in = static_cast<FloatImage>(image_from(argv[2], IMAGE_FLOAT, width, height));
        float t1 = static_cast<float>(arg(0)), t2 = static_cast<float>(arg(1));
        BinaryImage e = iarg(2) ? cannyEdges(in, t1, t2, relative : 1) : cannyEdges(in, t1, t2);
        write_image(e);
        std::printf("%.9g\n%.9g\n%.9g\n", CannyThreshold1, CannyThreshold2, CannyNoiseEstimate);
        imFree(in);
    } else if (op == "segments") {
        // ARGS: tolerance min_length xbase ybase depth [grey image file]; INPUT
        // is the edge image.  Writes the segments, then, given the grey image,
        // the intensities beside them.
        auto in = static_cast<BinaryImage>(image_from(argv[2], IMAGE_BINARY, width, height, iarg(2), iarg(3)));
        SegmentVector s = splitAndMerge(in, static_cast<float>(arg(0)), static_cast<float>(arg(1)));
        if (!s) return 1;
        write_bytes(s->data, sizeof(Segment) * vecGetLength(s));
        if (argc > 12) {
            auto grey = static_cast<GrayImage>(image_from(argv[12], IMAGE_GRAY, width, height, iarg(2), iarg(3)));
            EdgeIntensityVector sides = getEdgeIntensities(grey, s, iarg(4));
            write_bytes(sides->data, sizeof(EdgeIntensity) * vecGetLength(sides));
            vecFree(sides);
            imFree(grey);
        }
        vecFree(s);
        imFree(in);
    } else if (op == "threshold") {
        void *in = image_from(argv[2], type, width, height);
        write_image(thresh_Image_(in, static_cast<float>(arg(0)), static_cast<float>(arg(1))));
        imFree(in);
    } else if (op == "nearmap") {
        auto in = static_cast<BinaryImage>(image_from(argv[2], IMAGE_BINARY, width, height));
        LongImage d = nearmap_image(in);
        ShortImage px = nearmap_plusx(d, iarg(0));
        ShortImage py = nearmap_plusy(d, iarg(0));
        write_image(d);
        write_image(px);
        write_image(py);
        imFree(in);
    } else {
        std::fprintf(stderr, "pyref: unknown operation %s\n", op.c_str());
        return 2;
    }
    return std::fclose(output) == 0 ? 0 : 1;
}
