// widthgen: prints the table of box widths whose repeated box filtering best approximates a Gaussian
//
// Usage: widthgen scale-factor max-sigma
//
// For every grid sigma i / scale-factor, i = 0 .. N-1 with N = max-sigma x scale-factor + 1.5
// (truncated), the program searches the lists of up to four box widths w0 >= w1 >= w2 >= w3 >= 1
// (w0 at most 2 x max-sigma + 0.5, truncated; each later width at most 20 below the one before)
// for the list whose boxes, applied one after the other, give a Gaussian of that sigma: a box of
// width w adds (w*w - 1) / 12 to the variance.  Rows the search leaves empty are copied from the
// nearer filled neighbour.  The table is printed to standard output as C source text (the PARAMS
// row type, the params array and nparams); the build compiles the output of "widthgen 25 50"
// into the flatblur module.
//
// Exit status: 0 with the table printed; 255 after the usage message (wrong argument count) or
// after a message explaining why the arguments are refused (not finite numbers, max-sigma of
// 127.75 or more, which would make widths overflow their bytes, or a table of no rows or of more
// rows than an int counts), or when the table cannot be written.  An internal assertion
// failure prints "widthgen:<line>: failed assertion `<expression>'" and aborts.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxPasses = 4;                                    // MXPASS: boxes per list
constexpr int kMaxWidthStep = 20;                                // largest drop from one width to the next
constexpr int kByteLimit = 255;                                  // widths are stored in one unsigned byte
constexpr double kMaxSigmaBound = (kByteLimit + 1 - 0.5) / 2.0;  // 127.75: MXWIDTH stays <= 255
constexpr int kFailureStatus = 255;                              // what the shell sees of exit(-1)

// Search windows for short lists: few passes only for small sigmas, four only for large ones.
constexpr double kFewPassLow = 0.2, kFewPassHigh = 0.9;  // p <= 2 when kFewPassLow < s < kFewPassHigh
constexpr double kThreePassHigh = 15.0;                  // p == 3 when s <= kThreePassHigh
constexpr double kFourPassLow = 10.0;                    // p == 4 when s > kFourPassLow

// Line numbers and expressions of the assertion printouts.
constexpr unsigned kAllocLine = 188;
constexpr unsigned kFillLine = 159;

struct Row {
    double sigma;  // achieved sigma; 0.0 marks an empty row
    unsigned char wlst[kMaxPasses];
    signed char npass;
};

float scale;      // SCALE: grid rows per unit of sigma
float max_sigma;  // MXSIGMA
int max_width;    // MXWIDTH
int nrows;        // N
Row *rows;
int wlst[kMaxPasses];

[[noreturn]] void assertion_failed(const char *expression, unsigned line) {
    std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", "widthgen", line, expression);
    std::fflush(stderr);
    std::abort();
}

// Population variance of the widths divided by their mean, from the exact integer sums:
// lists whose spreads are equal in exact arithmetic get equal doubles, so the first one
// found keeps its row.
double spread(const int *w, int p) {
    long sum = 0, sum_sq = 0;
    for (int k = 0; k < p; ++k) {
        sum += w[k];
        sum_sq += (long)w[k] * w[k];
    }
    double mean = (double)sum / p;
    return ((double)sum_sq / p - mean * mean) / mean;
}

double spread(const Row &row) {
    int w[kMaxPasses];
    for (int k = 0; k < kMaxPasses; ++k) w[k] = row.wlst[k];
    return spread(w, row.npass);
}

bool pass_count_fits(int p, double s) {
    if (p <= 2) return kFewPassLow < s && s < kFewPassHigh;
    if (p == 3) return s <= kThreePassHigh;
    return s > kFourPassLow;
}

void evaluate(double variance) {
    double s = std::sqrt(variance);
    double index = s * scale + 0.5;
    if (!(index > -1.0 && index < (double)nrows)) return;  // truncates to a row below 0 or >= N
    int r = (int)index;

    int p = 0, even = 0;
    while (p < kMaxPasses && wlst[p] > 1) even += (wlst[p++] % 2 == 0);
    // An even box shifts the image by half a pixel; the filter cancels the shifts in pairs.
    if (even % 2 != 0) return;
    if (!pass_count_fits(p, s)) return;

    Row &row = rows[r];
    if (row.sigma != 0.0 && !(spread(wlst, p) < spread(row))) return;
    row.sigma = s;
    row.npass = (signed char)p;
    for (int k = 0; k < kMaxPasses; ++k) row.wlst[k] = (unsigned char)wlst[k];
}

// Depth-first over the candidate lists, largest widths first.
void approx(int depth, double variance, int limit) {
    if (depth == kMaxPasses) {
        evaluate(variance);
        return;
    }
    int lowest = 1;
    if (depth > 0 && limit - kMaxWidthStep > 1) lowest = limit - kMaxWidthStep;
    for (int w = limit; w >= lowest; --w) {
        wlst[depth] = w;
        approx(depth + 1, variance + (double)(w * w - 1) / 12.0, w);
    }
}

double grid_sigma(int row) { return (double)((float)row / scale); }

// Each empty row copies the filled neighbour whose sigma is nearer its grid sigma (ties go right).
void fill_in() {
    int next = 0;  // first filled row after the current one, or nrows
    for (int i = 0; i < nrows; ++i) {
        if (rows[i].sigma != 0.0) continue;
        if (next <= i) {
            next = i + 1;
            while (next < nrows && rows[next].sigma == 0.0) ++next;
        }
        bool has_left = i > 0, has_right = next < nrows;
        if (has_left && has_right) {
            double t = grid_sigma(i);
            bool left_nearer = std::fabs(rows[next].sigma - t) > std::fabs(rows[i - 1].sigma - t);
            rows[i] = rows[left_nearer ? i - 1 : next];
        } else if (has_left) {
            rows[i] = rows[i - 1];
        } else if (has_right) {
            rows[i] = rows[next];
        } else {
            assertion_failed("0", kFillLine);
        }
    }
}

void print_params() {
    std::printf("#define MXPASS  %d\n", kMaxPasses);
    std::printf("#define SCALE   %f\n", (double)scale);
    std::printf("#define MXSIGMA %f\n", (double)max_sigma);
    std::printf("#define MXWIDTH %d\n\n", max_width);
    std::printf("\ntypedef struct {float sigma; unsigned char wlst[MXPASS];} PARAMS;\n\n");
    std::printf("static PARAMS params[%d] = {\n", nrows);
    double max_error = 0.0;
    for (int j = 0; j < nrows; ++j) {
        const Row &row = rows[j];
        std::printf("  {%15.10lf, {", row.sigma);
        for (int k = 0; k < kMaxPasses - 1; ++k) std::printf("%3d, ", row.wlst[k]);
        std::printf("%3d}},", row.wlst[kMaxPasses - 1]);
        double t = grid_sigma(j);
        std::printf("\t/* sigma = %7.3lf */\n", t);
        if ((float)j > scale) {
            double error = std::fabs(t - row.sigma) / t;
            if (error > max_error) max_error = error;
        }
    }
    std::printf("};\n\n/* mxerr = %7.3lf%% */\n\n", 100.0 * max_error);
    std::printf("static int nparams = %d;\n\n\n", nrows);
}

int refuse(const char *message) {
    std::fprintf(stderr, "widthgen: %s\n", message);
    return kFailureStatus;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: widthgen scale-factor max-sigma\n\n");
        return kFailureStatus;
    }
    scale = (float)std::strtod(argv[1], nullptr);
    max_sigma = (float)std::strtod(argv[2], nullptr);

    if (!std::isfinite(scale) || !std::isfinite(max_sigma))
        return refuse("scale-factor and max-sigma must be finite numbers");
    double width = 2.0 * max_sigma + 0.5;
    if (!(width < kByteLimit + 1.0))
        return refuse("max-sigma must be below 127.75: box widths up to 2 x max-sigma must fit in a byte (255)");
    if (!(width > (double)INT_MIN - 1.0)) return refuse("max-sigma is too large for an int");
    max_width = (int)width;
    static_assert(kMaxSigmaBound == 127.75, "the message above names the bound");

    double size = (double)(max_sigma * scale) + 1.5;
    if (!(size >= 1.0)) return refuse("the table would have no rows: scale-factor x max-sigma must be at least -0.5");
    if (!(size < (double)INT_MAX + 1.0))
        return refuse("the table would have more rows than an int counts: scale-factor x max-sigma is too large");
    nrows = (int)size;

    rows = static_cast<Row *>(std::calloc((size_t)nrows, sizeof(Row)));
    if (rows == nullptr) assertion_failed("params != (PARAMS *) NULL", kAllocLine);

    approx(0, 0.0, max_width);
    fill_in();
    print_params();
    std::free(rows);

    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "widthgen: cannot write the table: %s\n", std::strerror(errno));
        return kFailureStatus;
    }
    return 0;
}
