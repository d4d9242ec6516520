// imagefile: reads and writes images as Netpbm (PBM, PGM, PPM, PFM), PNG and TIFF files, and reads JPEG
#include "io/imagefile.h"

#include <fcntl.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <zlib.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/convert.h"
#include "core/dynstr.h"
#include "core/image.h"
#include "core/lasterror.h"
#include "core/pixeltype_private.h"
#include "text/magic.h"

namespace {

using AnyOwned = greylib::OwnedImage<AnyImage>;

static_assert(sizeof(ColorPixel) == 3 && sizeof(FloatColorPixel) == 12, "pixels must be packed");
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

std::atomic<size_t> load_budget{IMAGE_LOAD_BUDGET_DEFAULT};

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

// Failure texts this thread's calls have set: a writer that returns false
// after setting one has said why; one that did not failed in the stream.
thread_local unsigned reported_failures = 0;

// Sets the failure text "<name>: <message>".
int vname_error(const char *name, const char *format, va_list args) {
    char message[GREY_ERROR_MAX];
    std::vsnprintf(message, sizeof message, format, args);
    return greySetError("%s: %s", name, message);
}

// vname_error, counted as a failure that has said why.
int name_error(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));
int name_error(const char *name, const char *format, ...) {
    ++reported_failures;
    va_list args;
    va_start(args, format);
    const int result = vname_error(name, format, args);
    va_end(args);
    return result;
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

using greylib::withPixels;

bool is_colour_type(int type) { return type == IMAGE_COLOR || type == IMAGE_FLOAT_COLOR; }
bool is_float_type(int type) { return type == IMAGE_FLOAT || type == IMAGE_DOUBLE || type == IMAGE_FLOAT_COLOR; }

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

int Source::error(const char *format, ...) const {
    va_list args;
    va_start(args, format);
    const int result = vname_error(name, format, args);
    va_end(args);
    return result;
}

void describe(Source &src, int format, const char *kind, uint32_t width, uint32_t height, int stored_type,
              int channel_count, int depth, double maxval) {
    ImageFileInfo *info = src.info;
    info->format = format;
    std::snprintf(info->kind, sizeof info->kind, "%s", kind);
    info->width = static_cast<int>(std::min<uint32_t>(width, INT32_MAX));
    info->height = static_cast<int>(std::min<uint32_t>(height, INT32_MAX));
    info->stored_type = stored_type;
    info->channels = channel_count;
    info->bit_depth = depth;
    info->is_float = is_float_type(stored_type) && maxval == 0;
    info->maxval = maxval;
    info->scale = 1;
    src.unsigned16 = maxval > 255 && !info->is_float && stored_type != IMAGE_SHORT &&
                     !(stored_type == IMAGE_LONG && depth == 32);
}

// Checks the sides against the limits and the bytes one read will hold (the
// image, `extra` bytes of buffers, and the converted copy) against the budget.
bool may_allocate(const Source &src, uint64_t width, uint64_t height, int stored_type, uint64_t extra) {
    if (!within_limits(width, height)) {
        src.error("image size %llu x %llu beyond the limits (sides up to %d, %d pixels)",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                  IMAGE_FILE_MAX_SIDE, IMAGE_FILE_MAX_PIXELS);
        return false;
    }
    const uint64_t n = width * height;
    uint64_t bytes = n * imPixelBytes(stored_type) + extra;
    if (src.type != IMAGE_AS_STORED && src.type != stored_type) bytes += n * (imPixelBytes(src.type) + 8);
    if (bytes > src.budget) {
        src.error("a %llu x %llu image needs %llu bytes to read, beyond the load budget of %llu bytes",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(src.budget));
        return false;
    }
    return true;
}

AnyOwned new_image(const Source &src, int type, uint32_t width, uint32_t height) {
    AnyOwned im(static_cast<AnyImage>(imNew(type, static_cast<int>(width), static_cast<int>(height), 0, 0)));
    if (!im) src.error("no memory for a %u x %u %s", width, height, imTypeName(type));
    return im;
}

// ---- Loading as another type ----------------------------------------------------

// The range an integer type code holds, for the whole-number check.
void integer_range(int type, double *lo, double *hi) {
    switch (type) {
        case IMAGE_GRAY: case IMAGE_COLOR: *lo = 0; *hi = 255; break;
        case IMAGE_BINARY: *lo = 0; *hi = 127; break;
        case IMAGE_SHORT: *lo = -32768; *hi = 32767; break;
        default: *lo = INT32_MIN; *hi = INT32_MAX; break;
    }
}

// The first sample of `image` that is not a whole number within lo..hi: its
// pixel index and value.  False when there is none.
bool first_outside(const void *image, double lo, double hi, size_t *at, double *value) {
    const size_t n = imPixelCount(image);
    return withPixels(image, [&](auto *px) {
        using P = std::remove_pointer_t<decltype(px)>;
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < static_cast<size_t>(channels<P>); ++k) {
                double v = static_cast<double>(channel(px[i], k));
                if (!(v >= lo && v <= hi) || v != std::floor(v)) {
                    *at = i;
                    *value = v;
                    return true;
                }
            }
        return false;
    });
}

// 16-bit unsigned samples onto 0..255: round(v * 255 / maxval), halves up,
// in exact integer arithmetic; colour to grey scales the luminance.
void *scale16_to_8(const void *source, int type, uint32_t maxval) {
    const ImageHeader *h = imHeader(source);
    AnyOwned target(static_cast<AnyImage>(imNew(type, h->width, h->height, 0, 0)));
    if (!target) return nullptr;
    const size_t n = imPixelCount(source);
    const uint64_t m = maxval;
    auto scale = [&](uint64_t v) { return static_cast<uint8_t>((v * 510 + m) / (2 * m)); };
    auto luma = [&](uint64_t r, uint64_t g, uint64_t b) {
        return static_cast<uint8_t>(((299 * r + 587 * g + 114 * b) * 510 + 1000 * m) / (2000 * m));
    };
    auto *out = imPixels(target.get());
    if (h->type == IMAGE_LONG) {
        const auto *px = static_cast<const int32_t *>(imPixels(source));
        for (size_t i = 0; i < n; ++i) {
            uint8_t v = scale(static_cast<uint64_t>(px[i]));
            if (type == IMAGE_GRAY) static_cast<uint8_t *>(out)[i] = v;
            else static_cast<ColorPixel *>(out)[i] = {v, v, v};
        }
    } else {
        const auto *px = static_cast<const FloatColorPixel *>(imPixels(source));
        for (size_t i = 0; i < n; ++i) {
            auto r = static_cast<uint64_t>(px[i].r), g = static_cast<uint64_t>(px[i].g),
                 b = static_cast<uint64_t>(px[i].b);
            if (type == IMAGE_GRAY) static_cast<uint8_t *>(out)[i] = luma(r, g, b);
            else static_cast<ColorPixel *>(out)[i] = {scale(r), scale(g), scale(b)};
        }
    }
    return target.release();
}

// A copy of `source` as `type`, its values already known to fit; a scalar
// source fills every channel of a colour target.
void *copy_whole(const void *source, int type) {
    const ImageHeader *h = imHeader(source);
    AnyOwned target(static_cast<AnyImage>(imNew(type, h->width, h->height, 0, 0)));
    if (!target) return nullptr;
    const size_t n = imPixelCount(source);
    withPixels(source, [&](auto *s) {
        using S = std::remove_pointer_t<decltype(s)>;
        return withPixels(target.get(), [&](auto *t) {
            using T = std::remove_pointer_t<decltype(t)>;
            for (size_t i = 0; i < n; ++i)
                for (size_t k = 0; k < static_cast<size_t>(channels<T>); ++k)
                    set_channel(t[i], k, channel(s[i], channels<S> == 3 ? k : 0));
            return true;
        });
    });
    return target.release();
}

// Turns the image as stored into the type asked for, by the table in the
// header; sets the failure text when that is refused.
void *convert_loaded(AnyOwned natural, const Source &src) {
    const int stored = natural->header->type, type = src.type;
    if (type == IMAGE_AS_STORED || type == stored) return natural.release();
    void *result = nullptr;
    if (is_float_type(type)) {
        result = imConvert(natural.get(), type, IMAGE_SCALE_NONE, 0, 0);
    } else if (src.unsigned16 && (type == IMAGE_GRAY || type == IMAGE_COLOR)) {
        result = scale16_to_8(natural.get(), type, static_cast<uint32_t>(src.info->maxval));
    } else {
        // Integer samples: the luminance of colour is rounded; other samples
        // must already be whole numbers within the target's range.
        const bool integer_samples = !is_float_type(stored) || src.unsigned16;
        AnyOwned mid;
        const void *checked = natural.get();
        if (is_colour_type(stored) && !is_colour_type(type)) {
            mid.reset(static_cast<AnyImage>(
                imConvert(natural.get(), integer_samples ? IMAGE_LONG : IMAGE_DOUBLE, IMAGE_SCALE_NONE, 0, 0)));
            if (!mid) return nullptr;
            checked = mid.get();
        }
        double lo, hi, value;
        size_t at;
        integer_range(type, &lo, &hi);
        if (first_outside(checked, lo, hi, &at, &value)) {
            const size_t w = static_cast<size_t>(natural->header->width);
            src.error("cannot read the file's %s as a %s: pixel (%zu, %zu) holds %.9g, not a whole number within "
                      "%.0f..%.0f (read it as stored and convert with imConvert)",
                      imTypeName(stored), imTypeName(type), at % w, at / w, value, lo, hi);
            return nullptr;
        }
        result = copy_whole(checked, type);
    }
    if (!result) src.error("no memory to convert the image to a %s", imTypeName(type));
    return result;
}

// ---- Netpbm reading ----------------------------------------------------------

struct NetpbmHeader {
    char kind;  // the character after "P"
    uint32_t width, height, maxval;
    bool plain, little_endian;
    double scale;
};

const char *netpbm_name(char kind) {
    switch (kind) {
        case '1': case '4': return "PBM";
        case '2': case '5': return "PGM";
        case '3': case '6': return "PPM";
        default: return "PFM";
    }
}

// Reads a decimal number of at most `max` after white space and comments.  It
// must end in white space (a comment counts as its newline), or at end of file
// when `end_ok`.  Numbers beyond `max` are refused as soon as they pass it
// (*too_big is then set).
bool read_number(FILE *f, uint32_t max, uint32_t *out, bool end_ok, bool *too_big = nullptr) {
    int c;
    do c = magicGetChar(f);
    while (c != -1 && is_space(c));
    if (!is_digit(c)) return false;
    uint32_t v = 0;
    do {
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > max) {
            if (too_big) *too_big = true;
            return false;
        }
        c = magicGetChar(f);
    } while (is_digit(c));
    if (c == -1 ? !end_ok : !is_space(c)) return false;
    *out = v;
    return true;
}

// The PFM scale token, read in the C locale whatever the program's locale.
bool read_scale(FILE *f, double *scale) {
    DynStr token = nullptr;
    bool ok = magicGetString(f, &token) == 0;
    if (ok) {
        const char *text = strGet(token), *end = text + std::strlen(text);
        if (*text == '+') ++text;
        float value = 0;
        auto parsed = std::from_chars(text, end, value);
        ok = parsed.ec == std::errc() && parsed.ptr != text;
        *scale = value;
    }
    strFree(token);
    return ok;
}

bool read_netpbm_header(Source &src, NetpbmHeader *h) {
    FILE *f = src.f;
    int kind = getc(f);
    if (kind == EOF) return src.short_read("Netpbm", "the header ends early"), false;
    if (!std::strchr("123456fF", kind) || kind == 0) {
        src.error("not an image file of a format read here (Netpbm kind P%c is not PBM, PGM, PPM or PFM)",
                  std::isprint(kind) ? kind : '?');
        return false;
    }
    h->kind = static_cast<char>(kind);
    h->plain = kind >= '1' && kind <= '3';
    const char *name = netpbm_name(h->kind);
    auto bad = [&](const char *what) {
        if (std::feof(f) || std::ferror(f)) src.short_read(name, "the header ends early");
        else src.error("corrupt %s file (%s)", name, what);
        return false;
    };
    int c = magicGetChar(f);
    if (c == -1 || !is_space(c)) return bad("no white space after the magic number");
    bool too_big = false;
    if (!read_number(f, IMAGE_FILE_MAX_SIDE, &h->width, false, &too_big) ||
        !read_number(f, IMAGE_FILE_MAX_SIDE, &h->height, false, &too_big)) {
        if (too_big) {
            src.error("image size beyond the limits (sides up to %d, %d pixels)", IMAGE_FILE_MAX_SIDE,
                      IMAGE_FILE_MAX_PIXELS);
            return false;
        }
        return bad("bad width or height");
    }
    h->maxval = 1;
    h->little_endian = false;
    h->scale = 1;
    if (kind == 'f' || kind == 'F') {
        if (!read_scale(f, &h->scale)) return bad("bad scale");
        if (!std::isfinite(h->scale) || h->scale == 0) return bad("the scale must be finite and not zero");
        h->little_endian = h->scale < 0;
    } else if (kind != '1' && kind != '4') {
        if (!read_number(f, 65535, &h->maxval, false) || h->maxval == 0) return bad("maxval must be 1..65535");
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

// The reasons a raster read stops.
enum class RasterFault { none, ended, bad_sample, no_memory };

RasterFault read_pbm(FILE *f, const NetpbmHeader &h, signed char *px) {
    const size_t w = h.width, n = w * h.height;
    if (h.plain) {
        for (size_t i = 0; i < n; ++i) {
            int c;
            do c = magicGetChar(f);
            while (c != -1 && is_space(c));
            if (c == -1) return RasterFault::ended;
            if (c != '0' && c != '1') return RasterFault::bad_sample;
            px[i] = static_cast<signed char>(c - '0');
        }
        // Like the other text formats, take the white space that ends the raster.
        int c = std::getc(f);
        if (c != EOF && !is_space(c)) std::ungetc(c, f);
        return RasterFault::none;
    }
    const size_t row_bytes = (w + 7) / 8;
    auto row = alloc_array<uint8_t>(row_bytes);
    if (!row) return RasterFault::no_memory;
    for (size_t y = 0; y < h.height; ++y, px += w) {
        if (std::fread(row.get(), 1, row_bytes, f) != row_bytes) return RasterFault::ended;
        for (size_t x = 0; x < w; ++x) px[x] = static_cast<signed char>((row[x >> 3] >> (7 - (x & 7))) & 1);
    }
    return RasterFault::none;
}

// PGM and PPM samples, text or binary (1 or 2 bytes, big-endian), each at most maxval.
template <class P>
RasterFault read_samples(FILE *f, const NetpbmHeader &h, P *px) {
    constexpr size_t ch = channels<P>;
    const size_t w = h.width, n = w * h.height;
    if (h.plain) {
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < ch; ++k) {
                uint32_t v;
                if (!read_number(f, h.maxval, &v, true))
                    return std::feof(f) ? RasterFault::ended : RasterFault::bad_sample;
                set_channel(px[i], k, v);
            }
        return RasterFault::none;
    }
    const size_t bytes = h.maxval > 255 ? 2 : 1, row_samples = w * ch;
    auto row = alloc_array<uint8_t>(row_samples * bytes);
    if (!row) return RasterFault::no_memory;
    for (size_t y = 0; y < h.height; ++y, px += w) {
        if (std::fread(row.get(), bytes, row_samples, f) != row_samples) return RasterFault::ended;
        for (size_t s = 0; s < row_samples; ++s) {
            uint32_t v = bytes == 2 ? uint32_t{row[2 * s]} << 8 | row[2 * s + 1] : row[s];
            if (v > h.maxval) return RasterFault::bad_sample;
            set_channel(px[s / ch], s % ch, v);
        }
    }
    return RasterFault::none;
}

// PFM rows are stored bottom to top.
template <class P>
RasterFault read_pfm(FILE *f, const NetpbmHeader &h, P *px) {
    constexpr size_t ch = channels<P>;
    const size_t w = h.width, row_samples = w * ch;
    auto row = alloc_array<uint8_t>(row_samples * 4);
    if (!row) return RasterFault::no_memory;
    for (size_t r = 0; r < h.height; ++r) {
        if (std::fread(row.get(), 4, row_samples, f) != row_samples) return RasterFault::ended;
        P *out = px + (h.height - 1 - r) * w;
        for (size_t s = 0; s < row_samples; ++s) {
            const uint8_t *b = &row[4 * s];
            uint32_t bits = h.little_endian
                                ? uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24
                                : uint32_t{b[3]} | uint32_t{b[2]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[0]} << 24;
            set_channel(out[s / ch], s % ch, std::bit_cast<float>(bits));
        }
    }
    return RasterFault::none;
}

AnyOwned read_netpbm(Source &src) {
    FILE *f = src.f;
    NetpbmHeader h;
    if (!read_netpbm_header(src, &h)) return nullptr;
    const int type = netpbm_type(h);
    const char *name = netpbm_name(h.kind);
    const bool is_pfm = h.kind == 'f' || h.kind == 'F';
    const bool colour = h.kind == '3' || h.kind == '6' || h.kind == 'F';
    const int depth = is_pfm ? 32 : h.kind == '1' || h.kind == '4' ? 1 : std::bit_width(h.maxval);
    describe(src, h.plain ? IMAGE_FILE_PLAIN : IMAGE_FILE_NETPBM, name, h.width, h.height, type, colour ? 3 : 1,
             depth, is_pfm ? 0 : h.maxval);
    if (is_pfm) src.info->scale = std::fabs(h.scale);
    const uint64_t row_buffer = uint64_t{h.width} * (colour ? 3 : 1) * 4;
    if (!may_allocate(src, h.width, h.height, type, row_buffer)) return nullptr;
    if (!stream_may_hold(f, raster_bytes(h))) {
        src.error("truncated %s file (the header promises %llu bytes of samples, the file holds fewer)", name,
                  static_cast<unsigned long long>(raster_bytes(h)));
        return nullptr;
    }
    AnyOwned im = new_image(src, type, h.width, h.height);
    if (!im) return nullptr;
    void *px = imPixels(im.get());
    RasterFault fault;
    if (type == IMAGE_BINARY)
        fault = read_pbm(f, h, static_cast<signed char *>(px));
    else if (h.kind == 'f')
        fault = read_pfm(f, h, static_cast<float *>(px));
    else if (h.kind == 'F')
        fault = read_pfm(f, h, static_cast<FloatColorPixel *>(px));
    else if (type == IMAGE_GRAY)
        fault = read_samples(f, h, static_cast<uint8_t *>(px));
    else if (type == IMAGE_LONG)
        fault = read_samples(f, h, static_cast<int32_t *>(px));
    else if (type == IMAGE_COLOR)
        fault = read_samples(f, h, static_cast<ColorPixel *>(px));
    else
        fault = read_samples(f, h, static_cast<FloatColorPixel *>(px));
    switch (fault) {
        case RasterFault::none: return im;
        case RasterFault::ended: src.short_read(name, "the samples end early"); break;
        case RasterFault::no_memory: src.error("no memory for a row buffer"); break;
        case RasterFault::bad_sample:
            if (h.kind == '1') src.error("corrupt PBM file (a sample is not 0 or 1)");
            else src.error("corrupt %s file (a sample is not a number 0..%u)", name, h.maxval);
            break;
    }
    return nullptr;
}

// ---- PNG ---------------------------------------------------------------------
//
// libpng reports errors by longjmp.  Every libpng call therefore happens in a
// small function that calls setjmp and holds nothing that needs destroying;
// the callers own the structures, buffers and images.

struct PngContext {
    FILE *f;
    bool ended = false;      // the stream ended inside the file
    bool read_failed = false;
    char message[256] = "";  // libpng's reason for the last error
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto *context = static_cast<PngContext *>(png_get_error_ptr(png));
    if (context) std::snprintf(context->message, sizeof context->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_read_data(png_structp png, png_bytep data, size_t length) {
    auto *context = static_cast<PngContext *>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, context->f) != length) {
        if (std::ferror(context->f)) context->read_failed = true;
        else context->ended = true;
        png_error(png, "the file ends early");
    }
}

struct PngRead {
    PngContext context;
    png_structp png;
    png_infop info;
    explicit PngRead(FILE *f) : context{f} {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, png_fail, png_quiet);
        info = png ? png_create_info_struct(png) : nullptr;
        if (png) png_set_read_fn(png, &context, png_read_data);
    }
    ~PngRead() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

struct PngWrite {
    PngContext context{nullptr};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ~PngWrite() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

struct PngShape {
    uint32_t width, height;
    int channels, depth;
    size_t row_bytes;
    int file_colour_type, file_depth;
    bool transparency;
};

// Reads the header after the 8 signature bytes and asks for 8- or 16-bit grey
// or RGB samples, kept as stored: low grey depths unpacked without scaling,
// palettes expanded, alpha dropped.
bool png_read_header(png_structp png, png_infop info, PngShape *shape) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_sig_bytes(png, 8);
    // Sides are checked against our own limits once the header is read.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    // Metadata chunks of any length are passed over unread (only their
    // checksums are checked): their content is not used, and a declared
    // length would otherwise be allocated before the file shows it is short.
    static const png_byte unused_chunks[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0pCAL\0sCAL\0eXIf";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, unused_chunks, 8);
    png_read_info(png, info);
    // The sides are checked before the transforms are set up, since libpng
    // allocates its row buffers then.
    shape->width = png_get_image_width(png, info);
    shape->height = png_get_image_height(png, info);
    if (!within_limits(shape->width, shape->height)) return true;
    int colour_type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    shape->file_colour_type = colour_type;
    shape->file_depth = depth;
    shape->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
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

int png_failure(const Source &src, const PngContext &context) {
    if (context.read_failed) return src.error("cannot read: %s", std::strerror(errno ? errno : EIO));
    if (context.ended) return src.error("truncated PNG file (the file ends early)");
    return src.error("corrupt PNG file (%s)", context.message);
}

AnyOwned read_png(Source &src) {
    FILE *f = src.f;
    png_byte signature[8] = {0x89};
    const size_t got = std::fread(signature + 1, 1, 7, f);
    if (png_sig_cmp(signature, 0, got + 1) != 0) {
        src.error("not an image file of a format read here (PBM, PGM, PPM, PFM, PNG, JPEG or TIFF)");
        return nullptr;
    }
    if (got != 7) return src.short_read("PNG", "the signature ends early"), nullptr;
    PngRead reader(f);
    PngShape shape;
    if (!reader.info) return src.error("no memory for the PNG decoder"), nullptr;
    if (!png_read_header(reader.png, reader.info, &shape)) return png_failure(src, reader.context), nullptr;
    if (!within_limits(shape.width, shape.height)) return may_allocate(src, shape.width, shape.height, 0, 0), nullptr;
    const bool grey = shape.channels == 1, wide = shape.depth == 16;
    const int type = grey ? (wide ? IMAGE_LONG : IMAGE_GRAY) : (wide ? IMAGE_FLOAT_COLOR : IMAGE_COLOR);
    const bool palette = shape.file_colour_type == PNG_COLOR_TYPE_PALETTE;
    const bool alpha = (shape.file_colour_type & PNG_COLOR_MASK_ALPHA) != 0 || shape.transparency;
    describe(src, IMAGE_FILE_PNG, "PNG", shape.width, shape.height, type, (grey ? 1 : 3) + (alpha ? 1 : 0),
             shape.file_depth, palette ? 255 : (1u << shape.file_depth) - 1);
    src.info->has_alpha = alpha;
    if ((shape.channels != 1 && shape.channels != 3) || (shape.depth != 8 && shape.depth != 16) ||
        shape.row_bytes != size_t{shape.width} * shape.channels * (shape.depth / 8)) {
        src.error("corrupt PNG file (unexpected sample layout)");
        return nullptr;
    }
    const uint64_t n = uint64_t{shape.width} * shape.height;
    const uint64_t extra = uint64_t{shape.height} * sizeof(png_bytep) + (wide ? n * shape.channels * 2 : 0);
    if (!may_allocate(src, shape.width, shape.height, type, extra)) return nullptr;
    AnyOwned im = new_image(src, type, shape.width, shape.height);
    if (!im) return nullptr;
    auto rows = alloc_array<png_bytep>(shape.height);
    if (!rows) return src.error("no memory for the PNG row table"), nullptr;
    const size_t row_samples = size_t{shape.width} * shape.channels;
    std::unique_ptr<uint16_t[]> wide_samples;
    if (wide) {
        wide_samples = alloc_array<uint16_t>(n * shape.channels);
        if (!wide_samples) return src.error("no memory for 16-bit PNG rows"), nullptr;
        for (size_t y = 0; y < shape.height; ++y)
            rows[y] = reinterpret_cast<png_bytep>(wide_samples.get() + y * row_samples);
    } else {
        auto *block = static_cast<png_bytep>(imPixels(im.get()));
        for (size_t y = 0; y < shape.height; ++y) rows[y] = block + y * shape.row_bytes;
    }
    if (!png_read_rows(reader.png, rows.get())) return png_failure(src, reader.context), nullptr;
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
    // Fast settings: run-length matching at zlib level 1 on rows filtered
    // against the row above writes a 4096 x 4096 grey photo about fifteen
    // times faster than the library defaults, for a file about 5% larger.
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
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

// Writes packed rows of `row_bytes` each from `block`.
bool write_png_block(FILE *f, const PngLayout &layout, const uint8_t *block, size_t row_bytes, const char *comment) {
    auto rows = alloc_array<png_bytep>(layout.height);
    if (!rows) return false;
    for (size_t y = 0; y < layout.height; ++y) rows[y] = const_cast<png_bytep>(block) + y * row_bytes;
    PngWrite writer;
    return writer.info && png_write_all(writer.png, writer.info, f, layout, rows.get(), comment);
}

bool write_png(const void *image, FILE *f, const char *comment) {
    const ImageHeader *h = imHeader(image);
    const int type = h->type;
    PngLayout layout{static_cast<uint32_t>(h->width), static_cast<uint32_t>(h->height), 8, PNG_COLOR_TYPE_GRAY,
                     false, false};
    const size_t n = imPixelCount(image), w = layout.width;
    auto *block = static_cast<const uint8_t *>(imPixels(image));
    std::unique_ptr<uint16_t[]> wide_samples;
    if (type == IMAGE_LONG || type == IMAGE_SHORT) {
        wide_samples = alloc_array<uint16_t>(n);
        if (!wide_samples) return false;
        withPixels(image, [&](auto *px) {
            for (size_t i = 0; i < n; ++i) wide_samples[i] = static_cast<uint16_t>(channel(px[i], 0));
            return true;
        });
        block = reinterpret_cast<const uint8_t *>(wide_samples.get());
        layout.depth = 16;
        layout.swap = kLittleEndian;
    } else if (type == IMAGE_BINARY) {
        layout.depth = 1;
        layout.pack = true;
    } else if (type == IMAGE_COLOR) {
        layout.colour_type = PNG_COLOR_TYPE_RGB;
    }
    const size_t row_bytes = w * (type == IMAGE_COLOR ? 3 : layout.depth == 16 ? 2 : 1);
    return write_png_block(f, layout, block, row_bytes, comment);
}

// ---- JPEG --------------------------------------------------------------------
//
// libjpeg reports errors through error_exit, which must not return: it jumps
// back with longjmp.  As for PNG, the calls that may jump sit in small
// functions holding nothing to destroy; the caller owns the decoder and
// destroys it on every path.  Warnings (corrupt data, a premature end) are
// recorded instead of printed, and fail the read.

struct JpegErrors {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = "";
    int warning_code = -1;  // the first warning's message code
    char warning[JMSG_LENGTH_MAX] = "";
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    auto *errors = reinterpret_cast<JpegErrors *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

void jpeg_note(j_common_ptr cinfo, int level) {
    auto *errors = reinterpret_cast<JpegErrors *>(cinfo->err);
    if (level < 0 && errors->warning_code < 0) {
        errors->warning_code = cinfo->err->msg_code;
        (*cinfo->err->format_message)(cinfo, errors->warning);
    }
}

// A source that first gives the SOI marker the format check took from the
// stream, then the stream's bytes.  At the end of the stream it warns (which
// fails the read) and gives an end marker, as the stdio source does.
struct JpegSource {
    jpeg_source_mgr manager;
    FILE *f;
    JOCTET buffer[4096];
};

void jpeg_source_init(j_decompress_ptr) {}
void jpeg_source_term(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
    auto *source = reinterpret_cast<JpegSource *>(cinfo->src);
    size_t n = std::fread(source->buffer, 1, sizeof source->buffer, source->f);
    if (n == 0) {
        WARNMS(cinfo, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        n = 2;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = n;
    return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr *source = cinfo->src;
    while (count > static_cast<long>(source->bytes_in_buffer)) {
        count -= static_cast<long>(source->bytes_in_buffer);
        jpeg_source_fill(cinfo);
    }
    if (count > 0) {
        source->next_input_byte += count;
        source->bytes_in_buffer -= static_cast<size_t>(count);
    }
}

struct JpegRead {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    JpegSource source;
    bool created = false;
    JpegRead() {
        std::memset(&cinfo, 0, sizeof cinfo);
        cinfo.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = jpeg_fail;
        errors.manager.emit_message = jpeg_note;
    }
    ~JpegRead() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

bool jpeg_start(JpegRead *reader, FILE *f) {
    if (setjmp(reader->errors.jump)) return false;
    jpeg_create_decompress(&reader->cinfo);
    reader->created = true;
    JpegSource &source = reader->source;
    source.f = f;
    source.buffer[0] = 0xFF;
    source.buffer[1] = 0xD8;
    source.manager.next_input_byte = source.buffer;
    source.manager.bytes_in_buffer = 2;
    source.manager.init_source = jpeg_source_init;
    source.manager.fill_input_buffer = jpeg_source_fill;
    source.manager.skip_input_data = jpeg_source_skip;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = jpeg_source_term;
    reader->cinfo.src = &source.manager;
    jpeg_read_header(&reader->cinfo, TRUE);
    return true;
}

bool jpeg_decode(JpegRead *reader, uint8_t *block, size_t row_bytes, long memory) {
    if (setjmp(reader->errors.jump)) return false;
    jpeg_decompress_struct *cinfo = &reader->cinfo;
    cinfo->mem->max_memory_to_use = memory;
    jpeg_start_decompress(cinfo);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = block + cinfo->output_scanline * row_bytes;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) break;
        if (reader->errors.warning_code >= 0) return false;
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

int jpeg_failure(const Source &src, const JpegRead &reader) {
    if (std::ferror(src.f)) return src.error("cannot read: %s", std::strerror(errno ? errno : EIO));
    const int code = reader.errors.warning_code >= 0 ? reader.errors.warning_code : reader.errors.manager.msg_code;
    if (code == JWRN_JPEG_EOF || code == JERR_INPUT_EMPTY || code == JERR_INPUT_EOF)
        return src.error("truncated JPEG file (the file ends early)");
    return src.error("corrupt JPEG file (%s)",
                     reader.errors.warning_code >= 0 ? reader.errors.warning : reader.errors.message);
}

AnyOwned read_jpeg(Source &src) {
    JpegRead reader;
    if (!jpeg_start(&reader, src.f)) return jpeg_failure(src, reader), nullptr;
    jpeg_decompress_struct &cinfo = reader.cinfo;
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    const int type = grey ? IMAGE_GRAY : IMAGE_COLOR;
    describe(src, IMAGE_FILE_JPEG, "JPEG", cinfo.image_width, cinfo.image_height, type, cinfo.num_components,
             cinfo.data_precision, (1u << cinfo.data_precision) - 1);
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK || cinfo.num_components == 2 ||
        cinfo.num_components > 3) {
        src.error("unsupported JPEG file (colour space with %d components; grey and colour are read)",
                  cinfo.num_components);
        return nullptr;
    }
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Progressive and multi-scan files keep every coefficient: 2 bytes a sample.
    const uint64_t n = uint64_t{cinfo.image_width} * cinfo.image_height;
    const uint64_t decoder = (jpeg_has_multiple_scans(&cinfo) ? n * cinfo.num_components * 2 : 0) +
                             uint64_t{cinfo.image_width} * 3 * 16;
    if (!may_allocate(src, cinfo.image_width, cinfo.image_height, type, decoder)) return nullptr;
    AnyOwned im = new_image(src, type, cinfo.image_width, cinfo.image_height);
    if (!im) return nullptr;
    const long memory = static_cast<long>(std::min<uint64_t>(src.budget, LONG_MAX));
    if (!jpeg_decode(&reader, static_cast<uint8_t *>(imPixels(im.get())),
                     size_t{cinfo.image_width} * (grey ? 1 : 3), memory) ||
        reader.errors.warning_code >= 0)
        return jpeg_failure(src, reader), nullptr;
    return im;
}

// ---- TIFF --------------------------------------------------------------------
//
// TIFF files need random access, which a pipe does not give: the reader copies
// the rest of the stream into memory (counted in the budget) and libtiff reads
// that copy; the writer builds the file in memory and writes it out in one go.
// libtiff's errors and warnings go to per-file handlers that keep the first
// error's text for the failure message and print nothing.

struct MemoryFile {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    bool failed = false;  // a write could not grow the buffer
    char message[256] = "";
};

tmsize_t memory_read(thandle_t handle, void *buffer, tmsize_t size) {
    auto *m = static_cast<MemoryFile *>(handle);
    if (size < 0 || m->position >= m->bytes.size()) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), m->bytes.size() - m->position);
    std::memcpy(buffer, m->bytes.data() + m->position, n);
    m->position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t memory_write(thandle_t handle, void *buffer, tmsize_t size) {
    auto *m = static_cast<MemoryFile *>(handle);
    if (size < 0) return -1;
    const uint64_t end = m->position + static_cast<uint64_t>(size);
    try {
        if (end > m->bytes.size()) m->bytes.resize(end);
    } catch (const std::bad_alloc &) {
        m->failed = true;
        return -1;
    }
    std::memcpy(m->bytes.data() + m->position, buffer, static_cast<size_t>(size));
    m->position = end;
    return size;
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto *m = static_cast<MemoryFile *>(handle);
    uint64_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->bytes.size() : 0;
    m->position = base + offset;
    return m->position;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile *>(handle)->bytes.size(); }
int memory_map(thandle_t, void **, toff_t *) { return 0; }
void memory_unmap(thandle_t, void *, toff_t) {}

int tiff_error(TIFF *, void *user, const char *module, const char *format, va_list args) {
    auto *m = static_cast<MemoryFile *>(user);
    if (!m->message[0]) {
        char text[200];
        std::vsnprintf(text, sizeof text, format, args);
        std::snprintf(m->message, sizeof m->message, "%s%s%s", module ? module : "", module ? ": " : "", text);
    }
    return 1;  // handled: nothing printed
}

int tiff_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

struct TiffHandle {
    TIFF *tiff = nullptr;
    ~TiffHandle() {
        if (tiff) TIFFClose(tiff);
    }
};

TIFF *tiff_open(MemoryFile *m, const char *mode, size_t max_alloc) {
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, m);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, m);
    if (max_alloc) TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<uint64_t>(max_alloc, INT64_MAX)));
    TIFF *tiff = TIFFClientOpenExt("image", mode, m, memory_read, memory_write, memory_seek, memory_close, memory_size,
                                   memory_map, memory_unmap, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

// Copies the rest of the stream into memory, at most `limit` bytes.
bool slurp(const Source &src, MemoryFile *m, uint64_t limit) {
    uint8_t chunk[65536];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, src.f);
        if (got == 0) break;
        if (m->bytes.size() + got > limit) {
            src.error("a TIFF file of more than %llu bytes is beyond the load budget",
                      static_cast<unsigned long long>(limit));
            return false;
        }
        try {
            m->bytes.insert(m->bytes.end(), chunk, chunk + got);
        } catch (const std::bad_alloc &) {
            src.error("no memory for the TIFF file");
            return false;
        }
    }
    if (std::ferror(src.f)) return src.error("cannot read: %s", std::strerror(errno ? errno : EIO)), false;
    return true;
}

// How one stored sample is laid out.
enum class SampleKind { u8, u16, i16, i32, f32, f64 };

double sample_value(const uint8_t *p, SampleKind kind) {
    switch (kind) {
        case SampleKind::u8: return *p;
        case SampleKind::u16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
        case SampleKind::i16: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case SampleKind::i32: { int32_t v; std::memcpy(&v, p, 4); return v; }
        case SampleKind::f32: { float v; std::memcpy(&v, p, 4); return v; }
        case SampleKind::f64: { double v; std::memcpy(&v, p, 8); return v; }
    }
    return 0;
}

struct TiffLayout {
    uint32_t width, height;
    uint16_t samples, colours;  // samples per pixel; 1 or 3 of them are kept
    SampleKind kind;
    size_t sample_bytes;
    bool invert;     // min-is-white
    double maxval;
};

// Stores `count` pixels of packed samples at `src` into the image from pixel `at`.
void store_pixels(void *image, size_t at, const uint8_t *src, size_t count, const TiffLayout &t) {
    const size_t stride = t.samples * t.sample_bytes;
    withPixels(image, [&](auto *px) {
        for (size_t i = 0; i < count; ++i, src += stride)
            for (size_t k = 0; k < t.colours; ++k) {
                double v = sample_value(src + k * t.sample_bytes, t.kind);
                if (t.invert) v = t.maxval - v;
                set_channel(px[at + i], k, v);
            }
        return true;
    });
}

bool tiff_layout(Source &src, TIFF *tiff, TiffLayout *t, int *type) {
    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK,
             planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool rgb = photometric == PHOTOMETRIC_RGB;
    const uint16_t colours = rgb ? 3 : 1;
    struct Kind { uint16_t format, bits; SampleKind kind; int grey_type, colour_type; } kinds[] = {
        {SAMPLEFORMAT_UINT, 8, SampleKind::u8, IMAGE_GRAY, IMAGE_COLOR},
        {SAMPLEFORMAT_UINT, 16, SampleKind::u16, IMAGE_LONG, IMAGE_FLOAT_COLOR},
        {SAMPLEFORMAT_INT, 16, SampleKind::i16, IMAGE_SHORT, 0},
        {SAMPLEFORMAT_INT, 32, SampleKind::i32, IMAGE_LONG, 0},
        {SAMPLEFORMAT_IEEEFP, 32, SampleKind::f32, IMAGE_FLOAT, IMAGE_FLOAT_COLOR},
        {SAMPLEFORMAT_IEEEFP, 64, SampleKind::f64, IMAGE_DOUBLE, 0},
    };
    const Kind *kind = nullptr;
    for (const Kind &k : kinds)
        if (k.format == format && k.bits == bits) kind = &k;
    const int stored = kind ? (rgb ? kind->colour_type : kind->grey_type) : 0;
    const bool is_float = format == SAMPLEFORMAT_IEEEFP;
    const double maxval = is_float ? 0 : format == SAMPLEFORMAT_INT ? std::ldexp(1.0, bits - 1) - 1
                                                                    : std::ldexp(1.0, bits) - 1;
    describe(src, IMAGE_FILE_TIFF, "TIFF", width, height, stored, samples, bits, maxval);
    src.info->has_alpha = samples > colours;
    if ((!grey && !rgb) || samples < colours || !kind || !stored || (planar != PLANARCONFIG_CONTIG && samples > 1) ||
        (photometric == PHOTOMETRIC_MINISWHITE && is_float)) {
        src.error("unsupported TIFF file (%u samples of %u bits, sample format %u, photometric %u, %s planes; read "
                  "are grey or RGB, 8/16-bit, signed 16/32-bit and float, interleaved)",
                  samples, bits, format, photometric, planar == PLANARCONFIG_CONTIG ? "interleaved" : "separate");
        return false;
    }
    if (width == 0 || height == 0) return src.error("corrupt TIFF file (zero-size image)"), false;
    *t = TiffLayout{width, height, samples, colours, kind->kind, size_t{bits} / 8u,
                    photometric == PHOTOMETRIC_MINISWHITE, maxval};
    *type = stored;
    return true;
}

AnyOwned read_tiff(Source &src, uint8_t order) {
    MemoryFile m;
    m.bytes.assign(2, order);  // the byte-order mark the format check took
    if (!slurp(src, &m, src.budget)) return nullptr;
    TiffHandle handle;
    handle.tiff = tiff_open(&m, "rm", src.budget);
    if (!handle.tiff) {
        if (m.bytes.size() < 8) return src.error("truncated TIFF file (the header ends early)"), nullptr;
        // A classic header names where the first directory starts.
        uint32_t first = 0;
        std::memcpy(&first, m.bytes.data() + 4, 4);
        if (order == 'M') first = __builtin_bswap32(first);
        if (!kLittleEndian) first = __builtin_bswap32(first);
        const uint64_t size = m.bytes.size();
        bool cut = uint64_t{first} + 2 > size;
        if (!cut) {
            const uint8_t *c = m.bytes.data() + first;
            const uint64_t entries = order == 'M' ? (c[0] << 8 | c[1]) : (c[1] << 8 | c[0]);
            cut = first + 2 + 12 * entries + 4 > size;
        }
        if (m.bytes[2] + m.bytes[3] == 42 && cut)
            return src.error("truncated TIFF file (the directory runs beyond the end)"), nullptr;
        return src.error("corrupt TIFF file (%s)", m.message[0] ? m.message : "unreadable header"), nullptr;
    }
    TIFF *tiff = handle.tiff;
    TiffLayout t;
    int type;
    if (!tiff_layout(src, tiff, &t, &type)) return nullptr;
    const bool tiled = TIFFIsTiled(tiff);
    uint32_t tile_w = t.width, tile_h = 0;
    if (tiled) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_w);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_h);
    } else {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &tile_h);
        tile_h = std::min(std::max<uint32_t>(tile_h, 1), t.height);
    }
    if (tile_w == 0 || tile_h == 0 || tile_w > IMAGE_FILE_MAX_SIDE || tile_h > IMAGE_FILE_MAX_SIDE)
        return src.error("corrupt TIFF file (tile or strip size %u x %u)", tile_w, tile_h), nullptr;
    const uint64_t pixel_bytes = uint64_t{t.samples} * t.sample_bytes;
    const uint64_t block_bytes = uint64_t{tile_w} * tile_h * pixel_bytes;
    if (!may_allocate(src, t.width, t.height, type, block_bytes + m.bytes.size())) return nullptr;
    AnyOwned im = new_image(src, type, t.width, t.height);
    if (!im) return nullptr;
    auto block = alloc_array<uint8_t>(block_bytes);
    if (!block) return src.error("no memory for a TIFF %s", tiled ? "tile" : "strip"), nullptr;
    auto failed = [&](uint32_t x, uint32_t y) {
        if (m.message[0] && !std::strstr(m.message, "Read error")) src.error("corrupt TIFF file (%s)", m.message);
        else src.error("truncated TIFF file (the %s at %u, %u ends early)", tiled ? "tile" : "strip", x, y);
        return nullptr;
    };
    for (uint32_t y = 0; y < t.height; y += tile_h)
        for (uint32_t x = 0; x < t.width; x += tile_w) {
            const uint32_t rows = std::min(tile_h, t.height - y), cols = std::min(tile_w, t.width - x);
            tmsize_t got;
            uint64_t need;
            if (tiled) {
                got = TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x, y, 0, 0), block.get(),
                                          static_cast<tmsize_t>(block_bytes));
                need = block_bytes;
            } else {
                got = TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y, 0), block.get(),
                                           static_cast<tmsize_t>(block_bytes));
                need = uint64_t{rows} * tile_w * pixel_bytes;
            }
            if (got < 0 || static_cast<uint64_t>(got) < need) return failed(x, y);
            for (uint32_t r = 0; r < rows; ++r)
                store_pixels(im.get(), size_t{y + r} * t.width + x, block.get() + size_t{r} * tile_w * pixel_bytes,
                             cols, t);
        }
    return im;
}

// Writes an image as one uncompressed TIFF: `fill(y, row)` gives row y's
// samples in the layout the tags describe.
template <class Fill>
bool write_tiff_rows(FILE *f, uint32_t width, uint32_t height, uint16_t samples, uint16_t bits, uint16_t format,
                     const char *comment, Fill fill, const char *name) {
    MemoryFile m;
    {
        TiffHandle handle;
        handle.tiff = tiff_open(&m, "w", 0);
        if (!handle.tiff) return name_error(name, "cannot start a TIFF file"), false;
        TIFF *tiff = handle.tiff;
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
        if (comment && *comment) TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, comment);
        std::vector<uint8_t> row;
        try {
            row.resize(size_t{width} * samples * (bits / 8));
        } catch (const std::bad_alloc &) {
            return name_error(name, "no memory for a TIFF row"), false;
        }
        for (uint32_t y = 0; y < height; ++y) {
            fill(y, row.data());
            if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0)
                return name_error(name, "cannot build the TIFF file (%s)", m.failed ? "no memory" : m.message), false;
        }
        if (!TIFFWriteDirectory(tiff))
            return name_error(name, "cannot build the TIFF file (%s)", m.failed ? "no memory" : m.message), false;
    }
    if (m.failed) return name_error(name, "no memory for the TIFF file"), false;
    return std::fwrite(m.bytes.data(), 1, m.bytes.size(), f) == m.bytes.size();
}

bool write_tiff(const void *image, FILE *f, const char *comment, const char *name) {
    const ImageHeader *h = imHeader(image);
    uint16_t samples = 1, bits = 8, format = SAMPLEFORMAT_UINT;
    switch (h->type) {
        case IMAGE_SHORT: bits = 16; format = SAMPLEFORMAT_INT; break;
        case IMAGE_LONG: bits = 32; format = SAMPLEFORMAT_INT; break;
        case IMAGE_FLOAT: bits = 32; format = SAMPLEFORMAT_IEEEFP; break;
        case IMAGE_DOUBLE: bits = 64; format = SAMPLEFORMAT_IEEEFP; break;
        case IMAGE_COLOR: samples = 3; break;
        case IMAGE_FLOAT_COLOR: samples = 3; bits = 32; format = SAMPLEFORMAT_IEEEFP; break;
    }
    const size_t w = static_cast<size_t>(h->width), row_bytes = w * imPixelBytes(h->type);
    const auto *block = static_cast<const uint8_t *>(imPixels(image));
    // Every pixel type is stored as its own bytes in host order, which the tags describe.
    return write_tiff_rows(f, static_cast<uint32_t>(h->width), static_cast<uint32_t>(h->height), samples, bits, format,
                           comment, [&](uint32_t y, uint8_t *row) { std::memcpy(row, block + y * row_bytes, row_bytes); },
                           name);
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

// Whether PNG and TIFF files can hold an image of this size (Netpbm holds
// any); sets the failure text when not.
bool sized_for(const void *image, int format, const char *name) {
    if (format != IMAGE_FILE_PNG && format != IMAGE_FILE_TIFF) return true;
    const ImageHeader *h = imHeader(image);
    const char *kind = format == IMAGE_FILE_PNG ? "PNG" : "TIFF";
    if (h->width == 0 || h->height == 0)
        return name_error(name, "a %d x %d image cannot be stored as %s (it needs at least one pixel)", h->width,
                          h->height, kind), false;
    if (h->width > IMAGE_FILE_MAX_SIDE || h->height > IMAGE_FILE_MAX_SIDE)
        return name_error(name, "a %d x %d image is beyond the %s side limit of %d", h->width, h->height, kind,
                          IMAGE_FILE_MAX_SIDE), false;
    return true;
}

// Whether every pixel can be written exactly in `format`; sets the failure
// text (starting with `name`) when not.
bool writable(const void *image, int format, const char *name) {
    const ImageHeader *h = imHeader(image);
    const int type = h->type;
    const char *type_name = imTypeName(type);
    if (format == IMAGE_FILE_PNG || format == IMAGE_FILE_TIFF) {
        if (!sized_for(image, format, name)) return false;
        if (format == IMAGE_FILE_PNG && type != IMAGE_BINARY && type != IMAGE_GRAY && type != IMAGE_LONG &&
            type != IMAGE_SHORT && type != IMAGE_COLOR)
            return name_error(name, "cannot store a %s in a PNG file (save it with imSaveScaledF, or as PFM or TIFF)",
                              type_name), false;
        if (format == IMAGE_FILE_TIFF) {
            if (type != IMAGE_BINARY) return true;  // every other type is stored exactly
        }
    } else if (format != IMAGE_FILE_NETPBM && format != IMAGE_FILE_PLAIN) {
        return name_error(name, "unknown file format %d", format), false;
    } else if (!netpbm_kind(type, format)) {
        return name_error(name, "cannot store a %s in a text Netpbm file (save it with imSaveScaledF, or as PFM or "
                          "TIFF)", type_name), false;
    }
    const size_t n = imPixelCount(image);
    size_t at = 0;
    bool ok = withPixels(image, [&](auto *px) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(px)>>;
        for (at = 0; at < n; ++at) {
            if constexpr (std::is_same_v<P, signed char>) {
                if (px[at] != 0 && px[at] != 1) return false;
            } else if constexpr (std::is_same_v<P, int32_t> || std::is_same_v<P, int16_t>) {
                if (px[at] < 0 || px[at] > 65535) return false;
            } else if constexpr (std::is_same_v<P, double>) {
                float f;
                if (!exact(px[at], &f)) return false;
            }
        }
        return true;
    });
    if (ok) return true;
    const size_t w = static_cast<size_t>(std::max(h->width, 1));
    const char *why = type == IMAGE_BINARY                        ? "is not 0 or 1"
                      : type == IMAGE_DOUBLE                      ? "is not exactly a float"
                                                                  : "is outside 0..65535";
    name_error(name, "cannot store the %s exactly: pixel (%zu, %zu) %s (save it with imSaveScaledF, or as TIFF)",
               type_name, at % w, at / w, why);
    return false;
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
        return withPixels(image, [&](auto *px) {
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
        return withPixels(image, [&](auto *px) {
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
    return withPixels(image, [&](auto *px) {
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

bool write_netpbm(const void *image, FILE *f, int format, const char *comment) {
    const ImageHeader *h = imHeader(image);
    const char kind = netpbm_kind(h->type, format);
    std::fprintf(f, "P%c\n", kind);
    write_comment(f, comment);
    std::fprintf(f, "%d %d\n", h->width, h->height);
    if (kind == 'f' || kind == 'F')
        std::fputs(kLittleEndian ? "-1.0\n" : "1.0\n", f);
    else if (kind != '1' && kind != '4')
        std::fputs(h->type == IMAGE_LONG || h->type == IMAGE_SHORT ? "65535\n" : "255\n", f);
    return write_netpbm_raster(image, f, kind);
}

// 16-bit grey or RGB samples (host order), as the viewable saves make them.
struct Samples16 {
    uint32_t width, height;
    int channels;
    std::vector<uint16_t> values;
};

bool write_samples16(const Samples16 &s, FILE *f, int format, const char *comment, const char *name) {
    const size_t row_samples = size_t{s.width} * s.channels;
    if (format == IMAGE_FILE_PNG) {
        PngLayout layout{s.width, s.height, 16, s.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, false,
                         kLittleEndian};
        return write_png_block(f, layout, reinterpret_cast<const uint8_t *>(s.values.data()), row_samples * 2,
                               comment);
    }
    if (format == IMAGE_FILE_TIFF)
        return write_tiff_rows(f, s.width, s.height, static_cast<uint16_t>(s.channels), 16, SAMPLEFORMAT_UINT, comment,
                               [&](uint32_t y, uint8_t *row) {
                                   std::memcpy(row, s.values.data() + y * row_samples, row_samples * 2);
                               }, name);
    const bool plain = format == IMAGE_FILE_PLAIN;
    std::fprintf(f, "P%c\n", s.channels == 3 ? (plain ? '3' : '6') : (plain ? '2' : '5'));
    write_comment(f, comment);
    std::fprintf(f, "%u %u\n65535\n", s.width, s.height);
    if (plain) {
        PlainWriter out{f};
        for (size_t y = 0; y < s.height; ++y) {
            for (size_t i = 0; i < row_samples; ++i) out.put(s.values[y * row_samples + i], true);
            out.end_row();
        }
        return true;
    }
    std::vector<uint8_t> row(row_samples * 2);
    for (size_t y = 0; y < s.height; ++y) {
        for (size_t i = 0; i < row_samples; ++i) {
            uint16_t v = s.values[y * row_samples + i];
            row[2 * i] = static_cast<uint8_t>(v >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(v);
        }
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) return false;
    }
    return true;
}

// One value onto 0..65535 as imConvert maps it (see core/convert.h).
uint16_t map16(double v, double lo, double hi, bool degenerate) {
    if (std::isnan(v)) return 0;
    const double span = hi - lo;
    double t = degenerate ? (v == INFINITY ? 1 : 0)
               : std::isfinite(span) ? (v - lo) / span
                                     : (0.5 * v - 0.5 * lo) / (0.5 * hi - 0.5 * lo);
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return static_cast<uint16_t>(std::floor(65535 * t + 0.5));
}


bool ends_with(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The format for a file name, or -1 (failure text set) when its extension
// names a kind the image is not, or a format that is not written.  With
// `scaled`, the image is written as 8- or 16-bit samples of `colour`.
int format_for_path(const char *path, int type, bool scaled, bool colour) {
    std::string name(path);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ends_with(name, ".png")) return IMAGE_FILE_PNG;
    if (ends_with(name, ".tif") || ends_with(name, ".tiff")) return IMAGE_FILE_TIFF;
    if (ends_with(name, ".jpg") || ends_with(name, ".jpeg"))
        return name_error(path, "JPEG files are read, not written (save as PNG, TIFF or Netpbm)");
    const char *kinds[][2] = {{".pbm", "4"}, {".pgm", "5"}, {".ppm", "6"}, {".pfm", "fF"}};
    for (auto &k : kinds)
        if (ends_with(name, k[0])) {
            char kind = scaled ? (colour ? '6' : '5') : netpbm_kind(type, IMAGE_FILE_NETPBM);
            if (kind && std::strchr(k[1], kind)) return IMAGE_FILE_NETPBM;
            return name_error(path, "a %s cannot be written as %s%s", imTypeName(type), k[0] + 1,
                              scaled ? " by a viewable save" : "");
        }
    return IMAGE_FILE_NETPBM;
}

// Flushes and checks the stream after a writer ran; `before` is
// reported_failures from before the writer.
int finish_write(FILE *stream, bool wrote, unsigned before, const char *name) {
    const int saved = errno;
    if (std::fflush(stream) != 0 || std::ferror(stream) || !wrote) {
        if (!wrote && reported_failures != before && !std::ferror(stream)) return -1;  // the writer said why
        return name_error(name, "cannot write: %s", std::strerror(errno ? errno : saved ? saved : EIO));
    }
    return 0;
}

int save_exact(const void *image, FILE *stream, int format, const char *comment, const char *name) {
    if (!image || !stream) return name_error(name, "the %s is null", !image ? "image" : "stream");
    if (!writable(image, format, name)) return -1;
    const unsigned before = reported_failures;
    errno = 0;
    bool wrote = format == IMAGE_FILE_PNG    ? write_png(image, stream, comment)
                 : format == IMAGE_FILE_TIFF ? write_tiff(image, stream, comment, name)
                                             : write_netpbm(image, stream, format, comment);
    return finish_write(stream, wrote, before, name);
}

int save_scaled(const void *image, FILE *stream, int format, int depth, int scaling, double lo, double hi,
                const char *comment, const char *name) {
    if (!image || !stream) return name_error(name, "the %s is null", !image ? "image" : "stream");
    if (depth != 8 && depth != 16) return name_error(name, "the depth must be 8 or 16, not %d", depth);
    if (format != IMAGE_FILE_NETPBM && format != IMAGE_FILE_PLAIN && format != IMAGE_FILE_PNG &&
        format != IMAGE_FILE_TIFF)
        return name_error(name, "unknown file format %d", format);
    const ImageHeader *h = imHeader(image);
    const bool colour = is_colour_type(h->type);
    if (depth == 8 || !colour) {
        // 8 bits, or 16-bit grey: imConvert's GrayImage, ColorImage or LongImage (0..65535).
        const int target = depth == 8 ? (colour ? IMAGE_COLOR : IMAGE_GRAY) : IMAGE_LONG;
        AnyOwned mapped(static_cast<AnyImage>(imConvert(image, target, scaling, lo, hi)));
        if (!mapped) return name_error(name, "%s", greyLastError());
        // LongImage 0..65535 is 16-bit in Netpbm and PNG; TIFF would keep it 32-bit.
        if (depth == 8 || format != IMAGE_FILE_TIFF) return save_exact(mapped.get(), stream, format, comment, name);
        if (!sized_for(mapped.get(), format, name)) return -1;
        Samples16 s{static_cast<uint32_t>(h->width), static_cast<uint32_t>(h->height), 1, {}};
        const auto *px = static_cast<const int32_t *>(imPixels(mapped.get()));
        try {
            s.values.assign(px, px + imPixelCount(mapped.get()));
        } catch (const std::bad_alloc &) {
            return name_error(name, "no memory for 16-bit samples");
        }
        const unsigned before = reported_failures;
        errno = 0;
        return finish_write(stream, write_samples16(s, stream, format, comment, name), before, name);
    }
    // 16-bit colour.
    double low = 0, high = 0;
    bool degenerate = false;
    if (scaling == IMAGE_SCALE_RANGE) {
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo == hi)
            return name_error(name, "the range %g..%g must be finite and not empty", lo, hi);
        low = lo;
        high = hi;
    } else if (scaling == IMAGE_SCALE_MEASURED) {
        degenerate = imMeasureRange(image, &low, &high) != 0 || low == high;
    } else if (scaling != IMAGE_SCALE_NONE) {
        return name_error(name, "unknown scaling %d", scaling);
    }
    if (!sized_for(image, format, name)) return -1;
    Samples16 s{static_cast<uint32_t>(h->width), static_cast<uint32_t>(h->height), 3, {}};
    try {
        s.values.resize(imPixelCount(image) * 3);
    } catch (const std::bad_alloc &) {
        return name_error(name, "no memory for 16-bit samples");
    }
    withPixels(image, [&](auto *px) {
        using P = std::remove_pointer_t<decltype(px)>;
        if constexpr (is_colour<P>) {
            for (size_t i = 0; i < s.values.size(); ++i) {
                double v = channel(px[i / 3], i % 3);
                s.values[i] = scaling == IMAGE_SCALE_NONE
                                  ? static_cast<uint16_t>(std::isnan(v) ? 0 : v < 0 ? 0 : v > 65535 ? 65535
                                                                                           : std::round(v))
                                  : map16(v, low, high, degenerate);
            }
        }
        return true;
    });
    const unsigned before = reported_failures;
    errno = 0;
    return finish_write(stream, write_samples16(s, stream, format, comment, name), before, name);
}

// Writes through `save(stream)` into a new file beside `path`, renamed onto
// it when complete.
template <class Save>
int save_path(const char *path, Save save) {
    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = std::string(path) + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return name_error(path, "cannot create: %s", std::strerror(errno));
    }
    if (fd < 0) return name_error(path, "cannot create a temporary file beside it");
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        int saved = errno;
        close(fd);
        unlink(temp.c_str());
        return name_error(path, "cannot write: %s", std::strerror(saved));
    }
    int result = save(f);
    if (std::fclose(f) != 0 && result == 0) result = name_error(path, "cannot write: %s", std::strerror(errno));
    if (result == 0 && std::rename(temp.c_str(), path) != 0)
        result = name_error(path, "cannot rename the new file into place: %s", std::strerror(errno));
    if (result != 0) unlink(temp.c_str());
    return result;
}

// Opens `path` for reading, telling a missing file, a directory and an
// unreadable one apart.
FILE *open_for_reading(const char *path) {
    if (!path) return name_error("imLoadPath", "the path is null"), nullptr;
    FILE *f = std::fopen(path, "rb");
    if (!f) return name_error(path, "%s", std::strerror(errno)), nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return name_error(path, "is a directory, not an image file"), nullptr;
    }
    return f;
}

void *load(int type, FILE *stream, ImageFileInfo *info, const char *name) {
    ImageFileInfo scratch;
    if (!info) info = &scratch;
    std::memset(info, 0, sizeof *info);
    info->format = -1;
    if (!stream) return name_error(name, "the stream is null"), nullptr;
    if (type != IMAGE_AS_STORED && imPixelBytes(type) == 0)
        return name_error(name, "unknown type code %d", type), nullptr;
    if (magicStart() != 0) return name_error(name, "no memory for the header comments"), nullptr;
    Source src{stream, name, type, imLoadBudget(), info};
    errno = 0;
    int first = getc(stream);
    AnyOwned natural;
    if (first == EOF) {
        if (std::ferror(stream)) return src.error("cannot read: %s", std::strerror(errno ? errno : EIO)), nullptr;
        return src.error("empty file"), nullptr;
    }
    if (first == 'P') {
        natural = read_netpbm(src);
    } else if (first == 0x89) {
        natural = read_png(src);
    } else if (first == 0xFF || first == 'I' || first == 'M') {
        // JPEG starts with FF D8, TIFF with II or MM: the readers are told
        // the two bytes taken here.
        const int second = getc(stream);
        if (first == 0xFF && second == 0xD8) {
            natural = read_jpeg(src);
        } else if (second == first) {
            natural = read_tiff(src, static_cast<uint8_t>(first));
        } else {
            src.error("not an image file of a format read here (PBM, PGM, PPM, PFM, PNG, JPEG or TIFF)");
            return nullptr;
        }
    } else {
        src.error("not an image file of a format read here (PBM, PGM, PPM, PFM, PNG, JPEG or TIFF)");
        return nullptr;
    }
    if (!natural) return nullptr;
    return convert_loaded(std::move(natural), src);
}

}  // namespace

extern "C" {

void imSetLoadBudget(size_t bytes) { load_budget.store(bytes ? bytes : IMAGE_LOAD_BUDGET_DEFAULT); }

size_t imLoadBudget(void) { return load_budget.load(); }

void *imLoadInfoF(int type, FILE *stream, ImageFileInfo *info) { return load(type, stream, info, "imLoadF"); }

void *imLoadF(int type, FILE *stream) { return load(type, stream, nullptr, "imLoadF"); }

void *imLoadInfoPath(int type, const char *path, ImageFileInfo *info) {
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->format = -1;
    }
    FILE *f = open_for_reading(path);
    if (!f) return nullptr;
    void *image = load(type, f, info, path);
    std::fclose(f);
    return image;
}

void *imLoadPath(int type, const char *path) { return imLoadInfoPath(type, path, nullptr); }

int imSaveFormatF(const void *image, FILE *stream, int format, const char *comment) {
    return save_exact(image, stream, format, comment, "imSaveFormatF");
}

int imSaveF(const void *image, FILE *stream, const char *comment) {
    return save_exact(image, stream, IMAGE_FILE_NETPBM, comment, "imSaveF");
}

int imSavePath(const void *image, const char *path, const char *comment) {
    if (!image || !path || !*path) return name_error("imSavePath", "the %s is null or empty", !image ? "image" : "path");
    const int format = format_for_path(path, imHeader(image)->type, false, false);
    if (format < 0 || !writable(image, format, path)) return -1;
    return save_path(path, [&](FILE *f) { return save_exact(image, f, format, comment, path); });
}

int imSaveScaledF(const void *image, FILE *stream, int format, int depth, int scaling, double lo, double hi,
                  const char *comment) {
    return save_scaled(image, stream, format, depth, scaling, lo, hi, comment, "imSaveScaledF");
}

int imSaveScaledPath(const void *image, const char *path, int depth, int scaling, double lo, double hi,
                     const char *comment) {
    if (!image || !path || !*path)
        return name_error("imSaveScaledPath", "the %s is null or empty", !image ? "image" : "path");
    const int type = imHeader(image)->type;
    const int format = format_for_path(path, type, true, is_colour_type(type));
    if (format < 0) return -1;
    return save_path(path, [&](FILE *f) { return save_scaled(image, f, format, depth, scaling, lo, hi, comment, path); });
}

}  // extern "C"
