// imagefile: reads and writes images as Netpbm (PBM, PGM, PPM, PFM) and PNG files
#include "io/imagefile.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "core/image.h"
#include "text/magic.h"

namespace {

using AnyOwned = greylib::OwnedImage<AnyImage>;

static_assert(sizeof(ColorPixel) == 3 && sizeof(FloatColorPixel) == 12, "pixels must be packed");
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

template <class T>
std::unique_ptr<T[]> alloc_array(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool within_limits(uint64_t width, uint64_t height) {
    return width <= IMAGE_FILE_MAX_SIDE && height <= IMAGE_FILE_MAX_SIDE &&
           width * height <= IMAGE_FILE_MAX_PIXELS;
}

// ---- Pixels as channels ------------------------------------------------------

template <class P>
constexpr bool is_colour = std::is_same_v<std::remove_cv_t<P>, ColorPixel> ||
                           std::is_same_v<std::remove_cv_t<P>, FloatColorPixel>;
template <class P>
constexpr int channels = is_colour<P> ? 3 : 1;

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

// Calls f with a typed pointer to the image's first pixel.
template <class F>
bool with_pixels(const void *image, F &&f) {
    void *p = imPixels(image);
    switch (imHeader(image)->type) {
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

// Stores v in *out when T holds it exactly (NaN counts as exact in floats).
template <class T>
bool exact(double v, T *out) {
    if constexpr (std::is_same_v<T, double>) {
        *out = v;
    } else if constexpr (std::is_same_v<T, float>) {
        if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return false;
        float f = static_cast<float>(v);
        if (f != v && !std::isnan(v)) return false;
        *out = f;
    } else {
        if (!(v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max())) return false;
        T t = static_cast<T>(v);
        if (t != v) return false;
        *out = t;
    }
    return true;
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Copies every pixel of `source` into `target` (same size) when each one can
// be held exactly; a scalar target takes colour pixels only when r = g = b.
template <class S, class T>
bool convert_pixels(const S *source, T *target, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        S s = source[i];
        double c[3];
        for (size_t k = 0; k < 3; ++k) c[k] = static_cast<double>(channel(s, is_colour<S> ? k : 0));
        if constexpr (is_colour<T>) {
            for (size_t k = 0; k < 3; ++k)
                if (!exact(c[k], &channel(target[i], k))) return false;
        } else {
            if (!same(c[0], c[1]) || !same(c[1], c[2]) || !exact(c[0], &target[i])) return false;
        }
    }
    return true;
}

void *convert_exact(const void *source, int type) {
    const ImageHeader *h = imHeader(source);
    AnyOwned target(static_cast<AnyImage>(imNew(type, h->width, h->height, 0, 0)));
    if (!target) return nullptr;
    size_t n = imPixelCount(source);
    bool ok = with_pixels(source, [&](auto *s) {
        return with_pixels(target.get(), [&](auto *t) { return convert_pixels(s, t, n); });
    });
    return ok ? target.release() : nullptr;
}

// ---- Netpbm reading ----------------------------------------------------------

struct NetpbmHeader {
    char kind;  // the character after "P"
    uint32_t width, height, maxval;
    bool plain, little_endian;
};

// Reads a decimal number of at most `max` after white space and comments.  It
// must end in white space (a comment counts as its newline), or at end of file
// when `end_ok`.  Numbers beyond `max` are refused as soon as they pass it.
bool read_number(FILE *f, uint32_t max, uint32_t *out, bool end_ok) {
    int c;
    do c = magicGetChar(f);
    while (c != -1 && is_space(c));
    if (!is_digit(c)) return false;
    uint32_t v = 0;
    do {
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > max) return false;
        c = magicGetChar(f);
    } while (is_digit(c));
    if (c == -1 ? !end_ok : !is_space(c)) return false;
    *out = v;
    return true;
}

bool read_netpbm_header(FILE *f, NetpbmHeader *h) {
    int kind = getc(f);
    if (kind <= 0 || !std::strchr("123456fF", kind)) return false;
    h->kind = static_cast<char>(kind);
    h->plain = kind >= '1' && kind <= '3';
    int c = magicGetChar(f);
    if (c == -1 || !is_space(c)) return false;
    if (!read_number(f, IMAGE_FILE_MAX_SIDE, &h->width, false) ||
        !read_number(f, IMAGE_FILE_MAX_SIDE, &h->height, false) || !within_limits(h->width, h->height))
        return false;
    h->maxval = 1;
    h->little_endian = false;
    if (kind == 'f' || kind == 'F') {
        float scale;
        if (magicGetFloat(f, &scale) != 0 || !std::isfinite(scale) || scale == 0) return false;
        h->little_endian = scale < 0;
    } else if (kind != '1' && kind != '4') {
        if (!read_number(f, 65535, &h->maxval, false) || h->maxval == 0) return false;
    }
    return true;
}

int netpbm_type(const NetpbmHeader &h) {
    switch (h.kind) {
        case '1': case '4': return IMAGE_BINARY;
        case '2': case '5': return h.maxval > 255 ? IMAGE_LONG : IMAGE_GRAY;
        case '3': case '6': return h.maxval > 255 ? IMAGE_FLOAT_COLOR : IMAGE_COLOR;
        case 'f': return IMAGE_FLOAT;
        default: return IMAGE_FLOAT_COLOR;
    }
}

// Bytes of the raster of a binary Netpbm file.
uint64_t raster_bytes(const NetpbmHeader &h) {
    uint64_t w = h.width, rows = h.height;
    switch (h.kind) {
        case '4': return (w + 7) / 8 * rows;
        case '5': return w * rows * (h.maxval > 255 ? 2 : 1);
        case '6': return w * rows * 3 * (h.maxval > 255 ? 2 : 1);
        case 'f': return w * rows * 4;
        case 'F': return w * rows * 12;
        default: return 0;
    }
}

// False when the stream is a regular file too short to hold `bytes` more, so
// a lying header costs no allocation.  Other streams are read and see.
bool stream_may_hold(FILE *f, uint64_t bytes) {
    int fd = fileno(f);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    off_t pos = ftello(f);
    if (pos < 0) return true;
    return st.st_size >= pos && static_cast<uint64_t>(st.st_size - pos) >= bytes;
}

bool read_pbm(FILE *f, const NetpbmHeader &h, signed char *px) {
    const size_t w = h.width, n = w * h.height;
    if (h.plain) {
        for (size_t i = 0; i < n; ++i) {
            int c;
            do c = magicGetChar(f);
            while (c != -1 && is_space(c));
            if (c != '0' && c != '1') return false;
            px[i] = static_cast<signed char>(c - '0');
        }
        // Like the other text formats, take the white space that ends the raster.
        int c = std::getc(f);
        if (c != EOF && !is_space(c)) std::ungetc(c, f);
        return true;
    }
    const size_t row_bytes = (w + 7) / 8;
    auto row = alloc_array<uint8_t>(row_bytes);
    if (!row) return false;
    for (size_t y = 0; y < h.height; ++y, px += w) {
        if (std::fread(row.get(), 1, row_bytes, f) != row_bytes) return false;
        for (size_t x = 0; x < w; ++x) px[x] = static_cast<signed char>((row[x >> 3] >> (7 - (x & 7))) & 1);
    }
    return true;
}

// PGM and PPM samples, text or binary (1 or 2 bytes, big-endian), each at most maxval.
template <class P>
bool read_samples(FILE *f, const NetpbmHeader &h, P *px) {
    constexpr size_t ch = channels<P>;
    const size_t w = h.width, n = w * h.height;
    if (h.plain) {
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < ch; ++k) {
                uint32_t v;
                if (!read_number(f, h.maxval, &v, true)) return false;
                set_channel(px[i], k, v);
            }
        return true;
    }
    const size_t bytes = h.maxval > 255 ? 2 : 1, row_samples = w * ch;
    auto row = alloc_array<uint8_t>(row_samples * bytes);
    if (!row) return false;
    for (size_t y = 0; y < h.height; ++y, px += w) {
        if (std::fread(row.get(), bytes, row_samples, f) != row_samples) return false;
        for (size_t s = 0; s < row_samples; ++s) {
            uint32_t v = bytes == 2 ? uint32_t{row[2 * s]} << 8 | row[2 * s + 1] : row[s];
            if (v > h.maxval) return false;
            set_channel(px[s / ch], s % ch, v);
        }
    }
    return true;
}

// PFM rows are stored bottom to top.
template <class P>
bool read_pfm(FILE *f, const NetpbmHeader &h, P *px) {
    constexpr size_t ch = channels<P>;
    const size_t w = h.width, row_samples = w * ch;
    auto row = alloc_array<uint8_t>(row_samples * 4);
    if (!row) return false;
    for (size_t r = 0; r < h.height; ++r) {
        if (std::fread(row.get(), 4, row_samples, f) != row_samples) return false;
        P *out = px + (h.height - 1 - r) * w;
        for (size_t s = 0; s < row_samples; ++s) {
            const uint8_t *b = &row[4 * s];
            uint32_t bits = h.little_endian
                                ? uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24
                                : uint32_t{b[3]} | uint32_t{b[2]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[0]} << 24;
            set_channel(out[s / ch], s % ch, std::bit_cast<float>(bits));
        }
    }
    return true;
}

AnyOwned read_netpbm(FILE *f) {
    NetpbmHeader h;
    if (!read_netpbm_header(f, &h) || !stream_may_hold(f, raster_bytes(h))) return nullptr;
    const int type = netpbm_type(h);
    AnyOwned im(static_cast<AnyImage>(imNew(type, static_cast<int>(h.width), static_cast<int>(h.height), 0, 0)));
    if (!im) return nullptr;
    void *px = imPixels(im.get());
    bool ok = false;
    if (type == IMAGE_BINARY)
        ok = read_pbm(f, h, static_cast<signed char *>(px));
    else if (h.kind == 'f')
        ok = read_pfm(f, h, static_cast<float *>(px));
    else if (h.kind == 'F')
        ok = read_pfm(f, h, static_cast<FloatColorPixel *>(px));
    else if (type == IMAGE_GRAY)
        ok = read_samples(f, h, static_cast<uint8_t *>(px));
    else if (type == IMAGE_LONG)
        ok = read_samples(f, h, static_cast<int32_t *>(px));
    else if (type == IMAGE_COLOR)
        ok = read_samples(f, h, static_cast<ColorPixel *>(px));
    else
        ok = read_samples(f, h, static_cast<FloatColorPixel *>(px));
    return ok ? std::move(im) : nullptr;
}

// ---- PNG ---------------------------------------------------------------------
//
// libpng reports errors by longjmp.  Every libpng call therefore happens in a
// small function that calls setjmp and holds nothing that needs destroying;
// the callers own the structures, buffers and images.

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

struct PngRead {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ~PngRead() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

struct PngWrite {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ~PngWrite() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

struct PngShape {
    uint32_t width, height;
    int channels, depth;
    size_t row_bytes;
};

// Reads the header after the 8 signature bytes and asks for 8- or 16-bit grey
// or RGB samples, kept as stored: low grey depths unpacked without scaling,
// palettes expanded, alpha dropped.
bool png_read_header(png_structp png, png_infop info, FILE *f, PngShape *shape) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_sig_bytes(png, 8);
    png_set_user_limits(png, IMAGE_FILE_MAX_SIDE, IMAGE_FILE_MAX_SIDE);
    // Metadata chunks of any length are passed over unread (only their
    // checksums are checked): their content is not used, and a declared
    // length would otherwise be allocated before the file shows it is short.
    static const png_byte unused_chunks[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0pCAL\0sCAL\0eXIf";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, unused_chunks, 8);
    png_read_info(png, info);
    int colour_type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_packing(png);
    png_set_strip_alpha(png);
    if (depth == 16 && kLittleEndian) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    shape->width = png_get_image_width(png, info);
    shape->height = png_get_image_height(png, info);
    shape->channels = png_get_channels(png, info);
    shape->depth = png_get_bit_depth(png, info);
    shape->row_bytes = png_get_rowbytes(png, info);
    return true;
}

bool png_read_rows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

AnyOwned read_png(FILE *f) {
    png_byte signature[8] = {0x89};
    if (std::fread(signature + 1, 1, 7, f) != 7 || png_sig_cmp(signature, 0, 8) != 0) return nullptr;
    PngRead reader;
    PngShape shape;
    if (!reader.info || !png_read_header(reader.png, reader.info, f, &shape)) return nullptr;
    if ((shape.channels != 1 && shape.channels != 3) || (shape.depth != 8 && shape.depth != 16) ||
        !within_limits(shape.width, shape.height) ||
        shape.row_bytes != size_t{shape.width} * shape.channels * (shape.depth / 8))
        return nullptr;
    const bool grey = shape.channels == 1, wide = shape.depth == 16;
    const int type = grey ? (wide ? IMAGE_LONG : IMAGE_GRAY) : (wide ? IMAGE_FLOAT_COLOR : IMAGE_COLOR);
    AnyOwned im(static_cast<AnyImage>(
        imNew(type, static_cast<int>(shape.width), static_cast<int>(shape.height), 0, 0)));
    auto rows = alloc_array<png_bytep>(shape.height);
    if (!im || !rows) return nullptr;
    const size_t n = imPixelCount(im.get()), row_samples = size_t{shape.width} * shape.channels;
    std::unique_ptr<uint16_t[]> wide_samples;
    if (wide) {
        wide_samples = alloc_array<uint16_t>(n * shape.channels);
        if (!wide_samples) return nullptr;
        for (size_t y = 0; y < shape.height; ++y)
            rows[y] = reinterpret_cast<png_bytep>(wide_samples.get() + y * row_samples);
    } else {
        auto *block = static_cast<png_bytep>(imPixels(im.get()));
        for (size_t y = 0; y < shape.height; ++y) rows[y] = block + y * shape.row_bytes;
    }
    if (!png_read_rows(reader.png, rows.get())) return nullptr;
    if (type == IMAGE_LONG) {
        auto *px = static_cast<int32_t *>(imPixels(im.get()));
        for (size_t i = 0; i < n; ++i) px[i] = wide_samples[i];
    } else if (type == IMAGE_FLOAT_COLOR) {
        auto *px = static_cast<FloatColorPixel *>(imPixels(im.get()));
        for (size_t i = 0; i < n * 3; ++i) set_channel(px[i / 3], i % 3, wide_samples[i]);
    }
    return im;
}

struct PngLayout {
    uint32_t width, height;
    int depth, colour_type;
    bool pack, swap;
};

bool png_write_all(png_structp png, png_infop info, FILE *f, const PngLayout &layout, png_bytepp rows,
                   const char *comment) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, layout.width, layout.height, layout.depth, layout.colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (comment && *comment) {
        png_text text;
        std::memset(&text, 0, sizeof text);
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char *>("Comment");
        text.text = const_cast<char *>(comment);
        png_set_text(png, info, &text, 1);
    }
    png_write_info(png, info);
    if (layout.pack) png_set_packing(png);
    if (layout.swap) png_set_swap(png);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

int write_png(const void *image, FILE *f, const char *comment) {
    const ImageHeader *h = imHeader(image);
    const int type = h->type;
    PngLayout layout{static_cast<uint32_t>(h->width), static_cast<uint32_t>(h->height), 8, PNG_COLOR_TYPE_GRAY,
                     false, false};
    const size_t n = imPixelCount(image), w = layout.width;
    auto rows = alloc_array<png_bytep>(layout.height);
    if (!rows) return -1;
    auto *block = static_cast<png_bytep>(imPixels(image));
    std::unique_ptr<uint16_t[]> wide_samples;
    if (type == IMAGE_LONG || type == IMAGE_SHORT) {
        wide_samples = alloc_array<uint16_t>(n);
        if (!wide_samples) return -1;
        with_pixels(image, [&](auto *px) {
            for (size_t i = 0; i < n; ++i) wide_samples[i] = static_cast<uint16_t>(channel(px[i], 0));
            return true;
        });
        block = reinterpret_cast<png_bytep>(wide_samples.get());
        layout.depth = 16;
        layout.swap = kLittleEndian;
    } else if (type == IMAGE_BINARY) {
        layout.depth = 1;
        layout.pack = true;
    } else if (type == IMAGE_COLOR) {
        layout.colour_type = PNG_COLOR_TYPE_RGB;
    }
    const size_t row_bytes = w * (type == IMAGE_COLOR ? 3 : layout.depth == 16 ? 2 : 1);
    for (size_t y = 0; y < layout.height; ++y) rows[y] = block + y * row_bytes;
    PngWrite writer;
    if (!writer.info || !png_write_all(writer.png, writer.info, f, layout, rows.get(), comment)) return -1;
    return 0;
}

// ---- Writing -----------------------------------------------------------------

// The Netpbm kind ("P" and this character) an image type is written as.
char netpbm_kind(int type, int format) {
    const bool plain = format == IMAGE_FILE_PLAIN;
    switch (type) {
        case IMAGE_BINARY: return plain ? '1' : '4';
        case IMAGE_GRAY: case IMAGE_LONG: case IMAGE_SHORT: return plain ? '2' : '5';
        case IMAGE_COLOR: return plain ? '3' : '6';
        case IMAGE_FLOAT: case IMAGE_DOUBLE: return plain ? 0 : 'f';
        case IMAGE_FLOAT_COLOR: return plain ? 0 : 'F';
        default: return 0;
    }
}

// Whether every pixel can be written exactly in `format`.
bool writable(const void *image, int format) {
    const ImageHeader *h = imHeader(image);
    const int type = h->type;
    if (format == IMAGE_FILE_PNG) {
        if (h->width == 0 || h->height == 0) return false;
        if (type != IMAGE_BINARY && type != IMAGE_GRAY && type != IMAGE_LONG && type != IMAGE_SHORT &&
            type != IMAGE_COLOR)
            return false;
    } else if ((format != IMAGE_FILE_NETPBM && format != IMAGE_FILE_PLAIN) || !netpbm_kind(type, format)) {
        return false;
    }
    const size_t n = imPixelCount(image);
    return with_pixels(image, [&](auto *px) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(px)>>;
        for (size_t i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<P, signed char>) {
                if (px[i] != 0 && px[i] != 1) return false;
            } else if constexpr (std::is_same_v<P, int32_t> || std::is_same_v<P, int16_t>) {
                if (px[i] < 0 || px[i] > 65535) return false;
            } else if constexpr (std::is_same_v<P, double>) {
                float f;
                if (!exact(px[i], &f)) return false;
            }
        }
        return true;
    });
}

// Each line of the text as a "#" comment line; "\n", "\r\n" and "\r" end lines.
void write_comment(FILE *f, const char *text) {
    if (!text) return;
    while (*text) {
        size_t len = std::strcspn(text, "\r\n");
        std::fputc('#', f);
        std::fwrite(text, 1, len, f);
        std::fputc('\n', f);
        text += len;
        if (*text == '\r') ++text;
        if (*text == '\n') ++text;
    }
}

// Text samples, lines of at most 70 characters.
struct PlainWriter {
    FILE *f;
    int column = 0;
    void put(uint32_t v, bool separate) {
        char digits[16];
        int len = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(v));
        if (column > 0 && column + len + separate > 70) {
            std::fputc('\n', f);
            column = 0;
        } else if (column > 0 && separate) {
            std::fputc(' ', f);
            ++column;
        }
        std::fputs(digits, f);
        column += len;
    }
    void end_row() {
        if (column > 0) std::fputc('\n', f);
        column = 0;
    }
};

bool write_netpbm_raster(const void *image, FILE *f, char kind) {
    const ImageHeader *h = imHeader(image);
    const size_t w = static_cast<size_t>(h->width), rows = static_cast<size_t>(h->height);
    const bool wide = h->type == IMAGE_LONG || h->type == IMAGE_SHORT;
    if (kind == '1' || kind == '2' || kind == '3') {
        return with_pixels(image, [&](auto *px) {
            using P = std::remove_pointer_t<decltype(px)>;
            if constexpr (std::is_floating_point_v<P> || std::is_same_v<P, FloatColorPixel>) {
                return false;
            } else {
                PlainWriter out{f};
                for (size_t y = 0; y < rows; ++y, px += w) {
                    for (size_t x = 0; x < w; ++x)
                        for (size_t k = 0; k < channels<P>; ++k)
                            out.put(static_cast<uint32_t>(channel(px[x], k)), kind != '1');
                    out.end_row();
                }
                return true;
            }
        });
    }
    if (kind == '4') {
        const size_t row_bytes = (w + 7) / 8;
        auto row = alloc_array<uint8_t>(row_bytes);
        if (!row) return false;
        const auto *px = static_cast<const signed char *>(imPixels(image));
        for (size_t y = 0; y < rows; ++y, px += w) {
            std::memset(row.get(), 0, row_bytes);
            for (size_t x = 0; x < w; ++x)
                if (px[x]) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            if (std::fwrite(row.get(), 1, row_bytes, f) != row_bytes) return false;
        }
        return true;
    }
    if ((kind == '5' && !wide) || kind == '6') {
        const size_t bytes = imPixelCount(image) * (kind == '6' ? 3 : 1);
        return std::fwrite(imPixels(image), 1, bytes, f) == bytes;
    }
    if (kind == '5') {
        auto row = alloc_array<uint8_t>(2 * w);
        if (!row) return false;
        return with_pixels(image, [&](auto *px) {
            for (size_t y = 0; y < rows; ++y, px += w) {
                for (size_t x = 0; x < w; ++x) {
                    auto v = static_cast<uint32_t>(channel(px[x], 0));
                    row[2 * x] = static_cast<uint8_t>(v >> 8);
                    row[2 * x + 1] = static_cast<uint8_t>(v);
                }
                if (std::fwrite(row.get(), 1, 2 * w, f) != 2 * w) return false;
            }
            return true;
        });
    }
    // PFM: host-order floats, rows bottom to top.
    const size_t row_samples = w * (kind == 'F' ? 3 : 1);
    auto row = alloc_array<float>(row_samples);
    if (!row) return false;
    return with_pixels(image, [&](auto *px) {
        using P = std::remove_pointer_t<decltype(px)>;
        for (size_t r = rows; r-- > 0;) {
            const P *src = px + r * w;
            for (size_t s = 0; s < row_samples; ++s)
                row[s] = static_cast<float>(channel(src[s / channels<P>], s % channels<P>));
            if (std::fwrite(row.get(), sizeof(float), row_samples, f) != row_samples) return false;
        }
        return true;
    });
}

int write_netpbm(const void *image, FILE *f, int format, const char *comment) {
    const ImageHeader *h = imHeader(image);
    const char kind = netpbm_kind(h->type, format);
    std::fprintf(f, "P%c\n", kind);
    write_comment(f, comment);
    std::fprintf(f, "%d %d\n", h->width, h->height);
    if (kind == 'f' || kind == 'F')
        std::fputs(kLittleEndian ? "-1.0\n" : "1.0\n", f);
    else if (kind != '1' && kind != '4')
        std::fputs(h->type == IMAGE_LONG || h->type == IMAGE_SHORT ? "65535\n" : "255\n", f);
    return write_netpbm_raster(image, f, kind) ? 0 : -1;
}

bool ends_with(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The format for a file name, or -1 when its Netpbm extension names another
// kind than the image's.
int format_for_path(const char *path, int type) {
    std::string name(path);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ends_with(name, ".png")) return IMAGE_FILE_PNG;
    const char *kinds[][2] = {{".pbm", "4"}, {".pgm", "5"}, {".ppm", "6"}, {".pfm", "fF"}};
    for (auto &k : kinds)
        if (ends_with(name, k[0])) {
            char kind = netpbm_kind(type, IMAGE_FILE_NETPBM);
            return kind && std::strchr(k[1], kind) ? IMAGE_FILE_NETPBM : -1;
        }
    return IMAGE_FILE_NETPBM;
}

}  // namespace

extern "C" {

void *imLoadF(int type, FILE *stream) {
    if (!stream || imPixelBytes(type) == 0 || magicStart() != 0) return nullptr;
    AnyOwned natural;
    int first = getc(stream);
    if (first == 'P')
        natural = read_netpbm(stream);
    else if (first == 0x89)
        natural = read_png(stream);
    if (!natural) return nullptr;
    if (natural->header->type == type) return natural.release();
    return convert_exact(natural.get(), type);
}

void *imLoadPath(int type, const char *path) {
    if (!path) return nullptr;
    FILE *f = std::fopen(path, "rb");
    if (!f) return nullptr;
    void *image = imLoadF(type, f);
    std::fclose(f);
    return image;
}

int imSaveFormatF(const void *image, FILE *stream, int format, const char *comment) {
    if (!image || !stream || !writable(image, format)) return -1;
    int result = format == IMAGE_FILE_PNG ? write_png(image, stream, comment)
                                          : write_netpbm(image, stream, format, comment);
    if (std::fflush(stream) != 0 || std::ferror(stream)) return -1;
    return result;
}

int imSaveF(const void *image, FILE *stream, const char *comment) {
    return imSaveFormatF(image, stream, IMAGE_FILE_NETPBM, comment);
}

int imSavePath(const void *image, const char *path, const char *comment) {
    if (!image || !path || !*path) return -1;
    const int format = format_for_path(path, imHeader(image)->type);
    if (format < 0 || !writable(image, format)) return -1;
    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = std::string(path) + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(temp.c_str());
        return -1;
    }
    int result = imSaveFormatF(image, f, format, comment);
    if (std::fclose(f) != 0) result = -1;
    if (result == 0 && std::rename(temp.c_str(), path) != 0) result = -1;
    if (result != 0) unlink(temp.c_str());
    return result;
}

}  // extern "C"
