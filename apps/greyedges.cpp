// greyedges: finds the edges of an image and fits line segments to them.
//
//   greyedges [image] [-o dir] [-s sigma] [-m gauss|threads|box] [-t low [high]] [-a]
//             [-tol pixels] [-l pixels] [-b depth] [-d] [-show] [-q]
//
// Loads the image (PGM, PPM, PBM, PFM or PNG, also from a pipe or FIFO; the
// bundled camera.pgm when none is given), smooths it, marks its Canny edges,
// traces them into segments and measures the grey level on both sides of each
// segment.  The default
// thresholds follow the noise measured on the input, carried through the
// smoothing to the gradient; a run that finds (almost) nothing says why on
// standard error.  Writes, into the output directory: edges.pbm, segments.txt,
// overlay.svg and, with -d, distance.pgm, as one set (io/outputset.h): all
// are written into a private folder there and replace the old ones only when
// every one is complete, so a failed or killed run leaves the last complete
// set.  Images need 1 to 32768 pixels a side.  The input's header comments
// (at most 64 KiB of them) are carried into every output, followed by a
// provenance entry.  Exit status: 0 done, 1 bad input or a failed step, 2 a
// command line that does not fit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apps/datadir.h"
#include "args/optlang.h"
#include "bilevel/nearmap.h"
#include "core/dynstr.h"
#include "core/image.h"
#include "core/lasterror.h"
#include "core/vector.h"
#include "display/screenio.h"
#include "edges/canny.h"
#include "edges/chainfit.h"
#include "filters/bandsmooth.h"
#include "filters/flatblur.h"
#include "filters/gradient.h"
#include "filters/smooth.h"
#include "io/imagefile.h"
#include "io/outputset.h"
#include "text/magic.h"
#include "text/textaid.h"
#include "apps/edgedefaults.h"

namespace {

using greylib::OwnedImage;

const char *program = "greyedges";

using greyedges::kDefaultHigh;
using greyedges::kDefaultLow;
using greyedges::smooth_with;

cl_optdef options[] = {
    {"o.utput", 1, 1, nullptr, CL_SEPARATE},
    {"s.igma", 1, 1, cl_real, CL_SEPARATE},
    {"m.ethod", 1, 1, nullptr, CL_SEPARATE},
    {"t.hresholds", 1, 2, cl_real, CL_SEPARATE},
    {"a.bsolute", 0, 0, nullptr, CL_SEPARATE},
    {"tol.erance", 1, 1, cl_real, CL_SEPARATE},
    {"l.ength", 1, 1, cl_real, CL_SEPARATE},
    {"b.and", 1, 1, cl_int, CL_SEPARATE},
    {"d.istance", 0, 0, nullptr, CL_SEPARATE},
    {"show", 0, 0, nullptr, CL_SEPARATE},
    {"q.uiet", 0, 0, nullptr, CL_SEPARATE},
    {nullptr, 0, 1, nullptr, CL_SEPARATE},
};

const char *const restrictions[] = {
    // Absolute thresholds are gradient magnitudes of this image: no default fits.
    "a.bsolute => t.hresholds",
    "if (m.ethod) {m.ethod[0] == \"gauss\" | m.ethod[0] == \"threads\" | m.ethod[0] == \"box\"}",
    // -show waits for a click in its window; -quiet asks for no interaction.
    "!(show & q.uiet)",
    nullptr,
};

const char usage[] =
    "usage: %s [image] [-o dir] [-s sigma] [-m gauss|threads|box] [-t low [high]] [-a]\n"
    "           [-tol pixels] [-l pixels] [-b depth] [-d] [-show | -q]\n"
    "  image       PGM, PPM, PBM, PFM or PNG file (default: the bundled camera.pgm)\n"
    "  -o dir      output directory (default: out)\n"
    "  -s sigma    smoothing sigma in pixels (default: 2)\n"
    "  -m method   gauss: separable Gaussian; threads: the same on all processors, identical\n"
    "              results; box: box passes approximating the Gaussian, sigma 0.62 to 50,\n"
    "              edge pixels repeated beyond the border (default: gauss)\n"
    "  -t low high Canny thresholds, compared with the gradient magnitude of the smoothed\n"
    "              image (grey levels per pixel), as multiples t of the Canny noise\n"
    "              estimate N: t sqrt(N) / 2; one value: a single threshold, no hysteresis.\n"
    "              Default: 5 and 10 times the gradient noise that the input's measured\n"
    "              noise leaves after smoothing\n"
    "  -a          the -t values are gradient magnitudes themselves\n"
    "  -tol px     largest distance of an edge pixel from its segment (default: 2)\n"
    "  -l px       shortest segment kept (default: 5)\n"
    "  -b depth    rows on each side of a segment whose grey level is measured (default: 2)\n"
    "  -d          also write the distance map of the edges, distance.pgm\n"
    "  -show       show the image with its segments in an X window; click to close\n"
    "  -q          print nothing but errors\n";

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    std::exit(1);
}

double number_option(const char *name, int n, double fallback) {
    const char *text = cl_arg(name, n);
    return text ? std::strtod(text, nullptr) : fallback;
}

using Clock = std::chrono::steady_clock;

struct Stage {
    const char *name;
    double ms;
};

// The bundled sample image, installed beside the program or in the source tree.
std::string default_image() {
    std::string path = bundled_data_file("camera.pgm");
    if (path.empty()) fail("no image given and the bundled camera.pgm is not installed");
    return path;
}

// Header comments carried into the outputs: at most kCommentCap bytes in all,
// cut after the last whole line that fits, then a line saying so.
constexpr size_t kCommentCap = 65536;
const char kCommentCut[] = "(further comments of the input left out)\n";

std::string capped_comments(std::string text) {
    if (text.size() <= kCommentCap) return text;
    const size_t room = kCommentCap - (sizeof kCommentCut - 1);
    size_t cut = text.rfind('\n', room - 1);
    if (cut != std::string::npos) {
        ++cut;
    } else {  // one line longer than the cap: cut it at a character boundary
        cut = room;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    text.resize(cut);
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text + kCommentCut;
}

// Split-and-merge keeps coordinates in 16 bits: sides up to 32768 pixels.
constexpr int kMaxSide = 32768;

// The grey levels that stand for black and white in the image read: 0 and the
// maxval for integer files (PGM, PPM, PNG, JPEG, TIFF), the smallest and
// largest finite value for float files (PFM, float TIFF); for PBM, where 1 is
// black, 1 and 0.
struct Range {
    double black, white;
    bool is_float;
};
Range file_range(const ImageFileInfo &info, FloatImage image) {
    if (info.format != IMAGE_FILE_NETPBM && info.format != IMAGE_FILE_PLAIN) {
        // fall through to the maxval, or to the data range for float samples
    } else if (std::strcmp(info.kind, "PBM") == 0) {
        return {1.0, 0.0, false};
    }
    if (!info.is_float && info.maxval >= 1.0) return {0.0, info.maxval, false};
    const float *p = static_cast<float *>(imPixels(image));
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < imPixelCount(image); ++i)
        if (std::isfinite(p[i])) lo = std::min(lo, double(p[i])), hi = std::max(hi, double(p[i]));
    return lo <= hi ? Range{lo, hi, true} : Range{0.0, 1.0, true};
}

// The image as floats, with the comments of its header (capped) and its
// range.  The input is opened and decoded once, so pipes and FIFOs work; the
// library turns colour into luminance and keeps 16-bit and float samples
// exactly.  Images without pixels and sides beyond kMaxSide are refused here,
// before any output exists.
FloatImage load_float(const std::string &path, std::string &comments, Range *range) {
    ImageFileInfo info{};
    greyClearError();
    void *image = imLoadInfoPath(IMAGE_FLOAT, path.c_str(), &info);
    if (!image) {
        const std::string why = greyLastError();
        fail(why.empty() ? "cannot read '" + path + "'" : why);
    }
    DynStr text = magicComment();
    comments = info.format == IMAGE_FILE_NETPBM || info.format == IMAGE_FILE_PLAIN ? capped_comments(strGet(text)) : "";
    strFree(text);
    OwnedImage<FloatImage> owned(static_cast<FloatImage>(image));
    const ImageHeader *h = imHeader(image);
    const std::string size = std::to_string(h->width) + " x " + std::to_string(h->height);
    if (h->width == 0 || h->height == 0) fail("'" + path + "' is " + size + ": an image without pixels has no edges");
    if (h->width > kMaxSide || h->height > kMaxSide)
        fail("'" + path + "' is " + size + ": segments are fitted in images of up to " + std::to_string(kMaxSide) +
             " x " + std::to_string(kMaxSide) + " pixels");
    *range = file_range(info, owned.get());
    return owned.release();
}

// Grey levels for the side measurements and the overlay: the image's own
// range (see Range) mapped onto 0..255.
GrayImage to_grey(FloatImage image, const Range &range) {
    ImageHeader *h = image->header;
    auto *grey = static_cast<GrayImage>(imNew(IMAGE_GRAY, h->width, h->height, h->xbase, h->ybase));
    if (!grey) fail("out of memory");
    const float *in = static_cast<float *>(imPixels(image));
    uint8_t *out = static_cast<uint8_t *>(imPixels(grey));
    const double span = range.white - range.black;
    const double scale = span != 0.0 ? 255.0 / span : 0.0;
    for (size_t i = 0, n = imPixelCount(image); i < n; ++i) {
        const double v = std::isfinite(in[i]) ? (in[i] - range.black) * scale : 0.0;
        out[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
    }
    return grey;
}

// Says on standard error why a run found no edges, or almost none (fewer than
// one pixel in a thousand), and what to try.  `high` < 0: single threshold.
void explain_few_edges(long found, FloatImage smoothed, float low, float high, bool automatic, bool absolute) {
    const double pixels = static_cast<double>(imPixelCount(smoothed));
    if (found >= 1 && found >= 0.001 * pixels) return;
    FloatImage magnitude = nullptr;
    double strongest = 0.0;
    if (gradientMagSqrd(smoothed, &magnitude) == 0) {
        const float *m = static_cast<float *>(imPixels(magnitude));
        for (size_t i = 0; i < imPixelCount(magnitude); ++i)
            if (std::isfinite(m[i])) strongest = std::max(strongest, static_cast<double>(m[i]));
        imFree(magnitude);
    }
    strongest = std::sqrt(strongest) / 2.0;
    const float bar = high >= 0.0f ? std::max(low, high) : low;
    std::string what = found == 0 ? std::string("no edge pixels found")
                                   : "only " + std::to_string(found) + " edge pixels found";
    std::fprintf(stderr, "%s: %s: the strongest gradient of the smoothed image is %.4g, the %s threshold %.4g\n",
                 program, what.c_str(), strongest, high >= 0.0f ? "high" : "single", bar);
    if (strongest < 1e-6)
        std::fprintf(stderr, "%s: the image is flat: it has no edges to find\n", program);
    else if (automatic)
        std::fprintf(stderr, "%s: try a smaller -s, or thresholds of your own: -a -t %.3g %.3g\n", program,
                     0.25 * strongest, 0.5 * strongest);
    else if (absolute)
        std::fprintf(stderr, "%s: try lower -a -t values (gradient units), e.g. -a -t %.3g %.3g, or a smaller -s\n",
                     program, 0.25 * strongest, 0.5 * strongest);
    else
        std::fprintf(stderr, "%s: try a lower -t, a smaller -s, the default thresholds (no -t), or -a -t %.3g %.3g\n",
                     program, 0.25 * strongest, 0.5 * strongest);
}

// The outputs of this run, published together when all are written; files of
// a failed or interrupted run never replace those of the last good one.
OutputSet *outputs = nullptr;
std::string output_dir;

// A library failure text without the routine name in front.
std::string reason() {
    const char *text = greyLastError();
    const char *colon = std::strstr(text, ": ");
    return colon ? colon + 2 : text;
}

// Temporary files that earlier versions of this program wrote beside their
// outputs ("edges.pbm.<pid>.<n>.tmp", "overlay.svg.tmp-<pid>") and left behind
// when killed: removed when they are regular files of this user whose
// process is gone.
bool old_temporary_pid(const std::string &rest, unsigned long *pid) {
    // After the output's name: ".<pid>.<attempt>.tmp" or ".tmp-<pid>".
    auto number = [&](size_t &i, unsigned long *value) {
        size_t start = i;
        *value = 0;
        while (i < rest.size() && i - start < 10 && std::isdigit(static_cast<unsigned char>(rest[i])))
            *value = *value * 10 + (rest[i++] - '0');
        return i > start;
    };
    unsigned long attempt = 0;
    size_t i = 5;
    if (rest.compare(0, 5, ".tmp-") == 0) return number(i, pid) && i == rest.size();
    i = 1;
    return rest.compare(0, 1, ".") == 0 && number(i, pid) && rest.compare(i, 1, ".") == 0 && number(++i, &attempt) &&
           rest.compare(i, std::string::npos, ".tmp") == 0;
}

void remove_old_temporaries(const std::string &dir) {
    static const char *const names[] = {"edges.pbm", "segments.txt", "overlay.svg", "distance.pgm"};
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        for (const char *output : names) {
            const size_t n = std::strlen(output);
            unsigned long pid = 0;
            struct stat st;
            if (name.compare(0, n, output) == 0 && old_temporary_pid(name.substr(n), &pid) && pid > 0 &&
                kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH && lstat(entry.path().c_str(), &st) == 0 &&
                S_ISREG(st.st_mode) && st.st_uid == geteuid())
                unlink(entry.path().c_str());
        }
    }
}

// Creates the output directory and starts the set of outputs in it.
void begin_outputs(const std::string &dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) fail("cannot create the output directory '" + dir + "': " + error.message());
    remove_old_temporaries(dir);
    // Temporaries go on every way out: failure (exit), SIGINT, SIGTERM, SIGHUP.
    std::atexit([] { outsetRemoveTemporaries(); });
    outsetCatchSignals();
    outputs = outsetBegin(dir.c_str(), "greyedges");
    if (!outputs) fail("cannot write into '" + dir + "': " + reason());
    output_dir = dir;
}

FILE *add_output(const char *name) {
    FILE *file = outsetAdd(outputs, name);
    if (!file) fail("cannot write '" + output_dir + "/" + name + "': " + reason());
    return file;
}

void write_text_file(const char *name, const std::string &text) {
    if (std::fwrite(text.data(), 1, text.size(), add_output(name)) != text.size())
        fail("cannot write '" + output_dir + "/" + name + "': " + std::strerror(errno));
}

void write_image(const void *image, const char *name, const std::string &comment) {
    if (imSaveFormatF(image, add_output(name), IMAGE_FILE_NETPBM, comment.c_str()) != 0)
        fail("cannot write '" + output_dir + "/" + name + "': " + std::strerror(errno));
}

void publish_outputs() {
    if (outsetCommit(outputs) != 0) fail(reason());
    outputs = nullptr;
}

std::string base64(const std::vector<unsigned char> &bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

std::vector<unsigned char> png_bytes(GrayImage grey) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *memory = open_memstream(&buffer, &size);
    if (!memory) fail("out of memory");
    int status = imSaveFormatF(grey, memory, IMAGE_FILE_PNG, nullptr);
    std::fclose(memory);
    std::vector<unsigned char> bytes(buffer, buffer + size);
    std::free(buffer);
    if (status != 0) fail("cannot encode the overlay image");
    return bytes;
}

// Length of the character at text[i] when XML 1.0 allows it and it is no
// control character; 0 for control characters (C0, DEL, C1), bytes that are
// not UTF-8, surrogates, U+FFFE and U+FFFF.
size_t xml_char_length(const std::string &text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c != 0x7F) ? 1 : 0;
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || c > 0xF4 || i + length > text.size()) return 0;
    uint32_t code = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = code << 6 | (next & 0x3F);
    }
    static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
        code == 0xFFFF || (code >= 0x80 && code <= 0x9F))
        return 0;
    return length;
}

// The text as the body of an XML comment: no "--", no final "-", and every
// byte of a character that is not allowed or a control character written as a
// backslash and three octal digits.
std::string xml_comment(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = xml_char_length(text, i);
        if (length == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(text[i]));
            out += escaped;
            ++i;
            continue;
        }
        if (text[i] == '-' && !out.empty() && out.back() == '-') out += ' ';
        out.append(text, i, length);
        i += length;
    }
    if (!out.empty() && out.back() == '-') out += ' ';
    return out;
}

std::string overlay_svg(GrayImage grey, const Segment *segs, int count, const std::string &comment) {
    ImageHeader *h = grey->header;
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--" + xml_comment(comment) + "-->\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" +
           std::to_string(h->width) + "\" height=\"" + std::to_string(h->height) + "\" viewBox=\"" +
           std::to_string(h->xbase) + " " + std::to_string(h->ybase) + " " + std::to_string(h->width) + " " +
           std::to_string(h->height) + "\">\n";
    svg += "<image x=\"" + std::to_string(h->xbase) + "\" y=\"" + std::to_string(h->ybase) + "\" width=\"" +
           std::to_string(h->width) + "\" height=\"" + std::to_string(h->height) +
           "\" image-rendering=\"pixelated\" xlink:href=\"data:image/png;base64," + base64(png_bytes(grey)) +
           "\"/>\n";
    svg += "<g stroke=\"#ff3030\" stroke-width=\"1\" stroke-linecap=\"round\" fill=\"none\">\n";
    // Pixel centres sit half a pixel inside the pixel squares of the picture.
    for (int i = 0; i < count; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n",
                      segs[i].x0 + 0.5, segs[i].y0 + 0.5, segs[i].x1 + 0.5, segs[i].y1 + 0.5);
        svg += line;
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

// Chamfer distances in hundredths of a pixel, capped at 65535 so that they fit
// a 16-bit PGM; an image without edges is 65535 everywhere.
LongImage capped_distance(BinaryImage edges) {
    LongImage map = nearmap_image(edges);
    if (!map) fail("out of memory");
    int32_t *d = static_cast<int32_t *>(imPixels(map));
    for (size_t i = 0; i < imPixelCount(map); ++i) d[i] = std::min<int32_t>(d[i], 65535);
    return map;
}

void show(GrayImage grey, const Segment *segs, int count) {
    if (!xOpenDisplay()) {
        std::fprintf(stderr, "%s: -show: no X display could be opened\n", program);
        return;
    }
    xAllocateGreyColorMap();
    ScreenWindow window = xShowImage(grey, "greyedges", 0, 0);
    ScreenColor red = xAllocateNamedColor("red");
    ScreenPen pen = xMakePen(fg: red.pixel, width: 1);
    ImageHeader *h = grey->header;
    for (int i = 0; i < count; ++i)
        xDrawLine(window, pen, segs[i].x0 - h->xbase, segs[i].y0 - h->ybase, segs[i].x1 - h->xbase,
                  segs[i].y1 - h->ybase);
    xFlushDisplay();
    std::fprintf(stderr, "%s: click in the window to close it\n", program);
    while (!xGetButton(window)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    xFreePen(pen);
    xKillWindow(window);
    xCloseDisplay();
}

}  // namespace

int main(int argc, char **argv) {
    if (cl_init(argc, argv, nullptr, options, restrictions, usage, CL_GROUP_NONE)) return 2;

    const bool quiet = cl_opt("q.uiet");
    const std::string input = cl_arg(nullptr, 1) ? cl_arg(nullptr, 1) : default_image();
    const std::string outdir = cl_arg("o.utput", 1) ? cl_arg("o.utput", 1) : "out";
    const std::string method = cl_arg("m.ethod", 1) ? cl_arg("m.ethod", 1) : "gauss";
    const float sigma = static_cast<float>(number_option("s.igma", 1, 2.0));
    const bool absolute = cl_opt("a.bsolute");
    const bool hysteresis = cl_numarg("t.hresholds") != 1;
    const float low = static_cast<float>(number_option("t.hresholds", 1, 10.0));
    const float high = hysteresis ? static_cast<float>(number_option("t.hresholds", 2, 20.0)) : -1.0f;
    const float tolerance = static_cast<float>(number_option("tol.erance", 1, 2.0));
    const float min_length = static_cast<float>(number_option("l.ength", 1, 5.0));
    const long depth = static_cast<long>(number_option("b.and", 1, 2));

    if (!(sigma >= 0.0f && sigma <= 50.0f)) fail("sigma must lie between 0 and 50");
    if (method == "box" && !(sigma >= 0.62f)) fail("the box method needs a sigma of 0.62 to 50");
    if (!(low >= 0.0f) || (hysteresis && !(high >= 0.0f))) fail("thresholds must not be negative");
    if (depth < 0 || depth > 1000) fail("the band depth must lie between 0 and 1000");

    std::vector<Stage> stages;
    auto clock = Clock::now();
    auto lap = [&](const char *name) {
        auto now = Clock::now();
        stages.push_back({name, std::chrono::duration<double, std::milli>(now - clock).count()});
        clock = now;
    };

    std::string comments;
    Range range{};
    OwnedImage<FloatImage> image(load_float(input, comments, &range));
    OwnedImage<GrayImage> grey(to_grey(image.get(), range));
    const int width = image->header->width, height = image->header->height;
    lap("load");

    // Smoothing.
    greylib::OwnedVector<FloatVector> mask(smoothMakeGaussianMask(method == "box" ? 0.0f : sigma, 4.0f));
    if (!mask) fail("out of memory");
    const int half = vecGetLength(mask.get()) - 1;
    if (2 * half >= std::min(width, height))
        fail("sigma " + std::to_string(sigma) + " is too large for a " + std::to_string(width) + " x " +
             std::to_string(height) + " image with the " + method + " method");
    float achieved = sigma;
    OwnedImage<FloatImage> smoothed(smooth_with(method, image.get(), sigma, mask.get(), &achieved));
    if (!smoothed)
        fail("smoothing failed (sigma " + std::to_string(sigma) + ", method " + method + "): " + greyLastError());
    lap("smooth");

    // Edges.  Thresholds are compared with the gradient magnitude of the smoothed image, in
    // grey levels per pixel: half the 2 x 2 operator's difference sums.
    const bool automatic = !cl_opt("t.hresholds");
    double noise = 0.0, gradient_noise = 0.0;
    float low_gradient = low, high_gradient = high;
    OwnedImage<BinaryImage> edges;
    if (automatic) {
        // Noise measured on the input, floored at half a grey level of the image's range (a
        // clean image still has its quantisation), and carried through the smoothing.
        greyedges::Defaults rule;
        if (!greyedges::default_thresholds(method, image.get(), sigma, mask.get(), range.white - range.black, &rule))
            fail("out of memory");
        noise = rule.noise;
        gradient_noise = rule.gradient_noise;
        low_gradient = rule.low;
        high_gradient = rule.high;
        edges.reset(cannyEdges(smoothed.get(), low_gradient, high_gradient));
    } else if (absolute) {
        edges.reset(cannyEdges(smoothed.get(), low, high));
    } else {
        edges.reset(cannyEdges(smoothed.get(), low, high, relative: 1));
        // t N is compared with the squared operator output, four times the squared gradient.
        low_gradient = low * std::sqrt(CannyNoiseEstimate) / 2.0f;
        high_gradient = hysteresis ? high * std::sqrt(CannyNoiseEstimate) / 2.0f : -1.0f;
    }
    if (!edges) fail("edge detection failed");
    lap("canny");
    const signed char *marks = static_cast<signed char *>(imPixels(edges.get()));
    long edge_pixels = 0;
    for (size_t i = 0; i < imPixelCount(edges.get()); ++i) edge_pixels += marks[i] != 0;
    explain_few_edges(edge_pixels, smoothed.get(), low_gradient, high_gradient, automatic, absolute);

    // Segments: the tracer consumes its image, so it gets a copy.
    OwnedImage<BinaryImage> traced(static_cast<BinaryImage>(
        im_Crop_Into_(edges.get(), edges->header, nullptr, 0, 0, 0, 0, width, height)));
    if (!traced) fail("out of memory");
    greylib::OwnedVector<SegmentVector> segments(splitAndMerge(traced.get(), tolerance, min_length));
    if (!segments) fail("segment fitting failed");
    const int nsegs = vecGetLength(segments.get());
    const Segment *segs = segments->data;
    lap("segments");
    greylib::OwnedVector<EdgeIntensityVector> sides(getEdgeIntensities(grey.get(), segments.get(), depth));
    if (!sides) fail("out of memory");
    const EdgeIntensity *means = sides->data;
    lap("intensities");

    // Outputs.
    begin_outputs(outdir);
    DynStr base = nullptr;
    strInit_(&base, comments.c_str());
    DynStr entry = strNewComment(argc, argv, nullptr, base, nullptr);
    const std::string comment = strGet(entry);
    strFree(entry);
    strFree(base);

    write_image(edges.get(), "edges.pbm", comment);
    std::string table = "# x0 y0 x1 y1 left right\n";
    for (int i = 0; i < nsegs; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%d %d %d %d %u %u\n", segs[i].x0, segs[i].y0, segs[i].x1, segs[i].y1,
                      means[i].left, means[i].right);
        table += line;
    }
    write_text_file("segments.txt", table);
    write_text_file("overlay.svg", overlay_svg(grey.get(), segs, nsegs, comment));
    if (cl_opt("d.istance")) {
        OwnedImage<LongImage> distance(capped_distance(edges.get()));
        write_image(distance.get(), "distance.pgm", comment);
    }
    publish_outputs();
    lap("write");

    if (!quiet) {
        std::printf("%s: %d x %d\n", input.c_str(), width, height);
        std::printf("smoothing:   %s, sigma %.3g (achieved %.4g)\n", method.c_str(), sigma, achieved);
        if (automatic)
            std::printf("noise:       %.4g grey levels in the input; %.4g in the gradient after smoothing\n", noise,
                        gradient_noise);
        else if (!absolute && hysteresis)
            std::printf("noise:       N = %.4g (squared 2 x 2 difference sums); thresholds %.4g N and %.4g N\n",
                        CannyNoiseEstimate, low, high);
        else if (!absolute)
            std::printf("noise:       N = %.4g (squared 2 x 2 difference sums); threshold %.4g N (single)\n",
                        CannyNoiseEstimate, low);
        if (hysteresis && automatic)
            std::printf("thresholds:  gradient %.4g and %.4g (%g and %g times its noise)\n", low_gradient,
                        high_gradient, kDefaultLow, kDefaultHigh);
        else if (hysteresis)
            std::printf("thresholds:  gradient %.4g and %.4g\n", low_gradient, high_gradient);
        else
            std::printf("threshold:   gradient %.4g (single)\n", low_gradient);
        std::printf("edges:       %ld pixels (%.2f%%)\n", edge_pixels, 100.0 * edge_pixels / (double(width) * height));
        std::printf("segments:    %d (tolerance %.3g, shortest %.3g)\n", nsegs, tolerance, min_length);
        std::string times;
        for (const Stage &stage : stages) {
            char part[64];
            std::snprintf(part, sizeof part, "%s%s %.1f ms", times.empty() ? "" : ", ", stage.name, stage.ms);
            times += part;
        }
        std::printf("time:        %s\n", times.c_str());
        std::printf("outputs:     %s: edges.pbm, segments.txt, overlay.svg%s\n", outdir.c_str(),
                    cl_opt("d.istance") ? ", distance.pgm" : "");
    }
    if (cl_opt("show")) show(grey.get(), segs, nsegs);
    return 0;
}
