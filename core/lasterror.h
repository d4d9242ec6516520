/* lasterror: why the last refused call of this thread failed, as a short sentence */
#ifndef GREYLIB_CORE_LASTERROR_H
#define GREYLIB_CORE_LASTERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Every routine of the library that returns null or -1 because it refused an
 * argument, could not read or write a file, or ran out of memory first leaves
 * a short sentence saying why in a text kept per thread, for instance
 *
 *     camera.png: truncated PNG file (the image data ends early)
 *     cannyEdges: the input image must be a FloatImage, not a GrayImage
 *
 * A sentence names the routine, argument or file at fault and the reason; it
 * has no final full stop and no line break.  The text belongs to the calling
 * thread: other threads' failures never change it.
 *
 * Success leaves the text alone (as errno does): test the return value first,
 * then read greyLastError() to say why.  greyClearError() empties it, for a
 * caller that wants to know whether anything failed across several calls.
 * A routine that succeeds after something it tried internally failed leaves
 * the text as it was before the call, too.
 *
 * Texts name the routine as the caller writes it (the macro name for keyword
 * routines, e.g. "splitAndMerge: ...") and, where a public routine is a
 * shorthand for another (smooth_Image_, flatblurFloat, ...), the one called.
 * When a routine fails because a routine it called failed, the text is the
 * outer routine's (read_pts puts its name before the image reader's text).
 * Families that set it: images and vectors (im_NewOrWrap_, im_Crop_Into_,
 * vec_New_), masks and smoothing, float convolution, box passes and box
 * Gaussians, gradients, split-and-merge and edge intensities, thresholding,
 * distance and run maps, point files (read_pts, pts_to_bim) and provenance
 * strings; other modules say so in their headers.  Routines whose refusals
 * are fatal assertions (four-thread smoothing, rank selection) and those that
 * never fail (colour conversion) do not use it.
 */

/* The text of this thread's last failure; "" when none since the thread
 * started or since greyClearError().  Valid until this thread's next call of
 * a library routine that fails; never null. */
const char *greyLastError(void);

/* Empties this thread's text. */
void greyClearError(void);

/*
 * Sets this thread's text from a printf format (for the library's modules and
 * for code that extends it).  Texts longer than GREY_ERROR_MAX - 1 bytes are
 * cut there, at a character boundary of UTF-8 text.  Returns -1, so that a
 * refusing routine can end with `return greySetError(...);`.
 */
#define GREY_ERROR_MAX 512
int greySetError(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
