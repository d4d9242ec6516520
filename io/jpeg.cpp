// jpeg: reads JPEG image files through libjpeg
#include "io/imagefile_private.h"

#include <jerror.h>
#include <jpeglib.h>

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>

namespace greylib::imagefile {
namespace {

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

}  // namespace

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
    const uint64_t decoder =
        (jpeg_has_multiple_scans(&cinfo) ? n * cinfo.num_components * 2 : 0) + uint64_t{cinfo.image_width} * 3 * 16;
    if (!may_allocate(src, cinfo.image_width, cinfo.image_height, type, decoder)) return nullptr;
    AnyOwned im = new_image(src, type, cinfo.image_width, cinfo.image_height);
    if (!im) return nullptr;
    const long memory = static_cast<long>(std::min<uint64_t>(src.budget, LONG_MAX));
    if (!jpeg_decode(&reader, static_cast<uint8_t *>(imPixels(im.get())), size_t{cinfo.image_width} * (grey ? 1 : 3),
                     memory) ||
        reader.errors.warning_code >= 0)
        return jpeg_failure(src, reader), nullptr;
    return im;
}

}  // namespace greylib::imagefile
