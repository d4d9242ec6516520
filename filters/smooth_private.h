// smooth_private: rectangles and row ranges of separable smoothing, for the library's threaded smoothers
//
// Private to the library (never installed, C++ only): tileblur and bandsmooth share the work
// of one smoothing among threads through these.
#ifndef GREYLIB_FILTERS_SMOOTH_PRIVATE_H
#define GREYLIB_FILTERS_SMOOTH_PRIVATE_H

#include "filters/smooth.h"

namespace greylib {
/*
 * Smooths the width x height rectangle of `image` at (x, y), counted from its
 * first pixel, exactly as smooth_Image_ smooths a copy of that rectangle, and
 * writes the result to the same rectangle of `out` (the result type, of the
 * image's width and height); nothing else of `out` is written.  Calls on
 * disjoint rectangles of one `out` may run in parallel.  False, with nothing
 * written, when smooth_Image_ would refuse such a copy (null image or mask, empty
 * mask, 2h not smaller than width and height, another pixel type), when `out`
 * does not fit, the rectangle does not lie inside the image, or memory runs out.
 */
bool smoothRectangle(void *image, FloatVector mask, void *out, int x, int y, int width, int height);

/*
 * Makes rows y0 .. y1-1 (counted from the first pixel) of exactly what
 * smooth_ImageUsingStorage_(image, mask, scratch, out) makes, to the last bit:
 * writes only those rows of `out` and, with a lent scratch, only scratch
 * columns y0 .. y1-1.  Every source row within h of those rows is read, so
 * calls on disjoint row ranges of one `out` (and one scratch) may run in
 * parallel and together make the whole result.  `out` and `scratch` must be
 * of the result type and size that smooth_ImageUsingStorage_ asks for, and
 * `out` must not share pixels with the input.  False, with nothing written,
 * when those conditions or smooth_ImageUsingStorage_'s own fail, when
 * 0 <= y0 <= y1 <= height does not hold, or memory runs out; y0 == y1 writes
 * nothing and succeeds.
 */
bool smoothRows(void *image, FloatVector mask, void *scratch, void *out, int y0, int y1);
}  // namespace greylib

#endif
