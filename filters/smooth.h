/* smooth: Gaussian masks and separable Gaussian smoothing */
#ifndef GREYLIB_FILTERS_SMOOTH_H
#define GREYLIB_FILTERS_SMOOTH_H

#include "core/image.h"
#include "core/vector.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Masks
 * -----
 * A mask is a float vector (kind VECTOR_FLOAT, first index 0 for the masks
 * made here) holding one side of a symmetric kernel: element 0 is the centre
 * weight, element k the weight of each of the two samples at distance k.  A
 * mask of n elements stands for a kernel of 2n - 1 taps; its half-width is
 * h = n - 1.
 */

/*
 * Returns a new normalised Gaussian mask, owned by the caller (free it with
 * vec_Free_(mask, VECTOR_FLOAT) or vecFree), or null.
 *
 * `sigma` is the standard deviation in pixels and `extent` the number of
 * standard deviations the mask reaches.  An extent outside (0, 20), infinities
 * included, becomes 4; a negative sigma becomes 1; sigma 0 gives the one-element
 * mask {1}.  The length is n = ceil(sigma * extent) + 1, the product rounded to
 * float before the ceiling (sigma 1, extent 4: n = 5; sigma 0.1, extent 10:
 * n = 2).  Weight i is exp(-0.5 (i/sigma)^2) / (sigma sqrt(2 pi)) in double,
 * stored as float, then the mask is normalised by smoothNormalizeMask.
 *
 * Null when sigma or extent is NaN, when n would not fit in an int (an
 * infinite sigma included), or when the vector cannot be created; nothing is
 * left allocated then.
 */
FloatVector smoothMakeGaussianMask(float sigma, float extent);

/*
 * Divides every weight by S = |w0| + 2 (|w1| + ... + |w(n-1)|) and returns the
 * same mask.  S is accumulated as a float (each step S + 2|wk| computed in
 * double and rounded to float); the divisions are in float.  Signs are kept.
 * An all-zero mask yields non-finite weights without a report.  Null gives
 * null; an empty mask is returned unchanged.  Not safe on one mask from two
 * threads at once.
 */
FloatVector smoothNormalizeMask(FloatVector mask);

/*
 * Separable smoothing
 * -------------------
 * Smooths an image with the kernel of a mask (n >= 1 elements, half-width
 * h = n - 1, centre weight at the mask's first index), first along every row
 * and then along every column.  Accepted inputs and their results:
 *   GrayImage (1), FloatImage (2)  ->  FloatImage (2)
 *   ColorImage (4)                 ->  FloatColorImage (512), channels kept
 * Every result pixel of a line a[0 .. L-1] is, in single precision and in
 * exactly this order,
 *   r = w0 * a[x];  r = r + wk * (a[x+k] + a[x-k])  for k = 1 .. h
 * where positions outside the line read the edge pixel a[0] or a[L-1].  For
 * 8-bit input the pair sum is formed exactly in integers, then converted to
 * float; the centre pixel is converted before it is multiplied.  Colour
 * channels are smoothed independently.  The row pass smooths the input's
 * rows; the column pass smooths the columns of the row pass's result.  The
 * results are reproducible to the last bit whatever the build's vector width.
 *
 * Storage: `scratch` and `output` are images lent by the caller, or null for
 * one created in the call.  A lent scratch must be of the result type with
 * width = input height and height = input width; after the call it holds the
 * row-smoothed input transposed (the scratch pixel at column y, row x,
 * counted from its first pixel, is row y of the input smoothed at column x).  A lent output must be
 * of the result type with the input's width and height; its xbase and ybase
 * are kept.  A created output has the input's xbase and ybase and belongs to
 * the caller (free it with im_Free_(output, its type code)); without a lent
 * scratch no scratch image is made at all (see below).  For a FloatImage input the output may
 * be the input itself (the image is smoothed in place).  Lent images are never
 * freed.
 *
 * Result: the output, or null, with nothing created left behind and lent
 * images unwritten, when
 *   - the image or the mask is null, or the mask is empty;
 *   - 2h is not smaller than the input's width or not smaller than its height
 *     (sigma 1 at extent 4 needs at least 9 x 9 pixels);
 *   - the input is not of type 1, 2 or 4;
 *   - a lent scratch is the input or the output (same pixels), or is not of
 *     the transposed size, or not of the result type;
 *   - a lent output is not of the input's size or not of the result type;
 *   - memory runs out.
 *
 * Memory beyond the result: a ring holding the latest row-smoothed rows of
 * one column strip (2h + 8 rows, at least 32 with a lent scratch; about
 * 128 KiB, 256 KiB with a lent scratch, more for masks of over 61 elements or
 * when the output is the input, which takes whole rows), and one widened line
 * for 8-bit input.  The ring takes the place of a scratch image that is not
 * lent, whose contents would not be observed.  Results of 8 MiB or more whose
 * rows are a multiple of 16 bytes long are written past the caches.  No
 * state is kept: calls with their own scratch and output images may run in
 * parallel, sharing the mask and the input.
 */
void *smooth_ImageUsingStorage_(void *image, FloatVector mask, void *scratch, void *output);

/*
 * smooth_ImageUsingStorage_(image's generic handle, mask, null, null): a new
 * image owned by the caller, with the input's xbase and ybase, or null.
 * `image` may be the handle of any image type, or null (which gives null).
 */
void *smooth_Image_(void *image, FloatVector mask);

#ifdef __cplusplus
}
#endif

#endif
