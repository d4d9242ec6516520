// simd_private: the one switch for every vector path, and the vector helpers the kernels share
//
// Private to the library (never installed, C++ only).  Every module with vector code follows one
// convention:
//  - Each vector kernel is a named function beside its scalar twin, and both compute every
//    result with the same sequence of float operations, so their results agree to the last bit.
//  - The module asks vectorEnabled() (and vectorHasAvx2() for 8-lane kernels, vectorHasAvx512()
//    for 16-lane ones) once per call and runs the scalar twin when it says no.  Nothing else decides between the paths.
//  - The switch is process-wide.  It starts on, unless the environment variable
//    GREYLIB_NOVECTOR is set to a non-empty value other than "0" when it is first read; tests
//    set it (and may also hold back the 16-lane, or the 8- and 16-lane, paths) through
//    core/simd_testing.h.
//    The test suites of modules with vector code are run both ways.
#ifndef GREYLIB_CORE_SIMD_PRIVATE_H
#define GREYLIB_CORE_SIMD_PRIVATE_H

#include <cstring>

namespace greylib {

// True when vector paths may be used (see above).  Thread-safe; cheap after the first call.
// 4-lane (16-byte) kernels need nothing else: every x86-64 processor runs them.
bool vectorEnabled();

// True when 8-lane vector paths may be used and the processor runs AVX2 instructions.
bool vectorHasAvx2();

// True when 16-lane vector paths may be used and the processor runs the AVX-512 foundation,
// byte/word, double/quadword and vector-length instructions (and AVX2).  A kernel compiled
// for them names the target "avx512f,avx512bw,avx512dq,avx512vl,avx2".
bool vectorHasAvx512();

// Four floats, the lane type of the 4-lane kernels (GCC vector extension: lane-wise + - * /).
typedef float Float4 __attribute__((vector_size(16)));

// Unaligned vector load and store of any vector type V (or float) through memcpy, which the
// compiler turns into one move.  They are always inlined, so no vector crosses a call boundary
// (hence no ABI warning for 8-lane types used from AVX2 functions).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class V>
[[gnu::always_inline]] inline V vectorLoad(const float *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void vectorStore(float *p, V v) {
    std::memcpy(p, &v, sizeof v);
}
#pragma GCC diagnostic pop

// 4 x 4 transpose in place: lane j of vector i becomes lane i of vector j.
[[gnu::always_inline]] inline void vectorTranspose4(Float4 &a, Float4 &b, Float4 &c, Float4 &d) {
    const Float4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const Float4 ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const Float4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const Float4 cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
    c = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
    d = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
}

}  // namespace greylib

#endif
