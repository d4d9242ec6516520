/* tileblur: Gaussian smoothing of an image's four quarters in four threads */
#ifndef GREYLIB_FILTERS_TILEBLUR_H
#define GREYLIB_FILTERS_TILEBLUR_H

#include "core/image.h"
#include "core/vector.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Smooths a GrayImage or FloatImage with a Gaussian mask (see filters/smooth.h)
 * by cutting it into four quarters and smoothing each, as an image of its own,
 * in a thread of its own with smooth_Image_.  The quarters do not overlap, so
 * each repeats its own edge pixels at the seams: with half-width h of the mask,
 * pixels within h of the middle column or middle row come from the quarter's
 * repeated edge instead of their neighbours across the seam; all others equal
 * whole-image smoothing exactly.
 *
 * Quarters, for an input of width W and height H (counted from its first
 * pixel): the left ones cover columns [0, W/2), the right ones [W/2, W); the
 * top ones rows [0, H/2), the bottom ones [H/2, H) (halves rounded down).  For
 * an odd W or H the right or bottom quarters are thus one pixel wider or
 * higher, and every pixel of the result is smoothed.
 *
 * Returns a new FloatImage of the input's width and height with xbase and
 * ybase 0, owned by the caller (free it with im_Free_(out, IMAGE_FLOAT)).
 * It never returns null: every failure is a fatal assertion reported through
 * _panic (kind "Assert failure", module id "", file "tileblur"), which ends the
 * program:
 *   "!(image != NULL)"            the image is null (before any thread starts);
 *   "!(type != ColorImage)"       the image is a ColorImage (before any thread
 *                                 starts: its float colour quarters have no
 *                                 place in the float result);
 *   "!(out != NULL)"              the result cannot be created;
 *   "!(tdata[i] != NULL)"         a work record cannot be allocated;
 *   "!(inpiece != NULL)"          a worker cannot copy its quarter;
 *   "!(outpiece != NULL)"         smooth_Image_ refuses a quarter: the mask is
 *                                 null or empty, too long for the quarter (the
 *                                 halves W/2 and H/2 must both exceed 2h; with
 *                                 sigma 1 at extent 4 an 18 x 18 image is the
 *                                 smallest square), the pixel type is not grey
 *                                 or float, or memory runs out.
 *
 * Threads: the calling thread starts four workers, one per quarter, and joins
 * them in quarter order; it smooths nothing itself unless a worker cannot be
 * started, in which case that quarter is smoothed in the calling thread.  The
 * input and the mask are only read; each worker writes only its own quarter of
 * the result.  The routine keeps no state.
 */
FloatImage smoothImage_mp(void *image, FloatVector mask);

#ifdef __cplusplus
}
#endif

#endif
