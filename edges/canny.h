/* canny: Canny edge detection with non-maximum suppression, hysteresis and noise estimation */
#ifndef GREYLIB_EDGES_CANNY_H
#define GREYLIB_EDGES_CANNY_H

#include "args/keyword.h"
#include "core/image.h"
#include "core/threadlocal.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Edge detection
 * --------------
 * cannyEdges_(input, t1, t2, keywords) marks the edge pixels of a FloatImage
 * (usually one smoothed beforehand: no smoothing is done here) in a
 * BinaryImage of the input's width and height, and returns that image, or
 * null on failure.  Call it through the cannyEdges macro:
 *
 *     BinaryImage e = cannyEdges(im, 2.0f, 4.0f, .relative = 1);
 *     FloatImage mag = NULL;
 *     e = cannyEdges(im, 1.0f, 3.0f, .mutate = 1, .mag = &mag, .into = e);
 *
 * Steps:
 *  1. Gradient: dx, dy and the squared magnitude dx*dx + dy*dy of
 *     gradientFull (filters/gradient.h).  Its derivatives are twice the
 *     gradient, so a gradient magnitude g is a squared magnitude of 4 g*g.
 *  2. Working thresholds T1, T2 (squared magnitudes), all in single precision:
 *       absolute mode: T = 4 * t * t (square in float, product with 4 in
 *                      double, rounded to float); CannyThreshold1/2 = t1/t2;
 *       relative mode: N = cannyNoiseEstimate(squared magnitude);
 *                      T = t * t * N; CannyThreshold1/2 = t1 * N, t2 * N.
 *     A negative t gives a negative T.  Then T1 <= 0 becomes 1e-5f, and
 *     T2 == 0 becomes 1e-5f.
 *  3. Marking of the interior (columns 1 .. width-2, rows 1 .. height-2,
 *     counted from the first pixel); the frame is never marked:
 *       t2 < 0 (T2 < 0): single threshold: an interior pixel is 1 when its
 *                      squared magnitude m >= T1 and it is a maximum
 *                      across the gradient direction, else 0;
 *       otherwise:     T1 and T2 are exchanged if T1 > T2; maxima with
 *                      m >= T2 are strong, maxima with T1 <= m < T2 weak;
 *                      a weak maximum becomes 1 exactly when a chain of
 *                      8-connected weak maxima links it to a strong one;
 *                      every other pixel ends as 0 (2 marks a weak candidate
 *                      while the hysteresis runs; none is left).
 *     Maximum: with d = (atan(dy/dx) / pi + 0.5) * 4 (0 when dx == 0; the
 *     quotient in float, the rest in double, d rounded to float), k = (int)d,
 *     f = d - k, and the neighbour offsets
 *         k:        0        1        2        3        4
 *         first:  (0,+1)  (-1,+1)  (+1, 0)  (+1,+1)  (0,+1)
 *         second: (-1,+1) (-1, 0)  (+1,+1)  (0,+1)   (-1,+1)
 *     A = (1-f) M(p + first) + f M(p + second) and B the same at p - first
 *     and p - second (float); p is a maximum when m >= A, m >= B and A != B,
 *     so a ridge whose two interpolated sides are equal is not marked.  A
 *     direction that is not a number (from NaN or infinite gradients) makes
 *     the pixel a non-maximum, and so does a NaN in any of the four
 *     neighbours its direction uses (even one of weight f = 0),
 *     since A or B is then NaN.
 *  4. mutate: the squared-magnitude image becomes the gradient magnitude
 *     sqrt(m) / 2 (double, rounded to float) at edge pixels and 0 elsewhere.
 *
 * Keywords (fields of CannyKeywords after the text; absent = 0 / null, and a
 * keyword given with a null value counts as absent):
 *   mutate      flag   rewrite the squared magnitude as in step 4
 *   relative    flag   t1, t2 are multiples of the noise estimate
 *   recompute   flag   compute the gradient even when dx, dy and mag all
 *                      hold images
 *   dx, dy, mag FloatImage *  out-parameters: a variable holding null
 *                      receives the new image made by the call (the caller
 *                      then owns it); a variable holding an image has it
 *                      reused.  When all three hold images and recompute is
 *                      off, they are taken as this input's gradient without
 *                      recomputation; each must then be a FloatImage of the
 *                      input's width and height, or the call fails.  Images
 *                      not handed back are released before returning.
 *   into        BinaryImage    the edge image to fill (it stays the
 *                      caller's and is returned); it must be a BinaryImage
 *                      of the input's width and height, or the call fails.
 *                      Its interior is overwritten.  Its frame is left as it
 *                      is, except that a 2 on the frame becomes 0 in
 *                      two-threshold marking (as every leftover 2 does); the
 *                      hysteresis follows interior pixels only.
 *     Without into a new BinaryImage with bases 0 and a zero frame is made.
 *
 * Failure (null result), with this thread's failure text (core/lasterror.h)
 * saying why:
 *   "cannyEdges: the input image is null"
 *   "cannyEdges: the input must be a FloatImage, not a GrayImage"
 *       (checked when the gradient is computed; with all three gradient
 *       images supplied and recompute off, the input only lends its size)
 *   "cannyEdges: the into image must be a BinaryImage, not a GrayImage"
 *   "cannyEdges: the into image is 9 x 10, not the input's 10 x 10"
 *   "cannyEdges: the dx image must be a FloatImage, not a ..." and
 *   "cannyEdges: the dx image is 9 x 10, not the input's 10 x 10"
 *       (likewise dy and mag: any gradient image a variable holds)
 *   "cannyEdges: not enough memory for a W x H edge image", "... for the
 *       W x H gradient images", "... for the gradient rows (9 x W pixels)"
 *       (a call without gradient keywords, see Memory), "... for the noise
 *       histograms", "... for the noise histogram's smoothing mask", "... for
 *       the hysteresis work stack (W x H entries)" (width * height 32-bit
 *       entries and two rows of them a band, reserved as address space:
 *       only the entries pushed are ever touched).
 * The call then releases exactly what it created, leaves the caller's
 * variables and images untouched (an into image may have been partly
 * written when the work stack could not be made) and prints nothing.
 * Success leaves the failure text alone.
 *
 * Memory: a call with none of the keywords dx, dy and mag (so that no
 * gradient image is lent or handed back) never stores the gradient images:
 * it computes the gradient three rows at a time (the rows around the row
 * being marked, 9 rows of W floats in all) as it marks, and in relative mode
 * the noise estimate computes the squared magnitudes from the input rows as
 * it goes, storing none (one pass for the largest value, one for the
 * counts).  The edges and the
 * estimate are exactly those of a call that takes the gradient images;
 * mutate then changes nothing visible.  A call with any of those keywords
 * computes (or takes) the three W x H images as described above.
 *
 * Cost: one pass over the input (or the three gradient images), plus two
 * for the noise estimate in relative mode, and a hysteresis pass over the
 * strong pixels, made while the rows around them are still in the cache
 * (see Processors); the work stack is mapped on huge pages and never
 * cleared.  The marking decides most pixels sixteen (AVX-512), eight (AVX2)
 * or four at a time with
 * the threshold test and an approximate direction whose error is bounded,
 * keeping a margin that makes every such decision agree with the exact
 * test; the pixels left open (near a sector boundary, a tie, or values that
 * are not finite) take the exact test, whose arc tangent is computed only
 * for maxima that cheaper bounds cannot settle (with a memo of recent
 * ratios, which 8-bit pictures repeat).
 *
 * Processors: an image of at least 2 x 2^18 pixels is marked (and its noise
 * estimated) in bands of rows, one a thread of greyThreads() (core/threads.h:
 * one per processor unless the calling thread set another number; at most 8), each band of at
 * least 2^18 pixels; the calling thread takes the first band and waits for
 * the others, and a band whose thread cannot be started is done by the
 * calling thread.  Edges, thresholds and estimate are identical to one
 * thread's: every pixel is decided by the same expression in any band, and
 * which weak maxima survive does not depend on the order in which pixels
 * are followed: each band follows the 1s of its rows once the rows around
 * them are labelled, and the calling thread, after all bands, those on the
 * first and last row of each band,
 * and the estimate's counts are sums of integers.  The gradient images of a
 * call that takes them are computed by gradientFull, which shares its rows
 * among processors in the same way (filters/gradient.h).
 *
 * Threads: calls may run in several threads at once on different images.
 * The public variables CannyThreshold1/2 (and CannyNoiseEstimate) are per
 * thread: each thread sees the values of its own latest call.  The noise
 * histograms and the memo of directions are per thread too (made on the
 * thread's first call, released when it ends: about 44 KiB a thread).
 * Images lent to a call must not be written by another thread meanwhile.
 */
/*
 * Positions: the 2x2 operator takes its differences between four pixel
 * centres, so the gradient stored at pixel (x, y) belongs to the point
 * (x + 0.5, y + 0.5), the corner that the four pixels share.  An edge pixel
 * marked at (x, y) thus stands for an edge through (x + 0.5, y + 0.5): edges
 * sit between pixel centres, half a pixel to the right of and below the
 * pixels that mark them.  A step between columns 19 and 20 is marked in
 * column 19 (the edge at x = 19.5).  Add 0.5 to both coordinates of an edge
 * pixel, or of the segments fitted to edge pixels, for sub-pixel positions.
 */
typedef struct CannyKeywords {
    const char *text;
    unsigned char mutate;
    unsigned char relative;
    unsigned char recompute;
    FloatImage *dx;
    FloatImage *dy;
    FloatImage *mag;
    BinaryImage into;
} CannyKeywords;

BinaryImage cannyEdges_(FloatImage input, float t1, float t2, CannyKeywords keywords);

#define cannyEdges(input, t1, t2, ...) cannyEdges_((input), (t1), (t2), GREYLIB_KEYWORDS(CannyKeywords, __VA_ARGS__))

/* The thresholds of this thread's latest call that reached step 2: t1, t2 in
 * absolute mode, t1 * N and t2 * N in relative mode.  Initially 0 in every
 * thread.  Per thread: another thread's calls never change them. */
extern GREYLIB_THREAD_LOCAL float CannyThreshold1;
extern GREYLIB_THREAD_LOCAL float CannyThreshold2;

/*
 * Noise estimation
 * ----------------
 * cannyNoiseEstimate(magsqrd) estimates the noise level of an image from its
 * squared gradient magnitudes (gradientFull's third output), in the same
 * units, and returns it (>= 0), or -1.0 when the image is null or not a
 * FloatImage or a histogram or the smoothing mask cannot be made, with this
 * thread's failure text saying which ("cannyNoiseEstimate: the
 * squared-magnitude image must be a FloatImage, not a GrayImage",
 * "cannyNoiseEstimate: not enough memory for the noise histograms", ...).
 * On success CannyNoiseEstimate holds the result too.
 *
 * Steps (single precision; a step with a double constant is done in double
 * and rounded to float):
 *   max = the largest pixel (from -1); cutoff = max * 0.0225 (15% of the
 *   largest magnitude, squared); scale = 1000 / sqrt(cutoff).
 *   Every pixel v with 0 <= v <= cutoff counts in bin
 *   (int)(sqrt(v) * scale) (double) of a 1000-bin histogram; bins 0..2 are
 *   cleared.  q = the number of bins, from bin 0, whose running sum first
 *   reaches 0.4 of the total (0 for an empty histogram).  The histogram is
 *   smoothed with smoothMakeGaussianMask(clamp(q * 0.1, 5, 15), 2.5),
 *   mirrored with negated counts below bin 0 and zero beyond bin 999; the
 *   peak of largest area of the smoothed histogram (first differences) gives
 *   the position k, the first bin of its descent, and the result is
 *   ((k + 0.5) / scale)^2, the quotient in double.
 *
 * Choices for inputs the steps leave undefined:
 *   - a value that maps to bin 1000 (at the cutoff, after rounding) counts
 *     in bin 999;
 *   - NaN pixels never count and never become the maximum; an infinite
 *     maximum gives scale 0, so every finite value falls in bin 0 (cleared)
 *     and the infinity itself, whose bin is not a number, is not counted;
 *   - an image without pixels, or whose largest value is 0 or less, or so
 *     small that the cutoff is 0 in single precision, gives 0.0: it holds no
 *     measurable gradient, so none can be noise;
 *   - a smoothed histogram without a peak (it never falls: nothing counted,
 *     or every count piled against bin 999) gives 0.0, "no noise resolved":
 *     relative thresholds then fall to their 1e-5 floor and every maximum
 *     above it is marked, as suits a noise-free image.
 * Counts are kept as exact integers and converted to float (identical to
 * float counting up to 2^24 per bin, and still exact beyond).
 *
 * The three histograms (hist, hists, histd: float vectors of 1000) belong
 * to the calling thread: made on its first call, kept until the thread
 * ends; a failed creation is retried on the next call.  A failed call
 * leaves CannyNoiseEstimate unchanged.  Calls may run in several threads at
 * once.
 */
float cannyNoiseEstimate(FloatImage magsqrd);

/* The result of this thread's latest successful estimate (initially 0 in
 * every thread); per thread like CannyThreshold1/2. */
extern GREYLIB_THREAD_LOCAL float CannyNoiseEstimate;

#ifdef __cplusplus
}
#endif

#endif
