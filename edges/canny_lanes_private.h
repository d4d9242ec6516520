// canny_lanes_private: the vector kernels of the Canny module (marking, gradient rows, noise counts), written once for every lane count
//
// Included only by edges/canny.cpp, inside a namespace of its own, once for the baseline target and once under
// an AVX-512 target: no include guard, and it relies on the names canny.cpp defines before it (Row, label,
// the direction and margin constants, exact_bin, vectorLoad and vectorStore).

// Lane types of the N-lane kernels (GCC vector extensions; the 8-lane ones
// are compiled only inside AVX2 functions).
template <int N>
struct Lanes {
    typedef float F __attribute__((vector_size(4 * N)));
    typedef int32_t I __attribute__((vector_size(4 * N)));
};

// The 4-lane halves of an 8-lane vector, and the 16-byte vectors of the
// pack and mask instructions that every x86-64 processor has (so these
// helpers serve the 4-lane and, inside AVX2 functions, the 8-lane kernels).
typedef float Sse4 __attribute__((vector_size(16)));
typedef int32_t SseInt4 __attribute__((vector_size(16)));
typedef int16_t SseShort8 __attribute__((vector_size(16)));
typedef signed char SseByte16 __attribute__((vector_size(16)));

CANNY_INLINE unsigned mask4(SseInt4 c) { return static_cast<unsigned>(__builtin_ia32_movmskps((Sse4)c)); }

// Bit i set when lane i of the comparison result c is true.
template <int N>
CANNY_INLINE unsigned lane_bits(typename Lanes<N>::I c) {
    if constexpr (N == 4) {
        return mask4(c);
    } else if constexpr (N == 16) {
        return static_cast<unsigned>(_mm512_movepi32_mask(reinterpret_cast<__m512i>(c)));
    } else {
        const SseInt4 lo = __builtin_shufflevector(c, c, 0, 1, 2, 3), hi = __builtin_shufflevector(c, c, 4, 5, 6, 7);
        return mask4(lo) | mask4(hi) << 4;
    }
}

// Stores the N labels (small integers, one a lane) as N bytes.
template <int N>
CANNY_INLINE void store_labels(signed char *out, typename Lanes<N>::I labels) {
    if constexpr (N == 16) {
        _mm512_mask_cvtepi32_storeu_epi8(out, 0xffff, reinterpret_cast<__m512i>(labels));
        return;
    }
    SseInt4 lo, hi;
    if constexpr (N == 4) {
        lo = hi = labels;
    } else {
        lo = __builtin_shufflevector(labels, labels, 0, 1, 2, 3);
        hi = __builtin_shufflevector(labels, labels, 4, 5, 6, 7);
    }
    const SseShort8 shorts = __builtin_ia32_packssdw128(lo, hi);
    const SseByte16 bytes = (SseByte16)__builtin_ia32_packsswb128(shorts, shorts);
    std::memcpy(out, &bytes, N);
}

// Arc tangent of |r| <= 1 (odd polynomial of degree 17): within 2e-8 of the
// true value over [0, 1] in exact arithmetic; its float evaluation adds a
// few units of 2^-24.  Used only for decisions that keep a wide margin.
template <class F>
CANNY_INLINE F atan_unit(F t) {
    const F z = t * t;
    F p = z * 0.0028662257f - 0.0161657367f;
    p = p * z + 0.0429096138f;
    p = p * z - 0.0752896400f;
    p = p * z + 0.1065626393f;
    p = p * z - 0.1420889944f;
    p = p * z + 0.1999355085f;
    p = p * z - 0.3333314528f;
    p = p * z + 1.0f;
    return p * t;
}

// Bound on |d' - d| for the direction d' of mark_row_lanes (atan_unit), d the
// exact one rounded to float: measured at most 2.4e-7 (one unit in the last
// place of d) over a sweep of every seventh float ratio of either sign;
// forty times that is the slack.
constexpr float kDirectionSlack = 1e-5f;

// Pixels x = 1, 2, ... of an interior row, N at a time: the threshold test,
// then certain decisions only; pixels they leave open take the exact test
// (label).  Returns the first pixel left to the scalar loop.
//
// The certain decisions: with an approximate direction d' (|d' - d| <=
// kDirectionSlack), away from sector boundaries, k = (int)d' is the exact
// sector and f' = d' - k is within the slack of the exact weight f.  The
// exact A then lies within E = slack * |a2 - a1| + 2^-20 * max(|a1|, |a2|)
// of A' = (1 - f') a1 + f' a2 (the first term the weight's error, the
// second the rounding of both evaluations), and likewise B.  m below A' - E
// (or B' - E) is no maximum; m at or above both A' + E and B' + E, with the
// two intervals apart (so A != B), is one.  Directions of exactly 0, 1, 2 or
// 3 (dx == 0, dy/dx == -1, 0, 1; common in images of whole numbers) have
// f = 0 and are tested exactly: A and B are then the first neighbours.
// Lanes with a value that is not finite are always left open.
template <int N, class Strong>
CANNY_INLINE int mark_row_lanes(const Row &row, int w, float low, float high, const Strong &strong) {
    typedef typename Lanes<N>::F F;
    typedef typename Lanes<N>::I I;
    const bool whole_sectors = kDirectionFalling == 1.0f && kDirectionFlat == 2.0f && kDirectionRising == 3.0f;
    const I abs_bits = I{} + 0x7fffffff;
    auto abs = [&](F v) { return (F)((I)v & abs_bits); };
    auto pick = [](I k0, I k1, I k2, I k3, F a0, F a1, F a2, F a3) {
        return (F)(((I)a0 & k0) | ((I)a1 & k1) | ((I)a2 & k2) | ((I)a3 & k3));
    };
    auto vmax = [](F a, F b) { return a > b ? a : b; };
    const F zero = F{}, one = zero + 1.0f;
    int x = 1;
    for (; x + N < w; x += N) {
        const F m = vectorLoad<F>(row.mid + x);
        const I wanted = ~(m < low);  // NaN too: left to the exact test
        const unsigned candidate = lane_bits<N>(wanted);
        signed char *out = row.out + x;
        if (candidate == 0) {
            std::memset(out, kNotEdge, N);
            continue;
        }
        const F gx = vectorLoad<F>(row.dx + x), gy = vectorLoad<F>(row.dy + x);
        const F r = gy / gx;
        const F ar = abs(r);
        const F n = vectorLoad<F>(row.up + x), nw = vectorLoad<F>(row.up + x - 1), ne = vectorLoad<F>(row.up + x + 1);
        const F wv = vectorLoad<F>(row.mid + x - 1), e = vectorLoad<F>(row.mid + x + 1);
        const F s = vectorLoad<F>(row.down + x), sw = vectorLoad<F>(row.down + x - 1),
                se = vectorLoad<F>(row.down + x + 1);
        // Each value below kHuge in magnitude (and none NaN) when the sum of
        // their magnitudes is, which costs one test instead of eleven: a sum
        // that grows too large only leaves its lanes to the exact test.
        const F magnitude_sum = ((abs(m) + abs(n)) + (abs(nw) + abs(ne))) + ((abs(wv) + abs(e)) + (abs(s) + abs(sw))) +
                                ((abs(se) + abs(gx)) + abs(gy));
        const I all_finite = magnitude_sum < kHuge;

        // Approximate direction: atan |r| from the ratio folded into [0, 1].
        const F t = (ar < one ? ar : one) / (ar < one ? one : ar);
        F angle = atan_unit(t);
        angle = ar > one ? 1.57079632679f - angle : angle;
        angle = r < zero ? -angle : angle;
        const F d = angle * 1.27323954474f + 2.0f;
        const I k = __builtin_convertvector(d, I);
        const F f = d - __builtin_convertvector(k, F);
        I sure = all_finite & (gx != zero) & (f > kDirectionSlack) & (f < 1.0f - kDirectionSlack) & (k >= 0) & (k < 4);
        const I k0 = k == 0, k1 = k == 1, k2 = k == 2, k3 = k == 3;
        const F a1 = pick(k0, k1, k2, k3, s, sw, e, se), a2 = pick(k0, k1, k2, k3, sw, wv, se, s);
        const F b1 = pick(k0, k1, k2, k3, n, ne, wv, nw), b2 = pick(k0, k1, k2, k3, ne, e, nw, n);
        const F g = one - f;
        const F a = g * a1 + f * a2, b = g * b1 + f * b2;
        const F ea = kDirectionSlack * abs(a2 - a1) + vmax(abs(a1), abs(a2)) * kMarginScale + kMarginFloor;
        const F eb = kDirectionSlack * abs(b2 - b1) + vmax(abs(b1), abs(b2)) * kMarginScale + kMarginFloor;
        const I below = (m < a - ea) | (m < b - eb);
        const I apart = (a + ea < b - eb) | (b + eb < a - ea);
        const I above = (m >= a + ea) & (m >= b + eb) & apart;
        I no = sure & below, yes = sure & above & wanted;
        if (whole_sectors) {
            const I vertical = gx == zero;
            const I along = ~vertical & (r == zero);
            const I rising = r == one, falling = r == -1.0f;
            const I exact = all_finite & (vertical | along | rising | falling);
            const F ea1 = pick(vertical, falling, along, rising, s, sw, e, se);
            const F eb1 = pick(vertical, falling, along, rising, n, ne, wv, nw);
            const I is_max = (m >= ea1) & (m >= eb1) & (ea1 != eb1);
            yes |= exact & is_max & wanted;
            no |= exact & ~is_max;
        }
        const I strong_lane = yes & (m >= high);
        const I labels = (yes & kWeak) ^ (strong_lane & (kWeak ^ kEdge));
        store_labels<N>(out, labels);
        for (unsigned open = candidate & ~lane_bits<N>(no | yes); open; open &= open - 1) {
            const int i = __builtin_ctz(open);
            out[i] = label(row, x + i, low, high, strong);
        }
        for (unsigned bits = candidate & lane_bits<N>(strong_lane); bits; bits &= bits - 1)
            strong(x + __builtin_ctz(bits));
    }
    return x;
}

// Row j of the gradient from input rows j and j+1, N cells at a time.
template <int N>
CANNY_INLINE void gradient_cells(const float *r0, const float *r1, float *gx, float *gy, float *mag, int w) {
    int i = 0;
    if constexpr (N > 1) {
        typedef typename Lanes<N>::F F;
        for (; i + N < w; i += N) {
            const F a = vectorLoad<F>(r0 + i), b = vectorLoad<F>(r0 + i + 1);
            const F c = vectorLoad<F>(r1 + i), d = vectorLoad<F>(r1 + i + 1);
            const F p = d - a, q = b - c;
            const F x = p + q, y = p - q;
            vectorStore(gx + i, x);
            vectorStore(gy + i, y);
            vectorStore(mag + i, x * x + y * y);
        }
    }
    for (; i + 1 < w; ++i) {
        const float p = r1[i + 1] - r0[i], q = r0[i + 1] - r1[i];
        const float x = p + q, y = p - q;
        gx[i] = x;
        gy[i] = y;
        mag[i] = x * x + y * y;
    }
    if (w > 0) gx[w - 1] = gy[w - 1] = mag[w - 1] = 0.0f;
}

// Counts the N values x (held also in v, for the lanes settled one by one) in
// table[lane % kTables], as count_small_values does.
template <int N>
CANNY_INLINE void count_group(typename Lanes<N>::F x, const float *v, const Bins &bins,
                              uint32_t (&table)[kTables][kBins + 1]) {
    typedef typename Lanes<N>::F F;
    typedef typename Lanes<N>::I I;
    // The bin is first found in single precision, whose error here stays
    // below 2^-12 of a bin; only a value that close to a bin boundary needs
    // settling, by comparison with the boundaries on either side.
    const I last = I{} + (kBins - 1), spare = I{} + kSpareBin;
    // Bins 0 to 2 are cleared after counting: only values of bin 3 or more
    // up to the cutoff need a count, and groups with none (flat stretches,
    // strong edges) need no more work.
    const I valid = (x >= bins.least[3]) & (x <= bins.cutoff);
    if (!lane_bits<N>(valid)) return;
    F root;
    if constexpr (N == 4) {
        root = __builtin_ia32_sqrtps(x);
    } else if constexpr (N == 16) {
        root = reinterpret_cast<F>(_mm512_maskz_sqrt_ps(0xffff, reinterpret_cast<__m512>(x)));
    } else {
        const Sse4 lo = __builtin_shufflevector(x, x, 0, 1, 2, 3), hi = __builtin_shufflevector(x, x, 4, 5, 6, 7);
        root = __builtin_shufflevector(__builtin_ia32_sqrtps(lo), __builtin_ia32_sqrtps(hi), 0, 1, 2, 3, 4, 5, 6, 7);
    }
    const F position = root * bins.scale;
    I b = __builtin_convertvector(position, I);
    const F frac = position - __builtin_convertvector(b, F);
    // A valid value lies in bin 3 or above, so b is at least 2.
    const I unsure = valid & ((frac < 0x1p-10f) | (frac > 1.0f - 0x1p-10f));
    const unsigned redo = lane_bits<N>(unsure);
    if (redo) {
        // The true bin is b - 1, b or b + 1 (b is at most 1000 here).
        if constexpr (N == 16) {
            // exact_bin's own arithmetic, eight lanes at a time in double
            // precision (square root and product correctly rounded, then
            // truncated), for the whole group.
            typedef double D8 __attribute__((vector_size(64)));
            typedef float F8 __attribute__((vector_size(32)));
            typedef int32_t I8 __attribute__((vector_size(32)));
            const D8 scale = D8{} + static_cast<double>(bins.scale);
            auto exact_half = [&](F8 half) {
                const D8 wide = __builtin_convertvector(half, D8);
                const D8 root = reinterpret_cast<D8>(_mm512_maskz_sqrt_pd(0xff, reinterpret_cast<__m512d>(wide)));
                return __builtin_convertvector(root * scale, I8);
            };
            const I8 lo = exact_half(__builtin_shufflevector(x, x, 0, 1, 2, 3, 4, 5, 6, 7));
            const I8 hi = exact_half(__builtin_shufflevector(x, x, 8, 9, 10, 11, 12, 13, 14, 15));
            const I exact = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            b = unsure ? exact : b;
        } else {
            int32_t bin[N];
            std::memcpy(bin, &b, sizeof bin);
            for (unsigned k = redo; k; k &= k - 1) {
                const int lane = __builtin_ctz(k);
                const int r = bin[lane];
                bin[lane] = r + (v[lane] >= bins.least[r + 1]) - (v[lane] < bins.least[r]);
            }
            std::memcpy(&b, bin, sizeof bin);
        }
    }
    b = b > last ? last : b;
    b = valid ? b : spare;
    int32_t bin[N];
    std::memcpy(bin, &b, sizeof bin);
    for (int k = 0; k < N; ++k) ++table[k % kTables][bin[k]];
}

// count_small_values over v[0 .. i-1], N at a time; returns i.
template <int N>
CANNY_INLINE size_t count_lanes(const float *v, size_t n, const Bins &bins, uint32_t (&table)[kTables][kBins + 1]) {
    typedef typename Lanes<N>::F F;
    size_t i = 0;
    for (; i + N <= n; i += N) count_group<N>(vectorLoad<F>(v + i), v + i, bins, table);
    return i;
}

// The squared magnitudes of cells i .. i+N-1 of the gradient row made from
// input rows r0 and r1, as gradient_cells computes them.
template <int N>
CANNY_INLINE typename Lanes<N>::F magnitudes_at(const float *r0, const float *r1, int i) {
    typedef typename Lanes<N>::F F;
    const F a = vectorLoad<F>(r0 + i), b = vectorLoad<F>(r0 + i + 1);
    const F c = vectorLoad<F>(r1 + i), d = vectorLoad<F>(r1 + i + 1);
    const F p = d - a, q = b - c;
    const F x = p + q, y = p - q;
    return x * x + y * y;
}

// The largest of `best` and the squared magnitudes of cells 0 .. i-1 of the
// gradient row made from input rows r0 and r1, N cells at a time (as
// gradient_cells); returns i and leaves the maximum in `best`.
template <int N>
CANNY_INLINE int largest_lanes(const float *r0, const float *r1, int w, float &best) {
    typedef typename Lanes<N>::F F;
    F top = F{} + best;
    int i = 0;
    for (; i + N < w; i += N) {
        const F m = magnitudes_at<N>(r0, r1, i);
        top = m > top ? m : top;
    }
    float lane[N];
    std::memcpy(lane, &top, sizeof lane);
    for (float v : lane) best = v > best ? v : best;
    return i;
}

// count_small_values of cells 0 .. i-1 of the gradient row made from input
// rows r0 and r1, N cells at a time; returns i.
template <int N>
CANNY_INLINE int count_row_lanes(const float *r0, const float *r1, int w, const Bins &bins,
                                 uint32_t (&table)[kTables][kBins + 1]) {
    typedef typename Lanes<N>::F F;
    int i = 0;
    for (; i + N < w; i += N) {
        const F m = magnitudes_at<N>(r0, r1, i);
        float v[N];
        std::memcpy(v, &m, sizeof v);
        count_group<N>(m, v, bins, table);
    }
    return i;
}

// The largest of `best` and v[0 .. i-1], 4N then N values at a time (four
// chains keep the comparisons from waiting on each other); returns i and
// leaves the maximum in `best`.
template <int N>
CANNY_INLINE size_t largest_values(const float *v, size_t n, float &best) {
    typedef typename Lanes<N>::F F;
    F top[4];
    for (F &t : top) t = F{} + best;
    size_t i = 0;
    for (; i + 4 * N <= n; i += 4 * N)
        for (int k = 0; k < 4; ++k) {
            const F x = vectorLoad<F>(v + i + k * N);
            top[k] = x > top[k] ? x : top[k];
        }
    for (; i + N <= n; i += N) {
        const F x = vectorLoad<F>(v + i);
        top[0] = x > top[0] ? x : top[0];
    }
    for (const F &t : top) {
        float lane[N];
        std::memcpy(lane, &t, sizeof lane);
        for (float x : lane) best = x > best ? x : best;
    }
    return i;
}
