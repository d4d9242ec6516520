/* bandsmooth: separable Gaussian smoothing on several threads, identical to one-thread smoothing */
#ifndef GREYLIB_FILTERS_BANDSMOOTH_H
#define GREYLIB_FILTERS_BANDSMOOTH_H

#include "core/image.h"
#include "core/vector.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Smooths an image with a mask exactly as smooth_ImageUsingStorage_ does
 * (filters/smooth.h), to the last bit, for every input type it accepts
 * (GrayImage and FloatImage give a FloatImage, ColorImage a FloatColorImage),
 * every size, base and mask, with lent or created storage; but the work is
 * shared among `workers` threads.
 *
 * The image is cut into horizontal bands of output rows, one per thread (the
 * calling thread takes the first).  Unlike smoothImage_mp (filters/tileblur.h)
 * there are no seams: every band reads the source rows within the mask's
 * half-width h above and below it, and the edge pixels repeated at the
 * borders are those of the whole image.  Bands start at multiples of 16 rows
 * and hold at least max(16, 2h + 1) rows, so a small image gets fewer threads
 * than asked for (one when it has fewer than twice that many rows); a thread
 * that cannot be started has its band smoothed in the calling thread.
 *
 * `workers`: the number of threads; 0 or less means one per processor
 * (bandsmoothWorkers()).
 *
 * Storage, results and ownership are those of smooth_ImageUsingStorage_:
 * `scratch` and `output` are lent images or null; a lent scratch ends up
 * holding the row-smoothed input transposed; a lent output keeps its bases; a
 * created output has the input's bases and belongs to the caller (free it with
 * im_Free_(output, its type code)).  A FloatImage may be smoothed in place
 * (output = input); that is done on one thread, since every band would read
 * rows that its neighbours overwrite.
 *
 * Returns the output, or null with the reason in greyLastError()
 * (core/lasterror.h) when
 *   - the image or the mask is null, or the mask is empty;
 *   - 2h is not smaller than the image's width or not smaller than its height;
 *   - the image is not a GrayImage, FloatImage or ColorImage;
 *   - a lent scratch shares the input's or the output's pixels, or is not of
 *     the result type with width = image height and height = image width;
 *   - a lent output is not of the result type and the image's size;
 *   - memory runs out.
 * Nothing created is left behind then.  A lent output or scratch is untouched
 * by every refusal; when memory runs out in one thread while others have
 * already smoothed their bands, the lent images hold those bands.  Never ends
 * the process.
 *
 * Thread safety: keeps no state; calls with their own output and scratch may
 * run at the same time, sharing the mask and the input.
 */
void *bandsmooth_ImageUsingStorage_(void *image, FloatVector mask, void *scratch, void *output, int workers);

/*
 * bandsmooth_ImageUsingStorage_(image's generic handle, mask, null, null,
 * workers): a new image owned by the caller, with the input's bases and
 * exactly the pixels of smooth_Image_(image, mask), or null (greyLastError()
 * says why).  `image` may be the handle of any image type, or null.
 */
void *bandsmooth_Image_(void *image, FloatVector mask, int workers);

/* The number of threads that `workers` 0 stands for: the processors this
 * process may run on, at least 1. */
int bandsmoothWorkers(void);

#ifdef __cplusplus
}
#endif

#endif
