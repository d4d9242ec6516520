/* optlang_testing: hooks into the option module's state for its tests and fuzzers, not for programs */
#ifndef GREYLIB_ARGS_OPTLANG_TESTING_H
#define GREYLIB_ARGS_OPTLANG_TESTING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Forgets everything the option module holds and releases its storage: the
 * parsed options, the loop variables, the leading number, the "called before"
 * mark and an allocation limit.  Afterwards `cl_init` may be called again, as
 * in a new process.  The program's option table stays as `cl_init` left it
 * (sorted); pass a fresh copy to the next call.
 */
void optlangTestingReset(void);

/*
 * Lets the next `after` allocations of the module succeed and makes the ones
 * after them fail, to exercise the out-of-memory paths; a negative `after`
 * removes the limit.
 */
void optlangTestingFailAllocations(long after);

/* The error code of the last restriction evaluation: 0 when it succeeded. */
int optlangTestingEvalError(void);

/*
 * The most bytes that texts made by restriction evaluations (literals, copied
 * values, joins, with their bookkeeping) held at once since the last call of
 * this routine or of optlangTestingReset; each call starts a new count.
 */
size_t optlangTestingPeakTextBytes(void);

#ifdef __cplusplus
}
#endif

#endif
