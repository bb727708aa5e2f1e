// The SIMD layer of the kernel modules: vector types, loads and stores, and
// the instruction-set levels a kernel is compiled for and chosen from at run
// time.
//
// Vectors are the compilers' generic vectors: each lane is one binary64 (or
// integer) operation, exactly as the scalar code does it, so a kernel gives
// the same bits on every level. Only the width of the machine code changes.
//
// Levels, lowest first: the baseline (x86-64), x86-64-v3 (AVX2, FMA) and
// x86-64-v4 (AVX-512). VELDRA_MAX_ISA_LEVEL caps them at compile time, as the
// number of the highest level allowed (1, 3 or 4; default 4): no code for a
// level above it is generated, and none is chosen.
//
// Two ways to compile a kernel per level:
// - VELDRA_SIMD_CLONES on a plain (non-template) function: the compiler emits
//   one clone per level and the loader picks one on first call. The default.
// - simd::dispatch(kernel, args...) by hand, where `kernel` has a member
//   `template <simd::Level L> [[gnu::always_inline]] operator()(args...)`.
//   Justified only when clones cannot do it: the kernel is a template (clang
//   does not clone templates), or its code depends on the level at compile
//   time (e.g. the fused multiply-add of an exact residual, which the
//   baseline must not call, and the Math<L> operations below), or it calls
//   inline library code such as std::vector's members: Clang 19 emits the
//   clones of a function with internal linkage without the inline functions
//   they call, and the module then fails to load (scripts/test-clang shows it).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#ifndef VELDRA_MAX_ISA_LEVEL
#define VELDRA_MAX_ISA_LEVEL 4
#endif
#if VELDRA_MAX_ISA_LEVEL != 1 && VELDRA_MAX_ISA_LEVEL != 3 && VELDRA_MAX_ISA_LEVEL != 4
#error "VELDRA_MAX_ISA_LEVEL must be 1 (baseline), 3 (x86-64-v3) or 4 (x86-64-v4)"
#endif

// The levels above the baseline that the build allows, highest first, as
// X(id, architecture name). Everything below is generated from this list.
#define VELDRA_SIMD_ARCH_V4 "x86-64-v4"
#define VELDRA_SIMD_ARCH_V3 "x86-64-v3"
#if VELDRA_MAX_ISA_LEVEL >= 4
#define VELDRA_SIMD_LEVEL_V4_(X) X(v4, VELDRA_SIMD_ARCH_V4)
#else
#define VELDRA_SIMD_LEVEL_V4_(X)
#endif
#if VELDRA_MAX_ISA_LEVEL >= 3
#define VELDRA_SIMD_LEVEL_V3_(X) X(v3, VELDRA_SIMD_ARCH_V3)
#else
#define VELDRA_SIMD_LEVEL_V3_(X)
#endif
#define VELDRA_SIMD_LEVELS(X) VELDRA_SIMD_LEVEL_V4_(X) VELDRA_SIMD_LEVEL_V3_(X)

#define VELDRA_SIMD_CLONE_(id, arch) "arch=" arch,
#if VELDRA_MAX_ISA_LEVEL > 1
#define VELDRA_SIMD_CLONES \
    __attribute__((target_clones(VELDRA_SIMD_LEVELS(VELDRA_SIMD_CLONE_) "default")))
#else
#define VELDRA_SIMD_CLONES
#endif

namespace veldra::simd {

// ---------------------------------------------------------------- vectors

template <class T, int N>
using vec __attribute__((vector_size(N * sizeof(T)))) = T;

using v8d = vec<double, 8>;
using v8l = vec<std::int64_t, 8>;
using v4d = vec<double, 4>;
using v4l = vec<std::int64_t, 4>;
using v4i = vec<std::int32_t, 4>;

// Unaligned loads and stores. The vectors go by reference: clang refuses to
// return a vector wider than the level's registers from a function inside a
// VELDRA_SIMD_CLONES function, even one that is always inlined.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const void* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline void store(void* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// ---------------------------------------------------------------- levels

enum class Level { baseline = 1, v3 = 3, v4 = 4 };

inline constexpr const char* name(Level l) {
    switch (l) {
#define VELDRA_SIMD_NAME_(id, arch) \
    case Level::id: return arch;
        VELDRA_SIMD_LEVELS(VELDRA_SIMD_NAME_)
#undef VELDRA_SIMD_NAME_
        default: return "baseline";
    }
}

// The highest allowed level this processor runs. The loader's choice among
// VELDRA_SIMD_CLONES is made by the same test, so every kernel of a module
// runs at this level.
inline Level machine_level() {
    static const Level level = [] {
#define VELDRA_SIMD_TEST_(id, arch) \
    if (__builtin_cpu_supports(arch)) return Level::id;
        VELDRA_SIMD_LEVELS(VELDRA_SIMD_TEST_)
#undef VELDRA_SIMD_TEST_
        return Level::baseline;
    }();
    return level;
}

// Name of the level the kernels run at here: "baseline", "x86-64-v3" or
// "x86-64-v4".
inline const char* machine_level_name() { return name(machine_level()); }

// Target<L>::run(kernel, args...): the kernel's body, compiled for level L.
template <Level L>
struct Target;
template <>
struct Target<Level::baseline> {
    template <class K, class... A>
    [[gnu::noinline]] static auto run(const K& kernel, A... args) {
        return kernel.template operator()<Level::baseline>(args...);
    }
};
#define VELDRA_SIMD_TARGET_(id, arch)                                                              \
    template <>                                                                                    \
    struct Target<Level::id> {                                                                     \
        template <class K, class... A>                                                             \
        [[gnu::target("arch=" arch), gnu::noinline]] static auto run(const K& kernel, A... args) { \
            return kernel.template operator()<Level::id>(args...);                                 \
        }                                                                                          \
    };
VELDRA_SIMD_LEVELS(VELDRA_SIMD_TARGET_)
#undef VELDRA_SIMD_TARGET_

// Runs the kernel at the machine's level.
template <class K, class... A>
auto dispatch(const K& kernel, A... args) {
    switch (machine_level()) {
#define VELDRA_SIMD_CASE_(id, arch) \
    case Level::id: return Target<Level::id>::run(kernel, args...);
        VELDRA_SIMD_LEVELS(VELDRA_SIMD_CASE_)
#undef VELDRA_SIMD_CASE_
        default: return Target<Level::baseline>::run(kernel, args...);
    }
}

// ---------------------------------------------------------------- arithmetic

// Element-wise operations for the bodies of hand-dispatched kernels at level
// L, each compiled for its level and inlined into the kernel there:
//   sqrt(v)            v = sqrt(v), correctly rounded
//   fms(r, a, b, c)    r = a*b - c rounded once (above the baseline only)
//   less(r, a, b)      r = all ones where a < b (false with a NaN), else 0
//   signs(v)           bit l set where lane l of v has its sign bit set
// Generic-vector arithmetic (+ - * & | ~) is fine in such bodies, but GCC
// lowers their comparisons lane by lane for the baseline before inlining:
// compare through these instead.
template <Level L>
struct Math;

// Each level's vectors as parts of its register width.
template <class P>
[[gnu::always_inline]] inline void parts(P (&p)[sizeof(v8d) / sizeof(P)], const void* v) {
    std::memcpy(p, v, sizeof p);
}

template <>
struct Math<Level::baseline> {
    using P = __m128d;
    static constexpr int K = 4;
    static inline void sqrt(v8d& v) {
        P h[K];
        parts(h, &v);
        for (P& x : h) x = _mm_sqrt_pd(x);
        std::memcpy(&v, h, sizeof v);
    }
    static inline void less(v8l& r, const v8d& a, const v8d& b) {
        P x[K], y[K];
        parts(x, &a), parts(y, &b);
        for (int k = 0; k < K; ++k) x[k] = _mm_cmplt_pd(x[k], y[k]);
        std::memcpy(&r, x, sizeof r);
    }
    template <class V>
    static inline unsigned signs(const V& v) {
        P x[K];
        parts(x, &v);
        unsigned bits = 0;
        for (int k = 0; k < K; ++k) bits |= static_cast<unsigned>(_mm_movemask_pd(x[k])) << 2 * k;
        return bits;
    }
};

#if VELDRA_MAX_ISA_LEVEL >= 3
#define VELDRA_SIMD_V3_ [[gnu::target("arch=" VELDRA_SIMD_ARCH_V3)]] static inline
template <>
struct Math<Level::v3> {
    using P = __m256d;
    static constexpr int K = 2;
    VELDRA_SIMD_V3_ void sqrt(v8d& v) {
        P h[K];
        parts(h, &v);
        for (P& x : h) x = _mm256_sqrt_pd(x);
        std::memcpy(&v, h, sizeof v);
    }
    VELDRA_SIMD_V3_ void fms(v8d& r, const v8d& a, const v8d& b, const v8d& c) {
        P x[K], y[K], z[K];
        parts(x, &a), parts(y, &b), parts(z, &c);
        for (int k = 0; k < K; ++k) x[k] = _mm256_fmsub_pd(x[k], y[k], z[k]);
        std::memcpy(&r, x, sizeof r);
    }
    VELDRA_SIMD_V3_ void less(v8l& r, const v8d& a, const v8d& b) {
        P x[K], y[K];
        parts(x, &a), parts(y, &b);
        for (int k = 0; k < K; ++k) x[k] = _mm256_cmp_pd(x[k], y[k], _CMP_LT_OQ);
        std::memcpy(&r, x, sizeof r);
    }
    template <class V>
    VELDRA_SIMD_V3_ unsigned signs(const V& v) {
        P x[K];
        parts(x, &v);
        return static_cast<unsigned>(_mm256_movemask_pd(x[0])) |
               static_cast<unsigned>(_mm256_movemask_pd(x[1])) << 4;
    }
};
#undef VELDRA_SIMD_V3_
#endif

#if VELDRA_MAX_ISA_LEVEL >= 4
#define VELDRA_SIMD_V4_ [[gnu::target("arch=" VELDRA_SIMD_ARCH_V4)]] static inline
template <>
struct Math<Level::v4> {
    VELDRA_SIMD_V4_ void sqrt(v8d& v) {
        __m512d x;
        std::memcpy(&x, &v, sizeof v);
        x = _mm512_mask_sqrt_pd(x, 0xff, x);  // every lane; no undefined source
        std::memcpy(&v, &x, sizeof v);
    }
    VELDRA_SIMD_V4_ void fms(v8d& r, const v8d& a, const v8d& b, const v8d& c) {
        __m512d x, y, z;
        std::memcpy(&x, &a, sizeof a), std::memcpy(&y, &b, sizeof b), std::memcpy(&z, &c, sizeof c);
        x = _mm512_fmsub_pd(x, y, z);
        std::memcpy(&r, &x, sizeof r);
    }
    VELDRA_SIMD_V4_ void less(v8l& r, const v8d& a, const v8d& b) {
        __m512d x, y;
        std::memcpy(&x, &a, sizeof a), std::memcpy(&y, &b, sizeof b);
        const __m512i m = _mm512_movm_epi64(_mm512_cmp_pd_mask(x, y, _CMP_LT_OQ));
        std::memcpy(&r, &m, sizeof r);
    }
    template <class V>
    VELDRA_SIMD_V4_ unsigned signs(const V& v) {
        __m512i x;
        std::memcpy(&x, &v, sizeof v);
        return _mm512_movepi64_mask(x);
    }
};
#undef VELDRA_SIMD_V4_
#endif

}  // namespace veldra::simd
