/* flatblur_testing: the box-pass sequence for an explicit width row, for tests only (never installed; C++ only) */
#ifndef GREYLIB_FILTERS_FLATBLUR_TESTING_H
#define GREYLIB_FILTERS_FLATBLUR_TESTING_H

#include "filters/flatblur.h"

#ifdef __cplusplus
namespace greylib {
/*
 * Steps 2 and 3 of the Gaussian approximation for an explicit width row (the
 * public routines pass the table row of their sigma): passes are the leading
 * widths of 2 or more, at most FLATBLUR_MAX_PASSES.  `image` is a GrayImage or
 * a FloatImage (by its type code); `out` as for the public routines.  Returns
 * null, with the failure text set, for the same faults as the public routines
 * or when no width is 2 or more; an odd number of even widths is the fatal
 * assertion.  Leaves FlatblurApproxSigma alone.
 */
FloatImage flatblurWidthsUsingStorage(void *image, const unsigned char (&widths)[FLATBLUR_MAX_PASSES], FloatImage out);
}  // namespace greylib
#endif

#endif
