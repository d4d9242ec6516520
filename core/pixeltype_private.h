// pixeltype_private: calls a generic function with the typed pixel pointer of an image type
#ifndef GREYLIB_CORE_PIXELTYPE_PRIVATE_H
#define GREYLIB_CORE_PIXELTYPE_PRIVATE_H

#include <cstdint>

#include "core/image.h"

namespace greylib {

// Calls f with `p` cast to the pixel type of image type code `type`; false
// for an unknown code.  f returns bool.
template <class F>
bool withPixelType(int type, void *p, F &&f) {
    switch (type) {
        case IMAGE_GRAY: return f(static_cast<uint8_t *>(p));
        case IMAGE_FLOAT: return f(static_cast<float *>(p));
        case IMAGE_COLOR: return f(static_cast<ColorPixel *>(p));
        case IMAGE_DOUBLE: return f(static_cast<double *>(p));
        case IMAGE_BINARY: return f(static_cast<signed char *>(p));
        case IMAGE_LONG: return f(static_cast<int32_t *>(p));
        case IMAGE_SHORT: return f(static_cast<int16_t *>(p));
        case IMAGE_FLOAT_COLOR: return f(static_cast<FloatColorPixel *>(p));
    }
    return false;
}

// withPixelType on an image's own type and first pixel.
template <class F>
bool withPixels(const void *image, F &&f) {
    return withPixelType(imHeader(image)->type, imPixels(image), static_cast<F &&>(f));
}

}  // namespace greylib

#endif
