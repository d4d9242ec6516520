/* gradient: 2x2 difference gradients of float images */
#ifndef GREYLIB_FILTERS_GRADIENT_H
#define GREYLIB_FILTERS_GRADIENT_H

#include "core/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Every routine differentiates a FloatImage with one 2x2 operator.  For the
 * cell whose top-left pixel is (i, j), counted from the image's first pixel,
 *     a = (i, j)   b = (i+1, j)
 *     c = (i, j+1) d = (i+1, j+1)
 * dx = (b - a) + (d - c) and dy = (c - a) + (d - b), in single precision and
 * not halved: each is twice the gradient across the cell.  The value is stored
 * at (i, j) of each output; the last column and the last row are 0.
 *
 * Outputs are out-parameters: the address of the caller's FloatImage variable.
 * A variable holding null gets a new FloatImage of the input's size with bases
 * 0 (the caller then owns it); a variable holding an image has it overwritten,
 * and that image must be a FloatImage of the input's width and height (its
 * bases do not matter: pixels are matched from each image's first pixel).
 * An output may be the input itself.
 *
 * Result: 0 on success; -1 when the input or an out-parameter address is null,
 * the input or a supplied output is not a FloatImage, a supplied output has
 * another size, or a new output cannot be created.  On failure, images created
 * by the call are released and their variables set back to null, and no pixel
 * of any supplied image has been written.
 *
 * Last-bit evaluation orders: with p = d - a and q = b - c, gradientFull,
 * gradientXandY, gradientMagSqrd and gradientMag form dx = p + q and
 * dy = p - q; gradientX forms ((d - a) + b) - c and gradientY (c - a) + (d - b).
 * gradientMagSqrd is (p+q)*(p+q) + (p-q)*(p-q); gradientMag is its square root
 * taken in double and rounded to float; gradientFull's third output is
 * dx*dx + dy*dy of the dx and dy it stores (the squared magnitude).
 *
 * Threads: an image of at least 2 x 2^18 pixels is shared among
 * greyThreads() threads (core/threads.h: one per processor unless the calling
 * thread set another number; one band of rows each, at least 2^18 pixels a band; the calling
 * thread takes the first and waits for the others), with values identical to
 * one thread's.  When an output overlaps the input the call stays on the
 * calling thread; a thread that cannot be started has its band done by the
 * calling thread.  The routines may be called from several threads at once
 * on different outputs.
 */
int gradientFull(FloatImage image, FloatImage *dx, FloatImage *dy, FloatImage *magsqrd);
int gradientX(FloatImage image, FloatImage *dx);
int gradientY(FloatImage image, FloatImage *dy);
int gradientXandY(FloatImage image, FloatImage *dx, FloatImage *dy);
int gradientMagSqrd(FloatImage image, FloatImage *magsqrd);
int gradientMag(FloatImage image, FloatImage *mag);

#ifdef __cplusplus
}
#endif

#endif
