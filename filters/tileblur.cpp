// tileblur: Gaussian smoothing of an image's four quarters in four threads
#include "filters/tileblur.h"

#include <cstddef>
#include <cstdlib>
#include <thread>

#include "core/assert_private.h"
#include "filters/smooth_private.h"

namespace {

constexpr const char *kModuleId = "";
constexpr const char *kSourceName = "tileblur";

// A failed check is fatal: the report names the violated expression.
constexpr greylib::Assertion check{kModuleId, kSourceName};
#define TILEBLUR_CHECK(expr) check((expr), "!(" #expr ")", __LINE__)

// Where each quarter starts, as fractions of the width and of the height.
const float sm_offs[4][2] = {{0.0f, 0.0f}, {0.5f, 0.0f}, {0.0f, 0.5f}, {0.5f, 0.5f}};

struct Work {
    void *input;
    FloatVector mask;
    FloatImage out;
    int quarter;
};

// Smooths one quarter as an image of its own, straight from the input into its place in `out`:
// the same result as copying the quarter out, smoothing the copy with smooth_Image_ and copying
// the result back, without the two copies and their fresh memory.
void do_smooth_thread(const Work *work) {
    const ImageHeader *in = imHeader(work->input);
    const int width = in->width, height = in->height;
    const int w2 = (int)(width * 0.5), h2 = (int)(height * 0.5);
    // The right and bottom quarters start at the halves (the float products width * 0.5f and
    // height * 0.5f give the same below 2^24, and past that could leave a gap or make two
    // quarters overlap) and reach the last column and row, also for odd sizes.
    const int x0 = sm_offs[work->quarter][0] == 0.0f ? 0 : w2;
    const int y0 = sm_offs[work->quarter][1] == 0.0f ? 0 : h2;
    const int w = x0 == 0 ? w2 : width - x0;
    const int h = y0 == 0 ? h2 : height - y0;
    const bool outpiece = greylib::smoothRectangle(work->input, work->mask, work->out, x0, y0, w, h);
    check(outpiece, "!(outpiece != NULL)", __LINE__);
}

}  // namespace

extern "C" FloatImage smoothImage_mp(void *image, FloatVector mask) {
    TILEBLUR_CHECK(image != NULL);
    const ImageHeader *header = imHeader(image);
    const int type = header->type;
    // ColorImage quarters smooth to FloatColorImage pieces, which have no place in the float result.
    check(type != IMAGE_COLOR, "!(type != ColorImage)", __LINE__);

    FloatImage out = static_cast<FloatImage>(
        im_NewOrWrap_(IMAGE_FLOAT, header->width, header->height, 0, 0, nullptr, nullptr, nullptr, nullptr));
    TILEBLUR_CHECK(out != NULL);

    Work *tdata[4];
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) {
        tdata[i] = static_cast<Work *>(std::malloc(sizeof(Work)));
        TILEBLUR_CHECK(tdata[i] != NULL);
        *tdata[i] = Work{image, mask, out, i};
        try {
            threads[i] = std::thread(do_smooth_thread, tdata[i]);
        } catch (...) {
            do_smooth_thread(tdata[i]);  // no thread to be had: this quarter in the caller's thread
        }
    }
    for (int i = 0; i < 4; ++i)
        if (threads[i].joinable()) threads[i].join();
    for (Work *w : tdata) std::free(w);
    return out;
}
