// netpbm: reads and writes Netpbm image files (PBM, PGM, PPM and PFM, binary and text)
#include "io/imagefile_private.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/dynstr.h"
#include "core/textread_private.h"
#include "text/magic.h"

namespace greylib::imagefile {
namespace {

// Headers and text rasters are read as in the C locale, whatever the program's.
using greylib::cIsDigit;
using greylib::cIsSpace;

// The next character of the header or text raster, comments read as their newline.
auto header_chars(FILE *f) {
    return [f] { return magicGetChar(f); };
}

// ---- Netpbm reading ----------------------------------------------------------

struct NetpbmHeader {
    // For raster reading this character decides between text and packed samples, and for PFM
    // between grey and colour; maxval then picks one or two bytes per sample.
    char kind;  // the character after "P"
    // PBM and PFM headers carry no maxval; the field is then 1.
    uint32_t width, height, maxval;
    bool plain, little_endian;
    // Signed here, as read from the file; read_netpbm reports its absolute value after the sign
    // has settled the byte order.
    double scale;
};

const char *netpbm_name(char kind) {
    switch (kind) {
        case '1':
        case '4': return "PBM";
        case '2':
        case '5': return "PGM";
        case '3':
        case '6': return "PPM";
        default: return "PFM";
    }
}

// Reads a decimal number of at most `max` after white space and comments.  It
// must end in white space (a comment counts as its newline), or at end of file
// when `end_ok`.  Numbers beyond `max` are refused as soon as they pass it
// (*too_big is then set).
bool read_number(FILE *f, uint32_t max, uint32_t *out, bool end_ok, bool *too_big = nullptr) {
    // White space and comments before the number are passed over, so c is its first digit, or -1
    // at the end of the stream.
    int c = greylib::skipSpace(header_chars(f));
    if (!cIsDigit(c)) return false;
    uint64_t v = 0;
    // The digits are added up from c onwards, and c is left on the character after the last one,
    // which the next test examines.
    if (!greylib::readDigitsUpTo(c, header_chars(f), max, &v)) {
        if (too_big) *too_big = true;
        return false;
    }
    // The terminator has been consumed by now, and exactly one. After the last header number of a
    // binary file the stream therefore stands on the first raster byte; skipping further white
    // space here would swallow samples such as 10 or 32.
    if (c == -1 ? !end_ok : !cIsSpace(c)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The PFM scale token, read in the C locale whatever the program's locale.
bool read_scale(FILE *f, double *scale) {
    // The token starts null and is freed at the single exit, whether reading, parsing or neither
    // succeeded.
    DynStr token = nullptr;
    bool ok = magicGetString(f, &token) == 0;
    if (ok) {
        const char *text = strGet(token), *end = text + std::strlen(text);
        // std::from_chars accepts a leading minus but not a plus, so "+1.0" is parsed from its
        // "1".
        if (*text == '+') ++text;
        float value = 0;
        // Parsing as float makes a scale outside the float range, such as 1e39, an error. "inf"
        // and "nan" do parse, and are turned down by the finiteness test in read_netpbm_header.
        auto parsed = std::from_chars(text, end, value);
        ok = parsed.ec == std::errc() && parsed.ptr != text;
        *scale = value;
    }
    strFree(token);
    return ok;
}

// Reads the header from the character after "P" up to the single white space before the raster,
// setting the failure text on each refusal. The order of the fields is fixed: kind, width, height,
// then a scale for PFM or a maxval for PGM and PPM.
bool read_netpbm_header(Source &src, NetpbmHeader *h) {
    FILE *f = src.f;
    int kind = getc(f);
    if (kind == EOF) return src.short_read("Netpbm", "the header ends early"), false;
    // strchr also finds the string's terminating null, so a zero byte would pass as a kind without
    // the second test.
    if (!std::strchr("123456fF", kind) || kind == 0) {
        src.error("not an image file of a format read here (Netpbm kind P%c is not PBM, PGM, PPM or PFM)",
                  greylib::cIsPrint(kind) ? kind : '?');
        return false;
    }
    h->kind = static_cast<char>(kind);
    h->plain = kind >= '1' && kind <= '3';
    const char *name = netpbm_name(h->kind);
    // Picks the failure text from the stream's state: a header cut off by the end of the file is
    // truncated, one with a wrong token is corrupt. The false result lets callers refuse in one
    // return statement.
    auto bad = [&](const char *what) {
        if (std::feof(f) || std::ferror(f))
            src.short_read(name, "the header ends early");
        else
            src.error("corrupt %s file (%s)", name, what);
        return false;
    };
    // A comment may follow the kind directly, as in "P5# text", because it is read as its newline
    // and so counts as white space.
    int c = magicGetChar(f);
    if (c == -1 || !cIsSpace(c)) return bad("no white space after the magic number");
    // Separates a well-formed but excessive side from a malformed one: 1000001 gives the size
    // message, "12x" the corrupt one.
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
    // Defaults for the kinds whose header lacks these fields. With maxval 1 a PBM also gets a bit
    // depth of 1 and a sample range of 0..1.
    h->maxval = 1;
    h->little_endian = false;
    h->scale = 1;
    if (kind == 'f' || kind == 'F') {
        if (!read_scale(f, &h->scale)) return bad("bad scale");
        if (!std::isfinite(h->scale) || h->scale == 0) return bad("the scale must be finite and not zero");
        // The sign has to be taken from the raw value: -1.0 means little-endian, 1.0 big-endian.
        h->little_endian = h->scale < 0;
    } else if (kind != '1' && kind != '4') {
        // The upper bound keeps a sample within two bytes, which the binary readers rely on.
        if (!read_number(f, 65535, &h->maxval, false) || h->maxval == 0) return bad("maxval must be 1..65535");
    }
    return true;
}

// Chooses a pixel type that holds every value up to maxval exactly. A PGM of maxval 255 becomes a
// GrayImage and one of 256 a LongImage; a PPM above 255 goes to floats, which represent whole
// numbers up to 65535 without rounding.
int netpbm_type(const NetpbmHeader &h) {
    switch (h.kind) {
        case '1':
        case '4': return IMAGE_BINARY;
        case '2':
        case '5': return h.maxval > 255 ? IMAGE_LONG : IMAGE_GRAY;
        case '3':
        case '6': return h.maxval > 255 ? IMAGE_FLOAT_COLOR : IMAGE_COLOR;
        case 'f': return IMAGE_FLOAT;
        default: return IMAGE_FLOAT_COLOR;
    }
}

// Bytes of the raster of a binary Netpbm file.
uint64_t raster_bytes(const NetpbmHeader &h) {
    // Widened first, so the products below are taken in 64 bits.
    uint64_t w = h.width, rows = h.height;
    switch (h.kind) {
        // Rows are padded to whole bytes: a width of 10 takes 2 bytes per row, not 10 bits.
        case '4': return (w + 7) / 8 * rows;
        case '5': return w * rows * (h.maxval > 255 ? 2 : 1);
        case '6': return w * rows * 3 * (h.maxval > 255 ? 2 : 1);
        case 'f': return w * rows * 4;
        case 'F': return w * rows * 12;
        // Text rasters have no size that follows from the header, so no minimum is claimed for
        // them.
        default: return 0;
    }
}

// False when the stream is a regular file too short to hold `bytes` more, so
// a lying header costs no allocation.  Other streams are read and see.
bool stream_may_hold(FILE *f, uint64_t bytes) {
    int fd = fileno(f);
    struct stat st;
    // Pipes, terminals and streams without a descriptor have no size to compare with, so the
    // answer is yes and a shortage shows up while reading.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    // ftello gives the position as the reader sees it; the descriptor's own offset may be further
    // on because stdio buffers ahead.
    off_t pos = ftello(f);
    if (pos < 0) return true;
    // The first comparison keeps the subtraction from going negative, which the cast would turn
    // into a huge count.
    return st.st_size >= pos && static_cast<uint64_t>(st.st_size - pos) >= bytes;
}

// The reasons a raster read stops.
enum class RasterFault { none, ended, bad_sample, no_memory };

RasterFault read_pbm(FILE *f, const NetpbmHeader &h, signed char *px) {
    const size_t w = h.width, n = w * h.height;
    if (h.plain) {
        for (size_t i = 0; i < n; ++i) {
            // Samples are taken one character at a time, so "0110" is four pixels; digits need no
            // space between them.
            const int c = greylib::skipSpace(header_chars(f));
            if (c == -1) return RasterFault::ended;
            if (c != '0' && c != '1') return RasterFault::bad_sample;
            px[i] = static_cast<signed char>(c - '0');
        }
        // Like the other text formats, take the white space that ends the raster.
        int c = std::getc(f);
        // Anything other than white space goes back, so the first byte of a following image stays
        // in the stream.
        if (c != EOF && !cIsSpace(c)) std::ungetc(c, f);
        return RasterFault::none;
    }
    const size_t row_bytes = (w + 7) / 8;
    // A width of 0 still works: a zero-length array gives a non-null pointer, and reading 0 bytes
    // returns the 0 that is expected.
    auto row = alloc_array<uint8_t>(row_bytes);
    if (!row) return RasterFault::no_memory;
    for (size_t y = 0; y < h.height; ++y, px += w) {
        if (std::fread(row.get(), 1, row_bytes, f) != row_bytes) return RasterFault::ended;
        // The leftmost pixel is the top bit. Pixel 10 is in byte 1, shifted down by 7 - 2 = 5;
        // padding bits at the end of a row are ignored.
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
                // The last sample may end at the end of the file. If samples are still due after
                // that, the next call finds no digit and the end-of-file flag marks the raster as
                // ended rather than bad.
                if (!read_number(f, h.maxval, &v, true))
                    return std::feof(f) ? RasterFault::ended : RasterFault::bad_sample;
                // The narrowing cast loses nothing, since v is at most maxval and netpbm_type
                // chose the pixel type from maxval.
                set_channel(px[i], k, v);
            }
        return RasterFault::none;
    }
    const size_t bytes = h.maxval > 255 ? 2 : 1, row_samples = w * ch;
    auto row = alloc_array<uint8_t>(row_samples * bytes);
    if (!row) return RasterFault::no_memory;
    for (size_t y = 0; y < h.height; ++y, px += w) {
        // Counted in samples, not bytes, so half of a two-byte sample at the end of the file is a
        // short read.
        if (std::fread(row.get(), bytes, row_samples, f) != row_samples) return RasterFault::ended;
        for (size_t s = 0; s < row_samples; ++s) {
            // High byte first: the bytes 1 and 2 give 258.
            uint32_t v = bytes == 2 ? uint32_t{row[2 * s]} << 8 | row[2 * s + 1] : row[s];
            if (v > h.maxval) return RasterFault::bad_sample;
            // Maps a sample's place in the row to pixel and channel: in a colour row sample 7 is
            // pixel 2, channel 1 (green).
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
        // File row 0 is the image's bottom row: with a height of 3, rows 0, 1, 2 land in 2, 1, 0.
        P *out = px + (h.height - 1 - r) * w;
        for (size_t s = 0; s < row_samples; ++s) {
            const uint8_t *b = &row[4 * s];
            // The word is assembled by value from its bytes, so the result does not depend on the
            // host's byte order.
            uint32_t bits = h.little_endian
                                ? uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24
                                : uint32_t{b[3]} | uint32_t{b[2]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[0]} << 24;
            set_channel(out[s / ch], s % ch, std::bit_cast<float>(bits));
        }
    }
    return RasterFault::none;
}

// Each line of the text as a "#" comment line; "\n", "\r\n" and "\r" end lines.
void write_comment(FILE *f, const char *text) {
    if (!text) return;
    while (*text) {
        // The length stops at a line break or at the end of the text. An empty line has length 0
        // and is written as a bare "#".
        size_t len = std::strcspn(text, "\r\n");
        std::fputc('#', f);
        std::fwrite(text, 1, len, f);
        std::fputc('\n', f);
        text += len;
        // Testing "\r" and then "\n" takes "\r\n" as one break, while "\n\n" is taken in two
        // rounds and keeps its empty line.
        if (*text == '\r') ++text;
        if (*text == '\n') ++text;
    }
}

// Text samples, lines of at most 70 characters.
struct PlainWriter {
    FILE *f;
    // Characters already on the current line; 0 means nothing has been written on it.
    int column = 0;
    void put(uint32_t v, bool separate) {
        char digits[16];
        int len = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(v));
        // The separator counts towards the limit: at column 66 a space and "255" end at exactly
        // 70, at column 67 they would reach 71 and a new line starts instead. The newline then
        // serves as the separator.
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
        // A row of width 0 writes nothing, not even an empty line.
        if (column > 0) std::fputc('\n', f);
        column = 0;
    }
};

// Writes the samples after the header, in the layout that `kind` names. It relies on the pixels
// having been checked as storable, since values are narrowed here without a test.
bool write_netpbm_raster(const void *image, FILE *f, char kind) {
    const ImageHeader *h = imHeader(image);
    const size_t w = static_cast<size_t>(h->width), rows = static_cast<size_t>(h->height);
    const bool wide = h->type == IMAGE_LONG || h->type == IMAGE_SHORT;
    if (kind == '1' || kind == '2' || kind == '3') {
        return withPixels(image, [&](auto *px) {
            using P = std::remove_pointer_t<decltype(px)>;
            // Floating-point pixels have no text kind (netpbm_kind gives 0 for them), so this
            // branch exists to let the generic lambda compile for every pixel type.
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
            // The row is reused and bits are only ever set below, so it must be cleared each time;
            // this also leaves the padding bits 0.
            std::memset(row.get(), 0, row_bytes);
            for (size_t x = 0; x < w; ++x)
                if (px[x]) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            if (std::fwrite(row.get(), 1, row_bytes, f) != row_bytes) return false;
        }
        return true;
    }
    if ((kind == '5' && !wide) || kind == '6') {
        // Memory and file layouts agree here, one byte per sample and colour pixels packed to 3
        // bytes, so the whole raster goes out in one write.
        const size_t bytes = imPixelCount(image) * (kind == '6' ? 3 : 1);
        return std::fwrite(imPixels(image), 1, bytes, f) == bytes;
    }
    if (kind == '5') {
        auto row = alloc_array<uint8_t>(2 * w);
        if (!row) return false;
        return withPixels(image, [&](auto *px) {
            for (size_t y = 0; y < rows; ++y, px += w) {
                for (size_t x = 0; x < w; ++x) {
                    // Long and short pixels both pass through here; just the low 16 bits are kept,
                    // which is exact for 0..65535.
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
        // The test comes before the decrement, so r runs from rows - 1 down to 0 and an image
        // without rows skips the loop, although r is unsigned.
        for (size_t r = rows; r-- > 0;) {
            const P *src = px + r * w;
            for (size_t s = 0; s < row_samples; ++s)
                row[s] = static_cast<float>(channel(src[s / channels<P>], s % channels<P>));
            // The floats go out in the host's byte order, which must match the sign of the scale
            // that write_netpbm put in the header.
            if (std::fwrite(row.get(), sizeof(float), row_samples, f) != row_samples) return false;
        }
        return true;
    });
}

}  // namespace

AnyOwned read_netpbm(Source &src) {
    FILE *f = src.f;
    NetpbmHeader h;
    if (!read_netpbm_header(src, &h)) return nullptr;
    const int type = netpbm_type(h);
    const char *name = netpbm_name(h.kind);
    const bool is_pfm = h.kind == 'f' || h.kind == 'F';
    const bool colour = h.kind == '3' || h.kind == '6' || h.kind == 'F';
    // The number of bits maxval needs: 15 gives 4, 255 gives 8, 256 gives 9.
    const int depth = is_pfm ? 32 : h.kind == '1' || h.kind == '4' ? 1 : std::bit_width(h.maxval);
    // Done before the budget, length and raster checks, so the description is there even when one
    // of them refuses the file.
    describe(src, h.plain ? IMAGE_FILE_PLAIN : IMAGE_FILE_NETPBM, name, h.width, h.height, type, colour ? 3 : 1, depth,
             is_pfm ? 0 : h.maxval);
    if (is_pfm) src.info->scale = std::fabs(h.scale);
    // Four bytes per sample is what a PFM row takes and more than the other readers' row buffers
    // need, so one bound covers them all.
    const uint64_t row_buffer = uint64_t{h.width} * (colour ? 3 : 1) * 4;
    if (!may_allocate(src, h.width, h.height, type, row_buffer)) return nullptr;
    // Comes before new_image, so that a short file is refused without allocating its pixels.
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
            // Applies to text PBM; a packed bit can be nothing but 0 or 1.
            if (h.kind == '1')
                src.error("corrupt PBM file (a sample is not 0 or 1)");
            else
                src.error("corrupt %s file (a sample is not a number 0..%u)", name, h.maxval);
            break;
    }
    // The partly filled image is released here by its owner, `im`.
    return nullptr;
}

// The Netpbm kind ("P" and this character) an image type is written as.
char netpbm_kind(int type, int format) {
    const bool plain = format == IMAGE_FILE_PLAIN;
    switch (type) {
        case IMAGE_BINARY: return plain ? '1' : '4';
        case IMAGE_GRAY:
        case IMAGE_LONG:
        case IMAGE_SHORT: return plain ? '2' : '5';
        case IMAGE_COLOR: return plain ? '3' : '6';
        case IMAGE_FLOAT:
        // A result of 0 means the type has no such form: Netpbm's text kinds hold integers.
        case IMAGE_DOUBLE: return plain ? 0 : 'f';
        case IMAGE_FLOAT_COLOR: return plain ? 0 : 'F';
        default: return 0;
    }
}

bool write_netpbm(const void *image, FILE *f, int format, const char *comment) {
    const ImageHeader *h = imHeader(image);
    const char kind = netpbm_kind(h->type, format);
    std::fprintf(f, "P%c\n", kind);
    write_comment(f, comment);
    std::fprintf(f, "%d %d\n", h->width, h->height);
    // The scale's size is 1 and its sign states the host's byte order. Long and short images get
    // 65535 however small their values are, because the raster writer uses two bytes for those
    // types; PBM has no such line.
    if (kind == 'f' || kind == 'F')
        std::fputs(kLittleEndian ? "-1.0\n" : "1.0\n", f);
    else if (kind != '1' && kind != '4')
        std::fputs(h->type == IMAGE_LONG || h->type == IMAGE_SHORT ? "65535\n" : "255\n", f);
    return write_netpbm_raster(image, f, kind);
}

// Works like write_netpbm, but on samples already mapped to 16 bits, with the kind chosen by the
// channel count. The maxval is fixed at 65535, so binary samples take two bytes.
bool write_netpbm16(const Samples16 &s, FILE *f, int format, const char *comment) {
    const size_t row_samples = size_t{s.width} * s.channels;
    const bool plain = format == IMAGE_FILE_PLAIN;
    std::fprintf(f, "P%c\n", s.channels == 3 ? (plain ? '3' : '6') : (plain ? '2' : '5'));
    write_comment(f, comment);
    std::fprintf(f, "%u %u\n65535\n", s.width, s.height);
    if (plain) {
        PlainWriter out{f};
        for (size_t y = 0; y < s.height; ++y) {
            // Rows follow one another without gaps in `values`, so row y starts at y *
            // row_samples.
            for (size_t i = 0; i < row_samples; ++i) out.put(s.values[y * row_samples + i], true);
            out.end_row();
        }
        return true;
    }
    std::vector<uint8_t> row(row_samples * 2);
    for (size_t y = 0; y < s.height; ++y) {
        for (size_t i = 0; i < row_samples; ++i) {
            uint16_t v = s.values[y * row_samples + i];
            // High byte first, whatever the host's order: 258 is written as 1, 2.
            row[2 * i] = static_cast<uint8_t>(v >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(v);
        }
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) return false;
    }
    return true;
}

}  // namespace greylib::imagefile
