/* threads: how many threads the library's own multi-core routines may use */
#ifndef GREYLIB_CORE_THREADS_H
#define GREYLIB_CORE_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A few routines share the rows of a large image among several threads of
 * their own: cannyEdges (gradient, maximum test and noise histogram) and
 * gradientFull and its relatives.  They start at most greyThreads() threads
 * (counting the calling one), and fewer for small images.  Their results are
 * the same to the last bit whatever the number.  Routines that take a thread
 * count as an argument (bandsmooth, tileblur) follow that argument instead.
 *
 * greySetThreads(n) sets the number for routines called from the calling
 * thread from now on: n >= 1 that many, n <= 0 the default, one per processor
 * the process may run on (its affinity mask, read once; at least 1).  The setting belongs to the calling thread:
 * a new thread starts with the default, and other threads' settings never
 * change it.  A program that runs several images at once on its own threads
 * gives each of them its share; greySetThreads(1) keeps every routine on the
 * calling thread.
 */
void greySetThreads(int n);

/* The number in force for the calling thread: at least 1. */
int greyThreads(void);

#ifdef __cplusplus
}
#endif

#endif
