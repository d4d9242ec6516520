// tiff: reads and writes TIFF image files through libtiff
#include "io/imagefile_private.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace greylib::imagefile {
namespace {

// ---- TIFF --------------------------------------------------------------------
//
// TIFF files need random access, which a pipe does not give: the reader copies
// the rest of the stream into memory (counted in the budget) and libtiff reads
// that copy; the writer builds the file in memory and writes it out in one go.
// libtiff's errors and warnings go to per-file handlers that keep the first
// error's text for the failure message and print nothing.

struct MemoryFile {
    // The whole file: the input copy when reading, the output built so far when writing.
    std::vector<uint8_t> bytes;
    // May lie beyond the end after a seek: a read there gives 0 bytes, a write fills the gap with
    // zeros.
    uint64_t position = 0;
    bool failed = false;  // a write could not grow the buffer
    // The first error only; an empty text means libtiff reported none.
    char message[256] = "";
};

tmsize_t memory_read(thandle_t handle, void *buffer, tmsize_t size) {
    auto *m = static_cast<MemoryFile *>(handle);
    // Testing the position first keeps the subtraction below from wrapping. With 100 bytes and
    // position 90, a request for 64 returns 10.
    if (size < 0 || m->position >= m->bytes.size()) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), m->bytes.size() - m->position);
    std::memcpy(buffer, m->bytes.data() + m->position, n);
    m->position += n;
    return static_cast<tmsize_t>(n);
}

// Writes at the current position, growing the buffer only when the end moves past it; libtiff also
// seeks back to fill in offsets, which overwrites in place. On failure the position stays where it
// was.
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
    // The offset is unsigned, so a negative one arrives as a huge number and the wrapping sum
    // still comes out right: from 100, the wrapped form of -10 gives 90.
    m->position = base + offset;
    return m->position;
}

// Nothing to release: the MemoryFile belongs to the caller, and the writer still needs its bytes
// after closing.
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile *>(handle)->bytes.size(); }
// Zero tells libtiff that mapping is not available, so it goes through memory_read.
int memory_map(thandle_t, void **, toff_t *) { return 0; }
void memory_unmap(thandle_t, void *, toff_t) {}

int tiff_error(TIFF *, void *user, const char *module, const char *format, va_list args) {
    auto *m = static_cast<MemoryFile *>(user);
    // Later errors are often consequences of the first, so they do not replace it.
    if (!m->message[0]) {
        char text[200];
        std::vsnprintf(text, sizeof text, format, args);
        std::snprintf(m->message, sizeof m->message, "%s%s%s", module ? module : "", module ? ": " : "", text);
    }
    return 1;  // handled: nothing printed
}

int tiff_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Closing calls the callbacks above, so the MemoryFile must be declared before the handle and thus
// outlive it.
struct TiffHandle {
    TIFF *tiff = nullptr;
    ~TiffHandle() {
        if (tiff) TIFFClose(tiff);
    }
};

// `max_alloc` caps each single allocation libtiff makes, so that a size declared in a damaged file
// cannot exceed the budget; 0 sets no cap. Returns null on failure, with libtiff's reason, if any,
// in `m`.
TIFF *tiff_open(MemoryFile *m, const char *mode, size_t max_alloc) {
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, m);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, m);
    if (max_alloc)
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<uint64_t>(max_alloc, INT64_MAX)));
    TIFF *tiff = TIFFClientOpenExt("image", mode, m, memory_read, memory_write, memory_seek, memory_close, memory_size,
                                   memory_map, memory_unmap, options);
    // libtiff copies the settings while opening, so the options can go whether or not it
    // succeeded.
    TIFFOpenOptionsFree(options);
    return tiff;
}

// Copies the rest of the stream into memory, at most `limit` bytes.
bool slurp(const Source &src, MemoryFile *m, uint64_t limit) {
    uint8_t chunk[65536];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, src.f);
        if (got == 0) break;
        // Counts the bytes already in `m` and is tested before appending, so the buffer never
        // holds more than the limit: with 100000 allowed, a second full chunk of 65536 is refused.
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
    // fread gives 0 both at the end and on an error; only the error flag tells them apart.
    if (std::ferror(src.f)) return src.error("cannot read: %s", std::strerror(errno ? errno : EIO)), false;
    return true;
}

// How one stored sample is laid out.
enum class SampleKind { u8, u16, i16, i32, f32, f64 };

// Reads one sample in host byte order, which libtiff has already arranged. memcpy is used because
// `p` points into a byte buffer and need not be aligned. A double holds every value of these kinds
// exactly.
double sample_value(const uint8_t *p, SampleKind kind) {
    switch (kind) {
        case SampleKind::u8: return *p;
        case SampleKind::u16: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case SampleKind::i16: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case SampleKind::i32: {
            int32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case SampleKind::f32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case SampleKind::f64: {
            double v;
            std::memcpy(&v, p, 8);
            return v;
        }
    }
    return 0;
}

struct TiffLayout {
    uint32_t width, height;
    // `samples` sets the distance between pixels, `colours` how many values of each are stored;
    // the difference is alpha or other extra samples.
    uint16_t samples, colours;  // samples per pixel; 1 or 3 of them are kept
    SampleKind kind;
    size_t sample_bytes;
    bool invert;  // min-is-white
    double maxval;
    double flip;  // min-is-white samples v read as flip - v: maxval, or -1 for signed samples
};

// Stores `count` pixels of packed samples at `src` into the image from pixel `at`.
void store_pixels(void *image, size_t at, const uint8_t *src, size_t count, const TiffLayout &t) {
    // Steps over the extra samples too: 16-bit RGBA advances 8 bytes per pixel while only the
    // first three samples are stored.
    const size_t stride = t.samples * t.sample_bytes;
    withPixels(image, [&](auto *px) {
        for (size_t i = 0; i < count; ++i, src += stride)
            for (size_t k = 0; k < t.colours; ++k) {
                double v = sample_value(src + k * t.sample_bytes, t.kind);
                // An 8-bit 0, white in such a file, becomes 255 - 0 = 255; a signed 16-bit -32768
                // becomes -1 + 32768 = 32767.
                if (t.invert) v = t.flip - v;
                set_channel(px[at + i], k, v);
            }
        return true;
    });
}

// Reads the tags, describes the file in `src` and picks the image type. `t` and `type` are set
// only when it returns true.
bool tiff_layout(Source &src, TIFF *tiff, TiffLayout *t, int *type) {
    // TIFFGetField leaves a variable alone when the tag is missing, so the zeros here let the
    // zero-size test below catch absent dimensions.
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
    // Maps each readable sample format and depth to the image type for grey and for colour. A 0
    // marks a combination that is not read, such as signed RGB, and leads to the refusal below.
    struct Kind {
        uint16_t format, bits;
        SampleKind kind;
        int grey_type, colour_type;
    } kinds[] = {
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
    // 255 for 8-bit unsigned, 32767 for 16-bit signed, and 0 for floats, which have no fixed
    // maximum.
    const double maxval = is_float                     ? 0
                          : format == SAMPLEFORMAT_INT ? std::ldexp(1.0, bits - 1) - 1
                                                       : std::ldexp(1.0, bits) - 1;
    // Done before the refusals below, so the caller gets the description of an unsupported file as
    // well.
    describe(src, IMAGE_FILE_TIFF, "TIFF", width, height, stored, samples, bits, maxval);
    src.info->has_alpha = samples > colours;
    // Separate planes matter only with several samples per pixel; with one, both layouts are the
    // same. Min-is-white floats are refused because there is no maximum to flip them about.
    if ((!grey && !rgb) || samples < colours || !kind || !stored || (planar != PLANARCONFIG_CONTIG && samples > 1) ||
        (photometric == PHOTOMETRIC_MINISWHITE && is_float)) {
        src.error(
            "unsupported TIFF file (%u samples of %u bits, sample format %u, photometric %u, %s planes; read "
            "are grey or RGB, 8/16-bit, signed 16/32-bit and float, interleaved)",
            samples, bits, format, photometric, planar == PLANARCONFIG_CONTIG ? "interleaved" : "separate");
        return false;
    }
    if (width == 0 || height == 0) return src.error("corrupt TIFF file (zero-size image)"), false;
    *t = TiffLayout{width, height, samples, colours, kind->kind, size_t{bits} / 8u,
                    photometric == PHOTOMETRIC_MINISWHITE, maxval,
                    // Signed samples run from -maxval - 1 to maxval: -1 - v turns that range over onto itself.
                    format == SAMPLEFORMAT_INT ? -1.0 : maxval};
    *type = stored;
    return true;
}

// Writes an image as one uncompressed TIFF: `fill(y, row)` gives row y's
// samples in the layout the tags describe.
template <class Fill>
bool write_tiff_rows(FILE *f, uint32_t width, uint32_t height, uint16_t samples, uint16_t bits, uint16_t format,
                     const char *comment, Fill fill, const char *name) {
    // Declared outside the inner block so that it outlives the handle: closing the handle may
    // still write into it, and the bytes go to `f` only after that.
    MemoryFile m;
    {
        TiffHandle handle;
        // Mode "w" creates the file in host byte order, so the rows are given as they lie in
        // memory.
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
        // The default strip size is worked out from the length of a row, so width, samples and
        // bits must be set before this line.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
        if (comment && *comment) TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, comment);
        std::vector<uint8_t> row;
        try {
            // `fill` must write exactly this many bytes: 100 pixels of three 16-bit samples take
            // 600.
            row.resize(size_t{width} * samples * (bits / 8));
        } catch (const std::bad_alloc &) {
            return name_error(name, "no memory for a TIFF row"), false;
        }
        for (uint32_t y = 0; y < height; ++y) {
            fill(y, row.data());
            if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0)
                return name_error(name, "cannot build the TIFF file (%s)", m.failed ? "no memory" : m.message), false;
        }
        // Writes the remaining pixel data and the directory. It is called explicitly because
        // TIFFClose returns no result to check.
        if (!TIFFWriteDirectory(tiff))
            return name_error(name, "cannot build the TIFF file (%s)", m.failed ? "no memory" : m.message), false;
    }
    // Catches a buffer that could not grow during the close, which no return value above shows.
    if (m.failed) return name_error(name, "no memory for the TIFF file"), false;
    return std::fwrite(m.bytes.data(), 1, m.bytes.size(), f) == m.bytes.size();
}

}  // namespace

AnyOwned read_tiff(Source &src, uint8_t order) {
    MemoryFile m;
    // The mark is the same letter twice, so one byte is enough to rebuild it. It must be back in
    // place because TIFF offsets count from the start of the file.
    m.bytes.assign(2, order);  // the byte-order mark the format check took
    if (!slurp(src, &m, src.budget)) return nullptr;
    TiffHandle handle;
    // The "m" in the mode turns memory mapping off; the budget also bounds each allocation libtiff
    // makes.
    handle.tiff = tiff_open(&m, "rm", src.budget);
    // libtiff could not open the copy, so the header is examined by hand just to tell a file cut
    // short from a damaged one.
    if (!handle.tiff) {
        if (m.bytes.size() < 8) return src.error("truncated TIFF file (the header ends early)"), nullptr;
        // A classic header names where the first directory starts.
        uint32_t first = 0;
        std::memcpy(&first, m.bytes.data() + 4, 4);
        // The first swap turns a big-endian offset around for a little-endian host; the next line
        // swaps once more on a big-endian host, which leaves 'M' files as they are and turns 'I'
        // files around.
        if (order == 'M') first = __builtin_bswap32(first);
        if (!kLittleEndian) first = __builtin_bswap32(first);
        const uint64_t size = m.bytes.size();
        bool cut = uint64_t{first} + 2 > size;
        // The entry count is read only when both of its bytes are in the buffer.
        if (!cut) {
            const uint8_t *c = m.bytes.data() + first;
            const uint64_t entries = order == 'M' ? (c[0] << 8 | c[1]) : (c[1] << 8 | c[0]);
            // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next: at
            // offset 8 with 10 entries the file needs 8 + 2 + 120 + 4 = 134 bytes.
            cut = first + 2 + 12 * entries + 4 > size;
        }
        // The version 42 is stored as 42, 0 or 0, 42, so the sum works for both byte orders.
        // BigTIFF has 43 and a different header, to which the test above does not apply.
        if (m.bytes[2] + m.bytes[3] == 42 && cut)
            return src.error("truncated TIFF file (the directory runs beyond the end)"), nullptr;
        return src.error("corrupt TIFF file (%s)", m.message[0] ? m.message : "unreadable header"), nullptr;
    }
    TIFF *tiff = handle.tiff;
    TiffLayout t;
    int type;
    if (!tiff_layout(src, tiff, &t, &type)) return nullptr;
    const bool tiled = TIFFIsTiled(tiff);
    // A strip is treated as a tile as wide as the image, so one loop serves both layouts.
    uint32_t tile_w = t.width, tile_h = 0;
    if (tiled) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_w);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_h);
    } else {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &tile_h);
        // A missing rows-per-strip tag defaults to a huge number meaning one single strip, which
        // this cuts to the height; a 0 is raised to 1.
        tile_h = std::min(std::max<uint32_t>(tile_h, 1), t.height);
    }
    // A zero side would keep the loops below from advancing.
    if (tile_w == 0 || tile_h == 0 || tile_w > IMAGE_FILE_MAX_SIDE || tile_h > IMAGE_FILE_MAX_SIDE)
        return src.error("corrupt TIFF file (tile or strip size %u x %u)", tile_w, tile_h), nullptr;
    const uint64_t pixel_bytes = uint64_t{t.samples} * t.sample_bytes;
    const uint64_t block_bytes = uint64_t{tile_w} * tile_h * pixel_bytes;
    // The block buffer and the file copy exist at the same time as the image, so both are counted;
    // a 256 x 256 tile of 8-bit RGB adds 196608 bytes.
    if (!may_allocate(src, t.width, t.height, type, block_bytes + m.bytes.size())) return nullptr;
    AnyOwned im = new_image(src, type, t.width, t.height);
    if (!im) return nullptr;
    auto block = alloc_array<uint8_t>(block_bytes);
    if (!block) return src.error("no memory for a TIFF %s", tiled ? "tile" : "strip"), nullptr;
    auto failed = [&](uint32_t x, uint32_t y) {
        // libtiff reports missing data with a "Read error" text or, when a block just decodes to
        // too few bytes, may report nothing; both count as truncation, any other message as
        // corruption.
        if (m.message[0] && !std::strstr(m.message, "Read error"))
            src.error("corrupt TIFF file (%s)", m.message);
        else
            src.error("truncated TIFF file (the %s at %u, %u ends early)", tiled ? "tile" : "strip", x, y);
        return nullptr;
    };
    for (uint32_t y = 0; y < t.height; y += tile_h)
        for (uint32_t x = 0; x < t.width; x += tile_w) {
            // Clips the blocks at the right and bottom edges: in an image 300 wide, the second
            // 256-wide tile supplies 44 columns.
            const uint32_t rows = std::min(tile_h, t.height - y), cols = std::min(tile_w, t.width - x);
            tmsize_t got;
            uint64_t need;
            if (tiled) {
                got = TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x, y, 0, 0), block.get(),
                                          static_cast<tmsize_t>(block_bytes));
                // Tiles are stored at full size even where they overhang the image.
                need = block_bytes;
            } else {
                got = TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y, 0), block.get(),
                                           static_cast<tmsize_t>(block_bytes));
                // The last strip holds only the rows that remain: with height 100 and 64 rows per
                // strip, the second needs 36.
                need = uint64_t{rows} * tile_w * pixel_bytes;
            }
            // The buffer is reused, so a short block must be refused, or rows of the previous one
            // would end up in the image.
            if (got < 0 || static_cast<uint64_t>(got) < need) return failed(x, y);
            // Rows in the block are tile_w pixels apart even when only `cols` of them are kept.
            for (uint32_t r = 0; r < rows; ++r)
                store_pixels(im.get(), size_t{y + r} * t.width + x, block.get() + size_t{r} * tile_w * pixel_bytes,
                             cols, t);
        }
    return im;
}

bool write_tiff(const void *image, FILE *f, const char *comment, const char *name) {
    const ImageHeader *h = imHeader(image);
    // Types without a case below keep these values: one unsigned 8-bit sample per pixel.
    uint16_t samples = 1, bits = 8, format = SAMPLEFORMAT_UINT;
    switch (h->type) {
        case IMAGE_SHORT:
            bits = 16;
            format = SAMPLEFORMAT_INT;
            break;
        case IMAGE_LONG:
            bits = 32;
            format = SAMPLEFORMAT_INT;
            break;
        case IMAGE_FLOAT:
            bits = 32;
            format = SAMPLEFORMAT_IEEEFP;
            break;
        case IMAGE_DOUBLE:
            bits = 64;
            format = SAMPLEFORMAT_IEEEFP;
            break;
        case IMAGE_COLOR: samples = 3; break;
        case IMAGE_FLOAT_COLOR:
            samples = 3;
            bits = 32;
            format = SAMPLEFORMAT_IEEEFP;
            break;
    }
    // Must agree with the row size write_tiff_rows works out from the tags, since this many bytes
    // are copied into its buffer: 100 float colour pixels take 1200 either way.
    const size_t w = static_cast<size_t>(h->width), row_bytes = w * imPixelBytes(h->type);
    const auto *block = static_cast<const uint8_t *>(imPixels(image));
    // Every pixel type is stored as its own bytes in host order, which the tags describe.
    return write_tiff_rows(
        f, static_cast<uint32_t>(h->width), static_cast<uint32_t>(h->height), samples, bits, format, comment,
        [&](uint32_t y, uint8_t *row) { std::memcpy(row, block + y * row_bytes, row_bytes); }, name);
}

bool write_tiff16(const Samples16 &s, FILE *f, const char *comment, const char *name) {
    // Counted in samples, because `values` is indexed by sample, and doubled for the byte count of
    // the copy: 100 RGB pixels are 300 samples and 600 bytes.
    const size_t row_samples = size_t{s.width} * s.channels;
    return write_tiff_rows(
        f, s.width, s.height, static_cast<uint16_t>(s.channels), 16, SAMPLEFORMAT_UINT, comment,
        [&](uint32_t y, uint8_t *row) { std::memcpy(row, s.values.data() + y * row_samples, row_samples * 2); }, name);
}

}  // namespace greylib::imagefile
