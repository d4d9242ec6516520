/* dotload: point lists read from text or image files, rasterised and shuffled */
#ifndef GREYLIB_BILEVEL_DOTLOAD_H
#define GREYLIB_BILEVEL_DOTLOAD_H

#include <stdint.h>
#include <stdio.h>

#include "core/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An image point in absolute coordinates (also taken by bilevel/nearmap.h). */
typedef struct point {
    int32_t x, y;
} point;

/*
 * Reads a point list from the open stream `file` and returns it as a new array
 * created with malloc (the caller releases it with free), or null.  The frame
 * width, frame height and number of points are stored in *xsize, *ysize and
 * *npts; they may have been written even when null is returned.  A count of 0
 * gives a valid (non-null) list with no points.
 *
 * Two file forms, told apart by the first byte (which is pushed back):
 *
 *  - "P": an image file, read with imLoadF as a BinaryImage (io/imagefile.h).
 *    The points are its pixels equal to exactly 1 (other values are ignored),
 *    row by row and left to right, with their absolute coordinates; the frame
 *    is the image's width and height.
 *
 *  - anything else: a text list of decimal integers separated by any white
 *    space: frame width, frame height, the count, then `count` pairs x y with
 *    0 <= x < width and 0 <= y < height.  Each integer is what "%d" accepts
 *    (optional white space, optional sign, digits).  Nothing after the last
 *    pair is read.
 *
 * With `bim` non-null, *bim receives an image of the points that the caller
 * owns: the file's own image for an image file, pts_to_bim(width, height, 0, 0,
 * count, list) for a text file.  *bim is written only on success.
 *
 * Returns null, releasing whatever it made, for an empty file, an unreadable
 * image file, a missing or malformed integer, a file that ends before the
 * declared pairs, a coordinate outside the frame, and when memory runs out.
 * Limits on text files: the sizes and the count must lie in 0 .. INT_MAX (a
 * negative or larger number fails the read rather than wrapping) and the
 * count's array, 8 bytes a point, must fit in 4294967295 bytes.  With `bim`
 * non-null the frame becomes an image and keeps within the image-file limits
 * (width and height at most IMAGE_FILE_MAX_SIDE, width * height at most
 * IMAGE_FILE_MAX_PIXELS, io/imagefile.h); a larger frame fails the read before
 * any allocation.  The list grows
 * as pairs are read, so a large declared count costs memory only for the pairs
 * actually present.  Any byte sequence is read safely.
 *
 * Null `file`, `xsize`, `ysize` or `npts` are fatal assertions, checked in that
 * order: "!(file != (FILE *)NULL)", "!(xsize != (unsigned *)NULL)",
 * "!(ysize != (unsigned *)NULL)", "!(npts != (unsigned *)NULL)".
 */
point *read_pts(FILE *file, unsigned *xsize, unsigned *ysize, unsigned *npts, BinaryImage *bim);

/*
 * Returns a new BinaryImage of width x height pixels with bases xbase, ybase,
 * holding 1 at each of the `npts` points and 0 elsewhere (npts 0: an empty
 * image), or null when the image cannot be created (among others, a width or
 * height above INT_MAX).  Fatal assertions: "!(pts != (point *)NULL)" for a
 * null `pts`; for a point outside the image,
 * "!(((pts[i].x >= xbase) && (pts[i].x < xbase + (int)width)) && ((pts[i].y >= ybase) && (pts[i].y < ybase + (int)height)))"
 * (the test itself is made in 64-bit arithmetic).
 */
BinaryImage pts_to_bim(unsigned width, unsigned height, int xbase, int ybase, unsigned npts, const point *pts);

/*
 * Puts the first n records of `pts` into random order in place and returns
 * `pts`: for i = 0 while i + 1 < n, j = i + (random() mod (n - i)) in unsigned
 * arithmetic, and records i and j are swapped.  n <= 1 changes nothing.  The
 * order follows the state of the process-wide random() generator, which this
 * advances (seed it with srandom for a repeatable order).
 */
point *shuffle_pts(point *pts, unsigned n);

#ifdef __cplusplus
}
#endif

#endif
