/* keyword_testing: hooks into the keyword cache for tests and fuzzers only */
#ifndef GREYLIB_ARGS_KEYWORD_TESTING_H
#define GREYLIB_ARGS_KEYWORD_TESTING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frees every cache entry and normalised list and forgets the calling thread's
 * memo, so that its next test starts from an empty cache.  Call it only while
 * no other thread that has used the module is still running: another thread's
 * memo would still point into the freed lists. */
void kwTestingReset(void);

/* Parses a text as the cache would, without touching the cache: returns its
 * normalised list (free() it), or null after the parse or allocation warning. */
char *kwTestingNormalise(const char *text);

/* Replaces the allocator of cache entries, normalised lists and long parse
 * buffers (null restores malloc).  The replacement must return memory that
 * free() accepts, or null to simulate exhaustion.  Set it only while no other
 * thread is inside _kwSpec_ or kwTestingNormalise. */
typedef void *(*KwAllocator)(size_t bytes);
void kwTestingSetAllocator(KwAllocator allocator);

#ifdef __cplusplus
}
#endif

#endif
