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

#ifdef __cplusplus
}
#endif

#endif
