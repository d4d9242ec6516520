// image_input: the input layout shared by the image-file fuzz targets.  The
// first byte chooses the type code asked of imLoadF, the rest is the stream.
#ifndef GREYLIB_FUZZ_IMAGE_INPUT_H
#define GREYLIB_FUZZ_IMAGE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/image.h"
#include "io/imagefile.h"

namespace fuzzinput {

// Every image type code, one that is none (3), and "as stored".
constexpr int kTypeCodes[] = {IMAGE_GRAY,  IMAGE_FLOAT,       IMAGE_COLOR, IMAGE_DOUBLE,   IMAGE_BINARY, IMAGE_LONG,
                              IMAGE_SHORT, IMAGE_FLOAT_COLOR, 3,           IMAGE_AS_STORED};
constexpr size_t kTypeCount = sizeof kTypeCodes / sizeof kTypeCodes[0];

// Calls check(image, info, type) on each image read from the stream until a
// read fails, after checking what each one claims: its type (the file's own
// for IMAGE_AS_STORED), a size within the stated limits that the file
// information repeats, bases 0, 0.
template <class Check>
void load_images(const uint8_t *data, size_t size, Check check) {
    if (size < 1) return;
    const int type = kTypeCodes[data[0] % kTypeCount];
    // fmemopen wants a writable buffer and at least one byte.
    static char empty = 0;
    char *bytes = size > 1 ? const_cast<char *>(reinterpret_cast<const char *>(data + 1)) : &empty;
    FILE *f = fmemopen(bytes, size > 1 ? size - 1 : 0, "rb");
    if (!f) return;
    for (int images = 0; images < 4; ++images) {
        ImageFileInfo info;
        void *image = imLoadInfoF(type, f, &info);
        if (!image) break;
        const ImageHeader *h = imHeader(image);
        if (h->type != (type == IMAGE_AS_STORED ? info.stored_type : type) || info.width != h->width ||
            info.height != h->height || info.format < 0 || h->width < 0 || h->height < 0 ||
            h->width > IMAGE_FILE_MAX_SIDE || h->height > IMAGE_FILE_MAX_SIDE ||
            int64_t{h->width} * h->height > IMAGE_FILE_MAX_PIXELS || h->xbase != 0 || h->ybase != 0)
            std::abort();
        check(image, info, type);
        imFree(image);
    }
    std::fclose(f);
}

inline void load_images(const uint8_t *data, size_t size) {
    load_images(data, size, [](const void *, const ImageFileInfo &, int) {});
}

}  // namespace fuzzinput

#endif
