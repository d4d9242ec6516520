/* canny_testing: views into the Canny module's state and forced failures, for tests only */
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

/* Forced failures in the calling thread, until cleared with 0: a bitwise or of these. */
enum {
    CANNY_FAIL_WORK_STACK = 1, /* the hysteresis work stack */
    CANNY_FAIL_HISTOGRAM = 2,  /* creation of a noise histogram */
    CANNY_FAIL_MASK = 4        /* the noise histogram's smoothing mask */
};
void cannyTestingFail(unsigned what);

#ifdef __cplusplus
}
#endif

#endif
