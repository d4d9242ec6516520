/* flatblur: box filters by running sums, and Gaussian blur approximated by up to four box passes */
#ifndef GREYLIB_FILTERS_FLATBLUR_H
#define GREYLIB_FILTERS_FLATBLUR_H

#include "core/image.h"
#include "core/threadlocal.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Box passes
 * ----------
 * A box pass sums the input over a window around every pixel.  For extents
 * left, right, up, down (each >= 0) the window of pixel (x, y) covers columns
 * x-left .. x+right and rows y-up .. y+down; it may be off-centre.  Output
 * pixel (x, y) is the sum of the window's pixels that lie inside the image:
 * pixels outside count as 0, and the sum is not divided by the window's area.
 * Grey pixels are read as 0 .. 255 and converted to float before they are
 * added.
 *
 * The sums are running sums in single precision with a fixed order of
 * operations, so results are reproducible to the last bit:
 *   column sums c (one per column) start at 0.0f and get rows 0 .. down-1
 *   added in order; then for each row y, first c -= row y-up-1 (if it
 *   exists), then c += row y+down (if it exists); the row sum s starts at
 *   0.0f and gets c[0] .. c[right-1] added in order; then for each x, first
 *   s -= c[x-left-1] (if it exists), then s += c[x+right] (if it exists), and
 *   s is stored at x.
 * Rounding error therefore accumulates along rows and down columns; the cost
 * per pixel does not depend on the extents.
 *
 * The output is a FloatImage with the input's width, height, xbase and ybase.
 * With a null `out` the routine creates it (the caller owns it and frees it
 * with im_Free_(image, IMAGE_FLOAT)).  A given `out` is overwritten and
 * returned; it stays the caller's.
 *
 * Result: the output, or null when
 *   - the input is null or not of the routine's type (IMAGE_FLOAT for the
 *     float routines, IMAGE_GRAY for the grey ones),
 *   - an extent is negative,
 *   - a given `out` is not a FloatImage, differs from the input in xbase,
 *     ybase, width or height, or shares pixels with the input (the running
 *     sums read rows after earlier output rows are written, so the input
 *     cannot be filtered in place),
 *   - memory runs out (the output, the column sums or the pass's scratch).
 * On failure a given `out` is untouched and nothing created in the call is
 * left behind.
 *
 * Limits: any extents up to INT_MAX; extents reaching past the image just
 * clip the window.  Memory beyond the output is about 9 x width floats.
 * The routines keep no state: calls on different outputs may run in parallel
 * threads.
 */
FloatImage flatblurFloat(FloatImage image, int left, int right, int up, int down);
FloatImage flatblurFloatUsingStorage(FloatImage image, int left, int right, int up, int down, FloatImage out);
FloatImage flatblurGray(GrayImage image, int left, int right, int up, int down);
FloatImage flatblurGrayUsingStorage(GrayImage image, int left, int right, int up, int down, FloatImage out);

/* x * x in single precision. */
float square(float x);

/*
 * Gaussian approximation
 * ----------------------
 * Blurs the input to about the requested sigma with up to four box passes,
 * taken from a table of box widths compiled into this module: row i serves
 * the sigma i / 25, i = 0 .. 1250 (sigmas 0 to 50), and holds the widths
 * w1 >= w2 >= ... (at most four, each >= 2) whose boxes in sequence give the
 * variance closest to a Gaussian's; a box of width w adds (w*w - 1) / 12 to
 * the variance.  The table is generated at build time by tools/widthgen.
 *
 * Steps, in the order that fixes the last bit of the result:
 *   1. row i = (int)(sigma * 25.0 + 0.5) in double; its achieved sigma a must
 *      satisfy |sigma - a| / sigma <= 0.15 (difference in float, division in
 *      double), which accepts sigmas from about 0.615 up to just below 50.02;
 *      FlatblurApproxSigma = a.
 *   2. Box passes (above), the first on the input and each later one on the
 *      previous result.  An odd width m uses extents (m-1)/2 on every side.
 *      An even width m cannot be centred: with k even widths before it in
 *      the row, counted modulo 4, its extents (left, right, up, down) are
 *        k = 0: m/2,   m/2-1, m/2,   m/2-1
 *        k = 1: m/2-1, m/2,   m/2-1, m/2
 *        k = 2: m/2-1, m/2,   m/2,   m/2-1
 *        k = 3: m/2,   m/2-1, m/2-1, m/2
 *      so each pair of even widths leaves the result centred; every row of
 *      the table holds an even number of even widths.
 *   3. Every pixel is multiplied (float) by factor = (float)(1.0 / n), where
 *      n is the product of the squared widths taken in pass order in float.
 * The result is normalised to unit gain away from the borders; near them the
 * passes count outside pixels as 0, so the result darkens there.  The grey
 * routines run their first pass on the grey input and the others on floats.
 *
 * Storage: the result goes to the given `out` (overwritten, stays the
 * caller's) or to a new FloatImage with the input's geometry (the caller
 * owns it).  With p passes, pass k writes the result image when p - k is
 * even and a temporary image otherwise, so the last pass writes the result;
 * the temporary is released before the call returns.  A given `out` must not
 * share pixels with the input.
 *
 * Result: the output, or null when the input is null or of the wrong type,
 * a given `out` is not a FloatImage, has another xbase, ybase, width or
 * height, or shares pixels with the input, sigma is not greater than 0 (also
 * -0 and NaN), the sigma has no row (about 50.02 or more), the row's achieved
 * sigma misses by more than 15 %, or memory runs out.  These failures leave
 * FlatblurApproxSigma unchanged, except running out of memory during the
 * passes: then it is already set, the images created in the call are
 * released and a given `out` holds unspecified values.
 *
 * If a width row held an odd number of even widths (it cannot with the
 * generated table) the routine would report the fatal assertion
 * "!((neven & 0x1) == 0)" (file "flatblur", line 348 for the grey routine,
 * 459 for the float one), and the process ends.
 *
 * FlatblurApproxSigma is per thread (core/threadlocal.h): each thread sees
 * the value of its own latest call, and 0 before its first one, so calls on
 * different images may run in several threads at once.
 */
FloatImage flatblurGraySigma(GrayImage image, float sigma);
FloatImage flatblurGraySigmaUsingStorage(GrayImage image, float sigma, FloatImage out);
FloatImage flatblurFloatSigma(FloatImage image, float sigma);
FloatImage flatblurFloatSigmaUsingStorage(FloatImage image, float sigma, FloatImage out);

/* Achieved sigma of the table row used by the calling thread's latest call
 * that passed the lookup; 0 in a thread that has made none.  Per thread. */
extern GREYLIB_THREAD_LOCAL float FlatblurApproxSigma;

#define FLATBLUR_MAX_PASSES 4

#ifdef __cplusplus
}
#endif

#endif
