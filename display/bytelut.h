/* bytelut: passes a run of bytes through a 256-entry lookup table */
#ifndef GREYLIB_DISPLAY_BYTELUT_H
#define GREYLIB_DISPLAY_BYTELUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Replaces, for i = 0 .. len-1, byte i by table[data[i]].  With `buffer` null
 * or equal to `data` the result is written back into `data`; otherwise it goes
 * to `buffer` (at least len bytes) and `data` is left unchanged.  Each source
 * byte is read before its own position is written, so in place and into a
 * buffer give the same bytes.  Buffers that overlap `data` at any other offset
 * are not supported.  len may be 0; with len > 0, `data` and `table` must not
 * be null.  The lookup is unrolled sixteen-fold.
 *
 * Returns data + len, the address just past the last source byte.
 * Reentrant: keeps no state; the table is only read.
 */
unsigned char *ucharRemap(unsigned char *data, size_t len, const unsigned char *table, unsigned char *buffer);

#ifdef __cplusplus
}
#endif

#endif
