/* magic: reads whitespace-separated image-file header tokens and collects their "#" comments */
#ifndef GREYLIB_TEXT_MAGIC_H
#define GREYLIB_TEXT_MAGIC_H

#include <stdio.h>

#include "core/dynstr.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A header is a sequence of tokens separated by white space (space, tab,
 * newline, vertical tab, form feed, carriage return).  A "#" starts a comment
 * that runs to the end of its line; the comment acts as the newline that ends
 * it, and its text (the characters after "#", the final newline included) is
 * appended to the calling thread's comment store, owned by this module.
 * Comments of several headers accumulate until magicStart() empties the store.
 *
 * The routines return 0 on success and -1 on failure; end of file is not told
 * apart from a malformed token, and nothing is printed.  Every byte, 0xFF
 * included, is a character; only the stream's end of file ends the input.
 *
 * The comment store and the token scratch string are per thread: each thread
 * collects the comments of the headers it reads, so files may be read on
 * several threads at once (each stream by one thread).  They live until the
 * thread ends.
 */

/* Empties the calling thread's comment store (creating it on first use).  0,
 * or -1 when it cannot be created. */
int magicStart(void);

/* A new string holding a copy of the calling thread's comment store ("" before
 * any comment); the caller owns it and releases it with strFree.  Null when out
 * of memory. */
DynStr magicComment(void);

/* The next character of the stream (0 to 255), a comment being replaced by the
 * newline that ends it; -1 for a null stream, at end of file (also inside a
 * comment, whose characters read so far stay in the store) or when the store
 * cannot grow. */
int magicGetChar(FILE *stream);

/*
 * Reads an unsigned decimal integer after skipping white space and comments.
 * Digits accumulate modulo 2^32 (the result is that 32-bit pattern as an int).
 * The character after the last digit ends the number and is consumed; a
 * comment there counts as its newline.  -1 when the first non-space character
 * is not a digit (that character is consumed; signs are not accepted) and when
 * end of file follows the last digit; then *value is left alone.  `value` may
 * be null, which reads and discards the number.
 */
int magicGetInt(FILE *stream, int *value);

/*
 * Reads one token (characters up to the next white space, which is consumed)
 * into *string after skipping white space and comments.  A variable holding
 * null receives a new string (capacity 10) that the caller owns, even when the
 * call then fails.  -1 for a null address or stream, when the string cannot be
 * created or grow, at end of file before the token (the string is then empty)
 * and at end of file inside the token (the string keeps the characters read).
 */
int magicGetString(FILE *stream, DynStr *string);

/*
 * Reads a token as magicGetString does, into a module-owned per-thread scratch
 * string, and converts it with sscanf's "%f" as in the C locale (a decimal
 * point, whatever locale the program has set, so a header reads the same in
 * every program).  0 when the conversion succeeds, storing the number in *value
 * unless `value` is null; -1 otherwise, leaving *value alone.  Conversion
 * stops at the first character that cannot continue the number, so "3.5x"
 * gives 3.5.
 */
int magicGetFloat(FILE *stream, float *value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
