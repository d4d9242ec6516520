/* convolve: direct application of small float kernels to float images */
#ifndef GREYLIB_FILTERS_CONVOLVE_H
#define GREYLIB_FILTERS_CONVOLVE_H

#include "core/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Applies `kernel` to `image` by direct summation and returns a new FloatImage
 * with the image's width, height, xbase and ybase, owned by the caller (free it
 * with im_Free_(out, IMAGE_FLOAT)).
 *
 * The kernel's coordinates are offsets: its pixel (k, j), for k from its xbase
 * to xbase + width - 1 and j from its ybase to ybase + height - 1, weighs the
 * input pixel at (x + k, y + j).  A centred 3 x 3 kernel therefore has bases
 * -1, -1.  The kernel is not mirrored (for an asymmetric kernel this is
 * correlation), and it need not be odd-sized, centred or symmetric.  Source
 * positions outside the image are clamped to the nearest edge pixel
 * (in_range(x + k, xbase, xmax), the same for rows; the sums of coordinate and
 * offset are formed in 64 bits, so no offset can wrap around), so every output
 * pixel is a full weighted sum and a kernel larger than the image works.
 *
 * Each output pixel is, in single precision and in this order,
 *   sum = 0; for j ascending, for k ascending: sum = sum + in(...) * kernel(k, j)
 * A kernel of no pixels gives an all-zero output.
 *
 * Null, with nothing created, when either argument is null or not a FloatImage,
 * or when the output cannot be created.  Reentrant: the image and kernel are
 * only read.  The cost is width x height x kernel pixels multiply-adds: meant
 * for small kernels.
 */
FloatImage convolveFloatWithFloat(FloatImage image, FloatImage kernel);

/* `low` when value < low, otherwise `high` when value > high, otherwise value
 * (so when low > high, a value below low gives low). */
int in_range(int value, int low, int high);

#ifdef __cplusplus
}
#endif

#endif
