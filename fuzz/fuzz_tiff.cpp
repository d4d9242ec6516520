// fuzz_tiff: imLoadF on TIFF files.  Inputs have the layout of fuzz_imagefile.
// Besides the promises every read keeps, each image read must survive a
// round trip through the TIFF writer bit for bit.
#include <cstring>

#include "fuzz/image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzinput::load_images(data, size, [](const void *image, const ImageFileInfo &, int) {
        const ImageHeader *h = imHeader(image);
        if (h->width == 0 || h->height == 0 || imPixelCount(image) > (1u << 20)) return;
        if (h->type == IMAGE_BINARY) return;  // written only when every pixel is 0 or 1
        char *buffer = nullptr;
        size_t length = 0;
        FILE *out = open_memstream(&buffer, &length);
        if (!out) return;
        if (imSaveFormatF(image, out, IMAGE_FILE_TIFF, nullptr) != 0) std::abort();
        std::fclose(out);
        FILE *in = fmemopen(buffer, length, "rb");
        void *back = in ? imLoadF(h->type, in) : nullptr;
        if (in) std::fclose(in);
        if (!back || std::memcmp(imPixels(back), imPixels(image), imPixelCount(image) * imPixelBytes(h->type)))
            std::abort();
        imFree(back);
        std::free(buffer);
    });
    return 0;
}
