// imagefile_private: what the format readers and writers of image files share (never installed)
#ifndef GREYLIB_IO_IMAGEFILE_PRIVATE_H
#define GREYLIB_IO_IMAGEFILE_PRIVATE_H

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "core/image.h"
#include "core/pixeltype_private.h"
#include "io/imagefile.h"

// imagefile.cpp holds the entry points, the format check, the load budget,
// conversion on load and the saves; netpbm.cpp, png.cpp, jpeg.cpp and
// tiff.cpp each read (and write) one format.
namespace greylib::imagefile {

using AnyOwned = greylib::OwnedImage<AnyImage>;

static_assert(sizeof(ColorPixel) == 3 && sizeof(FloatColorPixel) == 12, "pixels must be packed");
inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

template <class T>
std::unique_ptr<T[]> alloc_array(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

inline bool within_limits(uint64_t width, uint64_t height) {
    return width <= IMAGE_FILE_MAX_SIDE && height <= IMAGE_FILE_MAX_SIDE && width * height <= IMAGE_FILE_MAX_PIXELS;
}

// Sets the failure text "<name>: <message>" and counts it as a failure that
// has said why (a writer that returns false without one failed in the stream).
int name_error(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- Pixels as channels ------------------------------------------------------

template <class P>
inline constexpr bool is_colour =
    std::is_same_v<std::remove_cv_t<P>, ColorPixel> || std::is_same_v<std::remove_cv_t<P>, FloatColorPixel>;
template <class P>
inline constexpr int channels = is_colour<P> ? 3 : 1;

template <class P>
auto &channel(P &p, size_t k) {
    if constexpr (is_colour<P>)
        return k == 0 ? p.r : k == 1 ? p.g : p.b;
    else
        return p;
}

template <class P, class V>
void set_channel(P &p, size_t k, V value) {
    auto &c = channel(p, k);
    c = static_cast<std::remove_reference_t<decltype(c)>>(value);
}

// ---- One read ----------------------------------------------------------------

// What a reader needs besides the stream: the name for failure texts, the
// type asked for (to count the conversion's bytes), the budget, and where the
// file's description goes.
struct Source {
    FILE *f;
    const char *name;
    int type;
    size_t budget;
    ImageFileInfo *info;
    bool unsigned16 = false;  // samples 0..maxval with maxval > 255

    int error(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    // The file ended early (truncated) or the stream failed.
    int short_read(const char *kind, const char *what) const {
        if (std::ferror(f)) return error("cannot read: %s", std::strerror(errno ? errno : EIO));
        return error("truncated %s file (%s)", kind, what);
    }
};

// Fills the file's description in src.info; notes 16-bit unsigned samples
// (maxval > 255) for the conversion on load.
void describe(Source &src, int format, const char *kind, uint32_t width, uint32_t height, int stored_type,
              int channel_count, int depth, double maxval);
// Checks the sides against the limits and the bytes one read will hold (the
// image, `extra` bytes of buffers, and the converted copy) against the budget;
// sets the failure text when refused.
bool may_allocate(const Source &src, uint64_t width, uint64_t height, int stored_type, uint64_t extra);
// A new image, or null with the failure text set.
AnyOwned new_image(const Source &src, int type, uint32_t width, uint32_t height);

// 16-bit grey or RGB samples (host order), as the viewable saves make them.
struct Samples16 {
    uint32_t width, height;
    int channels;
    std::vector<uint16_t> values;
};

// ---- The formats ----------------------------------------------------------------
//
// Each reader is called after the format check took the file's first byte
// (Netpbm's "P", PNG's 0x89) or first two (JPEG's FF D8, TIFF's II or MM, the
// mark passed as `order`).  It fills src.info as soon as the header is read
// and returns the image as stored, or null with the failure text set.
// Writers return false when they failed; when they set no failure text the
// stream failed.  The image is already checked as writable in the format.

AnyOwned read_netpbm(Source &src);
AnyOwned read_png(Source &src);
AnyOwned read_jpeg(Source &src);
AnyOwned read_tiff(Source &src, uint8_t order);

// The Netpbm kind ("P" and this character) an image type is written as in
// IMAGE_FILE_NETPBM or IMAGE_FILE_PLAIN; 0 when it cannot be.
char netpbm_kind(int type, int format);
bool write_netpbm(const void *image, FILE *f, int format, const char *comment);
bool write_png(const void *image, FILE *f, const char *comment);
bool write_tiff(const void *image, FILE *f, const char *comment, const char *name);

// 16-bit samples as Netpbm (format IMAGE_FILE_NETPBM or IMAGE_FILE_PLAIN), PNG or TIFF.
bool write_netpbm16(const Samples16 &s, FILE *f, int format, const char *comment);
bool write_png16(const Samples16 &s, FILE *f, const char *comment);
bool write_tiff16(const Samples16 &s, FILE *f, const char *comment, const char *name);

}  // namespace greylib::imagefile

#endif
