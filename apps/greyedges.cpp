// greyedges: finds the edges of images and fits line segments to them, one image or many at once.
//
//   greyedges [options] [image | folder | -]... [-- names beginning with -...]
//
// Each image (PGM, PPM, PBM, PFM, PNG, JPEG or TIFF, also from a pipe or FIFO;
// "-" reads standard input; the bundled camera.pgm when no input is given) is
// smoothed, its Canny edges marked, traced into segments, and the grey level
// on both sides of each segment measured.  The default thresholds follow the
// noise measured on the input, carried through the smoothing to the gradient;
// a run that finds (almost) nothing says why on standard error.
//
// Outputs.  edges.pbm, segments.txt, overlay.svg and distance.pgm (the last
// only when asked for, by -d or -w), chosen with -w, written as one set
// (io/outputset.h): into a private folder first, replacing the old ones only
// when every one is complete, so a failed or killed run leaves the last
// complete set.  The overlay embeds its picture as a PNG compressed for speed
// (libdeflate level 1, rows with the "up" filter), which keeps very large images
// practical.  The input's header comments (at most 64 KiB of them) are carried
// into every output, followed by a provenance entry.
//
// Many images.  Folders given stand for their image files (by extension:
// .pgm .ppm .pbm .pfm .pnm .png .jpg .jpeg .tif .tiff, any case; hidden files
// are skipped), non-recursive unless -r, in name order.  A single image file
// (or "-") writes straight into the -o folder; with more than one input word
// or any folder, each image gets its own folder under -o named after its file
// without the extension ("stdin" for "-"), with "-2", "-3"... added when two
// inputs would share a name.  Images are worked on in parallel (-j threads,
// default one per processor); one failed image does not stop the others, and a
// tally ends the run.
//
// Threads.  Of the -j threads, as many images as there are threads (at most)
// are worked on at once, and the threads left over go to the steps of each
// image: its smoothing (-m gauss; -m threads always uses every processor),
// the noise measurement of the default thresholds, the edge detection (the
// detector's own bands of rows, greySetThreads), and the encoding of the
// overlay's picture beside the edge detection.  Every output
// is the same to the byte for every -j.
//
// Progress.  When standard error is a terminal and -q is not given, a line
// there shows the images done, their rate and the time left, or for a single
// image the stage being run; it is erased at the end.
//
// --json prints one JSON object per input and line on standard output (in the
// order the images finish) and leaves the human summary out: "path",
// "output" (the image's folder), "error" (null or the failure text), and for
// images done: "width", "height", "method", "sigma", "sigma_achieved",
// "noise" ({"input", "gradient"} in grey levels and gradient units for the
// default thresholds, {"canny_estimate"} for -t without -a, null for -a),
// "thresholds" ({"low", "high"} in gradient units, high null for a single
// threshold), "edge_pixels", "segments", "times_ms" ({"load", "smooth",
// "canny", "segments", "intensities", "write"}) and "files" (paths written).
//
// Exit status: 0 every image done, 1 an image failed (bad input or a failed
// step), 2 a command line that does not fit (one line names the word and the
// reason).  Images need 1 to 32768 pixels a side.
#include <fcntl.h>
#include <libdeflate.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "apps/datadir.h"
#include "apps/edgedefaults.h"
#include "args/optlang.h"
#include "bilevel/nearmap.h"
#include "core/convert.h"
#include "core/dynstr.h"
#include "core/image.h"
#include "core/lasterror.h"
#include "core/textread_private.h"
#include "core/threads.h"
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

#ifndef GREYLIB_VERSION
#define GREYLIB_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using greyedges::kDefaultHigh;
using greyedges::kDefaultLow;
using greyedges::smooth_with;
using greylib::OwnedImage;

const char *program = "greyedges";

// The failure of one image: caught by the loop over the images, so the others go on.
struct Failure {
    std::string message;
};
[[noreturn]] void fail(const std::string &message) { throw Failure{message}; }

// The provenance entry is made one thread at a time (it reads the user and
// machine names once per process).  Reading images and the box smoothing keep
// their published values (comments, achieved sigma) per thread.
std::mutex shared_state;

// -w: a comma-separated list of output names.
const char *const kOutputNames[] = {"edges", "segments", "overlay", "distance"};
char *output_list_check(char *text, int) {
    std::string list = text;
    if (list.empty()) return nullptr;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(start, end - start);
        if (std::find(std::begin(kOutputNames), std::end(kOutputNames), name) == std::end(kOutputNames)) return nullptr;
        start = end + 1;
    }
    return text;
}

cl_optdef options[] = {
    {"o.utput", 1, 1, nullptr, CL_SEPARATE},   {"s.igma", 1, 1, cl_real, CL_SEPARATE},
    {"m.ethod", 1, 1, nullptr, CL_SEPARATE},   {"t.hresholds", 1, 2, cl_real, CL_SEPARATE},
    {"a.bsolute", 0, 0, nullptr, CL_SEPARATE}, {"tol.erance", 1, 1, cl_real, CL_SEPARATE},
    {"l.ength", 1, 1, cl_real, CL_SEPARATE},   {"b.and", 1, 1, cl_int, CL_SEPARATE},
    {"d.istance", 0, 0, nullptr, CL_SEPARATE}, {"w.rite", 1, 1, output_list_check, CL_SEPARATE},
    {"j.obs", 1, 1, cl_int, CL_SEPARATE},      {"r.ecursive", 0, 0, nullptr, CL_SEPARATE},
    {"json", 0, 0, nullptr, CL_SEPARATE},      {"show", 0, 0, nullptr, CL_SEPARATE},
    {"q.uiet", 0, 0, nullptr, CL_SEPARATE},    {nullptr, 0, INT_MAX, nullptr, CL_SEPARATE},
};

const char *const restrictions[] = {
    // Absolute thresholds are gradient magnitudes of this image: no default fits.
    "a.bsolute => t.hresholds",
    "if (m.ethod) {m.ethod[0] == \"gauss\" | m.ethod[0] == \"threads\" | m.ethod[0] == \"box\"}",
    // -show waits for the user in its window; -quiet asks for no interaction.
    "!(show & q.uiet)",
    nullptr,
};
const char *const restriction_sentences[] = {nullptr, "-method must be gauss, threads or box", nullptr};

const char help_text[] =
    "Usage: greyedges [options] [image | folder | -]... [-- names beginning with -...]\n"
    "Finds the edges of images, fits line segments to them and measures the grey level on\n"
    "both sides of each segment.  Reads PGM, PPM, PBM, PFM, PNG, JPEG and TIFF; '-' reads\n"
    "standard input; without an input, the bundled camera.pgm.  Options may be shortened\n"
    "down to the part in brackets, e.g. -s for -sigma.\n"
    "\n"
    "  -o[utput] dir        output folder (default: out); with several images or a folder,\n"
    "                       one folder per image inside it          e.g. -o results\n"
    "  -s[igma] sigma       smoothing sigma in pixels, 0 to 50 (default: 2)   e.g. -s 1.5\n"
    "  -m[ethod] name       gauss: separable Gaussian; threads: the same on all processors,\n"
    "                       identical results; box: box passes approximating the Gaussian,\n"
    "                       sigma 0.62 to 50 (default: gauss)        e.g. -m box\n"
    "  -t[hresholds] lo [hi]\n"
    "                       Canny thresholds as multiples t of the Canny noise estimate N\n"
    "                       (gradient t sqrt(N) / 2); one value: a single threshold, no\n"
    "                       hysteresis (default: 5 and 10 times the gradient noise that the\n"
    "                       input's measured noise leaves after smoothing)   e.g. -t 2 4\n"
    "  -a[bsolute]          the -t values are gradient magnitudes (grey levels per pixel)\n"
    "                       themselves; needs -t                     e.g. -a -t 10 20\n"
    "  -tol[erance] px      largest distance of an edge pixel from its segment, at least 1\n"
    "                       (default: 2)                             e.g. -tol 1.5\n"
    "  -l[ength] px         shortest segment kept, at least 1 (default: 5)   e.g. -l 10\n"
    "  -b[and] depth        rows on each side of a segment whose grey level is measured,\n"
    "                       0 to 1000 (default: 2)                   e.g. -b 3\n"
    "  -w[rite] list        outputs to write, comma-separated: edges (edges.pbm), segments\n"
    "                       (segments.txt), overlay (overlay.svg), distance (distance.pgm)\n"
    "                       (default: edges,segments,overlay)        e.g. -w segments,overlay\n"
    "  -d[istance]          also write distance.pgm, the distance map of the edges\n"
    "  -j[obs] n            threads, 1 to 1024: images worked on at once, those left over\n"
    "                       shared by the steps of each image (default: one per\n"
    "                       processor)                               e.g. -j 2\n"
    "  -r[ecursive]         read folders with their subfolders (default: their own files)\n"
    "  -json, --json        one JSON object per image and line on standard output, instead of\n"
    "                       the summary                              e.g. greyedges --json *.png\n"
    "  -show                show the image with its segments in a window; a key, a click or\n"
    "                       closing the window ends the program (one image only)\n"
    "  -q[uiet]             print nothing but errors (no summary, no progress)\n"
    "  -h, --help           print this help and exit\n"
    "  --version            print the version and exit\n"
    "  --                   end of the options: later words are inputs, e.g. -- -odd.png\n"
    "\n"
    "Exit status: 0 every image done, 1 an image failed, 2 a command line that does not fit.\n"
    "Example: greyedges -j 2 -o out photos/ --json > results.jsonl\n";

// A refused command line: the reason on one line, then where to find help.
[[noreturn]] void refuse(const std::string &reason) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, reason.c_str(), program);
    std::exit(2);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The progress line on standard error.  Every message this program writes to
// standard error goes through say(), which erases the line first and draws it
// again afterwards, so messages and progress never share a line.
class Progress {
public:
    void start(size_t total, bool on) {
        on_ = on;
        total_ = total;
        begun_ = Clock::now();
        if (!on_) return;
        ticker_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                draw_locked();
                wake_.wait_for(lock, std::chrono::milliseconds(250));
            }
        });
    }
    void stage(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = name;
        if (on_ && !stop_) draw_locked();
    }
    void image_done() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        if (on_ && !stop_) draw_locked();
    }
    void say(const std::string &lines) { print(stderr, lines); }
    // Standard output may be the same terminal.
    void print(FILE *stream, const std::string &lines) {
        std::lock_guard<std::mutex> lock(mutex_);
        erase_locked();
        std::fputs(lines.c_str(), stream);
        std::fflush(stream);
        if (on_ && !stop_) draw_locked();
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            erase_locked();
        }
        wake_.notify_all();
        if (ticker_.joinable()) ticker_.join();
    }

private:
    void erase_locked() {
        if (drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }
    void draw_locked() {
        const double elapsed = seconds_since(begun_);
        char line[160];
        if (total_ > 1) {
            const double rate = elapsed > 0.0 ? done_ / elapsed : 0.0;
            char left[48] = "";
            if (done_ > 0 && done_ < total_)
                std::snprintf(left, sizeof left, ", about %.0f s left", (total_ - done_) / rate);
            std::snprintf(line, sizeof line, "%s: %zu/%zu images, %.1f images/s%s", program, done_, total_, rate, left);
        } else {
            std::snprintf(line, sizeof line, "%s: %s (%.1f s)", program, stage_.c_str(), elapsed);
        }
        std::fprintf(stderr, "\r\033[K%s", line);
        std::fflush(stderr);
        drawn_ = true;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread ticker_;
    Clock::time_point begun_;
    std::string stage_ = "reading";
    size_t total_ = 0, done_ = 0;
    bool on_ = false, stop_ = false, drawn_ = false;
};

Progress progress;

// What the command line asks for, the same for every image.
struct Settings {
    std::string method = "gauss";
    float sigma = 2.0f;
    double sigma_asked = 2.0;  // as typed, for the JSON lines
    bool automatic = true, absolute = false, hysteresis = true;
    float low = 0.0f, high = -1.0f;
    float tolerance = 2.0f, min_length = 5.0f;
    long depth = 2;
    bool write_edges = true, write_segments = true, write_overlay = true, write_distance = false;
    bool quiet = false, json = false, show = false, keep_picture = false;
    int threads = 1;  // threads for the steps of one image (-j shared among the images at once)
    int argc = 0;
    char **argv = nullptr;
};

// One image to work on and the folder its outputs go to.
struct Input {
    std::string path;  // "-" for standard input
    std::string folder;
};

struct Stage {
    const char *name;
    double ms;
};

// What one image gave, or why it failed.
struct Result {
    std::string path, folder, error;
    bool ok = false;
    int width = 0, height = 0;
    float achieved = 0.0f;
    double noise = 0.0, gradient_noise = 0.0, canny_noise = 0.0;
    float low_gradient = 0.0f, high_gradient = -1.0f;
    long edge_pixels = 0;
    int segments = 0;
    std::vector<Stage> stages;
    std::vector<std::string> files;
    std::vector<std::string> notes;  // lines for standard error, without the program's name
    // Kept for -show only.
    OwnedImage<GrayImage> grey;
    greylib::OwnedVector<SegmentVector> segs;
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
// maxval for integer files of up to 16 bits (PGM, PPM, PNG, JPEG, TIFF), the smallest and
// largest finite value for float files (PFM, float TIFF); for PBM, where 1 is
// black, 1 and 0.
struct Range {
    double black, white;
    bool is_float;
};
Range file_range(const ImageFileInfo &info, const void *image) {
    if (info.format != IMAGE_FILE_NETPBM && info.format != IMAGE_FILE_PLAIN) {
        // fall through to the maxval, or to the data range for float samples
    } else if (std::strcmp(info.kind, "PBM") == 0) {
        return {1.0, 0.0, false};
    }
    // Integer files up to 16 bits span their maxval; wider integer samples
    // (32-bit TIFF) rarely use their whole range, so they get the data range.
    if (!info.is_float && info.maxval >= 1.0 && info.maxval <= 65535.0) return {0.0, info.maxval, false};
    double lo = INFINITY, hi = -INFINITY;
    auto scan = [&](const auto *p) {
        for (size_t i = 0, n = imPixelCount(image); i < n; ++i)
            if (std::isfinite(double(p[i]))) lo = std::min(lo, double(p[i])), hi = std::max(hi, double(p[i]));
    };
    if (imHeader(image)->type == IMAGE_GRAY)
        scan(static_cast<const uint8_t *>(imPixels(image)));
    else
        scan(static_cast<const float *>(imPixels(image)));
    return lo <= hi ? Range{lo, hi, true} : Range{0.0, 1.0, true};
}

// The image, with the comments of its header (capped) and its range: a
// GrayImage when the file holds 8-bit grey samples (every step widens them to
// floats exactly where it needs floats, so no float copy is made), else a
// FloatImage.  The input is opened and decoded once, so pipes and FIFOs work;
// colour becomes its luminance and 16-bit and float samples are kept exactly,
// as when the file is read as floats.  The float copy of other files is held
// to the load budget of a read as floats.  Images without pixels and sides
// beyond kMaxSide are refused here, before any output exists.
void *load_input(const std::string &path, std::string &comments, Range *range) {
    ImageFileInfo info{};
    void *image = nullptr;
    std::string comment_text;
    std::string why;
    {
        greyClearError();
        image = path == "-" ? imLoadInfoF(IMAGE_AS_STORED, stdin, &info)
                            : imLoadInfoPath(IMAGE_AS_STORED, path.c_str(), &info);
        if (image) {
            DynStr text = magicComment();
            if (!text) {
                imFree(image);
                fail("out of memory");
            }
            comment_text = strGet(text);
            strFree(text);
        } else {
            why = greyLastError();
        }
    }
    const std::string shown = path == "-" ? "standard input" : "'" + path + "'";
    if (!image) fail(why.empty() ? "cannot read " + shown : why);
    comments = info.format == IMAGE_FILE_NETPBM || info.format == IMAGE_FILE_PLAIN ? capped_comments(comment_text) : "";
    OwnedImage<AnyImage> owned(static_cast<AnyImage>(image));
    const ImageHeader *h = imHeader(image);
    const std::string size = std::to_string(h->width) + " x " + std::to_string(h->height);
    if (h->width == 0 || h->height == 0) fail(shown + " is " + size + ": an image without pixels has no edges");
    if (h->width > kMaxSide || h->height > kMaxSide)
        fail(shown + " is " + size + ": segments are fitted in images of up to " + std::to_string(kMaxSide) + " x " +
             std::to_string(kMaxSide) + " pixels");
    if (h->type != IMAGE_GRAY && h->type != IMAGE_FLOAT) {
        // The file's samples, a float copy and the conversion's working room, as a read
        // as floats counts them.
        const size_t pixels = imPixelCount(image), budget = imLoadBudget();
        const size_t bytes = pixels * (imPixelBytes(h->type) + imPixelBytes(IMAGE_FLOAT) + 8);
        if (bytes > budget)
            fail(shown + ": a " + size + " image needs " + std::to_string(bytes) +
                 " bytes to read as floats, beyond the load budget of " + std::to_string(budget) + " bytes");
        void *widened = imConvert(image, IMAGE_FLOAT, IMAGE_SCALE_NONE, 0, 0);
        if (!widened) fail("out of memory");
        owned.reset(static_cast<AnyImage>(widened));
    }
    *range = file_range(info, owned.get());
    return owned.release();
}

// Grey levels for the side measurements and the overlay: the image's own
// range (see Range) mapped onto 0..255.  `image` is a FloatImage or a GrayImage.
template <class Pixel>
GrayImage to_grey(const void *image, const Range &range) {
    const ImageHeader *h = imHeader(image);
    auto *grey = static_cast<GrayImage>(imNew(IMAGE_GRAY, h->width, h->height, h->xbase, h->ybase));
    if (!grey) fail("out of memory");
    const Pixel *in = static_cast<const Pixel *>(imPixels(image));
    uint8_t *out = static_cast<uint8_t *>(imPixels(grey));
    const double span = range.white - range.black;
    const double scale = span != 0.0 ? 255.0 / span : 0.0;
    for (size_t i = 0, n = imPixelCount(image); i < n; ++i) {
        const double v = std::isfinite(double(in[i])) ? (in[i] - range.black) * scale : 0.0;
        // Rounded half away from zero, as lround does, without its call: for 0 <= c <= 255
        // the whole part and the fraction c - whole are exact.
        const double c = std::clamp(v, 0.0, 255.0);
        const int whole = c > 0.0 ? static_cast<int>(c) : 0;
        out[i] = static_cast<uint8_t>(whole + (c - whole >= 0.5 ? 1 : 0));
    }
    return grey;
}

// Why a run found no edges, or almost none (fewer than one pixel in a
// thousand), and what to try: lines for standard error.  `high` < 0: single
// threshold.
std::vector<std::string> explain_few_edges(long found, FloatImage smoothed, float low, float high, bool automatic,
                                           bool absolute) {
    const double pixels = static_cast<double>(imPixelCount(smoothed));
    if (found >= 1 && found >= 0.001 * pixels) return {};
    FloatImage magnitude = nullptr;
    double strongest = 0.0;
    if (gradientMagSqrd(smoothed, &magnitude) == 0) {
        const float *m = static_cast<float *>(imPixels(magnitude));
        for (size_t i = 0, n = imPixelCount(magnitude); i < n; ++i)
            if (std::isfinite(m[i])) strongest = std::max(strongest, static_cast<double>(m[i]));
        imFree(magnitude);
    }
    strongest = std::sqrt(strongest) / 2.0;
    const float bar = high >= 0.0f ? std::max(low, high) : low;
    const std::string what =
        found == 0 ? std::string("no edge pixels found") : "only " + std::to_string(found) + " edge pixels found";
    char line[320];
    std::vector<std::string> lines;
    std::snprintf(line, sizeof line, "%s: the strongest gradient of the smoothed image is %.4g, the %s threshold %.4g",
                  what.c_str(), strongest, high >= 0.0f ? "high" : "single", bar);
    lines.push_back(line);
    if (strongest < 1e-6)
        std::snprintf(line, sizeof line, "the image is flat: it has no edges to find");
    else if (automatic)
        std::snprintf(line, sizeof line, "try a smaller -s, or thresholds of your own: -a -t %.3g %.3g",
                      0.25 * strongest, 0.5 * strongest);
    else if (absolute)
        std::snprintf(line, sizeof line,
                      "try lower -a -t values (gradient units), e.g. -a -t %.3g %.3g, or a smaller -s",
                      0.25 * strongest, 0.5 * strongest);
    else
        std::snprintf(line, sizeof line,
                      "try a lower -t, a smaller -s, the default thresholds (no -t), or -a -t %.3g %.3g",
                      0.25 * strongest, 0.5 * strongest);
    lines.push_back(line);
    return lines;
}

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
        while (i < rest.size() && i - start < 10 && greylib::cIsDigit(static_cast<unsigned char>(rest[i])))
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

// The outputs of one image, published together when all are written; files
// of a failed or interrupted run never replace those of the last good one.
// At most OUTPUT_SET_MAX_OPEN sets may be open at once in the process.
std::counting_semaphore<OUTPUT_SET_MAX_OPEN> open_sets(OUTPUT_SET_MAX_OPEN);

class Outputs {
public:
    explicit Outputs(const std::string &dir) : dir_(dir) {
        std::error_code error;
        fs::create_directories(dir, error);
        if (error) fail("cannot create the output directory '" + dir + "': " + error.message());
        remove_old_temporaries(dir);
        open_sets.acquire();
        set_ = outsetBegin(dir.c_str(), "greyedges");
        if (!set_) {
            open_sets.release();
            fail("cannot write into '" + dir + "': " + reason());
        }
    }
    ~Outputs() {
        if (set_) {
            outsetAbort(set_);
            open_sets.release();
        }
    }
    Outputs(const Outputs &) = delete;
    Outputs &operator=(const Outputs &) = delete;

    FILE *add(const char *name) {
        FILE *file = outsetAdd(set_, name);
        if (!file) fail("cannot write '" + dir_ + "/" + name + "': " + reason());
        names_.push_back(dir_ + "/" + name);
        return file;
    }
    void bytes(const char *name, const std::string &text) {
        if (std::fwrite(text.data(), 1, text.size(), add(name)) != text.size())
            fail("cannot write '" + dir_ + "/" + name + "': " + std::strerror(errno));
    }
    void image(const void *image, const char *name, const std::string &comment) {
        if (imSaveFormatF(image, add(name), IMAGE_FILE_NETPBM, comment.c_str()) != 0)
            fail("cannot write '" + dir_ + "/" + name + "': " + std::strerror(errno));
    }
    // Publishes the set; the names of the files written.
    std::vector<std::string> commit() {
        OutputSet *set = set_;
        set_ = nullptr;
        const int status = outsetCommit(set);
        open_sets.release();
        if (status != 0) fail(reason());
        return names_;
    }

private:
    std::string dir_;
    OutputSet *set_ = nullptr;
    std::vector<std::string> names_;
};

// The picture as PNG bytes, made for speed: every row with the "up" filter (the
// difference from the row above), the whole compressed at libdeflate's level 1,
// which is about twice as fast as zlib's fastest level and gives smaller
// output, in one IDAT chunk between the signature, IHDR and IEND.
// The bytes live in a one-row GrayImage: the image store gives large blocks huge
// pages and hands back blocks released earlier, which on a virtual machine is far
// cheaper than touching fresh memory.
struct PngBytes {
    OwnedImage<GrayImage> block;  // filled up to size
    size_t size = 0;
    const unsigned char *data() const { return static_cast<const unsigned char *>(imPixels(block.get())); }
};

namespace png_detail {

void put_big_endian(unsigned char *at, uint32_t v) {
    at[0] = static_cast<unsigned char>(v >> 24);
    at[1] = static_cast<unsigned char>(v >> 16);
    at[2] = static_cast<unsigned char>(v >> 8);
    at[3] = static_cast<unsigned char>(v);
}

// Frames the `length` data bytes already at at + 8 as a chunk: length and
// type before them, the CRC of type and data after; returns the chunk's end.
unsigned char *frame_chunk(unsigned char *at, const char (&type)[5], size_t length) {
    put_big_endian(at, static_cast<uint32_t>(length));
    std::memcpy(at + 4, type, 4);
    put_big_endian(at + 8 + length, libdeflate_crc32(0, at + 4, length + 4));
    return at + 12 + length;
}

}  // namespace png_detail

// The overlay's picture as PNG bytes; false when memory runs out.  Sides of
// at most 32768 pixels keep the compressed data below a chunk's 2^31 bytes.
bool png_bytes(GrayImage grey, PngBytes *png) {
    using png_detail::frame_chunk, png_detail::put_big_endian;
    const size_t width = static_cast<size_t>(grey->header->width), height = static_cast<size_t>(grey->header->height);
    const auto *pixels = static_cast<const uint8_t *>(imPixels(grey));
    const size_t raw = (width + 1) * height;
    // The rows as PNG stores them before compression: a filter byte (2, "up"),
    // then each byte minus the one above it (the first row as it is).
    if (width + 1 > INT_MAX) return false;
    OwnedImage<GrayImage> rows(greylib::newImage<GrayImage>(static_cast<int>(width + 1), static_cast<int>(height)));
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(libdeflate_alloc_compressor(1),
                                                                                         libdeflate_free_compressor);
    if (!rows || !compressor) return false;
    unsigned char *filtered = static_cast<unsigned char *>(imPixels(rows.get()));
    for (size_t y = 0; y < height; ++y) {
        unsigned char *row = filtered + y * (width + 1);
        const uint8_t *here = pixels + y * width, *above = here - width;
        row[0] = 2;
        if (y == 0)
            std::memcpy(row + 1, here, width);
        else
            for (size_t x = 0; x < width; ++x) row[1 + x] = static_cast<unsigned char>(here[x] - above[x]);
    }
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), raw);
    // Signature, IHDR chunk (25 bytes), IDAT chunk (12 + data), IEND chunk (12).
    const size_t room = 8 + 25 + 12 + bound + 12;
    if (room > INT_MAX) return false;
    png->block = greylib::newImage<GrayImage>(static_cast<int>(room), 1);
    if (!png->block) return false;
    unsigned char *out = static_cast<unsigned char *>(imPixels(png->block.get()));
    std::memcpy(out, kSignature, 8);
    unsigned char *header = out + 8 + 8;
    put_big_endian(header, static_cast<uint32_t>(width));
    put_big_endian(header + 4, static_cast<uint32_t>(height));
    const unsigned char rest[5] = {8, 0, 0, 0, 0};  // 8-bit grey, deflate, adaptive filters, no interlace
    std::memcpy(header + 8, rest, 5);
    unsigned char *idat = frame_chunk(out + 8, "IHDR", 13);
    const size_t packed = libdeflate_zlib_compress(compressor.get(), filtered, raw, idat + 8, bound);
    if (packed == 0 || packed >= (size_t{1} << 31)) return false;
    unsigned char *end = frame_chunk(frame_chunk(idat, "IDAT", packed), "IEND", 0);
    png->size = static_cast<size_t>(end - out);
    return true;
}

// Writes the n bytes at `in` in base64 (with "=" padding) to `file` through a buffer of whole
// 4-character groups; false when writing fails.
bool write_base64(FILE *file, const unsigned char *in, size_t n) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char chunk[65536];
    size_t used = 0;
    const size_t whole = n / 3 * 3;
    for (size_t i = 0; i < whole; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        chunk[used] = digits[v >> 18];
        chunk[used + 1] = digits[(v >> 12) & 63];
        chunk[used + 2] = digits[(v >> 6) & 63];
        chunk[used + 3] = digits[v & 63];
        used += 4;
        if (used == sizeof chunk) {
            if (std::fwrite(chunk, 1, used, file) != used) return false;
            used = 0;
        }
    }
    if (whole < n) {  // one or two bytes left: padded with "="
        uint32_t v = uint32_t(in[whole]) << 16;
        if (whole + 1 < n) v |= uint32_t(in[whole + 1]) << 8;
        chunk[used] = digits[v >> 18];
        chunk[used + 1] = digits[(v >> 12) & 63];
        chunk[used + 2] = whole + 1 < n ? digits[(v >> 6) & 63] : '=';
        chunk[used + 3] = '=';
        used += 4;
    }
    return std::fwrite(chunk, 1, used, file) == used;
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

// Writes the overlay (the picture, given as PNG bytes, with the segments drawn
// over it) straight into `file`, without building it in memory; false when
// writing fails.
bool write_overlay_svg(FILE *file, GrayImage grey, const PngBytes &png, const Segment *segs, int count,
                       const std::string &comment) {
    ImageHeader *h = grey->header;
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--" + xml_comment(comment) + "-->\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" +
           std::to_string(h->width) + "\" height=\"" + std::to_string(h->height) + "\" viewBox=\"" +
           std::to_string(h->xbase) + " " + std::to_string(h->ybase) + " " + std::to_string(h->width) + " " +
           std::to_string(h->height) + "\">\n";
    svg += "<image x=\"" + std::to_string(h->xbase) + "\" y=\"" + std::to_string(h->ybase) + "\" width=\"" +
           std::to_string(h->width) + "\" height=\"" + std::to_string(h->height) +
           "\" image-rendering=\"pixelated\" xlink:href=\"data:image/png;base64,";
    if (std::fwrite(svg.data(), 1, svg.size(), file) != svg.size() || !write_base64(file, png.data(), png.size))
        return false;
    svg = "\"/>\n";
    svg += "<g stroke=\"#ff3030\" stroke-width=\"1\" stroke-linecap=\"round\" fill=\"none\">\n";
    // Pixel centres sit half a pixel inside the pixel squares of the picture: v + 0.5
    // written with one decimal, as "%.1f" would write it, from the integer v.
    auto centre = [&](const char *name, int v) {
        char digits[16];
        const bool below = v < 0;  // v + 0.5 = -(|v| - 1 + 0.5)
        const long whole = below ? -static_cast<long>(v) - 1 : v;
        const auto end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
        svg += name;
        if (below) svg += '-';
        svg.append(digits, end);
        svg += ".5\"";
    };
    for (int i = 0; i < count; ++i) {
        centre("<line x1=\"", segs[i].x0);
        centre(" y1=\"", segs[i].y0);
        centre(" x2=\"", segs[i].x1);
        centre(" y2=\"", segs[i].y1);
        svg += "/>\n";
    }
    svg += "</g>\n</svg>\n";
    return std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
}

// Chamfer distances in hundredths of a pixel, capped at 65535 so that they fit
// a 16-bit PGM; an image without edges is 65535 everywhere.
LongImage capped_distance(BinaryImage edges) {
    LongImage map = nearmap_image(edges);
    if (!map) fail("out of memory");
    int32_t *d = static_cast<int32_t *>(imPixels(map));
    for (size_t i = 0, n = imPixelCount(map); i < n; ++i) d[i] = std::min<int32_t>(d[i], 65535);
    return map;
}

// A task run beside the image's own steps (encoding an output while the
// edges are found): joined when it goes out of scope, also when a step fails.
class Beside {
public:
    Beside() = default;
    Beside(const Beside &) = delete;
    Beside &operator=(const Beside &) = delete;
    ~Beside() { wait(); }
    // Runs `task` on a thread of its own, or here and now when `alone` or no
    // thread can be started.
    template <class Task>
    void start(Task task, bool alone) {
        if (!alone) {
            try {
                thread_ = std::thread(task);
                return;
            } catch (const std::system_error &) {
            }
        }
        task();
    }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// Clock of the steps of one image: each lap adds a named time to the result.
struct Laps {
    Result &r;
    Clock::time_point clock = Clock::now();
    void lap(const char *name, const char *next) {
        auto now = Clock::now();
        r.stages.push_back({name, std::chrono::duration<double, std::milli>(now - clock).count()});
        clock = now;
        if (next) progress.stage(next);
    }
};

// What the steps of one image hand on to each other.  Every buffer is freed
// as soon as no later step needs it, so that the largest point of the run
// holds about the input, the smoothed image, the gradients and the edges.
struct Work {
    std::string comments;  // the input's header comments, capped
    Range range{};
    OwnedImage<FloatImage> image;     // the input as floats (not 8-bit grey), until the edges are found
    OwnedImage<GrayImage> bytes;      // 8-bit grey input whose levels are not 0..255, until then
    OwnedImage<GrayImage> grey;       // 0..255, for the side measurements and the overlay
    void *input = nullptr;            // the input: image, bytes, or grey itself for 0..255 files
    OwnedImage<FloatImage> smoothed;  // until the edges are found
    greyedges::Defaults rule{};
    OwnedImage<BinaryImage> edges;
    std::string edges_pbm;           // edges.pbm, encoded before the tracer consumes the edges
    OwnedImage<LongImage> distance;  // distance.pgm's map, made before the tracer consumes them
    std::string comment;             // the outputs' comment: the input's, then the provenance entry
    greylib::OwnedVector<SegmentVector> segments;
    greylib::OwnedVector<EdgeIntensityVector> sides;
    PngBytes png;  // the overlay's picture
    bool png_ok = false;
};

// Reading: the image (8-bit grey as it is stored, else as floats), its grey
// levels and its range.  8-bit grey levels of the range 0..255 are the grey
// levels themselves, with no copy.
void load_step(const Input &input, Work &w, Result &r) {
    progress.stage("reading");
    void *image = load_input(input.path, w.comments, &w.range);
    if (imHeader(image)->type == IMAGE_GRAY) {
        OwnedImage<GrayImage> bytes(static_cast<GrayImage>(image));
        if (w.range.black == 0.0 && w.range.white == 255.0) {
            w.grey = std::move(bytes);
            w.input = w.grey.get();
        } else {
            w.grey.reset(to_grey<uint8_t>(bytes.get(), w.range));
            w.bytes = std::move(bytes);
            w.input = w.bytes.get();
        }
    } else {
        w.image.reset(static_cast<FloatImage>(image));
        w.grey.reset(to_grey<float>(w.image.get(), w.range));
        w.input = w.image.get();
    }
    r.width = imHeader(w.input)->width;
    r.height = imHeader(w.input)->height;
}

// Frees the input once the edges no longer need it (the grey levels stay).
void drop_input(Work &w) {
    w.image.reset();
    w.bytes.reset();
    w.input = nullptr;
}

// Smoothing, and the default thresholds from the noise of the input.  "gauss"
// shares its rows among the image's threads (the same bits as one thread).
void smooth_step(const Settings &s, Work &w, Result &r) {
    greylib::OwnedVector<FloatVector> mask(smoothMakeGaussianMask(s.method == "box" ? 0.0f : s.sigma, 4.0f));
    if (!mask) fail("out of memory");
    const int half = vecGetLength(mask.get()) - 1;
    if (2 * half >= std::min(r.width, r.height))
        fail("sigma " + std::to_string(s.sigma) + " is too large for a " + std::to_string(r.width) + " x " +
             std::to_string(r.height) + " image with the " + s.method + " method");
    if (s.method == "gauss" && s.threads > 1) {
        r.achieved = s.sigma;
        w.smoothed.reset(static_cast<FloatImage>(bandsmooth_Image_(w.input, mask.get(), s.threads)));
    } else {
        w.smoothed.reset(greyedges::smooth_with(s.method, w.input, s.sigma, mask.get(), &r.achieved));
    }
    if (!w.smoothed)
        fail("smoothing failed (sigma " + std::to_string(s.sigma) + ", method " + s.method + "): " + greyLastError());
    if (!s.automatic) return;
    const double span = w.range.white - w.range.black;
    const bool made = imHeader(w.input)->type == IMAGE_GRAY
                          ? greyedges::default_thresholds(s.method, static_cast<GrayImage>(w.input), s.sigma,
                                                          mask.get(), span, &w.rule, s.threads)
                          : greyedges::default_thresholds(s.method, static_cast<FloatImage>(w.input), s.sigma,
                                                          mask.get(), span, &w.rule, s.threads);
    if (!made) fail("out of memory");
}

// Edges.  Thresholds are compared with the gradient magnitude of the smoothed image, in
// grey levels per pixel: half the 2 x 2 operator's difference sums.  The input's floats are
// no longer needed and are freed first.
void edges_step(const Settings &s, Work &w, Result &r) {
    r.low_gradient = s.low;
    r.high_gradient = s.high;
    if (s.automatic) {
        // Noise measured on the input, floored at half a grey level of the image's range (a
        // clean image still has its quantisation), and carried through the smoothing.
        r.noise = w.rule.noise;
        r.gradient_noise = w.rule.gradient_noise;
        r.low_gradient = w.rule.low;
        r.high_gradient = w.rule.high;
    }
    if (s.automatic || s.absolute) {
        drop_input(w);
        w.edges.reset(cannyEdges(w.smoothed.get(), r.low_gradient, r.high_gradient));
    } else {
        // Relative thresholds follow the noise of the whole image's gradient; with no gradient
        // image asked for, the detector keeps only a few rows of it.
        drop_input(w);
        w.edges.reset(cannyEdges(w.smoothed.get(), s.low, s.high, .relative = 1));
        // t N is compared with the squared operator output, four times the squared gradient.
        r.canny_noise = CannyNoiseEstimate;
        r.low_gradient = s.low * std::sqrt(CannyNoiseEstimate) / 2.0f;
        r.high_gradient = s.hysteresis ? s.high * std::sqrt(CannyNoiseEstimate) / 2.0f : -1.0f;
    }
    if (!w.edges) fail("edge detection failed");
    drop_input(w);
    const signed char *marks = static_cast<signed char *>(imPixels(w.edges.get()));
    for (size_t i = 0, n = imPixelCount(w.edges.get()); i < n; ++i) r.edge_pixels += marks[i] != 0;
    r.notes =
        explain_few_edges(r.edge_pixels, w.smoothed.get(), r.low_gradient, r.high_gradient, s.automatic, s.absolute);
    w.smoothed.reset();
}

// The outputs' comment: the input's comments and a new provenance entry.
void comment_step(const Settings &s, Work &w) {
    std::lock_guard<std::mutex> lock(shared_state);
    DynStr base = nullptr;
    strInit_(&base, w.comments.c_str());
    DynStr entry = strNewComment(s.argc, s.argv, nullptr, base, nullptr);
    strFree(base);
    if (!entry) fail("out of memory");
    w.comment = strGet(entry);
    strFree(entry);
}

// The image in binary Netpbm in memory, with `comment`.
std::string netpbm_bytes(const void *image, const std::string &comment) {
    char *data = nullptr;
    size_t size = 0;
    FILE *memory = open_memstream(&data, &size);
    if (!memory) fail("out of memory");
    const int status = imSaveFormatF(image, memory, IMAGE_FILE_NETPBM, comment.c_str());
    const int closed = std::fclose(memory);
    std::string bytes;
    try {
        if (status == 0 && closed == 0) bytes.assign(data, size);
    } catch (...) {
        std::free(data);
        throw;
    }
    std::free(data);
    if (status != 0 || closed != 0) fail("out of memory");
    return bytes;
}

// Segments.  The tracer consumes its image: edges.pbm is encoded and the
// distance map made first, so that it gets the edges themselves (the map
// takes the block the smoothed image has just left).
void fit_step(const Settings &s, Work &w, Result &r) {
    if (s.write_edges) w.edges_pbm = netpbm_bytes(w.edges.get(), w.comment);
    if (s.write_distance) w.distance.reset(capped_distance(w.edges.get()));
    w.segments.reset(splitAndMerge(w.edges.get(), s.tolerance, s.min_length));
    if (!w.segments) fail("segment fitting failed");
    w.edges.reset();
    r.segments = vecGetLength(w.segments.get());
}

// The grey level on both sides of each segment.
void intensities_step(const Settings &s, Work &w) {
    w.sides.reset(getEdgeIntensities(w.grey.get(), w.segments.get(), s.depth));
    if (!w.sides) fail("out of memory");
}

// The outputs, written as one set and published together.
void write_step(const Input &input, const Settings &s, Work &w, Beside &encoder, Result &r) {
    Outputs outputs(input.folder);
    if (s.write_edges) outputs.bytes("edges.pbm", w.edges_pbm);
    const Segment *segs = w.segments->data;
    if (s.write_segments) {
        const EdgeIntensity *means = w.sides->data;
        std::string table = "# x0 y0 x1 y1 left right\n";
        for (int i = 0; i < r.segments; ++i) {
            char line[96], *at = line;
            for (int v : {int{segs[i].x0}, int{segs[i].y0}, int{segs[i].x1}, int{segs[i].y1}, int{means[i].left},
                          int{means[i].right}}) {
                at = std::to_chars(at, line + sizeof line, v).ptr;
                *at++ = ' ';
            }
            at[-1] = '\n';
            table.append(line, at);
        }
        outputs.bytes("segments.txt", table);
    }
    if (s.write_overlay) {
        encoder.wait();
        if (!w.png_ok) fail("cannot encode the overlay image");
        FILE *file = outputs.add("overlay.svg");
        if (!write_overlay_svg(file, w.grey.get(), w.png, segs, r.segments, w.comment))
            fail("cannot write '" + input.folder + "/overlay.svg': " + std::strerror(errno));
    }
    if (s.write_distance) outputs.image(w.distance.get(), "distance.pgm", w.comment);
    r.files = outputs.commit();
}

// Finds the edges and segments of one image and writes its outputs, in the
// steps above.  The overlay's picture is encoded beside the edges and the
// segments when the image has a thread to spare.  Throws Failure (or
// std::bad_alloc) when the image cannot be read or a step fails; nothing is
// published then.
void process(const Input &input, const Settings &s, Result &r) {
    greySetThreads(s.threads);  // the detector's bands: this image's share of -j
    Laps laps{r};
    Work w;
    load_step(input, w, r);
    laps.lap("load", "smoothing");
    smooth_step(s, w, r);
    laps.lap("smooth", "edges");
    Beside encoder;  // declared after w: joined before the grey image it reads is freed
    if (s.write_overlay) encoder.start([&w] { w.png_ok = png_bytes(w.grey.get(), &w.png); }, s.threads < 2);
    edges_step(s, w, r);
    laps.lap("canny", "segments");
    comment_step(s, w);
    fit_step(s, w, r);
    laps.lap("segments", "grey levels");
    intensities_step(s, w);
    laps.lap("intensities", "writing");
    write_step(input, s, w, encoder, r);
    laps.lap("write", nullptr);
    if (s.keep_picture) {
        r.grey = std::move(w.grey);
        r.segs = std::move(w.segments);
    }
}

// Runs one image, turning its failure into the result's error text.
Result run_one(const Input &input, const Settings &settings) {
    Result r;
    r.path = input.path;
    r.folder = input.folder;
    try {
        process(input, settings, r);
        r.ok = true;
    } catch (const Failure &failure) {
        r.error = failure.message;
    } catch (const std::bad_alloc &) {
        r.error = "out of memory";
    }
    return r;
}

// The summary of one image, as printed on standard output for a single image.
std::string summary(const Result &r, const Settings &s, const std::string &shown_path) {
    std::string out;
    char line[400];
    auto add = [&](int) { out += line; };
    add(std::snprintf(line, sizeof line, "%s: %d x %d\n", shown_path.c_str(), r.width, r.height));
    add(std::snprintf(line, sizeof line, "smoothing:   %s, sigma %.3g (achieved %.4g)\n", s.method.c_str(), s.sigma,
                      r.achieved));
    if (s.automatic)
        add(std::snprintf(line, sizeof line,
                          "noise:       %.4g grey levels in the input; %.4g in the gradient after smoothing\n", r.noise,
                          r.gradient_noise));
    else if (!s.absolute && s.hysteresis)
        add(std::snprintf(line, sizeof line,
                          "noise:       N = %.4g (squared 2 x 2 difference sums); thresholds %.4g N and %.4g N\n",
                          r.canny_noise, s.low, s.high));
    else if (!s.absolute)
        add(std::snprintf(line, sizeof line,
                          "noise:       N = %.4g (squared 2 x 2 difference sums); threshold %.4g N (single)\n",
                          r.canny_noise, s.low));
    if (s.hysteresis && s.automatic)
        add(std::snprintf(line, sizeof line, "thresholds:  gradient %.4g and %.4g (%g and %g times its noise)\n",
                          r.low_gradient, r.high_gradient, kDefaultLow, kDefaultHigh));
    else if (s.hysteresis)
        add(std::snprintf(line, sizeof line, "thresholds:  gradient %.4g and %.4g\n", r.low_gradient, r.high_gradient));
    else
        add(std::snprintf(line, sizeof line, "threshold:   gradient %.4g (single)\n", r.low_gradient));
    add(std::snprintf(line, sizeof line, "edges:       %ld pixels (%.2f%%)\n", r.edge_pixels,
                      100.0 * r.edge_pixels / (double(r.width) * r.height)));
    add(std::snprintf(line, sizeof line, "segments:    %d (tolerance %.3g, shortest %.3g)\n", r.segments, s.tolerance,
                      s.min_length));
    std::string times;
    for (const Stage &stage : r.stages) {
        char part[64];
        std::snprintf(part, sizeof part, "%s%s %.1f ms", times.empty() ? "" : ", ", stage.name, stage.ms);
        times += part;
    }
    out += "time:        " + times + "\n";
    std::string names;
    for (const std::string &file : r.files) names += (names.empty() ? "" : ", ") + fs::path(file).filename().string();
    out += "outputs:     " + r.folder + ": " + names + "\n";
    return out;
}

// One JSON object for one image (see the top of this file).
nlohmann::ordered_json json_result(const Result &r, const Settings &s) {
    using json = nlohmann::ordered_json;
    json j;
    j["path"] = r.path;
    j["output"] = r.folder;
    j["error"] = r.ok ? json(nullptr) : json(r.error);
    if (!r.ok) return j;
    j["width"] = r.width;
    j["height"] = r.height;
    j["method"] = s.method;
    j["sigma"] = s.sigma_asked;
    j["sigma_achieved"] = r.achieved;
    if (s.automatic)
        j["noise"] = {{"input", r.noise}, {"gradient", r.gradient_noise}};
    else if (!s.absolute)
        j["noise"] = {{"canny_estimate", r.canny_noise}};
    else
        j["noise"] = nullptr;
    j["thresholds"] = {{"low", r.low_gradient},
                       {"high", r.high_gradient >= 0.0f ? json(r.high_gradient) : json(nullptr)}};
    j["edge_pixels"] = r.edge_pixels;
    j["segments"] = r.segments;
    json times = json::object();
    for (const Stage &stage : r.stages) times[stage.name] = stage.ms;
    j["times_ms"] = times;
    j["files"] = r.files;
    return j;
}

// Shows the image with its segments in a view until a key, a click or the
// window manager's close request.
void show(GrayImage grey, SegmentVector segments) {
    if (!xOpenDisplay()) {
        progress.say(std::string(program) + ": -show: no X display could be opened\n");
        return;
    }
    xAllocateGreyColorMap();
    ScreenView *view = xViewOpen(grey, "greyedges", 0, 0);
    if (!view) {
        progress.say(std::string(program) + ": -show: the window could not be opened\n");
        xCloseDisplay();
        return;
    }
    ScreenColor red = xAllocateNamedColor("red");
    ScreenPen pen = xMakePen(.fg = red.pixel ? red.pixel : GrayMap[255], .width = 1);
    const Segment *segs = segments->data;
    for (int i = 0; i < vecGetLength(segments); ++i)
        xViewLine(view, pen, segs[i].x0, segs[i].y0, segs[i].x1, segs[i].y1);
    progress.say(std::string(program) + ": press a key or click in the window to close it\n");
    xViewWait(view, -1);
    xViewClose(view);
    xFreePen(pen);
    xCloseDisplay();
}

bool is_image_name(const fs::path &path) {
    static const std::set<std::string> kinds = {".pgm", ".ppm", ".pbm",  ".pfm", ".pnm",
                                                ".png", ".jpg", ".jpeg", ".tif", ".tiff"};
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return greylib::cToLower(c); });
    return kinds.count(ext) != 0;
}

// The image files of a folder, in name order; hidden files and folders are skipped.
std::vector<std::string> folder_images(const std::string &folder, bool recursive, std::string *error) {
    std::vector<std::string> found;
    std::error_code code;
    auto take = [&](const fs::directory_entry &entry) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') return;
        std::error_code ignored;
        if (entry.is_regular_file(ignored) && is_image_name(entry.path())) found.push_back(entry.path().string());
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, code), end;
        for (; !code && it != end; it.increment(code)) {
            if (it->path().filename().string().rfind('.', 0) == 0) {
                if (it->is_directory(code)) it.disable_recursion_pending();
                continue;
            }
            take(*it);
        }
    } else {
        fs::directory_iterator it(folder, code), end;
        for (; !code && it != end; it.increment(code)) take(*it);
    }
    if (code) *error = "cannot read the folder '" + folder + "': " + code.message();
    std::sort(found.begin(), found.end());
    return found;
}

// The folder name for an image among many: its file name without the extension.
std::string folder_name(const std::string &path) {
    if (path == "-") return "stdin";
    std::string stem = fs::path(path).stem().string();
    return stem.empty() || stem == "." || stem == ".." ? "image" : stem;
}

int run_show(Result &r) {
    std::fflush(stdout);
    show(r.grey.get(), r.segs.get());
    return 0;
}

// What the command line asks for beyond the settings: the words naming the
// inputs, the output folder and the images worked on at once.
struct Request {
    Settings s;
    std::vector<std::string> words;  // inputs in order, "-" for standard input
    std::string outdir = "out";
    long jobs = 1;
    bool recursive = false;
};

// Parsing the command line: the settings, or exit status 2 with the reason
// (0 after --help and --version).
Request parse_options(int argc, char **argv) {
    // Conventions the option module does not know: --help, -h, --version, --json,
    // "-" (standard input) and "--" (the end of the options).
    static const char stdin_word[] = "\x01-";
    static std::vector<char *> words;  // the option module keeps pointers into it
    words = {argv[0]};
    std::vector<std::string> late;  // inputs after "--"
    bool ended = false;
    int stdin_count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (ended) {
            late.push_back(word);
            stdin_count += word == "-";
        } else if (word == "--") {
            ended = true;
        } else if (word == "--help" || word == "-h") {
            std::fputs(help_text, stdout);
            std::exit(0);
        } else if (word == "--version") {
            std::printf("%s (greylib) %s\n", program, GREYLIB_VERSION);
            std::exit(0);
        } else if (word == "--json") {
            words.push_back(const_cast<char *>("-json"));
        } else if (word == "-") {
            words.push_back(const_cast<char *>(stdin_word));
            ++stdin_count;
        } else {
            words.push_back(argv[i]);
        }
    }
    cl_explain(static_cast<int>(std::size(restriction_sentences)), restriction_sentences);
    if (cl_init(static_cast<int>(words.size()), words.data(), nullptr, options, restrictions, "", CL_GROUP_NONE))
        refuse(cl_reason());
    if (stdin_count > 1) refuse("- given " + std::to_string(stdin_count) + " times: standard input can be read once");

    // Values: refused with their reason when the program cannot honour them.
    Request q;
    Settings &s = q.s;
    auto number = [](const char *name, int n, double fallback) {
        const char *text = cl_arg(name, n);
        return text ? greylib::cStrtod(text, nullptr) : fallback;
    };
    auto bad_value = [](const char *name, int n, const char *option, const std::string &why) {
        refuse(std::string("invalid value ") + cl_arg(name, n) + " for " + option + ": " + why);
    };
    s.quiet = cl_opt("q.uiet");
    s.json = cl_opt("json");
    s.show = cl_opt("show");
    if (cl_arg("m.ethod", 1)) s.method = cl_arg("m.ethod", 1);
    const double sigma = number("s.igma", 1, 2.0);
    if (!(sigma >= 0.0 && sigma <= 50.0)) bad_value("s.igma", 1, "-sigma", "must lie between 0 and 50");
    if (s.method == "box" && !(sigma >= 0.62)) bad_value("s.igma", 1, "-sigma", "the box method needs 0.62 to 50");
    s.sigma = static_cast<float>(sigma);
    s.sigma_asked = sigma;
    s.automatic = !cl_opt("t.hresholds");
    s.absolute = cl_opt("a.bsolute");
    s.hysteresis = cl_numarg("t.hresholds") != 1;
    for (int n = 1; n <= std::max(cl_numarg("t.hresholds"), 0); ++n) {
        const double t = number("t.hresholds", n, 0.0);
        if (!(t >= 0.0 && t <= FLT_MAX))
            bad_value("t.hresholds", n, "-thresholds", "must be a finite number, 0 or more");
    }
    s.low = static_cast<float>(number("t.hresholds", 1, 10.0));
    s.high = s.hysteresis ? static_cast<float>(number("t.hresholds", 2, 20.0)) : -1.0f;
    // The segment fitter works with distances and lengths of at least one pixel.
    const double tolerance = number("tol.erance", 1, 2.0), min_length = number("l.ength", 1, 5.0);
    if (!(tolerance >= 1.0 && tolerance <= FLT_MAX))
        bad_value("tol.erance", 1, "-tolerance", "must be at least 1 (pixel)");
    if (!(min_length >= 1.0 && min_length <= FLT_MAX)) bad_value("l.ength", 1, "-length", "must be at least 1 (pixel)");
    s.tolerance = static_cast<float>(tolerance);
    s.min_length = static_cast<float>(min_length);
    s.depth = cl_arg("b.and", 1) ? greylib::cStrtol(cl_arg("b.and", 1), nullptr, 10) : 2;
    if (s.depth < 0 || s.depth > 1000) bad_value("b.and", 1, "-band", "must lie between 0 and 1000");
    q.jobs = cl_arg("j.obs", 1) ? greylib::cStrtol(cl_arg("j.obs", 1), nullptr, 10)
                                : static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    if (q.jobs < 1 || q.jobs > 1024) bad_value("j.obs", 1, "-jobs", "must lie between 1 and 1024");
    if (const char *list = cl_arg("w.rite", 1)) {
        const std::string chosen = std::string(",") + list + ",";
        s.write_edges = chosen.find(",edges,") != std::string::npos;
        s.write_segments = chosen.find(",segments,") != std::string::npos;
        s.write_overlay = chosen.find(",overlay,") != std::string::npos;
        s.write_distance = chosen.find(",distance,") != std::string::npos;
    }
    if (cl_opt("d.istance")) s.write_distance = true;
    s.argc = argc;
    s.argv = argv;
    if (cl_arg("o.utput", 1)) q.outdir = cl_arg("o.utput", 1);
    if (q.outdir == stdin_word) q.outdir = "-";
    q.recursive = cl_opt("r.ecursive");
    for (int i = 1; i <= cl_numarg(nullptr); ++i)
        q.words.push_back(std::string(cl_arg(nullptr, i)) == stdin_word ? "-" : cl_arg(nullptr, i));
    q.words.insert(q.words.end(), late.begin(), late.end());
    return q;
}

// The images to work on: the words in order, folders opened; `early` gets the
// folders that cannot be read or hold no images, `many` whether each image
// gets a folder of its own.
std::vector<Input> gather_inputs(Request &q, std::vector<Result> &early, bool &many) {
    if (q.words.empty()) {
        try {
            q.words.push_back(default_image());
        } catch (const Failure &failure) {
            std::fprintf(stderr, "%s: %s\n", program, failure.message.c_str());
            std::exit(1);
        }
    }
    std::vector<std::string> paths;
    many = q.words.size() > 1;
    std::error_code code;
    for (const std::string &word : q.words) {
        if (word != "-" && fs::is_directory(word, code)) {
            many = true;
            std::string error;
            std::vector<std::string> found = folder_images(word, q.recursive, &error);
            if (error.empty() && found.empty()) error = "'" + word + "' holds no image files";
            if (!error.empty()) {
                Result r;
                r.path = word;
                r.error = error;
                early.push_back(std::move(r));
            }
            paths.insert(paths.end(), found.begin(), found.end());
        } else {
            paths.push_back(word);
        }
    }
    if (q.s.show && (many || paths.size() != 1)) refuse("-show shows a single image: give one image file");
    q.s.keep_picture = q.s.show;

    std::vector<Input> inputs;
    std::set<std::string> taken;
    for (const std::string &path : paths) {
        std::string folder = q.outdir;
        if (many) {
            const std::string name = folder_name(path);
            std::string unique = name;
            for (int n = 2; taken.count(unique); ++n) unique = name + "-" + std::to_string(n);
            taken.insert(unique);
            folder = (fs::path(q.outdir) / unique).string();
        }
        inputs.push_back({path, folder});
    }
    return inputs;
}

// Reports one image as soon as it is finished: its notes and failure on
// standard error, its JSON line or summary on standard output.
class Reporter {
public:
    Reporter(const Settings &s, bool many) : s_(s), many_(many) {}
    void operator()(const Result &r) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string errors;
        const std::string prefix = std::string(program) + ": " + (many_ ? shown(r.path) + ": " : "");
        for (const std::string &note : r.notes) errors += prefix + note + "\n";
        if (!r.ok) {
            ++failed;
            const bool named = r.error.find(r.path) != std::string::npos ||
                               (r.path == "-" && r.error.find("standard input") != std::string::npos);
            errors += std::string(program) + ": " + (many_ && !named ? shown(r.path) + ": " : "") + r.error + "\n";
        } else {
            ++done;
        }
        if (!errors.empty()) progress.say(errors);
        if (s_.json) {
            const std::string line =
                json_result(r, s_).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
            progress.print(stdout, line);
        } else if (!s_.quiet && r.ok) {
            std::string text;
            if (many_) {
                char line[160];
                std::snprintf(line, sizeof line, ": %d x %d, %ld edge pixels, %d segments -> ", r.width, r.height,
                              r.edge_pixels, r.segments);
                text = shown(r.path) + line + r.folder + "\n";
            } else {
                text = summary(r, s_, shown(r.path));
            }
            progress.print(stdout, text);
        }
        progress.image_done();
    }
    size_t failed = 0, done = 0;

private:
    static std::string shown(const std::string &path) { return path == "-" ? std::string("standard input") : path; }
    const Settings &s_;
    bool many_;
    std::mutex mutex_;
};

// Works on the images, up to `jobs` at once; the threads left over are shared
// among the steps of each image (results do not depend on how many).  The exit
// status of -show for a single image, else 0.
int run_images(const std::vector<Input> &inputs, Settings &s, long jobs, Reporter &report) {
    const size_t at_once = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(jobs), inputs.size()));
    s.threads = static_cast<int>(std::max<long>(1, jobs / static_cast<long>(at_once)));
    if (inputs.size() == 1) {
        Result r = run_one(inputs[0], s);
        progress.finish();
        report(r);
        return r.ok && s.show ? run_show(r) : 0;
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < inputs.size();) report(run_one(inputs[i], s));
    };
    std::vector<std::thread> workers;
    for (size_t k = 1; k < at_once; ++k) workers.emplace_back(worker);
    worker();
    for (std::thread &t : workers) t.join();
    progress.finish();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Buffers smaller than the image store's large blocks come from malloc: they stay in the
    // heap when freed and serve later ones, rather than each being mapped afresh (a new page
    // costs a fault, which is dear on virtual machines).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    Request request = parse_options(argc, argv);
    std::vector<Result> early;  // folders that cannot be read or hold no images
    bool many = false;
    const std::vector<Input> inputs = gather_inputs(request, early, many);
    Settings &s = request.s;

    // Temporaries go on every way out: failure (exit), SIGINT, SIGTERM, SIGHUP.
    std::atexit([] { outsetRemoveTemporaries(); });
    outsetCatchSignals();

    const auto begun = Clock::now();
    progress.start(inputs.size() + early.size(), !s.quiet && isatty(STDERR_FILENO));
    Reporter report(s, many);
    for (const Result &r : early) report(r);
    const int status = run_images(inputs, s, request.jobs, report);

    if (many && (!s.quiet || report.failed)) {
        const size_t failed = report.failed, done = report.done;
        char tally[200];
        std::snprintf(tally, sizeof tally, "%s: %zu image%s: %zu done, %zu failed (%.1f s)\n", program, done + failed,
                      done + failed == 1 ? "" : "s", done, failed, seconds_since(begun));
        std::fputs(tally, stderr);
    }
    return report.failed ? 1 : status;
}
