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
//   does not clone templates), its code depends on the level at compile time
//   (e.g. the fused multiply-add of an exact residual, which the baseline must
//   not call), or out-of-line parts must stay at the caller's level
//   (simd::at<L>) without each resolving its own clone.
#pragma once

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
#if VELDRA_MAX_ISA_LEVEL >= 4
#define VELDRA_SIMD_LEVEL_V4_(X) X(v4, "x86-64-v4")
#else
#define VELDRA_SIMD_LEVEL_V4_(X)
#endif
#if VELDRA_MAX_ISA_LEVEL >= 3
#define VELDRA_SIMD_LEVEL_V3_(X) X(v3, "x86-64-v3")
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

// Unaligned loads and stores. The vectors go by reference: clang refuses to return a vector wider
// than the level's registers from a function inside a VELDRA_SIMD_CLONES function, even one that is
// always inlined.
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

// Runs the kernel at the level L of its caller (an out-of-line part of a
// kernel that dispatch() already placed).
template <Level L, class K, class... A>
[[gnu::always_inline]] inline auto at(const K& kernel, A... args) {
    return Target<L>::run(kernel, args...);
}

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

}  // namespace veldra::simd
