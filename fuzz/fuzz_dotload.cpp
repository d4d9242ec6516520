// fuzz_dotload: read_pts on arbitrary bytes.  Bit 0 of the first byte asks
// for the image of the points as well; the rest is the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bilevel/dotload.h"
#include "core/image.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool want_image = data[0] & 1;
    static char empty = 0;
    char *bytes = size > 1 ? const_cast<char *>(reinterpret_cast<const char *>(data + 1)) : &empty;
    FILE *f = fmemopen(bytes, size - 1, "rb");
    if (!f) return 0;
    unsigned xsize = 0, ysize = 0, npts = 0;
    BinaryImage bim = nullptr;
    point *pts = read_pts(f, &xsize, &ysize, &npts, want_image ? &bim : nullptr);
    std::fclose(f);
    if (!pts) {
        require(bim == nullptr);
        return 0;
    }
    for (unsigned i = 0; i < npts; ++i)
        require(pts[i].x >= 0 && static_cast<unsigned>(pts[i].x) < xsize && pts[i].y >= 0 &&
                static_cast<unsigned>(pts[i].y) < ysize);
    if (want_image) {
        require(bim != nullptr);
        const ImageHeader *h = imHeader(bim);
        require(h->type == IMAGE_BINARY && static_cast<unsigned>(h->width) == xsize &&
                static_cast<unsigned>(h->height) == ysize);
        // Every point is set in the image (checked on images of a sensible size).
        if (uint64_t{xsize} * ysize <= (1u << 22)) {
            const auto *px = static_cast<const signed char *>(imPixels(bim));
            for (unsigned i = 0; i < npts; ++i)
                require(px[size_t(pts[i].y - h->ybase) * xsize + size_t(pts[i].x - h->xbase)] == 1);
        }
        imFree(bim);
    }
    std::free(pts);
    return 0;
}
