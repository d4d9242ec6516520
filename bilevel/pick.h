/* pick: the value of a given rank, and the fraction of values at or below a value */
#ifndef GREYLIB_BILEVEL_PICK_H
#define GREYLIB_BILEVEL_PICK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Returns the value that would stand at index k if vals[0 .. n-1] were sorted
 * ascending (rank 0 is the smallest).  A k above n-1 is taken as n-1.  Returns 0
 * when n < 1 or k < 0, without touching `vals` (which may then be null).
 *
 * Works in place and allocates nothing: the array is reordered (its contents as
 * a multiset stay), and the final order is fixed.  The selection is a
 * quickselect on the range low..high still holding rank k:
 *   - k == low gives the minimum of the range, k == high its maximum, with
 *     nothing moved (so k == 0 or k >= n-1 leave the array untouched);
 *   - the pivot is the larger of vals[low] and the first later value that
 *     differs from it (none: every value is equal and vals[low] is returned);
 *   - partition: bottom = low, top = high; repeat { move top down while
 *     vals[top] >= pivot; move bottom up while vals[bottom] < pivot; swap them
 *     if top >= bottom } while bottom < top;
 *   - continue with bottom..high when top < k, else with low..top.
 * Expected linear time.  Values are compared as signed 32-bit numbers.
 */
int32_t pickNth(int32_t *vals, int n, int k);

/*
 * The number of entries vals[i] (0 <= i < n) with vals[i] <= v, divided by n in
 * double precision; 1.0 when n is 0, zero (count 0 divided by n) when n is
 * negative.  The array is only read.  A null `vals` is a fatal assertion
 * "!(vals != (long *)NULL)", whatever n.
 */
double frac_lower(const int32_t *vals, int n, int32_t v);

#ifdef __cplusplus
}
#endif

#endif
