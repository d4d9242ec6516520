/* canny_testing: views into the Canny module's state and an allocation hook, for tests only */
#ifndef GREYLIB_EDGES_CANNY_TESTING_H
#define GREYLIB_EDGES_CANNY_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* The calling thread's noise histograms (1000 bins each) as its latest estimate left them:
 * counts, smoothed counts, first differences.  Null before the first
 * successful creation. */
const float *cannyTestingHist(void);
const float *cannyTestingHists(void);
const float *cannyTestingHistd(void);

/* Quantile count and smoothing sigma of this thread's latest estimate that got that far. */
int cannyTestingLastQuantile(void);
float cannyTestingLastSigma(void);

/* What a Canny allocation is for, as the allocation hook is told. */
enum {
    CANNY_ALLOC_WORK_STACK = 1,   /* the hysteresis work stack */
    CANNY_ALLOC_HISTOGRAM = 2,    /* creation of a noise histogram */
    CANNY_ALLOC_MASK = 4,         /* the noise histogram's smoothing mask */
    CANNY_ALLOC_GRADIENT_ROWS = 8 /* the rolling gradient rows of a call without gradient keywords */
};

/* Called before each of the calling thread's allocations in the module, with
 * what it is for; a zero return makes that allocation fail as if memory had
 * run out.  Null (the default) lets every allocation go ahead.  Per thread:
 * other threads keep their own hook. */
typedef int (*CannyAllocationHook)(unsigned what);
void cannyTestingSetAllocationHook(CannyAllocationHook hook);

/* The fewest pixels a band of rows may have when a large image is shared
 * among threads (default 2^18), for the calling thread; 0 restores the
 * default.  Lets tests cut small images into many bands. */
void cannyTestingSetBandPixels(unsigned long pixels);

#ifdef __cplusplus
}
#endif

#endif
