/* convert: turns an image into another pixel type, values as they are or mapped from a range */
#ifndef GREYLIB_CORE_CONVERT_H
#define GREYLIB_CORE_CONVERT_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * imConvert makes a new image of another pixel type with the size and bases
 * of its source.  Each pixel goes through two steps.
 *
 * 1. Channels.  Colour to a scalar type gives the luminance
 *        Y = (299 r + 587 g + 114 b) / 1000        (weights 0.299, 0.587, 0.114)
 *    computed in double precision (so a grey pixel, r = g = b, gives exactly
 *    its value); a scalar to a colour type gives r = g = b = the value;
 *    colour to colour and scalar to scalar keep the channels.
 *
 * 2. Values, by `scaling`:
 *
 *    IMAGE_SCALE_NONE      values as they are.  Integer targets take the value
 *                          rounded to the nearest whole number (halves away
 *                          from zero) and clamped to the type's own range:
 *                          GrayImage and ColorImage 0..255, BinaryImage 0..1,
 *                          ShortImage -32768..32767, LongImage -2^31..2^31-1.
 *                          FloatImage and FloatColorImage take the value
 *                          rounded to the nearest float, finite values beyond
 *                          the float range clamped to -FLT_MAX..FLT_MAX;
 *                          DoubleImage takes it exactly.  `lo` and `hi` are
 *                          not used.
 *    IMAGE_SCALE_RANGE     a linear map of lo..hi onto the target's scale
 *                          range (below): t = (v - lo) / (hi - lo) in double
 *                          precision, clamped to 0..1, then top * t, rounded
 *                          half up (floor(top * t + 0.5)) for integer
 *                          targets.  lo and hi must be finite and differ;
 *                          lo > hi maps the range upside down.  (A range
 *                          wider than the largest double is mapped with
 *                          every term halved, so it still works.)
 *    IMAGE_SCALE_MEASURED  as IMAGE_SCALE_RANGE with lo and hi the source's
 *                          range as imMeasureRange gives it (the smallest and
 *                          largest finite value of every channel, far values
 *                          left out).  When the source has only one such
 *                          value, or none, every finite value maps to 0.
 *                          `lo` and `hi` are not used.
 *
 *    Scale ranges:  GrayImage, ColorImage 0..255;  LongImage 0..65535 (the
 *    16-bit range of image files);  ShortImage 0..32767;  BinaryImage 0..1;
 *    FloatImage, DoubleImage, FloatColorImage 0..1.
 *
 * Non-finite values: NaN gives 0 in integer targets and stays NaN in float
 * targets, in every mode.  +Inf and -Inf are clamped like any value: to the
 * top and bottom of the range in integer targets and in mapped float targets;
 * as is, float targets keep them.
 *
 * Far values: in a LongImage source, the value IMAGE_FAR_VALUE (0x40000000,
 * the mark the distance maps of bilevel/nearmap.h give pixels with no feature
 * within reach) means "unreachable": with IMAGE_SCALE_RANGE and
 * IMAGE_SCALE_MEASURED it always maps to the top of the scale range and is
 * left out of the measured range.  As is, it is an ordinary value.
 *
 * A conversion to the image's own type with IMAGE_SCALE_NONE is a copy.
 *
 * Returns the new image, owned by the caller (release it with imFree), or null
 * with the failure text set (core/lasterror.h) for a null image, an unknown
 * type code, an unknown scaling, a given range that is not finite or empty,
 * or lack of memory.  The source is only read.  Safe to call from several
 * threads at once.
 */

enum ImageScaling { IMAGE_SCALE_NONE = 0, IMAGE_SCALE_RANGE = 1, IMAGE_SCALE_MEASURED = 2 };

/* The distance map's mark for pixels with no feature within reach. */
#define IMAGE_FAR_VALUE 0x40000000

void *imConvert(const void *image, int type, int scaling, double lo, double hi);

/*
 * The range IMAGE_SCALE_MEASURED would use for `image`: the smallest and
 * largest finite value over every channel (for a LongImage, IMAGE_FAR_VALUE
 * left out).  Returns 0 with *lo and *hi set, or -1 (with the failure text
 * set) for a null argument or an image without any such value, leaving *lo
 * and *hi alone.  The colour channels are measured as they are, not as their
 * luminance.
 */
int imMeasureRange(const void *image, double *lo, double *hi);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
