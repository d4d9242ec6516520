// imagefile: reads and writes images as Netpbm (PBM, PGM, PPM, PFM), PNG and TIFF files, and reads JPEG
#include "io/imagefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "core/convert.h"
#include "core/image.h"
#include "core/lasterror.h"
#include "core/textread_private.h"
#include "io/imagefile_private.h"
#include "text/magic.h"

namespace greylib::imagefile {
namespace {

// One value for the whole process, changed by imSetLoadBudget. load copies it into its Source
// once, so a change made during a load affects only later loads.
std::atomic<size_t> load_budget{IMAGE_LOAD_BUDGET_DEFAULT};

// Failure texts this thread's calls have set: a writer that returns false
// after setting one has said why; one that did not failed in the stream.
thread_local unsigned reported_failures = 0;

// Sets the failure text "<name>: <message>".
int vname_error(const char *name, const char *format, va_list args) {
    // The text is built in a local buffer before greySetError runs. This lets save_scaled pass
    // greyLastError() as an argument: the old text is copied here before it is replaced. Longer
    // messages are cut at GREY_ERROR_MAX.
    char message[GREY_ERROR_MAX];
    std::vsnprintf(message, sizeof message, format, args);
    return greySetError("%s: %s", name, message);
}

bool is_colour_type(int type) { return type == IMAGE_COLOR || type == IMAGE_FLOAT_COLOR; }
// IMAGE_FLOAT_COLOR answers true here and in is_colour_type. It can also hold 16-bit integer
// samples, so convert_loaded looks at unsigned16 as well before treating a colour image as
// fractional.
bool is_float_type(int type) { return type == IMAGE_FLOAT || type == IMAGE_DOUBLE || type == IMAGE_FLOAT_COLOR; }

}  // namespace

int name_error(const char *name, const char *format, ...) {
    // The count is what finish_write compares. A writer that explains its own failure must do so
    // through name_error; Source::error does not count, as it serves the reading side.
    ++reported_failures;
    va_list args;
    va_start(args, format);
    const int result = vname_error(name, format, args);
    va_end(args);
    return result;
}

int Source::error(const char *format, ...) const {
    va_list args;
    va_start(args, format);
    const int result = vname_error(name, format, args);
    va_end(args);
    return result;
}

// Fills the caller's file information and derives unsigned16, which later steers convert_loaded.
// Sides above INT32_MAX are clamped so that the casts to int cannot turn negative.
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
    // A maxval of 0 marks real floating-point samples. A float colour image described with maxval
    // 65535 holds whole numbers instead, so is_float is false and unsigned16 below becomes true.
    info->is_float = is_float_type(stored_type) && maxval == 0;
    info->maxval = maxval;
    info->scale = 1;
    // True for samples that run from 0 to a maxval above 255. Signed shorts and full 32-bit longs
    // are left out, since convert_loaded must check their range rather than scale them to 8 bits.
    src.unsigned16 =
        maxval > 255 && !info->is_float && stored_type != IMAGE_SHORT && !(stored_type == IMAGE_LONG && depth == 32);
}

// Checks the sides against the limits and the bytes one read will hold (the
// image, `extra` bytes of buffers, and the converted copy) against the budget.
bool may_allocate(const Source &src, uint64_t width, uint64_t height, int stored_type, uint64_t extra) {
    // The limits come first so that the products below are formed only from sides already known to
    // be bounded.
    if (!within_limits(width, height)) {
        src.error("image size %llu x %llu beyond the limits (sides up to %d, %d pixels)",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height), IMAGE_FILE_MAX_SIDE,
                  IMAGE_FILE_MAX_PIXELS);
        return false;
    }
    const uint64_t n = width * height;
    uint64_t bytes = n * imPixelBytes(stored_type) + extra;
    // A load as another type holds the stored image and the converted one together. The added 8
    // bytes per pixel are enough for the double image convert_loaded may make in between. Reading
    // 1000 x 1000 grey as float counts 1,000,000 + 1,000,000 * (4 + 8) = 13,000,000 bytes, plus
    // extra.
    if (src.type != IMAGE_AS_STORED && src.type != stored_type) bytes += n * (imPixelBytes(src.type) + 8);
    if (bytes > src.budget) {
        src.error("a %llu x %llu image needs %llu bytes to read, beyond the load budget of %llu bytes",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(src.budget));
        return false;
    }
    return true;
}

// The casts to int rely on sides that have already passed may_allocate. On failure the result is
// empty and the failure text is set, so a reader can simply return it.
AnyOwned new_image(const Source &src, int type, uint32_t width, uint32_t height) {
    AnyOwned im(static_cast<AnyImage>(imNew(type, static_cast<int>(width), static_cast<int>(height), 0, 0)));
    if (!im) src.error("no memory for a %u x %u %s", width, height, imTypeName(type));
    return im;
}

namespace {

// Stores v in *out when T holds it exactly (NaN counts as exact in floats).
template <class T>
bool exact(double v, T *out) {
    if constexpr (std::is_same_v<T, double>) {
        *out = v;
    } else if constexpr (std::is_same_v<T, float>) {
        // A finite double beyond the float range must be refused before the cast, whose result
        // would be undefined. Infinities skip this test and convert exactly.
        if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return false;
        float f = static_cast<float>(v);
        // 0.5 survives the round trip and is accepted; 0.1 comes back as a different number and is
        // refused. NaN differs even from itself, so it needs its own exemption.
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

// ---- Loading as another type ----------------------------------------------------

// The range an integer type code holds, for the whole-number check.
void integer_range(int type, double *lo, double *hi) {
    switch (type) {
        case IMAGE_GRAY:
        case IMAGE_COLOR:
            *lo = 0;
            *hi = 255;
            break;
        // Wider than what can be saved again: a binary image may be loaded with values up to 127,
        // but writable accepts only 0 and 1 for Netpbm, PNG and TIFF.
        case IMAGE_BINARY:
            *lo = 0;
            *hi = 127;
            break;
        case IMAGE_SHORT:
            *lo = -32768;
            *hi = 32767;
            break;
        // Reached for IMAGE_LONG, since convert_loaded sends the float types to imConvert before
        // asking for a range.
        default:
            *lo = INT32_MIN;
            *hi = INT32_MAX;
            break;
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
                // The range test is written in the negative so that NaN, for which both
                // comparisons are false, counts as outside. The finite bounds catch infinities,
                // and floor catches fractions such as 2.5.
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
    // Adding half the divisor before dividing rounds halves up. With m = 65535, v = 128 gives
    // 130815 / 131070 = 0 and v = 129 gives 131325 / 131070 = 1. The result fits a byte only while
    // v is at most m.
    auto scale = [&](uint64_t v) { return static_cast<uint8_t>((v * 510 + m) / (2 * m)); };
    auto luma = [&](uint64_t r, uint64_t g, uint64_t b) {
        // The weights add up to 1000, so equal channels give the same result as scale. Weighting
        // and scaling share one division and thus round once: pure full red gives 76 (0.299 * 255
        // = 76.245).
        return static_cast<uint8_t>(((299 * r + 587 * g + 114 * b) * 510 + 1000 * m) / (2000 * m));
    };
    auto *out = imPixels(target.get());
    // A source of any other type is read as FloatColorPixel, so a reader that sets unsigned16 must
    // store its samples in one of these two layouts. A float holds whole numbers up to 65535
    // exactly, so the casts below lose nothing.
    if (h->type == IMAGE_LONG) {
        const auto *px = static_cast<const int32_t *>(imPixels(source));
        for (size_t i = 0; i < n; ++i) {
            uint8_t v = scale(static_cast<uint64_t>(px[i]));
            if (type == IMAGE_GRAY)
                static_cast<uint8_t *>(out)[i] = v;
            else
                static_cast<ColorPixel *>(out)[i] = {v, v, v};
        }
    } else {
        const auto *px = static_cast<const FloatColorPixel *>(imPixels(source));
        for (size_t i = 0; i < n; ++i) {
            auto r = static_cast<uint64_t>(px[i].r), g = static_cast<uint64_t>(px[i].g),
                 b = static_cast<uint64_t>(px[i].b);
            if (type == IMAGE_GRAY)
                static_cast<uint8_t *>(out)[i] = luma(r, g, b);
            else
                static_cast<ColorPixel *>(out)[i] = {scale(r), scale(g), scale(b)};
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
    // The two nested withPixels calls pick the source and target pixel types, so one loop serves
    // each pairing. A grey 7 becomes {7, 7, 7} in colour. A colour source copied to a scalar
    // target would give only its first channel, which is why convert_loaded reduces colour
    // beforehand.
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
    // Takes ownership of the stored image: it is either handed on unchanged or freed when this
    // returns, on failure too.
    const int stored = natural->header->type, type = src.type;
    if (type == IMAGE_AS_STORED || type == stored) return natural.release();
    void *result = nullptr;
    if (is_float_type(type)) {
        result = imConvert(natural.get(), type, IMAGE_SCALE_NONE, 0, 0);
    } else if (src.unsigned16 && (type == IMAGE_GRAY || type == IMAGE_COLOR)) {
        // Only the 8-bit targets are rescaled. Other integer targets keep the raw numbers and take
        // the range check below: a 16-bit sample of 40000 loads as a long but is refused as a
        // short, whose limit is 32767.
        result = scale16_to_8(natural.get(), type, static_cast<uint32_t>(src.info->maxval));
    } else {
        // Integer samples: the luminance of colour is rounded; other samples
        // must already be whole numbers within the target's range.
        const bool integer_samples = !is_float_type(stored) || src.unsigned16;
        // Owns the single-channel image that checked may point to, so it must live until
        // copy_whole has finished.
        AnyOwned mid;
        const void *checked = natural.get();
        if (is_colour_type(stored) && !is_colour_type(type)) {
            // A long intermediate gives whole luminances for integer samples. A double one keeps
            // the fraction of real float colour, so first_outside can refuse it instead of
            // rounding silently.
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
            // The flat index is turned into column and row: index 1234 in an image 500 wide is
            // pixel (234, 2). The width cannot be zero here, since a pixel was found.
            src.error(
                "cannot read the file's %s as a %s: pixel (%zu, %zu) holds %.9g, not a whole number within "
                "%.0f..%.0f (read it as stored and convert with imConvert)",
                imTypeName(stored), imTypeName(type), at % w, at / w, value, lo, hi);
            return nullptr;
        }
        // Copies from checked, not natural, so that a colour image read as a scalar type delivers
        // the luminance that was just checked.
        result = copy_whole(checked, type);
    }
    if (!result) src.error("no memory to convert the image to a %s", imTypeName(type));
    return result;
}

// ---- Writing -----------------------------------------------------------------

// Whether PNG and TIFF files can hold an image of this size (Netpbm holds
// any); sets the failure text when not.
bool sized_for(const void *image, int format, const char *name) {
    if (format != IMAGE_FILE_PNG && format != IMAGE_FILE_TIFF) return true;
    const ImageHeader *h = imHeader(image);
    const char *kind = format == IMAGE_FILE_PNG ? "PNG" : "TIFF";
    if (h->width == 0 || h->height == 0)
        return name_error(name, "a %d x %d image cannot be stored as %s (it needs at least one pixel)", h->width,
                          h->height, kind),
               false;
    if (h->width > IMAGE_FILE_MAX_SIDE || h->height > IMAGE_FILE_MAX_SIDE)
        return name_error(name, "a %d x %d image is beyond the %s side limit of %d", h->width, h->height, kind,
                          IMAGE_FILE_MAX_SIDE),
               false;
    return true;
}

// Whether every pixel can be written exactly in `format`; sets the failure
// text (starting with `name`) when not.
bool writable(const void *image, int format, const char *name) {
    const ImageHeader *h = imHeader(image);
    const int type = h->type;
    const char *type_name = imTypeName(type);
    if (format == IMAGE_FILE_PNG || format == IMAGE_FILE_TIFF) {
        // The size is tested before the type and the pixels, so an empty PNG or TIFF image is
        // refused for its size whatever it holds.
        if (!sized_for(image, format, name)) return false;
        if (format == IMAGE_FILE_PNG && type != IMAGE_BINARY && type != IMAGE_GRAY && type != IMAGE_LONG &&
            type != IMAGE_SHORT && type != IMAGE_COLOR)
            return name_error(name, "cannot store a %s in a PNG file (save it with imSaveScaledF, or as PFM or TIFF)",
                              type_name),
                   false;
        if (format == IMAGE_FILE_TIFF) {
            // Binary images go on to the pixel scan even for TIFF, as they must hold only 0 and 1.
            if (type != IMAGE_BINARY) return true;  // every other type is stored exactly
        }
    } else if (format != IMAGE_FILE_NETPBM && format != IMAGE_FILE_PLAIN) {
        return name_error(name, "unknown file format %d", format), false;
    } else if (!netpbm_kind(type, format)) {
        return name_error(name,
                          "cannot store a %s in a text Netpbm file (save it with imSaveScaledF, or as PFM or "
                          "TIFF)",
                          type_name),
               false;
    }
    const size_t n = imPixelCount(image);
    size_t at = 0;
    // The index lives outside the lambda because the failure text needs the position where the
    // scan stopped. Pixel types without a branch below pass unchecked, as each of their values can
    // be stored.
    bool ok = withPixels(image, [&](auto *px) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(px)>>;
        for (at = 0; at < n; ++at) {
            if constexpr (std::is_same_v<P, signed char>) {
                if (px[at] != 0 && px[at] != 1) return false;
            } else if constexpr (std::is_same_v<P, int32_t> || std::is_same_v<P, int16_t>) {
                if (px[at] < 0 || px[at] > 65535) return false;
            } else if constexpr (std::is_same_v<P, double>) {
                // Doubles get this far only for Netpbm, where they are written as floats: PNG has
                // refused them and TIFF has returned already.
                float f;
                if (!exact(px[at], &f)) return false;
            }
        }
        return true;
    });
    if (ok) return true;
    const size_t w = static_cast<size_t>(std::max(h->width, 1));
    const char *why = type == IMAGE_BINARY   ? "is not 0 or 1"
                      : type == IMAGE_DOUBLE ? "is not exactly a float"
                                             : "is outside 0..65535";
    name_error(name, "cannot store the %s exactly: pixel (%zu, %zu) %s (save it with imSaveScaledF, or as TIFF)",
               type_name, at % w, at / w, why);
    return false;
}

// 16-bit samples in the format asked for.
bool write_samples16(const Samples16 &s, FILE *f, int format, const char *comment, const char *name) {
    if (format == IMAGE_FILE_PNG) return write_png16(s, f, comment);
    if (format == IMAGE_FILE_TIFF) return write_tiff16(s, f, comment, name);
    return write_netpbm16(s, f, format, comment);
}

// One value onto 0..65535 as imConvert maps it (see core/convert.h).
uint16_t map16(double v, double lo, double hi, bool degenerate) {
    if (std::isnan(v)) return 0;
    // The difference can overflow for finite bounds, and then both parts are halved first. For
    // -1e308..1e308 the span is infinite, yet v = 0 still gives t = 0.5 and the result 32768.
    // Bounds given in reverse order work too and invert the image.
    const double span = hi - lo;
    // A degenerate range has no span to divide by, so positive infinity maps to the top and
    // everything else to 0.
    double t = degenerate            ? (v == INFINITY ? 1 : 0)
               : std::isfinite(span) ? (v - lo) / span
                                     : (0.5 * v - 0.5 * lo) / (0.5 * hi - 0.5 * lo);
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return static_cast<uint16_t>(std::floor(65535 * t + 0.5));
}

bool ends_with(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    // The length test must come first, because the subtraction would wrap around for a name
    // shorter than the suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The format for a file name, or -1 (failure text set) when its extension
// names a kind the image is not, or a format that is not written.  With
// `scaled`, the image is written as 8- or 16-bit samples of `colour`.
int format_for_path(const char *path, int type, bool scaled, bool colour) {
    std::string name(path);
    // Lower-casing a copy makes the extension tests ignore case; the caller's path, used in
    // messages, stays as given.
    for (char &c : name) c = static_cast<char>(greylib::cToLower(static_cast<unsigned char>(c)));
    if (ends_with(name, ".png")) return IMAGE_FILE_PNG;
    if (ends_with(name, ".tif") || ends_with(name, ".tiff")) return IMAGE_FILE_TIFF;
    if (ends_with(name, ".jpg") || ends_with(name, ".jpeg"))
        return name_error(path, "JPEG files are read, not written (save as PNG, TIFF or Netpbm)");
    // Each extension is paired with the Netpbm kind letters it may hold; .pfm allows two.
    const char *kinds[][2] = {{".pbm", "4"}, {".pgm", "5"}, {".ppm", "6"}, {".pfm", "fF"}};
    for (auto &k : kinds)
        if (ends_with(name, k[0])) {
            char kind = scaled ? (colour ? '6' : '5') : netpbm_kind(type, IMAGE_FILE_NETPBM);
            // The test for a zero kind is needed because strchr finds the string's terminator when
            // asked for 0. A scaled grey save has kind 5, so it suits .pgm and is refused for
            // .ppm, .pbm and .pfm.
            if (kind && std::strchr(k[1], kind)) return IMAGE_FILE_NETPBM;
            return name_error(path, "a %s cannot be written as %s%s", imTypeName(type), k[0] + 1,
                              scaled ? " by a viewable save" : "");
        }
    // Any other extension, or none, means Netpbm, with no check here of the kind against the name.
    return IMAGE_FILE_NETPBM;
}

// Flushes and checks the stream after a writer ran; `before` is
// reported_failures from before the writer.
int finish_write(FILE *stream, bool wrote, unsigned before, const char *name) {
    // Taken before fflush, which may change errno. The callers set errno to 0 before the writer
    // runs, so a nonzero value dates from the write; EIO stands in when neither value is set.
    const int saved = errno;
    if (std::fflush(stream) != 0 || std::ferror(stream) || !wrote) {
        // The writer's own text is kept only if the stream itself is sound; a stream error
        // replaces it with the system's reason.
        if (!wrote && reported_failures != before && !std::ferror(stream)) return -1;  // the writer said why
        return name_error(name, "cannot write: %s", std::strerror(errno ? errno : saved ? saved : EIO));
    }
    return 0;
}

int save_exact(const void *image, FILE *stream, int format, const char *comment, const char *name) {
    if (!image || !stream) return name_error(name, "the %s is null", !image ? "image" : "stream");
    // Checked before a byte is written, so a refused image leaves the stream as it was.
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
    // imConvert has no 16-bit colour target among those used here, so that case is mapped by hand
    // further down; the rest goes through one converted image.
    if (depth == 8 || !colour) {
        // 8 bits, or 16-bit grey: imConvert's GrayImage, ColorImage or LongImage (0..65535).
        const int target = depth == 8 ? (colour ? IMAGE_COLOR : IMAGE_GRAY) : IMAGE_LONG;
        AnyOwned mapped(static_cast<AnyImage>(imConvert(image, target, scaling, lo, hi)));
        if (!mapped) return name_error(name, "%s", greyLastError());
        // LongImage 0..65535 is 16-bit in Netpbm and PNG; TIFF would keep it 32-bit.
        if (depth == 8 || format != IMAGE_FILE_TIFF) return save_exact(mapped.get(), stream, format, comment, name);
        // This branch bypasses save_exact and its checks, so the TIFF size rules must be applied
        // here.
        if (!sized_for(mapped.get(), format, name)) return -1;
        Samples16 s{static_cast<uint32_t>(h->width), static_cast<uint32_t>(h->height), 1, {}};
        const auto *px = static_cast<const int32_t *>(imPixels(mapped.get()));
        try {
            // Narrows each long to 16 bits, which loses nothing because the mapped values lie
            // within 0..65535.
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
        // Equal bounds would make map16 divide by zero, and infinite ones would leave it no usable
        // span. A reversed range is allowed.
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo == hi)
            return name_error(name, "the range %g..%g must be finite and not empty", lo, hi);
        low = lo;
        high = hi;
    } else if (scaling == IMAGE_SCALE_MEASURED) {
        // A failed measurement is not an error here: like an image with a single value, it makes
        // map16 use its degenerate rule.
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
        // withPixels instantiates this body for scalar pixels too, so the colour code must be
        // compiled out for them; only colour images reach this point.
        if constexpr (is_colour<P>) {
            for (size_t i = 0; i < s.values.size(); ++i) {
                // Samples are interleaved, three to a pixel: index 7 is channel 1 of pixel 2.
                double v = channel(px[i / 3], i % 3);
                // Without scaling, values are only rounded and clamped: 300.6 becomes 301, -5 and
                // NaN become 0, and 70000 becomes 65535. An 8-bit 200 stays 200 rather than being
                // stretched.
                s.values[i] = scaling == IMAGE_SCALE_NONE ? static_cast<uint16_t>(std::isnan(v) ? 0
                                                                                  : v < 0       ? 0
                                                                                  : v > 65535   ? 65535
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
        // The temporary file sits in the target's directory, so the rename stays within one file
        // system. For a.png and process 1234 the first try is a.png.1234.0.tmp.
        temp = std::string(path) + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        // O_EXCL makes open fail if the name exists, so no existing file is overwritten; only that
        // failure leads to another attempt, up to 100.
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return name_error(path, "cannot create: %s", std::strerror(errno));
    }
    if (fd < 0) return name_error(path, "cannot create a temporary file beside it");
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        // close and unlink may change errno, so the reason is kept first.
        int saved = errno;
        close(fd);
        unlink(temp.c_str());
        return name_error(path, "cannot write: %s", std::strerror(saved));
    }
    int result = save(f);
    // Buffered data may fail to reach the file only at this point, so closing is part of the
    // check. The stream is closed whatever save returned, but an earlier failure keeps its own
    // text.
    if (std::fclose(f) != 0 && result == 0) result = name_error(path, "cannot write: %s", std::strerror(errno));
    // Renaming comes after a successful close, so the old file at path stays in place until the
    // new one is complete. On any failure the temporary file is removed below.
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
    // fopen can succeed on a directory in read mode, and the reading would then fail with a less
    // helpful message.
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return name_error(path, "is a directory, not an image file"), nullptr;
    }
    return f;
}

void *load(int type, FILE *stream, ImageFileInfo *info, const char *name) {
    // The readers write through src.info without the caller having to supply one. It is cleared
    // before the first check, so a failed call leaves format at -1 unless a reader got as far as
    // describing the file.
    ImageFileInfo scratch;
    if (!info) info = &scratch;
    std::memset(info, 0, sizeof *info);
    info->format = -1;
    if (!stream) return name_error(name, "the stream is null"), nullptr;
    // A pixel size of 0 marks a code that is no image type. This must be settled before
    // may_allocate and convert_loaded use the type.
    if (type != IMAGE_AS_STORED && imPixelBytes(type) == 0)
        return name_error(name, "unknown type code %d", type), nullptr;
    if (magicStart() != 0) return name_error(name, "no memory for the header comments"), nullptr;
    Source src{stream, name, type, imLoadBudget(), info};
    errno = 0;
    // The format is chosen from the leading bytes, not from a name. They are consumed and not
    // pushed back, so each reader starts just after the bytes tested here.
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
    // The reader has set the failure text, so none is added.
    if (!natural) return nullptr;
    return convert_loaded(std::move(natural), src);
}

}  // namespace
}  // namespace greylib::imagefile

using namespace greylib::imagefile;

extern "C" {

// Passing 0 restores the default instead of forbidding every load.
void imSetLoadBudget(size_t bytes) { load_budget.store(bytes ? bytes : IMAGE_LOAD_BUDGET_DEFAULT); }

size_t imLoadBudget(void) { return load_budget.load(); }

void *imLoadInfoF(int type, FILE *stream, ImageFileInfo *info) { return load(type, stream, info, "imLoadF"); }

void *imLoadF(int type, FILE *stream) { return load(type, stream, nullptr, "imLoadF"); }

void *imLoadInfoPath(int type, const char *path, ImageFileInfo *info) {
    if (info) {
        // Cleared here as well as in load, which is never reached when the file cannot be opened.
        std::memset(info, 0, sizeof *info);
        info->format = -1;
    }
    FILE *f = open_for_reading(path);
    if (!f) return nullptr;
    // The path serves as the name in failure texts, and the stream is closed here because load
    // leaves it open.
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
    if (!image || !path || !*path)
        return name_error("imSavePath", "the %s is null or empty", !image ? "image" : "path");
    const int format = format_for_path(path, imHeader(image)->type, false, false);
    // save_exact repeats this check, but making it here refuses an unsuitable image before a
    // temporary file is created.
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
    // The depth, scaling and range are checked inside save_scaled, after the temporary file
    // exists. A refusal makes save_path delete it, and whatever was at path is left alone.
    return save_path(path,
                     [&](FILE *f) { return save_scaled(image, f, format, depth, scaling, lo, hi, comment, path); });
}

}  // extern "C"
