// The SIMD layer of the kernel modules: the instruction-set levels a kernel
// is compiled for and chosen from at run time, and each level's native
// vector with the operations the kernels need.
//
// Each lane of a vector is one binary64 (or integer) operation, exactly as
// the scalar code does it, so a kernel gives the same bits on every level.
// A kernel is written once over Native<L> (below) and compiled per level; it
// takes the number of lanes and registers from there and spells no width.
//
// Levels, lowest first: the baseline (x86-64, SSE2), x86-64-v3 (AVX2, FMA)
// and x86-64-v4 (AVX-512). VELDRA_MAX_ISA_LEVEL caps them at compile time, as
// the number of the highest level allowed (1, 3 or 4; default 4): no code for
// a level above it is generated, and none is chosen.
//
// Two ways to compile a kernel per level:
// - simd::dispatch(kernel, args...), where `kernel` has a member
//   `template <simd::Level L> [[gnu::always_inline]] operator()(args...)`:
//   the body is compiled once per level inside a function for that level,
//   and may use Native<L> (whose vectors are structs: Clang lets such a body
//   pass those, not bare wide vectors, to its level's operations). The way
//   for every kernel over vectors, and for any kernel that is a template
//   (clang does not clone templates) or calls inline library code such as
//   std::vector's members: Clang 19 emits the clones of a function with
//   internal linkage without the inline functions they call, and the module
//   then fails to load (scripts/test-clang shows it).
// - VELDRA_SIMD_CLONES on a plain (non-template) scalar loop that the
//   compiler vectorises itself: it emits one clone per level and the loader
//   picks one on first call. Such a body cannot use Native<L> (it does not
//   know its level), and generic vectors wider than the baseline's register
//   in it are split into pieces, or lowered lane by lane for comparisons.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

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

// ---------------------------------------------------------------- native vectors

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
    // Two lanes: a part is the first one, or none.
    [[gnu::always_inline]] static D load_part(const void* p, int n) {
        return n ? D{_mm_load_sd(static_cast<const double*>(p))} : D{};
    }
    [[gnu::always_inline]] static void store_part(void* p, D v, int n) {
        if (n) _mm_store_sd(static_cast<double*>(p), v.v);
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
