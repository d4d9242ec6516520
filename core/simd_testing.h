/* simd_testing: the vector switch for tests only (never installed) */
#ifndef GREYLIB_CORE_SIMD_TESTING_H
#define GREYLIB_CORE_SIMD_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* How far the library's vector paths may go. */
enum {
    SIMD_TESTING_SCALAR = 0, /* no vector path: what GREYLIB_NOVECTOR=1 selects */
    SIMD_TESTING_4LANE = 1,  /* 4-lane (16-byte) vector paths only */
    SIMD_TESTING_8LANE = 2,  /* 4-lane and 8-lane AVX2 paths, no 16-lane AVX-512 ones */
    SIMD_TESTING_ALL = 3     /* every path the processor runs, 16-lane AVX-512 ones too (the default) */
};

/*
 * Sets the level for the whole process, overriding GREYLIB_NOVECTOR.  Results
 * are identical at every level.  Set it while no other thread is inside the
 * library.  Other values are taken as SIMD_TESTING_ALL.
 */
void simdTestingSetLevel(int level);

/* The level in force (GREYLIB_NOVECTOR's until a test sets one). */
int simdTestingLevel(void);

#ifdef __cplusplus
}
#endif

#endif
