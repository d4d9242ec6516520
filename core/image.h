/* image: images of eight pixel types addressed by absolute coordinates */
#ifndef GREYLIB_CORE_IMAGE_H
#define GREYLIB_CORE_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * An image covers columns xbase .. xbase+width-1 and rows ybase .. ybase+height-1.
 * Its handle is a record of two fields: the row table `data`, indexed by absolute
 * row, whose rows are indexed by absolute column (im->data[y][x]), and the header.
 * The pixels form one gap-free block in row order starting at (xbase, ybase);
 * imPixels() gives its first byte.  A new image is all zero.
 *
 * Limits: width and height are >= 0, xbase + width - 1 and ybase + height - 1 fit
 * in a signed 32-bit int, and width * height * pixel size must fit in size_t and
 * be allocatable.  Zero-size images are valid.
 *
 * Thread safety: creating, cropping and freeing different images from several
 * threads at once is safe.
 */

enum ImageType {
    IMAGE_GRAY = 1,         /* unsigned 8-bit grey */
    IMAGE_FLOAT = 2,        /* single-precision float */
    IMAGE_COLOR = 4,        /* three unsigned 8-bit values */
    IMAGE_DOUBLE = 8,       /* double-precision float */
    IMAGE_BINARY = 16,      /* signed 8-bit, 0 or 1 (2 as a temporary mark) */
    IMAGE_LONG = 32,        /* signed 32-bit integer */
    IMAGE_SHORT = 128,      /* signed 16-bit integer */
    IMAGE_FLOAT_COLOR = 512 /* three single-precision floats */
};

typedef struct ColorPixel {
    uint8_t r, g, b;
} ColorPixel;
typedef struct FloatColorPixel {
    float r, g, b;
} FloatColorPixel;

typedef struct ImageHeader {
    int32_t width;
    int32_t height;
    int32_t xbase;
    int32_t ybase;
    uint16_t type;
    uint16_t pixel_bytes; /* size of one pixel */
    uint32_t flags;       /* core-private */
    void *generic;        /* the image handle itself, usable as an image of any type */
    void *pixels;         /* first pixel (xbase, ybase) of the gap-free block */
    void *storage;        /* core-private: allocation holding the pixels, or null when wrapped */
    size_t storage_bytes; /* core-private */
    void *display_cache;  /* kept by the display module; null in a new image */
} ImageHeader;

#define GREYLIB_IMAGE_RECORD(name, pixel) \
    typedef struct name##Rec {            \
        pixel **data;                     \
        ImageHeader *header;              \
    } * name

GREYLIB_IMAGE_RECORD(GrayImage, uint8_t);
GREYLIB_IMAGE_RECORD(FloatImage, float);
GREYLIB_IMAGE_RECORD(ColorImage, ColorPixel);
GREYLIB_IMAGE_RECORD(DoubleImage, double);
GREYLIB_IMAGE_RECORD(BinaryImage, signed char);
GREYLIB_IMAGE_RECORD(LongImage, int32_t);
GREYLIB_IMAGE_RECORD(ShortImage, int16_t);
GREYLIB_IMAGE_RECORD(FloatColorImage, FloatColorPixel);
/* Any image: the common layout of every handle above. */
GREYLIB_IMAGE_RECORD(AnyImage, void);

/*
 * Creates an image of the given type code and geometry with all pixels zero,
 * or returns null (unknown type, negative size, bases out of range, size
 * overflow, no memory).  With `wrap` null (the usual call passes 0 for the four
 * trailing arguments) the image owns its pixels.  With `wrap` non-null the image
 * addresses the caller's gap-free pixel block of width*height pixels without
 * copying or clearing it; freeing the image then leaves that block alone.  The
 * three remaining arguments are reserved and must be null.
 * Large blocks (1 MiB and more) come from the kernel in huge-page-aligned
 * mappings: their pages are already zero and cheap to touch.  The last two
 * large blocks released by im_Free_ are kept and cleared for a later image of
 * their size (up to half again as small), since touching fresh pages costs far
 * more than clearing them; a large request that neither fits returns both to
 * the kernel first (builds with the address sanitizer keep none, so that a use
 * after free still faults).  Safe to call from several threads at once.
 */
void *im_NewOrWrap_(int type, int width, int height, int xbase, int ybase, void *wrap, void *reserved1, void *reserved2,
                    void *reserved3);

/* Releases an image; `type` must be the code in its header.  Null is ignored. */
void im_Free_(void *image, int type);

/*
 * Copies a width x height block from `source` (whose header is `source_header`)
 * at (sx, sy) into `destination` at (dx, dy); positions count from each image's
 * first column and row.  With a null destination a new image of the source's
 * type and exactly width x height pixels (bases 0) is created, the block placed
 * at 0, 0.  Returns the destination, or null when the rectangle does not lie
 * inside both images, the types differ, a size is negative or creation fails.
 * Crops into one shared destination from several threads write only their own
 * block.
 */
void *im_Crop_Into_(void *source, ImageHeader *source_header, void *destination, int sx, int sy, int dx, int dy,
                    int width, int height);

/* Friendly forms. */
void *imNew(int type, int width, int height, int xbase, int ybase);
void imFree(void *image);                 /* null is ignored */
ImageHeader *imHeader(const void *image); /* null for null */
void *imPixels(const void *image);        /* first pixel of the block */
size_t imPixelBytes(int type);            /* 0 for unknown codes */
size_t imPixelCount(const void *image);   /* width * height */
const char *imTypeName(int type);         /* "GrayImage", ...; "unknown" */

/* Releases a non-null display cache when an image is freed (set by the display module). */
typedef void (*ImageReleaseHook)(ImageHeader *header);
void imSetReleaseHook(ImageReleaseHook hook);

#ifdef __cplusplus
} /* extern "C" */

#include <memory>
#include <type_traits>

namespace greylib {

template <class H>
struct ImageTraits;
#define GREYLIB_IMAGE_TRAITS(H, code_)                                                                      \
    template <>                                                                                             \
    struct ImageTraits<H> {                                                                                 \
        static constexpr int code = code_;                                                                  \
        using Pixel = std::remove_pointer_t<std::remove_reference_t<decltype(std::declval<H>()->data[0])>>; \
    }
GREYLIB_IMAGE_TRAITS(GrayImage, IMAGE_GRAY);
GREYLIB_IMAGE_TRAITS(FloatImage, IMAGE_FLOAT);
GREYLIB_IMAGE_TRAITS(ColorImage, IMAGE_COLOR);
GREYLIB_IMAGE_TRAITS(DoubleImage, IMAGE_DOUBLE);
GREYLIB_IMAGE_TRAITS(BinaryImage, IMAGE_BINARY);
GREYLIB_IMAGE_TRAITS(LongImage, IMAGE_LONG);
GREYLIB_IMAGE_TRAITS(ShortImage, IMAGE_SHORT);
GREYLIB_IMAGE_TRAITS(FloatColorImage, IMAGE_FLOAT_COLOR);
#undef GREYLIB_IMAGE_TRAITS

struct ImageDeleter {
    void operator()(void *image) const noexcept { imFree(image); }
};

/* Owning handle: releases the image with its own type code on every path. */
template <class H>
using OwnedImage = std::unique_ptr<std::remove_pointer_t<H>, ImageDeleter>;

template <class H>
OwnedImage<H> newImage(int width, int height, int xbase = 0, int ybase = 0) {
    return OwnedImage<H>(static_cast<H>(imNew(ImageTraits<H>::code, width, height, xbase, ybase)));
}

/* Typed view of the first pixel of an image's block. */
template <class H>
typename ImageTraits<H>::Pixel *pixels(H image) {
    return static_cast<typename ImageTraits<H>::Pixel *>(imPixels(image));
}

} /* namespace greylib */
#endif

#endif
