// png: reads and writes PNG image files through libpng
#include "io/imagefile_private.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace greylib::imagefile {
namespace {

// ---- PNG ---------------------------------------------------------------------
//
// libpng reports errors by longjmp.  Every libpng call therefore happens in a
// small function that calls setjmp and holds nothing that needs destroying;
// the callers own the structures, buffers and images.

struct PngContext {
    // Borrowed, never closed here. The reading callback takes its bytes from it; the writer leaves
    // it null, since png_init_io hands libpng the stream directly.
    FILE *f;
    bool ended = false;  // the stream ended inside the file
    bool read_failed = false;
    char message[256] = "";  // libpng's reason for the last error
};

// libpng requires that an error handler never returns, so this one ends with a jump to the latest
// setjmp. The text is copied first because libpng may have formatted it in a local buffer that is
// gone after the jump; anything over 255 characters is cut.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto *context = static_cast<PngContext *>(png_get_error_ptr(png));
    if (context) std::snprintf(context->message, sizeof context->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}
// Warnings leave the context untouched, so its message is always the text of an error.
void png_quiet(png_structp, png_const_charp) {}

// libpng expects exactly `length` bytes or no return at all. The flag must be set before
// png_error, because control does not come back from it; png_failure later uses the flag to tell a
// disk error from a short file.
void png_read_data(png_structp png, png_bytep data, size_t length) {
    auto *context = static_cast<PngContext *>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, context->f) != length) {
        if (std::ferror(context->f))
            context->read_failed = true;
        else
            context->ended = true;
        png_error(png, "the file ends early");
    }
}

// libpng keeps the address of `context`, so an object of this type must stay where it was built. A
// null `info` covers both failures, of the read structure and of the info structure, so callers
// test only that.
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
    // The members are initialised in the order they are declared: `context` has to come before
    // this line, which takes its address, and `info` after it.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ~PngWrite() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// Filled by png_read_header. The file_ fields and `transparency` describe the file as stored, the
// others the rows libpng delivers: a 4-bit palette file has file_depth 4 but depth 8 and 3
// channels.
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
    // An error in any libpng call below lands here a second time and turns into false, with the
    // reason left in the context.
    if (setjmp(png_jmpbuf(png))) return false;
    // read_png has already taken the signature from the stream, so libpng must start at the first
    // chunk.
    png_set_sig_bytes(png, 8);
    // Sides are checked against our own limits once the header is read.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    // Metadata chunks of any length are passed over unread (only their
    // checksums are checked): their content is not used, and a declared
    // length would otherwise be allocated before the file shows it is short.
    static const png_byte unused_chunks[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0pCAL\0sCAL\0eXIf";
    // The count must match the list above: eight names, each four letters and a null byte.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, unused_chunks, 8);
    png_read_info(png, info);
    // The sides are checked before the transforms are set up, since libpng
    // allocates its row buffers then.
    shape->width = png_get_image_width(png, info);
    shape->height = png_get_image_height(png, info);
    // True here means only that the header was readable: the remaining fields of the shape are
    // still unset, so the caller must repeat this test before using them.
    if (!within_limits(shape->width, shape->height)) return true;
    int colour_type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    shape->file_colour_type = colour_type;
    shape->file_depth = depth;
    shape->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    // Gives one sample per byte: the 2-bit byte 0xE4 becomes 3, 2, 1, 0, not values stretched to
    // 255.
    if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_packing(png);
    png_set_strip_alpha(png);
    // PNG stores 16-bit samples high byte first; swapping lets read_png use the rows as host
    // uint16_t values.
    if (depth == 16 && kLittleEndian) png_set_swap(png);
    png_set_interlace_handling(png);
    // Applies the transforms asked for above, so they must all come before it. From here on the
    // getters report the delivered layout, no longer the stored one.
    png_read_update_info(png, info);
    shape->width = png_get_image_width(png, info);
    shape->height = png_get_image_height(png, info);
    shape->channels = png_get_channels(png, info);
    shape->depth = png_get_bit_depth(png, info);
    shape->row_bytes = png_get_rowbytes(png, info);
    return true;
}

bool png_read_rows(png_structp png, png_bytepp rows) {
    // The jump target set in png_read_header died when that function returned, so each function
    // calling libpng needs its own.
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    // Reads on to the end chunk, so a file cut after its last pixel is still reported as a
    // failure.
    png_read_end(png, nullptr);
    return true;
}

// The stream flags are tested first, since a short read also leaves a message in the context that
// would otherwise be reported as corruption.
int png_failure(const Source &src, const PngContext &context) {
    if (context.read_failed) return src.error("cannot read: %s", std::strerror(errno ? errno : EIO));
    if (context.ended) return src.error("truncated PNG file (the file ends early)");
    return src.error("corrupt PNG file (%s)", context.message);
}

// Describes both the file and the rows given: with `pack` the rows hold one byte per sample
// although the file depth is lower, with `swap` their 16-bit samples are in little-endian host
// order.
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
        // Clears the fields of png_text that are not set below, so libpng never sees stray
        // pointers or lengths.
        std::memset(&text, 0, sizeof text);
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char *>("Comment");
        text.text = const_cast<char *>(comment);
        png_set_text(png, info, &text, 1);
    }
    png_write_info(png, info);
    // Packing and swapping act on the sample depth libpng takes from the header, so they are set
    // after png_write_info and before the first row.
    if (layout.pack) png_set_packing(png);
    if (layout.swap) png_set_swap(png);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// Writes packed rows of `row_bytes` each from `block`.
bool write_png_block(FILE *f, const PngLayout &layout, const uint8_t *block, size_t row_bytes, const char *comment) {
    // The table holds pointers into `block`, which must stay alive until the write is over. The
    // const_cast is only for libpng's signature: the rows are read, not changed.
    auto rows = alloc_array<png_bytep>(layout.height);
    if (!rows) return false;
    for (size_t y = 0; y < layout.height; ++y) rows[y] = const_cast<png_bytep>(block) + y * row_bytes;
    PngWrite writer;
    return writer.info && png_write_all(writer.png, writer.info, f, layout, rows.get(), comment);
}

}  // namespace

AnyOwned read_png(Source &src) {
    FILE *f = src.f;
    // The first signature byte is supplied here, not read; only the other seven come from the
    // stream.
    png_byte signature[8] = {0x89};
    const size_t got = std::fread(signature + 1, 1, 7, f);
    // Compares just the bytes that arrived: a file ending after four correct bytes passes here and
    // is reported as cut short below, while a wrong byte means an unknown format.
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
    // 16-bit grey goes to a 32-bit integer image because values up to 65535 do not fit a signed
    // short; 16-bit colour goes to floats.
    const int type = grey ? (wide ? IMAGE_LONG : IMAGE_GRAY) : (wide ? IMAGE_FLOAT_COLOR : IMAGE_COLOR);
    const bool palette = shape.file_colour_type == PNG_COLOR_TYPE_PALETTE;
    const bool alpha = (shape.file_colour_type & PNG_COLOR_MASK_ALPHA) != 0 || shape.transparency;
    // The maximum follows the stored depth, as samples are not scaled: 15 for 4-bit grey. A
    // palette gives 255 whatever its index depth, since its entries are 8-bit colours.
    describe(src, IMAGE_FILE_PNG, "PNG", shape.width, shape.height, type, (grey ? 1 : 3) + (alpha ? 1 : 0),
             shape.file_depth, palette ? 255 : (1u << shape.file_depth) - 1);
    src.info->has_alpha = alpha;
    // libpng is about to write whole rows through bare pointers, so its row size must equal the
    // one computed here: 300 bytes for 100 RGB pixels of 8 bits.
    if ((shape.channels != 1 && shape.channels != 3) || (shape.depth != 8 && shape.depth != 16) ||
        shape.row_bytes != size_t{shape.width} * shape.channels * (shape.depth / 8)) {
        src.error("corrupt PNG file (unexpected sample layout)");
        return nullptr;
    }
    const uint64_t n = uint64_t{shape.width} * shape.height;
    // Memory needed beside the image: the row table and, for 16-bit files, a second copy of all
    // samples, such as 6,000,000 bytes for 1000 x 1000 RGB.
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
        // 8-bit rows are decoded straight into the image's pixels, with no copy afterwards.
        auto *block = static_cast<png_bytep>(imPixels(im.get()));
        for (size_t y = 0; y < shape.height; ++y) rows[y] = block + y * shape.row_bytes;
    }
    if (!png_read_rows(reader.png, rows.get())) return png_failure(src, reader.context), nullptr;
    if (type == IMAGE_LONG) {
        auto *px = static_cast<int32_t *>(imPixels(im.get()));
        for (size_t i = 0; i < n; ++i) px[i] = wide_samples[i];
    } else if (type == IMAGE_FLOAT_COLOR) {
        auto *px = static_cast<FloatColorPixel *>(imPixels(im.get()));
        // Sample i belongs to pixel i / 3 and channel i % 3: sample 7 is channel 1 of pixel 2.
        for (size_t i = 0; i < n * 3; ++i) set_channel(px[i / 3], i % 3, wide_samples[i]);
    }
    return im;
}

bool write_png(const void *image, FILE *f, const char *comment) {
    const ImageHeader *h = imHeader(image);
    const int type = h->type;
    PngLayout layout{
        static_cast<uint32_t>(h->width), static_cast<uint32_t>(h->height), 8, PNG_COLOR_TYPE_GRAY, false, false};
    const size_t n = imPixelCount(image), w = layout.width;
    auto *block = static_cast<const uint8_t *>(imPixels(image));
    std::unique_ptr<uint16_t[]> wide_samples;
    if (type == IMAGE_LONG || type == IMAGE_SHORT) {
        wide_samples = alloc_array<uint16_t>(n);
        if (!wide_samples) return false;
        withPixels(image, [&](auto *px) {
            // No clamping is done, so the values are expected to lie within 0 to 65535 already.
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
    // Bytes per row in memory, not in the file: 100 pixels take 300 as colour, 200 as 16-bit and
    // 100 as binary, which libpng packs later.
    const size_t row_bytes = w * (type == IMAGE_COLOR ? 3 : layout.depth == 16 ? 2 : 1);
    return write_png_block(f, layout, block, row_bytes, comment);
}

// The samples are already interleaved 16-bit values in host order, so they are passed on without a
// copy.
bool write_png16(const Samples16 &s, FILE *f, const char *comment) {
    const size_t row_samples = size_t{s.width} * s.channels;
    PngLayout layout{s.width, s.height,     16, s.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                     false,   kLittleEndian};
    return write_png_block(f, layout, reinterpret_cast<const uint8_t *>(s.values.data()), row_samples * 2, comment);
}

}  // namespace greylib::imagefile
