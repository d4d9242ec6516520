/* threadlocal: the storage class of the library's per-thread public variables */
#ifndef GREYLIB_CORE_THREADLOCAL_H
#define GREYLIB_CORE_THREADLOCAL_H

/*
 * GREYLIB_THREAD_LOCAL declares a public variable of which every thread has
 * its own copy, in C11 and in C++ alike (CannyThreshold1, FlatblurApproxSigma
 * and the like).  Each copy starts at its constant initial value when the
 * thread starts.  gcc and clang take __thread in C++: the variables are
 * constant initialised and trivially destroyed, so plain thread-local storage
 * serves, without the access wrapper that C++ thread_local variables of
 * other files get.
 */
#ifndef GREYLIB_THREAD_LOCAL
#if defined(__cplusplus) && defined(__GNUC__)
#define GREYLIB_THREAD_LOCAL __thread
#elif defined(__cplusplus)
#define GREYLIB_THREAD_LOCAL thread_local
#else
#define GREYLIB_THREAD_LOCAL _Thread_local
#endif
#endif

#endif
