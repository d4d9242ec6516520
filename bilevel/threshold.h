/* threshold: binary images from scalar images by one threshold or by hysteresis */
#ifndef GREYLIB_BILEVEL_THRESHOLD_H
#define GREYLIB_BILEVEL_THRESHOLD_H

#include "core/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Thresholds `image`, any image handle of type GrayImage, FloatImage,
 * DoubleImage, LongImage or ShortImage, into a new BinaryImage of the same
 * width, height and bases (the caller owns it), or returns null, with nothing
 * left allocated, for a null image, any other type, or lack of memory.  Nothing
 * is reported.
 *
 * Comparison: grey, float, long and short pixels are converted to float (a long
 * value is rounded to the nearest float, so 16777217 compares as 16777216.0)
 * and compared with the thresholds in single precision; double pixels are
 * compared in double precision with the thresholds widened to double.  A
 * comparison with NaN is false: a NaN pixel is never set.
 *
 * Single threshold (`second` is NaN): every pixel, the one-pixel frame
 * included, is 1 when its value >= `first`, else 0.
 *
 * Hysteresis (`second` not NaN): low = the smaller and high = the larger of the
 * two thresholds (with a NaN `first` both are `second`).  The result is 1 for
 * every interior pixel (not in the first or last row or column) that is >=
 * high, or is >= low and joined to such a pixel through an 8-connected chain
 * of interior pixels >= low; 0 elsewhere, the frame included (so an image
 * narrower or lower than 3 pixels gives all 0).  Linear time; the work list
 * of 64-pixel words still to be grown from is allocated as it fills, and null
 * is returned when it cannot be.
 */
BinaryImage thresh_Image_(void *image, float first, float second);

/*
 * Applies the same decision to `image` itself: every pixel whose thresh_Image_
 * result is 0 is set to zero of its own type, the others are unchanged.
 * Returns 0, or -1 with the image unchanged in every case where thresh_Image_
 * returns null (among them BinaryImage and colour images).
 */
int thresh_ImageMutate_(void *image, float first, float second);

#ifdef __cplusplus
}
#endif

#endif
