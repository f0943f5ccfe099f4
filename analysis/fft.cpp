#include "analysis/fft.h"

#include <cmath>

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "analysis/q15.h"
#include "core/fatal.h"
#include "dos/dosrt.h"
#include "dos/program_data.h"

PROGRAM_STATE int16_t fft_points = 0;
PROGRAM_STATE int16_t* SineTable = nullptr;
PROGRAM_STATE int16_t* BitReversed = nullptr;

// The transform is defined word by word: radix-2 stages on N/2 complex
// values with a halving at each stage, then the split step, in the
// arithmetic of analysis/q15.h. Lengths
// from 64 to 1024 run a vectorised form of exactly that arithmetic; it works
// on private copies of the buffer's real and imaginary parts (with the twiddles
// rearranged to match, once per build) and gives the same words as the plain
// form, which serves the other lengths.

namespace {

constexpr int kMaxPoints = 1024;
constexpr int kMaxComplex = kMaxPoints / 2;
// Complex values per vector run.
constexpr int kRun = 16;

// Processors with AVX2 get a second copy of the vectorised transform, chosen
// when the program is loaded.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define FFT_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define FFT_TARGETS
#endif
// The helpers are inlined so that each copy compiles them for its processor.
#if defined(__GNUC__)
#define FFT_INLINE inline __attribute__((always_inline))
#else
#define FFT_INLINE inline
#endif

[[noreturn]] void allocation_failed(const char* message) {
    fatal_exit(message);
}

bool vector_length(int n) {
    return n >= 64 && n <= kMaxPoints && (n & (n - 1)) == 0;
}

// --- the plain form ------------------------------------------------------------

// x1 = (x1 + W x2) / 2 and x2 = (x1 - W x2) / 2 with the negated twiddle
// (s, c), rounded down.
void plain_butterfly(int16_t* p1, int16_t* p2, int32_t s, int32_t c) {
    const int32_t re1 = p1[0], im1 = p1[1], re2 = p2[0], im2 = p2[1];
    const int32_t tr = q15::sum_of_products(re2, c, im2, s);
    const int32_t a = (re1 - tr) >> 1;
    const int32_t ti = q15::difference_of_products(re2, s, im2, c);
    const int32_t b = (im1 - ti) >> 1;
    p1[0] = int16_t(a);
    p2[0] = int16_t(a + tr);
    p2[1] = int16_t(b);
    p1[1] = int16_t(b + ti);
}

// One pair of the split step: A and B are bins k and N/2 - k, (s, c) the
// twiddle of A's slot.
struct SplitResult {
    int32_t a_re, a_im, b_re, b_im;
};

FFT_INLINE SplitResult split_pair(int32_t a_re, int32_t a_im, int32_t b_re, int32_t b_im, int32_t s,
                                  int32_t c) {
    const int32_t s_re = a_re + b_re, d_re = a_re - b_re;
    const int32_t s_im = a_im + b_im, d_im = a_im - b_im;
    const int32_t t1 = q15::difference_of_products(s_im, c, d_re, s);
    const int32_t t2 = q15::sum_of_products(s_im, s, d_re, c);
    const int32_t half = (s_re - t1) >> 1;
    const int32_t e = (t2 - d_im) >> 1;
    return {half, d_im + e, t1 + half, e};
}

void plain_transform(int16_t* x, int n) {
    for (int h = n / 4; h >= 1; h >>= 1) {
        int g = 0;
        for (int start = 0; start < n / 2; start += 2 * h, ++g) {
            const int32_t s = SineTable[2 * g], c = SineTable[2 * g + 1];
            for (int j = 0; j < h; ++j)
                plain_butterfly(x + 2 * (start + j), x + 2 * (start + j + h), s, c);
        }
    }
    x[0] = int16_t(x[0] + x[1]);
    x[1] = 0;
    for (int i = 1, j = n / 2 - 1; i <= j; ++i, --j) {
        const int a = BitReversed[i], b = BitReversed[j];
        const SplitResult r =
            split_pair(x[a], x[a + 1], x[b], x[b + 1], SineTable[a], SineTable[a + 1]);
        x[a] = int16_t(r.a_re);
        x[a + 1] = int16_t(r.a_im);
        x[b] = int16_t(r.b_re);
        x[b + 1] = int16_t(r.b_im);
    }
}

// --- the vectorised form ---------------------------------------------------------
//
// Layout. The buffer's complex values (slots) are split into arrays of real
// and imaginary parts. Stages with a half span of 16 or more pair runs of
// consecutive slots under one twiddle. The stage with half span 8 runs on
// half-width runs. For the last three stages the slots are dealt four ways,
// quarter r holding slots 4k + r; there the stage with half span 4 pairs
// neighbours within a quarter, and those with 2 and 1 pair whole quarters,
// each lane with its own twiddle. The split step pairs slot m (bin k) with
// the slot of bin N/2 - k, the mirror image of m within [2^r, 2^(r+1)) where
// 2^r is m's highest bit: in
// slot order the pairs run forwards from the front and backwards from the
// back of each such block.

// Twiddles rearranged from SineTable by build_fft_tables.
struct Twiddles {
    int16_t sin[kMaxComplex], cos[kMaxComplex];                    // pair g
    int16_t even_sin[kMaxComplex / 4], even_cos[kMaxComplex / 4];  // pair 2k
    int16_t odd_sin[kMaxComplex / 4], odd_cos[kMaxComplex / 4];    // pair 2k + 1
    // For the split step, by the slot at the front of a block: the twiddle
    // of the pair's even slot.
    int16_t split_sin[kMaxComplex], split_cos[kMaxComplex];
};
// Rearranged for the length of the tables at each build.
PROGRAM_CACHE Twiddles twiddles;

void arrange_twiddles(int n) {
    Twiddles& t = twiddles;
    const int complex = n / 2;
    for (int g = 0; g < complex; ++g) {
        t.sin[g] = SineTable[2 * g];
        t.cos[g] = SineTable[2 * g + 1];
    }
    for (int k = 0; k < complex / 4; ++k) {
        t.even_sin[k] = t.sin[2 * k];
        t.even_cos[k] = t.cos[2 * k];
        t.odd_sin[k] = t.sin[2 * k + 1];
        t.odd_cos[k] = t.cos[2 * k + 1];
    }
    for (int block = 2; block < complex; block *= 2) {
        for (int u = 0; u < block / 2; ++u) {
            const int front = block + u, back = 2 * block - 1 - u;
            const int even = (u & 1) ? back : front;
            t.split_sin[front] = t.sin[even];
            t.split_cos[front] = t.cos[even];
        }
    }
}

struct Butterfly {
    int16_t re1, im1, re2, im2;
};

// The butterfly in 16-bit lanes. A product p = H * 2^16 + L is taken as its
// signed high half H and unsigned low half L. For tr = (re2 c + im2 s) >> 15
// that gives tr = 2 q + r with q = H1 + H2 + carry(L1 + L2) and r the top bit
// of L1 + L2. With re1 = 2 p + t, (re1 - tr) >> 1 = p - q - (r and not t).
// Only the low 16 bits of q are needed, so everything stays within 16 bits;
// ti = (re2 s - im2 c) >> 15 likewise, with a borrow.
FFT_INLINE Butterfly butterfly(int16_t re1, int16_t im1, int16_t re2, int16_t im2, int16_t s,
                               int16_t c) {
    const int16_t h1 = q15::high_half(re2, c), h2 = q15::high_half(im2, s);
    const int16_t h3 = q15::high_half(re2, s), h4 = q15::high_half(im2, c);
    const uint16_t l1 = q15::low_half(re2, c), l2 = q15::low_half(im2, s);
    const uint16_t l3 = q15::low_half(re2, s), l4 = q15::low_half(im2, c);
    const uint16_t low_r = uint16_t(l1 + l2), low_i = uint16_t(l3 - l4);
    const uint16_t q_r = uint16_t(h1 + h2 + (low_r < l1));
    const uint16_t q_i = uint16_t(h3 - h4 - (l3 < l4));
    const uint16_t r_r = low_r >> 15, r_i = low_i >> 15;
    const uint16_t a = uint16_t((re1 >> 1) - q_r - (r_r & ~re1));
    const uint16_t b = uint16_t((im1 >> 1) - q_i - (r_i & ~im1));
    return {int16_t(a), int16_t(b + q_i + q_i + r_i), int16_t(a + q_r + q_r + r_r), int16_t(b)};
}

#if defined(__wasm_simd128__)
// WebAssembly's vectors have no 16-bit multiply-high, so there the butterfly
// runs eight at a time in 32-bit lanes, exactly as the plain form computes
// it: whole products, sums and shifts, and the low words of the results.

struct Butterfly8 {
    v128_t re1, im1, re2, im2;
};

FFT_INLINE v128_t low_words(v128_t lo, v128_t hi) {
    return wasm_i16x8_shuffle(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
}

FFT_INLINE Butterfly8 butterfly8(v128_t re1, v128_t im1, v128_t re2, v128_t im2, v128_t s,
                                 v128_t c) {
    const v128_t tr_lo = wasm_i32x4_shr(
        wasm_i32x4_add(wasm_i32x4_extmul_low_i16x8(re2, c), wasm_i32x4_extmul_low_i16x8(im2, s)),
        15);
    const v128_t tr_hi = wasm_i32x4_shr(
        wasm_i32x4_add(wasm_i32x4_extmul_high_i16x8(re2, c), wasm_i32x4_extmul_high_i16x8(im2, s)),
        15);
    const v128_t ti_lo = wasm_i32x4_shr(
        wasm_i32x4_sub(wasm_i32x4_extmul_low_i16x8(re2, s), wasm_i32x4_extmul_low_i16x8(im2, c)),
        15);
    const v128_t ti_hi = wasm_i32x4_shr(
        wasm_i32x4_sub(wasm_i32x4_extmul_high_i16x8(re2, s), wasm_i32x4_extmul_high_i16x8(im2, c)),
        15);
    const v128_t a_lo = wasm_i32x4_shr(wasm_i32x4_sub(wasm_i32x4_extend_low_i16x8(re1), tr_lo), 1);
    const v128_t a_hi = wasm_i32x4_shr(wasm_i32x4_sub(wasm_i32x4_extend_high_i16x8(re1), tr_hi), 1);
    const v128_t b_lo = wasm_i32x4_shr(wasm_i32x4_sub(wasm_i32x4_extend_low_i16x8(im1), ti_lo), 1);
    const v128_t b_hi = wasm_i32x4_shr(wasm_i32x4_sub(wasm_i32x4_extend_high_i16x8(im1), ti_hi), 1);
    return {
        low_words(a_lo, a_hi), low_words(wasm_i32x4_add(b_lo, ti_lo), wasm_i32x4_add(b_hi, ti_hi)),
        low_words(wasm_i32x4_add(a_lo, tr_lo), wasm_i32x4_add(a_hi, tr_hi)), low_words(b_lo, b_hi)};
}

FFT_INLINE v128_t load8(const int16_t* p) {
    return wasm_v128_load(p);
}
FFT_INLINE void store8(int16_t* p, v128_t v) {
    wasm_v128_store(p, v);
}
FFT_INLINE v128_t evens(v128_t a, v128_t b) {
    return wasm_i16x8_shuffle(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
}
FFT_INLINE v128_t odds(v128_t a, v128_t b) {
    return wasm_i16x8_shuffle(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}
FFT_INLINE v128_t zip_low(v128_t e, v128_t o) {
    return wasm_i16x8_shuffle(e, o, 0, 8, 1, 9, 2, 10, 3, 11);
}
FFT_INLINE v128_t zip_high(v128_t e, v128_t o) {
    return wasm_i16x8_shuffle(e, o, 4, 12, 5, 13, 6, 14, 7, 15);
}
FFT_INLINE v128_t reversed(v128_t v) {
    return wasm_i16x8_shuffle(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
}

// split_pair on four lanes of 32 bits.
struct Split4 {
    v128_t a_re, a_im, b_re, b_im;
};
FFT_INLINE Split4 split4(v128_t a_re, v128_t a_im, v128_t b_re, v128_t b_im, v128_t s, v128_t c) {
    const v128_t s_re = wasm_i32x4_add(a_re, b_re), d_re = wasm_i32x4_sub(a_re, b_re);
    const v128_t s_im = wasm_i32x4_add(a_im, b_im), d_im = wasm_i32x4_sub(a_im, b_im);
    const v128_t t1 =
        wasm_i32x4_shr(wasm_i32x4_sub(wasm_i32x4_mul(s_im, c), wasm_i32x4_mul(d_re, s)), 15);
    const v128_t t2 =
        wasm_i32x4_shr(wasm_i32x4_add(wasm_i32x4_mul(s_im, s), wasm_i32x4_mul(d_re, c)), 15);
    const v128_t half = wasm_i32x4_shr(wasm_i32x4_sub(s_re, t1), 1);
    const v128_t e = wasm_i32x4_shr(wasm_i32x4_sub(t2, d_im), 1);
    return {half, wasm_i32x4_add(d_im, e), wasm_i32x4_add(t1, half), e};
}

// split_pair on eight lanes of 16 bits, the results' low words kept.
FFT_INLINE Butterfly8 split8(v128_t a_re, v128_t a_im, v128_t b_re, v128_t b_im, v128_t s,
                             v128_t c) {
    const Split4 lo = split4(wasm_i32x4_extend_low_i16x8(a_re), wasm_i32x4_extend_low_i16x8(a_im),
                             wasm_i32x4_extend_low_i16x8(b_re), wasm_i32x4_extend_low_i16x8(b_im),
                             wasm_i32x4_extend_low_i16x8(s), wasm_i32x4_extend_low_i16x8(c));
    const Split4 hi = split4(wasm_i32x4_extend_high_i16x8(a_re), wasm_i32x4_extend_high_i16x8(a_im),
                             wasm_i32x4_extend_high_i16x8(b_re), wasm_i32x4_extend_high_i16x8(b_im),
                             wasm_i32x4_extend_high_i16x8(s), wasm_i32x4_extend_high_i16x8(c));
    // As the butterfly's: re1, im1 for A, re2, im2 for B.
    return {low_words(lo.a_re, hi.a_re), low_words(lo.a_im, hi.a_im), low_words(lo.b_re, hi.b_re),
            low_words(lo.b_im, hi.b_im)};
}
#endif

// L butterflies between runs 1 and 2 under one twiddle.
template <int L>
FFT_INLINE void runs(int16_t* __restrict re1, int16_t* __restrict im1, int16_t* __restrict re2,
                     int16_t* __restrict im2, int16_t s, int16_t c) {
#if defined(__wasm_simd128__)
    if constexpr (L % 8 == 0) {
        const v128_t vs = wasm_i16x8_splat(s), vc = wasm_i16x8_splat(c);
        for (int j = 0; j < L; j += 8) {
            const Butterfly8 o =
                butterfly8(load8(re1 + j), load8(im1 + j), load8(re2 + j), load8(im2 + j), vs, vc);
            store8(re1 + j, o.re1);
            store8(im1 + j, o.im1);
            store8(re2 + j, o.re2);
            store8(im2 + j, o.im2);
        }
        return;
    }
#endif
    for (int j = 0; j < L; ++j) {
        const Butterfly o = butterfly(re1[j], im1[j], re2[j], im2[j], s, c);
        re1[j] = o.re1;
        im1[j] = o.im1;
        re2[j] = o.re2;
        im2[j] = o.im2;
    }
}

// L butterflies between runs 1 and 2, lane j under twiddle j.
template <int L>
FFT_INLINE void lanes(int16_t* __restrict re1, int16_t* __restrict im1, int16_t* __restrict re2,
                      int16_t* __restrict im2, const int16_t* __restrict s,
                      const int16_t* __restrict c) {
#if defined(__wasm_simd128__)
    if constexpr (L % 8 == 0) {
        for (int j = 0; j < L; j += 8) {
            const Butterfly8 o = butterfly8(load8(re1 + j), load8(im1 + j), load8(re2 + j),
                                            load8(im2 + j), load8(s + j), load8(c + j));
            store8(re1 + j, o.re1);
            store8(im1 + j, o.im1);
            store8(re2 + j, o.re2);
            store8(im2 + j, o.im2);
        }
        return;
    }
#endif
    for (int j = 0; j < L; ++j) {
        const Butterfly o = butterfly(re1[j], im1[j], re2[j], im2[j], s[j], c[j]);
        re1[j] = o.re1;
        im1[j] = o.im1;
        re2[j] = o.re2;
        im2[j] = o.im2;
    }
}

// L butterflies between neighbours 2j and 2j + 1, under twiddle j.
template <int L>
FFT_INLINE void neighbours(int16_t* __restrict re, int16_t* __restrict im,
                           const int16_t* __restrict s, const int16_t* __restrict c) {
#if defined(__wasm_simd128__)
    if constexpr (L % 8 == 0) {
        for (int j = 0; j < L; j += 8) {
            const v128_t r0 = load8(re + 2 * j), r1 = load8(re + 2 * j + 8);
            const v128_t i0 = load8(im + 2 * j), i1 = load8(im + 2 * j + 8);
            const Butterfly8 o = butterfly8(evens(r0, r1), evens(i0, i1), odds(r0, r1),
                                            odds(i0, i1), load8(s + j), load8(c + j));
            store8(re + 2 * j, zip_low(o.re1, o.re2));
            store8(re + 2 * j + 8, zip_high(o.re1, o.re2));
            store8(im + 2 * j, zip_low(o.im1, o.im2));
            store8(im + 2 * j + 8, zip_high(o.im1, o.im2));
        }
        return;
    }
#endif
    for (int j = 0; j < L; ++j) {
        const Butterfly o =
            butterfly(re[2 * j], im[2 * j], re[2 * j + 1], im[2 * j + 1], s[j], c[j]);
        re[2 * j] = o.re1;
        im[2 * j] = o.im1;
        re[2 * j + 1] = o.re2;
        im[2 * j + 1] = o.im2;
    }
}

// The first stage (one group, under twiddle pair 0) straight from the
// buffer: kRun butterflies between the slots at x1 and x2, into the arrays.
FFT_INLINE void first_runs(const int16_t* __restrict x1, const int16_t* __restrict x2,
                           int16_t* __restrict re1, int16_t* __restrict im1,
                           int16_t* __restrict re2, int16_t* __restrict im2, int16_t s, int16_t c) {
#if defined(__wasm_simd128__)
    const v128_t vs = wasm_i16x8_splat(s), vc = wasm_i16x8_splat(c);
    for (int j = 0; j < kRun; j += 8) {
        const v128_t a0 = load8(x1 + 2 * j), a1 = load8(x1 + 2 * j + 8);
        const v128_t b0 = load8(x2 + 2 * j), b1 = load8(x2 + 2 * j + 8);
        const Butterfly8 o =
            butterfly8(evens(a0, a1), odds(a0, a1), evens(b0, b1), odds(b0, b1), vs, vc);
        store8(re1 + j, o.re1);
        store8(im1 + j, o.im1);
        store8(re2 + j, o.re2);
        store8(im2 + j, o.im2);
    }
    return;
#endif
    for (int j = 0; j < kRun; ++j) {
        const Butterfly o = butterfly(x1[2 * j], x1[2 * j + 1], x2[2 * j], x2[2 * j + 1], s, c);
        re1[j] = o.re1;
        im1[j] = o.im1;
        re2[j] = o.re2;
        im2[j] = o.im2;
    }
}

FFT_INLINE void interleave(int16_t* __restrict x, const int16_t* __restrict re,
                           const int16_t* __restrict im, int complex) {
#if defined(__wasm_simd128__)
    for (int m = 0; m < complex; m += 8) {
        const v128_t r = load8(re + m), i = load8(im + m);
        store8(x + 2 * m, zip_low(r, i));
        store8(x + 2 * m + 8, zip_high(r, i));
    }
    return;
#endif
    for (int m0 = 0; m0 < complex; m0 += kRun) {
        for (int k = 0; k < kRun; ++k) {
            x[2 * (m0 + k)] = re[m0 + k];
            x[2 * (m0 + k) + 1] = im[m0 + k];
        }
    }
}

// q0..q3[k] = v[4k + r].
template <int W>
FFT_INLINE void deal(const int16_t* __restrict v, int16_t* __restrict q0, int16_t* __restrict q1,
                     int16_t* __restrict q2, int16_t* __restrict q3, int quarter) {
#if defined(__wasm_simd128__)
    if (quarter % 8 == 0) {
        for (int k = 0; k < quarter; k += 8) {
            const int16_t* p = v + 4 * k;
            const v128_t a = load8(p), b = load8(p + 8), c = load8(p + 16), d = load8(p + 24);
            // Slots 4k and 4k + 2, then 4k + 1 and 4k + 3, of each half.
            const v128_t e1 = evens(a, b), o1 = odds(a, b), e2 = evens(c, d), o2 = odds(c, d);
            store8(q0 + k, evens(e1, e2));
            store8(q1 + k, evens(o1, o2));
            store8(q2 + k, odds(e1, e2));
            store8(q3 + k, odds(o1, o2));
        }
        return;
    }
#endif
    for (int k0 = 0; k0 < quarter; k0 += W) {
        for (int k = k0; k < k0 + W; ++k) {
            q0[k] = v[4 * k];
            q1[k] = v[4 * k + 1];
            q2[k] = v[4 * k + 2];
            q3[k] = v[4 * k + 3];
        }
    }
}

template <int W>
FFT_INLINE void gather(int16_t* __restrict v, const int16_t* __restrict q0,
                       const int16_t* __restrict q1, const int16_t* __restrict q2,
                       const int16_t* __restrict q3, int quarter) {
#if defined(__wasm_simd128__)
    if (quarter % 8 == 0) {
        for (int k = 0; k < quarter; k += 8) {
            const v128_t a = load8(q0 + k), b = load8(q1 + k), c = load8(q2 + k), d = load8(q3 + k);
            const v128_t e1 = zip_low(a, c), e2 = zip_high(a, c);
            const v128_t o1 = zip_low(b, d), o2 = zip_high(b, d);
            int16_t* p = v + 4 * k;
            store8(p, zip_low(e1, o1));
            store8(p + 8, zip_high(e1, o1));
            store8(p + 16, zip_low(e2, o2));
            store8(p + 24, zip_high(e2, o2));
        }
        return;
    }
#endif
    for (int k0 = 0; k0 < quarter; k0 += W) {
        for (int k = k0; k < k0 + W; ++k) {
            v[4 * k] = q0[k];
            v[4 * k + 1] = q1[k];
            v[4 * k + 2] = q2[k];
            v[4 * k + 3] = q3[k];
        }
    }
}

FFT_INLINE int32_t select(int32_t mask, int32_t when_set, int32_t otherwise) {
    return otherwise ^ ((when_set ^ otherwise) & mask);
}

// L pairs of one block of the split step: the front slots f[u] and the
// back slots b[-u]. The pair's A is its even slot: the front one for even u.
template <int L>
FFT_INLINE void split_run(int16_t* __restrict f_re, int16_t* __restrict f_im,
                          int16_t* __restrict b_re, int16_t* __restrict b_im,
                          const int16_t* __restrict s, const int16_t* __restrict c) {
#if defined(__wasm_simd128__)
    if constexpr (L % 8 == 0) {
        const v128_t odd = wasm_i16x8_make(0, -1, 0, -1, 0, -1, 0, -1);
        for (int u = 0; u < L; u += 8) {
            const v128_t fr = load8(f_re + u), fi = load8(f_im + u);
            const v128_t br = reversed(load8(b_re - u - 7)), bi = reversed(load8(b_im - u - 7));
            const Butterfly8 r =
                split8(wasm_v128_bitselect(br, fr, odd), wasm_v128_bitselect(bi, fi, odd),
                       wasm_v128_bitselect(fr, br, odd), wasm_v128_bitselect(fi, bi, odd),
                       load8(s + u), load8(c + u));
            store8(f_re + u, wasm_v128_bitselect(r.re2, r.re1, odd));
            store8(f_im + u, wasm_v128_bitselect(r.im2, r.im1, odd));
            store8(b_re - u - 7, reversed(wasm_v128_bitselect(r.re1, r.re2, odd)));
            store8(b_im - u - 7, reversed(wasm_v128_bitselect(r.im1, r.im2, odd)));
        }
        return;
    }
#endif
    for (int u = 0; u < L; ++u) {
        const int32_t odd = -(u & 1);
        const int32_t fr = f_re[u], fi = f_im[u], br = b_re[-u], bi = b_im[-u];
        const SplitResult r = split_pair(select(odd, br, fr), select(odd, bi, fi),
                                         select(odd, fr, br), select(odd, fi, bi), s[u], c[u]);
        f_re[u] = int16_t(select(odd, r.b_re, r.a_re));
        f_im[u] = int16_t(select(odd, r.b_im, r.a_im));
        b_re[-u] = int16_t(select(odd, r.a_re, r.b_re));
        b_im[-u] = int16_t(select(odd, r.a_im, r.b_im));
    }
}

// The pairs of the block [block, 2 block), L at a time.
template <int L>
FFT_INLINE void split_block(int16_t* re, int16_t* im, int block) {
    for (int u = 0; u < block / 2; u += L) {
        const int front = block + u, back = 2 * block - 1 - u;
        split_run<L>(re + front, im + front, re + back, im + back, twiddles.split_sin + front,
                     twiddles.split_cos + front);
    }
}

// W: lanes per run in the four-way part; a quarter holds at least 2 W slots.
template <int W>
FFT_INLINE void vector_transform(int16_t* __restrict x, int complex) {
    alignas(32) int16_t re[kMaxComplex], im[kMaxComplex];
    alignas(32) int16_t qre[kMaxComplex], qim[kMaxComplex];
    const Twiddles& t = twiddles;
    const int quarter = complex / 4;

    const int half = complex / 2;
    for (int j = 0; j < half; j += kRun) {
        first_runs(x + 2 * j, x + 2 * (j + half), re + j, im + j, re + j + half, im + j + half,
                   t.sin[0], t.cos[0]);
    }
    for (int h = half / 2; h >= kRun; h /= 2) {
        for (int g = 0, base = 0; base < complex; ++g, base += 2 * h) {
            for (int j = base; j < base + h; j += kRun)
                runs<kRun>(re + j, im + j, re + j + h, im + j + h, t.sin[g], t.cos[g]);
        }
    }
    for (int g = 0, base = 0; base < complex; ++g, base += 16)
        runs<8>(re + base, im + base, re + base + 8, im + base + 8, t.sin[g], t.cos[g]);

    int16_t* qr[4] = {qre, qre + quarter, qre + 2 * quarter, qre + 3 * quarter};
    int16_t* qi[4] = {qim, qim + quarter, qim + 2 * quarter, qim + 3 * quarter};
    deal<W>(re, qr[0], qr[1], qr[2], qr[3], quarter);
    deal<W>(im, qi[0], qi[1], qi[2], qi[3], quarter);
    // Half span 4: slots 4k + r and 4(k + 1) + r for even k, twiddle k / 2.
    for (int r = 0; r < 4; ++r) {
        for (int g = 0; g < quarter / 2; g += W)
            neighbours<W>(qr[r] + 2 * g, qi[r] + 2 * g, t.sin + g, t.cos + g);
    }
    // Half span 2: quarters 0 and 2, 1 and 3; slot 4k + r is in group k.
    for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < quarter; k += W)
            lanes<W>(qr[r] + k, qi[r] + k, qr[r + 2] + k, qi[r + 2] + k, t.sin + k, t.cos + k);
    }
    // Half span 1: quarters 0 and 1 in group 2k, 2 and 3 in group 2k + 1.
    for (int k = 0; k < quarter; k += W) {
        lanes<W>(qr[0] + k, qi[0] + k, qr[1] + k, qi[1] + k, t.even_sin + k, t.even_cos + k);
        lanes<W>(qr[2] + k, qi[2] + k, qr[3] + k, qi[3] + k, t.odd_sin + k, t.odd_cos + k);
    }
    gather<W>(re, qr[0], qr[1], qr[2], qr[3], quarter);
    gather<W>(im, qi[0], qi[1], qi[2], qi[3], quarter);

    const int16_t bin0 = int16_t(re[0] + im[0]);
    // Slot 1 holds bin N/4, which pairs with itself and keeps B's values.
    {
        const SplitResult r = split_pair(re[1], im[1], re[1], im[1], t.sin[1], t.cos[1]);
        re[1] = int16_t(r.b_re);
        im[1] = int16_t(r.b_im);
    }
    // Runs of min(16, block / 2) pairs: every run starts at an even u.
    split_block<1>(re, im, 2);
    split_block<2>(re, im, 4);
    split_block<4>(re, im, 8);
    split_block<8>(re, im, 16);
    for (int block = 32; block < complex; block *= 2) split_block<kRun>(re, im, block);
    re[0] = bin0;
    im[0] = 0;
    interleave(x, re, im, complex);
}

FFT_TARGETS void vector_fft(int16_t* x, int n) {
    switch (n) {
        case 64:
            vector_transform<4>(x, n / 2);
            break;
        case 128:
            vector_transform<8>(x, n / 2);
            break;
        default:
            vector_transform<kRun>(x, n / 2);
            break;
    }
}

// floor(-32768 sin(theta) + 0.5) (or cos) at theta = i 2 pi / n in extended
// precision. In double the value is within 1e-10 of that (theta within an
// ulp, sin and cos within one, the product and sum rounded once each), so
// the double's floor is taken unless it lies within 1e-8 of an integer; then
// the extended formula decides. Extended precision is software on some
// hosts (the page's), where it costs microseconds an entry.
int16_t twiddle(int i, int n, bool cosine) {
    const double angle = double(i) * 6.283185307179586 / n;
    const double y = (cosine ? std::cos(angle) : std::sin(angle)) * -32768.0 + 0.5;
    const double whole = std::floor(y);
    if (y - whole > 1e-8 && whole + 1 - y > 1e-8) return int16_t(whole);
    const long double theta = static_cast<long double>(i) * 6.283185307179586 / n;
    return int16_t(std::floor((cosine ? std::cos(theta) : std::sin(theta)) * -32768.0 + 0.5f));
}

}  // namespace

void build_fft_tables(int16_t n) {
    // Tables that were not freed are not reused.
    if (SineTable || BitReversed) free_fft_tables();
    fft_points = n;
    SineTable = static_cast<int16_t*>(dosrt::malloc(size_t(n) * sizeof(int16_t)));
    if (!SineTable) allocation_failed("Error allocating memory for Sine table.");
    BitReversed = static_cast<int16_t*>(dosrt::malloc(size_t(n / 2) * sizeof(int16_t)));
    if (!BitReversed) allocation_failed("Error allocating memory for BitReversed.");

    // Twice the bit reversal of i over log2(N/2) bits, highest bit first.
    for (int i = 0; i < n / 2; ++i) {
        int e = 0;
        for (int d = n / 4; d > 0; d >>= 1) e = ((i & d) ? n / 2 : 0) + (e >> 1);
        BitReversed[i] = int16_t(e);
    }
    for (int i = 0; i < n / 2; ++i) {
        SineTable[BitReversed[i]] = twiddle(i, n, false);
        SineTable[BitReversed[i] + 1] = twiddle(i, n, true);
    }
    if (vector_length(n)) arrange_twiddles(n);
}

void free_fft_tables() {
    if (BitReversed) dosrt::free(BitReversed);
    if (SineTable) dosrt::free(SineTable);
    BitReversed = nullptr;
    SineTable = nullptr;
    fft_points = 0;
}

void real_fft(int16_t* buffer) {
    // Without tables there is nothing to transform with.
    if (!SineTable || !BitReversed || fft_points < 2) return;
    if (vector_length(fft_points))
        vector_fft(buffer, fft_points);
    else
        plain_transform(buffer, fft_points);
}
