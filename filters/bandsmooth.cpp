// bandsmooth: separable Gaussian smoothing shared among threads by bands of rows, without seams
#include "filters/bandsmooth.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <vector>

#include "core/lasterror.h"
#include "filters/smooth_private.h"

namespace {

using greylib::OwnedImage;

// Band boundaries fall on multiples of this many rows, so that a lent scratch receives whole
// groups of rows from one thread.
constexpr int kBandAlign = 16;

// One record per band, handed to its thread by address. The image, mask, scratch and output
// pointers are the same in every record; only the row range y0 .. y1-1 differs. The field ok is
// written by whoever smooths the band and may be read only once that thread has been joined.
struct Band {
    void *image;
    FloatVector mask;
    void *scratch, *output;
    int y0, y1;
    bool ok;
};

// Has the signature pthread_create needs. The outcome goes into the record rather than the return
// value, so a direct call from the calling thread reports in the same way.
void *smooth_band(void *record) {
    Band *band = static_cast<Band *>(record);
    band->ok = greylib::smoothRows(band->image, band->mask, band->scratch, band->output, band->y0, band->y1);
    return nullptr;
}

// 0 marks a type that cannot be smoothed; acceptable() turns it into a refusal.
int result_type(int type) {
    return type == IMAGE_GRAY || type == IMAGE_FLOAT ? IMAGE_FLOAT : type == IMAGE_COLOR ? IMAGE_FLOAT_COLOR : 0;
}

// Compares half-open byte ranges, so buffers that merely touch do not count as shared. The casts
// to size_t come before the products, which could exceed an int.
bool shares_pixels(const ImageHeader *a, const ImageHeader *b) {
    const char *a0 = static_cast<const char *>(a->pixels), *b0 = static_cast<const char *>(b->pixels);
    const char *a1 = a0 + (size_t)a->width * (size_t)a->height * a->pixel_bytes;
    const char *b1 = b0 + (size_t)b->width * (size_t)b->height * b->pixel_bytes;
    return a0 < b1 && b0 < a1;
}

// Checks what smooth_ImageUsingStorage_ checks, in its order, and says what is wrong; true when
// the arguments are acceptable.
bool acceptable(const char *name, void *image, FloatVector mask, void *scratch, void *output) {
    if (!image) return greySetError("%s: the image is null", name), false;
    if (!mask || mask->header->length < 1) return greySetError("%s: the mask is null or empty", name), false;
    const ImageHeader *in = imHeader(image);
    // Held in 64 bits so that 2 * h cannot overflow. A mask of length 4 gives h = 3, and the image
    // must then be at least 7 pixels wide and high.
    const long long h = mask->header->length - 1;
    if (!(2 * h < in->width && 2 * h < in->height))
        return greySetError(
                   "%s: a mask of half-width %lld needs an image wider and taller than %lld pixels, not %d x %d", name,
                   h, 2 * h, (int)in->width, (int)in->height),
               false;
    const int type = result_type(in->type);
    if (!type)
        return greySetError("%s: the image must be a GrayImage, FloatImage or ColorImage, not a %s", name,
                            imTypeName(in->type)),
               false;
    if (scratch) {
        const ImageHeader *sh = imHeader(scratch);
        // Only scratch overlaps are refused. An output that overlaps the input passes here and is
        // dealt with in smooth_bands.
        if (shares_pixels(sh, in) || (output && shares_pixels(sh, imHeader(output))))
            return greySetError("%s: the scratch image shares pixels with the input or the output", name), false;
        if (sh->width != in->height || sh->height != in->width || sh->type != type)
            return greySetError("%s: the scratch image must be a %s of %d x %d pixels (the input transposed)", name,
                                imTypeName(type), (int)in->height, (int)in->width),
                   false;
    }
    if (output) {
        const ImageHeader *oh = imHeader(output);
        // The bases are not compared, so a lent output may sit at other coordinates than the
        // input.
        if (oh->width != in->width || oh->height != in->height || oh->type != type)
            return greySetError("%s: the output image must be a %s of %d x %d pixels", name, imTypeName(type),
                                (int)in->width, (int)in->height),
                   false;
    }
    return true;
}

// First rows of the bands for `workers` threads, followed by the height.
std::vector<int> band_starts(int height, int half, int workers) {
    const int smallest = std::max(kBandAlign, 2 * half + 1);
    // At least one band, even when the height is below the smallest size.
    const int bands = std::max(1, std::min(workers, height / smallest));
    std::vector<int> starts;
    // Each even share is rounded down to a multiple of kBandAlign, in 64 bits because height * i
    // may exceed an int. Height 100, half 3 and 4 workers give 0, 25, 50, 75, rounded to 0, 16,
    // 48, 64, then 100: bands of 16, 32, 16 and 36 rows. Shares are never under 16 rows, so no two
    // starts coincide.
    for (int i = 0; i < bands; ++i) starts.push_back(int((long long)height * i / bands) / kBandAlign * kBandAlign);
    starts.push_back(height);
    return starts;
}

// The routines below under the name that failure texts give.
void *smooth_bands(const char *name, void *image, FloatVector mask, void *scratch, void *output, int workers) {
    if (!acceptable(name, image, mask, scratch, output)) return nullptr;
    const ImageHeader *in = imHeader(image);
    const int half = mask->header->length - 1;
    if (workers <= 0) workers = bandsmoothWorkers();

    // In place, every band would overwrite rows that the band above still has to read.
    if (output && shares_pixels(imHeader(output), in)) {
        void *result = smooth_ImageUsingStorage_(image, mask, scratch, output);
        if (!result) greySetError("%s: out of memory", name);
        return result;
    }

    // Owns a created output until success, so the early returns below free it; stays empty when
    // the output is lent.
    OwnedImage<void *> made;
    if (!output) {
        made.reset(im_NewOrWrap_(result_type(in->type), in->width, in->height, in->xbase, in->ybase, nullptr, nullptr,
                                 nullptr, nullptr));
        if (!made) {
            greySetError("%s: out of memory for a %d x %d result", name, (int)in->width, (int)in->height);
            return nullptr;
        }
        output = made.get();
    }

    const std::vector<int> starts = band_starts(in->height, half, workers);
    const size_t count = starts.size() - 1;
    // Sized once before any thread starts: the threads keep pointers to these elements, which must
    // not move.
    std::vector<Band> bands(count);
    std::vector<pthread_t> threads(count);
    std::vector<bool> started(count, false);
    for (size_t i = 0; i < count; ++i) bands[i] = Band{image, mask, scratch, output, starts[i], starts[i + 1], false};
    // Starts at 1 because band 0 belongs to the calling thread.
    for (size_t i = 1; i < count; ++i) started[i] = pthread_create(&threads[i], nullptr, smooth_band, &bands[i]) == 0;
    // Runs after all the starts, so the calling thread works alongside the others. It takes band 0
    // and any band whose pthread_create failed.
    for (size_t i = 0; i < count; ++i)
        if (!started[i]) smooth_band(&bands[i]);
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
        // Every started thread is joined, even after a failed band, since the threads still use
        // the records and images of this call.
        if (started[i]) pthread_join(threads[i], nullptr);
        ok = ok && bands[i].ok;
    }
    if (!ok) {
        greySetError("%s: out of memory", name);
        return nullptr;
    }
    // Hands a created image to the caller; does nothing for a lent one.
    made.release();
    return output;
}

}  // namespace

extern "C" int bandsmoothWorkers(void) {
    cpu_set_t set;
    // The affinity mask counts only processors this process may use. The call can fail, for
    // instance when the kernel's mask is larger than cpu_set_t, and one thread is then used.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return 1;
}

extern "C" void *bandsmooth_ImageUsingStorage_(void *image, FloatVector mask, void *scratch, void *output,
                                               int workers) {
    return smooth_bands("bandsmooth_ImageUsingStorage_", image, mask, scratch, output, workers);
}

// The null test guards the header read; a null image still reaches acceptable(), which records the
// error under this routine's name.
extern "C" void *bandsmooth_Image_(void *image, FloatVector mask, int workers) {
    return smooth_bands("bandsmooth_Image_", image ? imHeader(image)->generic : nullptr, mask, nullptr, nullptr,
                        workers);
}
