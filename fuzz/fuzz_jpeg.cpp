// fuzz_jpeg: imLoadF on JPEG files.  Inputs have the layout of fuzz_imagefile.
// Besides the promises every read keeps, an image read as another type must
// equal the image read as stored and converted in memory by the stated rule,
// which reads the stream a second time.
#include <cstring>

#include "fuzz/image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzinput::load_images(data, size, [&](const void *image, const ImageFileInfo &info, int type) {
        if (info.format != IMAGE_FILE_JPEG || type == IMAGE_AS_STORED || type == info.stored_type) return;
        if (type != IMAGE_FLOAT && type != IMAGE_DOUBLE && type != IMAGE_FLOAT_COLOR) return;
        FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
        if (!f) return;
        void *stored = imLoadF(IMAGE_AS_STORED, f);
        std::fclose(f);
        if (!stored) std::abort();  // the same bytes read before
        void *converted = imConvert(stored, type, IMAGE_SCALE_NONE, 0, 0);
        if (!converted || std::memcmp(imPixels(converted), imPixels(image), imPixelCount(image) * imPixelBytes(type)))
            std::abort();
        imFree(converted);
        imFree(stored);
    });
    return 0;
}
