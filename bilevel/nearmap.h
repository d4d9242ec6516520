/* nearmap: chamfer distance maps of feature pixels, and run maps derived from them */
#ifndef GREYLIB_BILEVEL_NEARMAP_H
#define GREYLIB_BILEVEL_NEARMAP_H

#include <stdint.h>

#include "bilevel/dotload.h" /* point: the records that read_pts produces */
#include "core/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value of every pixel of a distance map whose image has no feature pixel. */
#define NEARMAP_FAR 0x40000000

/*
 * Distance maps are LongImages in which every pixel holds its distance to the
 * nearest feature pixel in hundredths of a pixel step, by a 5 x 5 chamfer
 * metric: 100 for a horizontal or vertical step, 141 for a diagonal one, 224
 * for a knight's step.  Feature pixels hold 0; with no feature pixel at all
 * every pixel holds NEARMAP_FAR.  The values are those of two raster passes
 * over the map initialised to 0 and NEARMAP_FAR, each pixel taking the minimum
 * of itself and its neighbours' current values plus the step weights:
 *   forward (rows first to last, columns first to last):
 *     (x-1,y)+100 (x-1,y-1)+141 (x,y-1)+100 (x+1,y-1)+141
 *     (x-2,y-1)+224 (x+2,y-1)+224 (x-1,y-2)+224 (x+1,y-2)+224
 *   backward (rows last to first, columns last to first): the mirrored set.
 * Neighbours outside the image are left out, so any size from 1 x 1 up works.
 * The returned images belong to the caller (im_Free_ / imFree); inputs are
 * only read.  Null is returned when an image cannot be created.
 */

/*
 * A distance map of width x height pixels with bases xbase, ybase whose
 * feature pixels are the `npts` points (absolute coordinates).  Points outside
 * the image are ignored, duplicates are harmless.  A null `points` is a fatal
 * assertion "!(points != (point *)NULL)".
 */
LongImage nearmap_pts(int width, int height, int xbase, int ybase, unsigned npts, const point *points);

/*
 * A distance map with the geometry of `bim` whose feature pixels are its
 * non-zero pixels.  A null `bim` is a fatal assertion
 * "!(bim != (BinaryImage)NULL)"; its type code is not checked (its pixel block
 * is read as signed bytes).
 */
LongImage nearmap_image(BinaryImage bim);

/*
 * Run maps: a ShortImage with the geometry of the distance map `dt`.  Along
 * each row from its last column to its first (nearmap_plusx), or along each
 * column from its last row to its first (nearmap_plusy), a counter starts at
 * 16384, grows by 1 at every pixel whose distance is greater than `threshold`
 * and is reset to 0 at every other pixel; each pixel stores the counter.  A
 * pixel thus holds 0 when its own distance is within the threshold, k when the
 * nearest such pixel is k columns to its right (or k rows below it), and 16384
 * + the number of pixels from it to the end of its row (or column), itself
 * included, when there is none.  Example, one row of distances 5 9 9 2 9 9
 * and threshold 4: 3 2 1 0 16386 16385.
 *
 * Limit: the counter saturates at 32767, the largest ShortImage value, so in
 * a row (or column) longer than 16383 pixels the pixels more than 16383 steps
 * before its end without a pixel within the threshold all hold 32767.
 *
 * Returns null when `dt` is not a LongImage or the image cannot be created.  A
 * null `dt` is a fatal assertion "!(dt != (LongImage)NULL)".
 */
ShortImage nearmap_plusx(LongImage dt, int32_t threshold);
ShortImage nearmap_plusy(LongImage dt, int32_t threshold);

#ifdef __cplusplus
}
#endif

#endif
