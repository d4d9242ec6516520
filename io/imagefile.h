/* imagefile: reads and writes images as Netpbm (PBM, PGM, PPM, PFM), PNG and TIFF files, and reads JPEG */
#ifndef GREYLIB_IO_IMAGEFILE_H
#define GREYLIB_IO_IMAGEFILE_H

#include <stddef.h>
#include <stdio.h>

#include "core/convert.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Formats read, with the type each file gives when read "as stored"
 * (IMAGE_AS_STORED):
 *
 *   P1, P4  PBM                     BinaryImage (a set bit, black, is 1)
 *   P2, P5  PGM, maxval <= 255      GrayImage
 *   P2, P5  PGM, maxval 256..65535  LongImage (raw samples: 2 bytes, big-endian)
 *   P3, P6  PPM, maxval <= 255      ColorImage
 *   P3, P6  PPM, maxval 256..65535  FloatColorImage
 *   Pf, PF  PFM grey / colour       FloatImage / FloatColorImage (the sign of the
 *                                   scale gives the byte order, negative meaning
 *                                   little-endian; rows are stored bottom to top;
 *                                   the scale is read in the C locale, whatever
 *                                   the program's locale)
 *   PNG     grey, 1 to 8 bits       GrayImage
 *           grey, 16 bits           LongImage
 *           RGB or palette, 8 bits  ColorImage
 *           RGB, 16 bits            FloatColorImage
 *           (with or without alpha or transparency; interlaced or not)
 *   JPEG    grey                    GrayImage
 *           colour (YCbCr or RGB)   ColorImage (the decoder's usual conversion;
 *                                   CMYK files are refused; a file the decoder
 *                                   warns about, corrupt data or an early end,
 *                                   is refused too)
 *   TIFF    grey 8 / 16 bits        GrayImage / LongImage
 *           grey signed 16 / 32     ShortImage / LongImage
 *           grey float 32 / 64      FloatImage / DoubleImage
 *           RGB 8 / 16 / float 32   ColorImage / FloatColorImage / FloatColorImage
 *           (strips or tiles, samples interleaved, any compression the TIFF
 *           library decodes; min-is-white grey is inverted to min-is-black;
 *           alpha and other extra samples are dropped)
 *
 * Samples are kept as stored, never rescaled by maxval or bit depth, when read
 * as stored or as a float type (a 1-bit PNG gives 0 and 1, a PGM of maxval 15
 * gives 0..15, a 16-bit PNG 0..65535): ImageFileInfo (below) tells the range.
 * The PFM scale's size is not applied.  Alpha channels and transparency are
 * dropped: the colour values are kept as stored, not composited.  Gamma and
 * colour profiles are ignored; metadata chunks and tags (text, profiles, Exif
 * and the like) are passed over unread.  Images read have bases 0, 0.
 *
 * Loading as another type.  imLoadF(type, ...) converts what the file holds:
 *
 *   file holds           asked for                    each pixel becomes
 *   any                  IMAGE_AS_STORED or its type  the sample as stored
 *   any integer or float FloatImage, DoubleImage,     the value exactly (16-bit
 *                        FloatColorImage              samples too); colour to a
 *                                                     scalar: the luminance (*)
 *                                                     rounded to the nearest
 *                                                     float (double: exactly);
 *                                                     a 64-bit float file as
 *                                                     FloatImage: rounded to the
 *                                                     nearest float
 *   16-bit unsigned      GrayImage, ColorImage        round(v * 255 / maxval),
 *   (maxval > 255)                                    halves up, computed exactly
 *                                                     in integers; colour to grey
 *                                                     scales the luminance (*)
 *   1- to 8-bit          GrayImage, ColorImage,       the value; colour to a
 *   (binary, grey,       LongImage, ShortImage,       scalar: the luminance (*)
 *   colour) and 16-bit   BinaryImage                  rounded to the nearest
 *   unsigned to another                               whole number (halves up);
 *   integer type                                      the read fails when a value
 *                                                     is beyond the type's range
 *   float, double,       an integer type              the value, when every
 *   signed integer                                    value (luminance for colour
 *                                                     to a scalar) is a whole
 *                                                     number within the type's
 *                                                     range, else the read fails
 *   grey                 ColorImage, FloatColorImage  r = g = b = the value (as
 *                                                     scaled above for 16 bits
 *                                                     to ColorImage)
 *
 *   (*) luminance Y = (299 r + 587 g + 114 b) / 1000 (Rec. 601 weights 0.299,
 *   0.587, 0.114) in double precision; a grey pixel (r = g = b) gives its value.
 *
 * Ranges of the integer types for that check: GrayImage and ColorImage 0..255,
 * BinaryImage 0..127 (values above 1 are kept: a grey file of 0 and 1 reads as
 * a binary image), ShortImage -32768..32767, LongImage -2^31..2^31-1.  A read
 * refused for a value names the value and its pixel in the failure text.
 * Other conversions (with a range map, of float files to 8 bits, ...): read
 * as stored and use imConvert (core/convert.h).
 *
 * Limits: files read have width and height at most IMAGE_FILE_MAX_SIDE and
 * width * height at most IMAGE_FILE_MAX_PIXELS; moreover all the buffers one
 * read holds at once (the image, decoded rows or tiles, a copy of a TIFF file,
 * the converted image) must fit the load budget, imLoadBudget() bytes (default
 * IMAGE_LOAD_BUDGET_DEFAULT, 1 GiB).  Both are checked from the header, before
 * any large allocation.  PNG and TIFF files are also written only up to
 * IMAGE_FILE_MAX_SIDE per side.  Zero-size Netpbm images are read and
 * written; PNG, JPEG and TIFF need at least one pixel.
 *
 * The Netpbm header is read token by token with the header token reader
 * (text/magic.h): its "#" comments are collected in the calling thread's
 * comment store, which imLoadF empties first, so after a read magicComment()
 * in the same thread gives the comments of that file's header (none for PNG,
 * JPEG and TIFF files).  The store being per thread, files may be read on
 * several threads at once, each stream by one thread.  Writing keeps no
 * state.
 *
 * Failure texts (core/lasterror.h): every refusal sets one, starting with the
 * file's path (imLoadPath, imSavePath and their Info/Scaled forms) or the
 * routine's name (the stream forms), for instance
 *     photo.png: No such file or directory  (the system's text for the error)
 *     photo.png: is a directory, not an image file
 *     photo.png: empty file
 *     photo.png: truncated PNG file (the file ends early)
 *     photo.png: corrupt PNG file (IDAT: incorrect data check)
 *     photo.png: not an image file of a format read here (PBM, PGM, PPM, PFM, PNG, JPEG or TIFF)
 *     photo.png: a 16384 x 16384 image needs 4831969280 bytes to read, beyond the load budget of 1073741824 bytes
 *     photo.png: image size 100000 x 100000 beyond the limits (sides up to 1000000, 268435456 pixels)
 *     photo.png: cannot read the file's FloatImage as a GrayImage: pixel (3, 0) holds 0.5, not a whole number within 0..255
 *     out.png: cannot write: No space left on device
 */

#define IMAGE_FILE_MAX_SIDE 1000000
#define IMAGE_FILE_MAX_PIXELS 268435456 /* 16384 x 16384 */
#define IMAGE_LOAD_BUDGET_DEFAULT ((size_t)1 << 30)

/* The type code that asks imLoadF for the file's own type. */
#define IMAGE_AS_STORED 0

/*
 * The load budget in bytes for one read (see Limits above), process-wide.
 * imSetLoadBudget(0) restores the default.  Reads already running keep the
 * budget they started with.  Safe to call from any thread.
 */
void imSetLoadBudget(size_t bytes);
size_t imLoadBudget(void);

/* File formats: written by imSaveFormatF, reported by ImageFileInfo. */
enum ImageFileFormat {
    IMAGE_FILE_NETPBM = 0, /* binary Netpbm: P4, P5, P6, Pf or PF by pixel type */
    IMAGE_FILE_PLAIN = 1,  /* text Netpbm: P1, P2 or P3 by pixel type */
    IMAGE_FILE_PNG = 2,
    IMAGE_FILE_TIFF = 3,
    IMAGE_FILE_JPEG = 4 /* read only */
};

/*
 * What a read found in the file, from the same single read that gives the
 * image (so a program reading a pipe learns the file's range too).
 */
typedef struct ImageFileInfo {
    int format;   /* an ImageFileFormat; -1 when no header was read */
    char kind[8]; /* "PBM", "PGM", "PPM", "PFM", "PNG", "JPEG" or "TIFF"; "" */
    int width, height;
    int stored_type; /* the type code of the image read as stored */
    int channels;    /* samples per pixel in the file, alpha included */
    int bit_depth;   /* bits per sample in the file (a PNG palette: its index) */
    int has_alpha;   /* 1 when the file has alpha or transparency (dropped) */
    int is_float;    /* 1 for floating-point samples (PFM, float TIFF) */
    double maxval;   /* the top of the file's integer sample range: the Netpbm
                         maxval (1 for PBM), 2^depth - 1 for PNG, JPEG and TIFF
                         (255 for a palette), 2^(depth-1) - 1 for signed TIFF;
                         0 for floating-point samples, which have no fixed range */
    double scale;    /* PFM: the size of the header's scale; 1 otherwise */
} ImageFileInfo;

/*
 * Reads one image from `stream` at its current position and returns it as an
 * image of type code `type`, IMAGE_AS_STORED for the file's own type (see the
 * conversions above); the caller owns it and releases it with imFree.
 * Recognises Netpbm files by their first byte "P", PNG, JPEG and TIFF files
 * by their signatures.  Returns null, with the failure text set, for a null
 * stream, an unknown type code, an empty stream, an unknown format, a
 * malformed, truncated or corrupt file, a size beyond the limits or the load
 * budget, a sample above the maxval, a PFM scale that is zero or not finite,
 * a conversion that is refused, or lack of memory; nothing is left allocated
 * then.  After a Netpbm or PNG image the stream is left just after it, so
 * several images can be read from one stream; after a JPEG or TIFF image, and
 * after a failure, its position is unspecified (JPEG and TIFF readers read
 * ahead; a TIFF file is read to the end of the stream).  Nothing is printed.
 */
void *imLoadF(int type, FILE *stream);

/* imLoadF on the file at `path`, opened for reading and closed again.  Null
 * also when the file cannot be opened or is a directory. */
void *imLoadPath(int type, const char *path);

/*
 * imLoadF and imLoadPath that also describe the file in *info (which may be
 * null).  *info is filled as soon as the file's header has been read, so a
 * read that fails later (a truncated raster, a refused conversion, the budget)
 * still tells what the file is; before that it holds format -1 and zeros.
 */
void *imLoadInfoF(int type, FILE *stream, ImageFileInfo *info);
void *imLoadInfoPath(int type, const char *path, ImageFileInfo *info);

/*
 * Writes `image` to `stream` as binary Netpbm (IMAGE_FILE_NETPBM), text
 * Netpbm (IMAGE_FILE_PLAIN), PNG or TIFF (uncompressed).  Returns 0, or -1
 * with nothing written when the image cannot be stored exactly in that format,
 * or -1 when writing fails (some bytes may then have been written); the
 * failure text says which.  The stream is flushed, not closed.  The bases of
 * the image are not stored.
 *
 *   image type       NETPBM             PLAIN            PNG          TIFF
 *   BinaryImage      P4                 P1               1-bit grey   8-bit grey 0/1
 *   GrayImage        P5, maxval 255     P2, maxval 255   8-bit grey   8-bit grey
 *   LongImage        P5, maxval 65535   P2, maxval 65535 16-bit grey  32-bit signed
 *   ShortImage       P5, maxval 65535   P2, maxval 65535 16-bit grey  16-bit signed
 *   ColorImage       P6, maxval 255     P3, maxval 255   8-bit RGB    8-bit RGB
 *   FloatImage       Pf, little-endian  -                -            32-bit float
 *   DoubleImage      Pf, little-endian  -                -            64-bit float
 *   FloatColorImage  PF, little-endian  -                -            32-bit float RGB
 *
 * TIFF keeps every value exactly (NaN, infinities and a distance map's far
 * value included).  Refused (-1): binary pixels other than 0 and 1, long and
 * short pixels outside 0..65535 in Netpbm and PNG, double pixels that a float
 * cannot hold exactly in PFM, "-" entries (save those with imSaveScaledF),
 * zero-size images as PNG or TIFF, and sides beyond IMAGE_FILE_MAX_SIDE.
 *
 * `comment` (may be null or empty) goes into the file: in a Netpbm header, after
 * the magic number, each of its lines (ended by "\n", "\r\n" or "\r") becomes a
 * line of its own that starts with "#", so no text can add header tokens; a
 * final line break does not add an empty line.  Reading the file back collects
 * the text in the comment store with a newline after every line.  Other
 * programs' PFM readers may not accept comments.  In a PNG file the text is a
 * "Comment" text chunk, in a TIFF file the image description.
 */
int imSaveFormatF(const void *image, FILE *stream, int format, const char *comment);

/* imSaveFormatF with IMAGE_FILE_NETPBM. */
int imSaveF(const void *image, FILE *stream, const char *comment);

/*
 * Writes `image` to the file at `path`, the format chosen by the name's
 * extension (letter case ignored): ".png" PNG; ".tif" and ".tiff" TIFF;
 * ".pbm", ".pgm", ".ppm" and ".pfm" binary Netpbm, refused (-1) unless the
 * image's Netpbm kind is the one the extension names; ".jpg" and ".jpeg"
 * refused (JPEG is read only); any other name binary Netpbm.  The image is
 * written to a new file beside `path` and renamed onto it only when complete,
 * so a failure leaves any existing file at `path` as it was (a symbolic link
 * at `path` is replaced, not followed).  The new file has the permissions of a
 * newly created file (0666 less the umask).  Returns 0 or -1.
 */
int imSavePath(const void *image, const char *path, const char *comment);

/*
 * Saves any image as a viewable 8- or 16-bit file: grey for scalar types, RGB
 * for ColorImage and FloatColorImage.  Every sample is mapped as imConvert
 * (core/convert.h) maps it, with `scaling` and `lo`, `hi`, onto 0..255
 * (`depth` 8) or 0..65535 (`depth` 16):
 *   IMAGE_SCALE_MEASURED  the image's own finite range (lo, hi unused);
 *   IMAGE_SCALE_RANGE     the range lo..hi;
 *   IMAGE_SCALE_NONE      values as they are, rounded and clamped.
 * NaN becomes 0; +Inf the top, -Inf 0.  In a LongImage the distance map's far
 * value (IMAGE_FAR_VALUE) becomes the top and is left out of the measured
 * range, so unreachable pixels are white.  `format` is IMAGE_FILE_NETPBM
 * (P5/P6, maxval 255 or 65535), IMAGE_FILE_PLAIN (P2/P3), IMAGE_FILE_PNG or
 * IMAGE_FILE_TIFF (unsigned 8 or 16 bits); the comment as in imSaveFormatF.
 * Returns 0, or -1 with the failure text set (bad depth, format, scaling or
 * range; zero-size image as PNG or TIFF; no memory; a write failure).
 */
int imSaveScaledF(const void *image, FILE *stream, int format, int depth, int scaling, double lo, double hi,
                  const char *comment);

/* imSaveScaledF to `path`, the format chosen by its extension as in
 * imSavePath (".pfm" refused: it is not an 8- or 16-bit format), written
 * beside it and renamed into place on success. */
int imSaveScaledPath(const void *image, const char *path, int depth, int scaling, double lo, double hi,
                     const char *comment);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
