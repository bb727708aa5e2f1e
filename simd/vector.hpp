// The vectors of the SIMD layer: the compilers' generic vectors, loads and
// stores at any alignment, and each level's native vector, Native<L>, with
// the operations the kernels need.
//
// Each lane of a vector is one binary64 (or integer) operation, exactly as
// the scalar code does it, so a kernel gives the same bits on every level.
// A kernel is written once over Native<L> and compiled per level
// (dispatch.hpp); it takes the number of lanes and registers from there and
// spells no width.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dispatch.hpp"

namespace veldra::simd {

// The compilers' generic vectors: lane-wise + - * & | ^ ~ on them are the
// scalar operations. Comparisons go through Native<L> (GCC lowers generic
// vector comparisons lane by lane before inlining them into a level).
template <class T, int N>
using vec __attribute__((vector_size(N * sizeof(T)))) = T;

// Fixed four-lane vectors, for scalar loops compiled as clones.
using v4d = vec<double, 4>;
using v4l = vec<std::int64_t, 4>;
using v4i = vec<std::int32_t, 4>;

// Unaligned loads and stores: byte-addressed, any alignment.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const void* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline void store(void* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}
// One element of type T at a byte address, through a type of alignment 1
// that may alias anything: what memcpy does, but GCC keeps the element in a
// register of its kind (an 8-byte memcpy may go through an integer register
// and the stack).
template <class T>
using unaligned [[gnu::aligned(1), gnu::may_alias]] = T;
template <class T>
[[gnu::always_inline]] inline T load1(const void* p) {
    return *static_cast<const unaligned<T>*>(p);
}
template <class T>
[[gnu::always_inline]] inline void store1(void* p, T v) {
    *static_cast<unaligned<T>*>(p) = v;
}

// The magnitude: the sign bit cleared (NaNs keep their payload); the same
// for a vector of doubles below.
inline double abs(double x) { return __builtin_fabs(x); }

// A vector of N lanes of T, wrapped in a struct: the kernels' bodies are
// compiled for no level of their own (they are inlined into one), and Clang
// refuses a bare vector wider than such a body's registers as an argument or
// result of the level's operations, though a struct of one is fine. Lane-wise
// + - * & | ~, also with a scalar on one side, are the scalar operations.
template <class T, int N>
struct Vec {
    vec<T, N> v;
    [[gnu::always_inline]] T operator[](int l) const { return v[l]; }
};
#define VELDRA_SIMD_OP_(op)                                                                       \
    template <class T, int N>                                                                     \
    [[gnu::always_inline]] inline Vec<T, N> operator op(Vec<T, N> a, Vec<T, N> b) {               \
        return {a.v op b.v};                                                                      \
    }                                                                                             \
    template <class T, int N>                                                                     \
    [[gnu::always_inline]] inline Vec<T, N> operator op(Vec<T, N> a, std::type_identity_t<T> b) { \
        return {a.v op b};                                                                        \
    }                                                                                             \
    template <class T, int N>                                                                     \
    [[gnu::always_inline]] inline Vec<T, N> operator op(std::type_identity_t<T> a, Vec<T, N> b) { \
        return {a op b.v};                                                                        \
    }
VELDRA_SIMD_OP_(+)
VELDRA_SIMD_OP_(-)
VELDRA_SIMD_OP_(*)
VELDRA_SIMD_OP_(&)
VELDRA_SIMD_OP_(|)
#undef VELDRA_SIMD_OP_
template <class T, int N>
[[gnu::always_inline]] inline Vec<T, N> operator~(Vec<T, N> a) {
    return {~a.v};
}
template <int N>
[[gnu::always_inline]] inline Vec<double, N> abs(Vec<double, N> x) {
    using I = vec<std::int64_t, N>;
    return {reinterpret_cast<vec<double, N>>(reinterpret_cast<I>(x.v) & 0x7fffffffffffffffLL)};
}

// Native<L>: the vector of level L's registers and its operations, each
// compiled for L and inlined into the kernels there.
//   lanes, registers   doubles per vector; vector registers of the level
//   D, I, M            vector of doubles, of 64-bit integers, lane mask
//   load(p), store(p, v)  any alignment (store: D or I)
//   load_part(p, n), store_part(p, v, n)  the first n lanes (0 <= n < lanes)
//                      of doubles, no other byte read or written (the other
//                      lanes load as zeros)
//   broadcast(x), zero()  x (a double or an integer) in every lane; zeros
//   sqrt(v)            correctly rounded square root
//   residual(s, x)     s*s - x exactly (one rounding; exact where s is the
//                      rounded square root of x and nothing over- or underflows)
//   less(a, b)         lanes where a < b (false with a NaN)
//   select(m, a, b)    a where m is set, else b (D or I)
//   larger(a, b)       a where a > b, else b (so b with a NaN on either side,
//                      and of two zeros): select(less(b, a), a, b) in one step
//   both(m, n)         lanes set in m and in n
//   bits(m)            bit l set where lane l of m is set
//   as_bits(v), as_doubles(i)  the same bits as the other type
template <Level L>
struct Native;

// What every level's vector shares, `lanes` doubles; ATTR compiles each
// operation for its level (GCC lowers vector code compiled for a lower
// level in pieces, before it is inlined), and the loads and stores are the
// level's unaligned ones (a copy into the struct may go through the stack).
#define VELDRA_SIMD_COMMON_(ATTR, LANES, REGISTERS, LOADU, STOREU, IVEC, STOREU_I)    \
    static constexpr int lanes = LANES;                                               \
    static constexpr int registers = REGISTERS;                                       \
    using D = Vec<double, LANES>;                                                     \
    using I = Vec<std::int64_t, LANES>;                                               \
    ATTR D load(const void* p) { return {LOADU(static_cast<const double*>(p))}; }     \
    ATTR void store(void* p, D v) { STOREU(static_cast<double*>(p), v.v); }           \
    ATTR void store(void* p, I v) {                                                   \
        STOREU_I(static_cast<IVEC*>(p), reinterpret_cast<IVEC>(v.v));                 \
    }                                                                                 \
    ATTR D zero() { return D{}; }                                                     \
    ATTR I as_bits(D v) { return {reinterpret_cast<vec<std::int64_t, LANES>>(v.v)}; } \
    ATTR D as_doubles(I v) { return {reinterpret_cast<vec<double, LANES>>(v.v)}; }

template <>
struct Native<Level::baseline> {
    VELDRA_SIMD_COMMON_([[gnu::always_inline]] static inline, 2, 16, _mm_loadu_pd, _mm_storeu_pd,
                        __m128i, _mm_storeu_si128)
    using M = I;  // all ones where set
    [[gnu::always_inline]] static D broadcast(double x) { return {_mm_set1_pd(x)}; }
    [[gnu::always_inline]] static I broadcast(std::int64_t x) {
        return {reinterpret_cast<vec<std::int64_t, 2>>(_mm_set1_epi64x(x))};
    }
    // Two lanes: a part is the first one, or none, at any alignment (the
    // intrinsics _mm_load_sd and _mm_store_sd dereference a double*, which
    // must be aligned).
    [[gnu::always_inline]] static D load_part(const void* p, int n) {
        return n ? D{_mm_set_sd(load1<double>(p))} : D{};
    }
    [[gnu::always_inline]] static void store_part(void* p, D v, int n) {
        if (n) store1(p, _mm_cvtsd_f64(v.v));
    }
    [[gnu::always_inline]] static D sqrt(D v) { return {_mm_sqrt_pd(v.v)}; }
    [[gnu::always_inline]] static D larger(D a, D b) { return {_mm_max_pd(a.v, b.v)}; }
    // Dekker's product: s*s as hi*hi + 2*hi*lo + lo*lo with halves of 26 bits.
    [[gnu::always_inline]] static D residual(D s, D x) {
        const D c = 134217729.0 * s;  // 2^27 + 1
        const D hi = c - (c - s);
        const D lo = s - hi;
        const D p = s * s;
        return (p - x) + (((hi * hi - p) + 2.0 * hi * lo) + lo * lo);
    }
    [[gnu::always_inline]] static M less(D a, D b) { return as_bits({_mm_cmplt_pd(a.v, b.v)}); }
    [[gnu::always_inline]] static D select(M m, D a, D b) {
        return as_doubles((as_bits(a) & m) | (as_bits(b) & ~m));
    }
    [[gnu::always_inline]] static I select(M m, I a, I b) { return (a & m) | (b & ~m); }
    [[gnu::always_inline]] static M both(M m, M n) { return m & n; }
    [[gnu::always_inline]] static unsigned bits(M m) {
        return static_cast<unsigned>(_mm_movemask_pd(as_doubles(m).v));
    }
};

#if VELDRA_MAX_ISA_LEVEL >= 3
#define VELDRA_SIMD_V3_ [[gnu::target("arch=" VELDRA_SIMD_ARCH_V3)]] static inline
template <>
struct Native<Level::v3> {
    VELDRA_SIMD_COMMON_(VELDRA_SIMD_V3_, 4, 16, _mm256_loadu_pd, _mm256_storeu_pd, __m256i,
                        _mm256_storeu_si256)
    using M = I;  // all ones where set
    VELDRA_SIMD_V3_ D broadcast(double x) { return {_mm256_set1_pd(x)}; }
    VELDRA_SIMD_V3_ I broadcast(std::int64_t x) {
        return {reinterpret_cast<vec<std::int64_t, 4>>(_mm256_set1_epi64x(x))};
    }
    // Masked: the lanes left out are neither read nor written (nor fault).
    VELDRA_SIMD_V3_ __m256i part_mask(int n) {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    VELDRA_SIMD_V3_ D load_part(const void* p, int n) {
        return {_mm256_maskload_pd(static_cast<const double*>(p), part_mask(n))};
    }
    VELDRA_SIMD_V3_ void store_part(void* p, D v, int n) {
        _mm256_maskstore_pd(static_cast<double*>(p), part_mask(n), v.v);
    }
    VELDRA_SIMD_V3_ D sqrt(D v) { return {_mm256_sqrt_pd(v.v)}; }
    VELDRA_SIMD_V3_ D larger(D a, D b) { return {_mm256_max_pd(a.v, b.v)}; }
    VELDRA_SIMD_V3_ D residual(D s, D x) { return {_mm256_fmsub_pd(s.v, s.v, x.v)}; }
    VELDRA_SIMD_V3_ M less(D a, D b) { return as_bits({_mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ)}); }
    VELDRA_SIMD_V3_ D select(M m, D a, D b) {
        return {_mm256_blendv_pd(b.v, a.v, as_doubles(m).v)};
    }
    VELDRA_SIMD_V3_ I select(M m, I a, I b) {
        return as_bits(select(m, as_doubles(a), as_doubles(b)));
    }
    VELDRA_SIMD_V3_ M both(M m, M n) { return m & n; }
    VELDRA_SIMD_V3_ unsigned bits(M m) {
        return static_cast<unsigned>(_mm256_movemask_pd(as_doubles(m).v));
    }
};
#undef VELDRA_SIMD_V3_
#endif

#if VELDRA_MAX_ISA_LEVEL >= 4
#define VELDRA_SIMD_V4_ [[gnu::target("arch=" VELDRA_SIMD_ARCH_V4)]] static inline
template <>
struct Native<Level::v4> {
    VELDRA_SIMD_COMMON_(VELDRA_SIMD_V4_, 8, 32, _mm512_loadu_pd, _mm512_storeu_pd, __m512i,
                        _mm512_storeu_si512)
    using M = __mmask8;
    VELDRA_SIMD_V4_ D broadcast(double x) { return {_mm512_set1_pd(x)}; }
    VELDRA_SIMD_V4_ I broadcast(std::int64_t x) {
        return {reinterpret_cast<vec<std::int64_t, 8>>(_mm512_set1_epi64(x))};
    }
    // Masked: the lanes left out are neither read nor written (nor fault).
    VELDRA_SIMD_V4_ D load_part(const void* p, int n) {
        return {_mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << n) - 1), p)};
    }
    VELDRA_SIMD_V4_ void store_part(void* p, D v, int n) {
        _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << n) - 1), v.v);
    }
    VELDRA_SIMD_V4_ D sqrt(D v) {
        return {_mm512_mask_sqrt_pd(v.v, 0xff, v.v)};  // every lane; no undefined source
    }
    VELDRA_SIMD_V4_ D residual(D s, D x) { return {_mm512_fmsub_pd(s.v, s.v, x.v)}; }
    VELDRA_SIMD_V4_ D larger(D a, D b) { return {_mm512_mask_max_pd(a.v, 0xff, a.v, b.v)}; }
    VELDRA_SIMD_V4_ M less(D a, D b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OQ); }
    VELDRA_SIMD_V4_ D select(M m, D a, D b) { return {_mm512_mask_blend_pd(m, b.v, a.v)}; }
    VELDRA_SIMD_V4_ I select(M m, I a, I b) {
        return {reinterpret_cast<vec<std::int64_t, 8>>(_mm512_mask_blend_epi64(
            m, reinterpret_cast<__m512i>(b.v), reinterpret_cast<__m512i>(a.v)))};
    }
    VELDRA_SIMD_V4_ M both(M m, M n) { return static_cast<M>(m & n); }
    VELDRA_SIMD_V4_ unsigned bits(M m) { return m; }
};
#undef VELDRA_SIMD_V4_
#endif
#undef VELDRA_SIMD_COMMON_

}  // namespace veldra::simd
