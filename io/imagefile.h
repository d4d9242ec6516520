/* imagefile: reads and writes images as Netpbm (PBM, PGM, PPM, PFM) and PNG files */
#ifndef GREYLIB_IO_IMAGEFILE_H
#define GREYLIB_IO_IMAGEFILE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Formats read, with the image type each file naturally gives:
 *
 *   P1, P4  PBM                     BinaryImage (a set bit, black, is 1)
 *   P2, P5  PGM, maxval <= 255      GrayImage
 *   P2, P5  PGM, maxval 256..65535  LongImage (raw samples: 2 bytes, big-endian)
 *   P3, P6  PPM, maxval <= 255      ColorImage
 *   P3, P6  PPM, maxval 256..65535  FloatColorImage
 *   Pf, PF  PFM grey / colour       FloatImage / FloatColorImage (the sign of the
 *                                   scale gives the byte order, negative meaning
 *                                   little-endian; rows are stored bottom to top)
 *   PNG     grey, 1 to 8 bits       GrayImage
 *           grey, 16 bits           LongImage
 *           RGB or palette, 8 bits  ColorImage
 *           RGB, 16 bits            FloatColorImage
 *
 * Samples are kept as stored, never rescaled by maxval or bit depth (a 1-bit
 * PNG gives 0 and 1, a PGM of maxval 15 gives 0..15); the PFM scale's size and
 * the maxval are not kept.  PNG alpha channels and transparency are ignored:
 * the colour values are kept as stored, not composited.  PNG gamma and colour
 * profiles are ignored; metadata chunks (text, profiles, Exif and the like)
 * are passed over unread, whatever length they declare.  Images read have
 * bases 0, 0.
 *
 * When another type is asked for, every pixel is converted that can be held
 * exactly by the requested type, else the whole read fails: grey to float,
 * double, long or short; binary to grey; grey to binary when every sample is at
 * most 127; 16-bit grey to grey when every sample is at most 255; float to an
 * integer type when every value is a whole number in its range; grey to colour
 * (r = g = b); colour to a scalar type when every pixel has r = g = b; 16-bit or
 * float colour to ColorImage when every component is a whole number 0..255.
 *
 * Limits: files read have width and height at most IMAGE_FILE_MAX_SIDE and
 * width * height at most IMAGE_FILE_MAX_PIXELS; PNG files are also written only
 * up to IMAGE_FILE_MAX_SIDE per side.  Zero-size Netpbm images are read and
 * written; PNG needs at least one pixel.
 *
 * The Netpbm header is read token by token with the header token reader
 * (text/magic.h): its "#" comments are collected in that module's comment
 * store, which imLoadF empties first, so after a read magicComment() gives the
 * comments of that file's header (none for PNG files).  Because that store is
 * shared, reading is not reentrant: one thread at a time.  Writing keeps no
 * state.
 */

#define IMAGE_FILE_MAX_SIDE 1000000
#define IMAGE_FILE_MAX_PIXELS 268435456 /* 16384 x 16384 */

/* Formats for imSaveFormatF. */
enum ImageFileFormat {
    IMAGE_FILE_NETPBM = 0, /* binary Netpbm: P4, P5, P6, Pf or PF by pixel type */
    IMAGE_FILE_PLAIN = 1,  /* text Netpbm: P1, P2 or P3 by pixel type */
    IMAGE_FILE_PNG = 2
};

/*
 * Reads one image from `stream` at its current position and returns it as an
 * image of type code `type` (see the conversions above); the caller owns it
 * and releases it with imFree.  Recognises Netpbm files by their first byte
 * "P" and PNG files by their signature.  Returns null for a null stream, an
 * unknown type code, an unknown format, a malformed or truncated file, a size
 * beyond the limits, a sample above the maxval, a PFM scale that is zero or not
 * finite, a conversion that would lose information, or lack of memory; nothing
 * is left allocated then.  On success the stream is left just after the image,
 * so several images can be read from one stream; after a failure its position
 * is unspecified.  Nothing is printed.
 */
void *imLoadF(int type, FILE *stream);

/* imLoadF on the file at `path`, opened for reading and closed again.  Null
 * also when the file cannot be opened. */
void *imLoadPath(int type, const char *path);

/*
 * Writes `image` to `stream` as binary Netpbm (IMAGE_FILE_NETPBM), text
 * Netpbm (IMAGE_FILE_PLAIN) or PNG.  Returns 0, or -1 with nothing written when
 * the image cannot be stored exactly in that format, or -1 when writing fails
 * (some bytes may then have been written).  The stream is flushed, not closed.
 * The bases of the image are not stored.
 *
 *   image type       NETPBM              PLAIN            PNG
 *   BinaryImage      P4                  P1               1-bit grey
 *   GrayImage        P5, maxval 255      P2, maxval 255   8-bit grey
 *   LongImage,       P5, maxval 65535    P2, maxval 65535 16-bit grey
 *   ShortImage
 *   ColorImage       P6, maxval 255      P3, maxval 255   8-bit RGB
 *   FloatImage       Pf, little-endian   -                -
 *   DoubleImage      Pf, little-endian   -                -
 *   FloatColorImage  PF, little-endian   -                -
 *
 * Refused (-1): binary pixels other than 0 and 1, long and short pixels outside
 * 0..65535, double pixels that a float cannot hold exactly, "-" entries, and
 * zero-size images as PNG.
 *
 * `comment` (may be null or empty) goes into the file: in a Netpbm header, after
 * the magic number, each of its lines (ended by "\n", "\r\n" or "\r") becomes a
 * line of its own that starts with "#", so no text can add header tokens; a
 * final line break does not add an empty line.  Reading the file back collects
 * the text in the comment store with a newline after every line.  Other
 * programs' PFM readers may not accept comments.  In a PNG file the text is a
 * "Comment" text chunk.
 */
int imSaveFormatF(const void *image, FILE *stream, int format, const char *comment);

/* imSaveFormatF with IMAGE_FILE_NETPBM. */
int imSaveF(const void *image, FILE *stream, const char *comment);

/*
 * Writes `image` to the file at `path`, the format chosen by the name's
 * extension (letter case ignored): ".png" PNG; ".pbm", ".pgm", ".ppm" and ".pfm"
 * binary Netpbm, refused (-1) unless the image's Netpbm kind is the one the
 * extension names; any other name binary Netpbm.  The image is written to a new
 * file beside `path` and renamed onto it only when complete, so a failure
 * leaves any existing file at `path` as it was (a symbolic link at `path` is
 * replaced, not followed).  The new file has the permissions of a newly created
 * file (0666 less the umask).  Returns 0 or -1.
 */
int imSavePath(const void *image, const char *path, const char *comment);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
