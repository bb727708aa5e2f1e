// The instruction-set levels of the kernel modules: which levels a kernel is
// compiled for, which one runs here, and the two ways of compiling a kernel
// once per level and calling the one for this processor.
//
// Levels, lowest first: the baseline (x86-64, SSE2), x86-64-v3 (AVX2, FMA)
// and x86-64-v4 (AVX-512). The package's list of them is LEVELS in
// veldra/accel/_runtime.py, which the build, the scripts, the report and the
// tests read; the build passes it here as VELDRA_SIMD_LEVEL_LIST, and this
// header refuses to compile when its own levels are not that list.
// VELDRA_MAX_ISA_LEVEL caps them at compile time, as the number of the
// highest level allowed (1, 3 or 4; default 4): no code for a level above it
// is generated, and none is chosen.
//
// Two ways to compile a kernel per level:
// - simd::dispatch(kernel, args...), where `kernel` has a member
//   `template <simd::Level L> [[gnu::always_inline]] operator()(args...)`:
//   the body is compiled once per level inside a function for that level,
//   and may use Native<L> (vector.hpp; its vectors are structs: Clang lets
//   such a body pass those, not bare wide vectors, to its level's
//   operations). The way for every kernel over vectors, and for any kernel
//   that is a template (clang does not clone templates) or calls inline
//   library code such as std::vector's members: Clang 19 emits the clones of
//   a function with internal linkage without the inline functions they call,
//   and the module then fails to load (scripts/test-clang shows it).
// - VELDRA_SIMD_CLONES on a plain (non-template) scalar loop that the
//   compiler vectorises itself: it emits one clone per level and the loader
//   picks one on first call. Such a body cannot use Native<L> (it does not
//   know its level), and generic vectors wider than the baseline's register
//   in it are split into pieces, or lowered lane by lane for comparisons.
//
// The one kernel family on clones is the split search's screens
// (splitscan/screen.hpp): fixed four-lane generic vectors (v4d, v4l, v4i),
// which were faster than each level's native width on the machines
// measured, in loops the compiler vectorises per clone. Every other vector
// kernel goes through dispatch().
#pragma once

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

enum class Level { baseline = 1, v3 = 3, v4 = 4 };

// Every level, lowest first, whatever the cap.
inline constexpr Level levels[] = {Level::baseline, Level::v3, Level::v4};

inline constexpr const char* name(Level l) {
    switch (l) {
        case Level::v3: return VELDRA_SIMD_ARCH_V3;
        case Level::v4: return VELDRA_SIMD_ARCH_V4;
        default: return "baseline";
    }
}

// Whether `list` is the names of `levels`, in order, separated by spaces.
inline constexpr bool is_level_list(const char* list) {
    for (Level l : levels) {
        for (const char* c = name(l); *c; ++c, ++list)
            if (*list != *c) return false;
        if (*list == ' ') ++list;
    }
    return *list == '\0';
}
#ifdef VELDRA_SIMD_LEVEL_LIST
static_assert(is_level_list(VELDRA_SIMD_LEVEL_LIST),
              "the levels here are not LEVELS of veldra/accel/_runtime.py");
#endif

// The level the compiler was told to compile for (-march=...): the level
// of code that has no run-time dispatch.
inline constexpr Level compiled_level =
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512CD__) && \
    defined(__AVX512DQ__) && defined(__AVX512VL__)
    Level::v4;
#elif defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
    Level::v3;
#else
    Level::baseline;
#endif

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

// Whether this processor runs level `l` and the build allows it.
inline bool runs(Level l) { return static_cast<int>(l) <= static_cast<int>(machine_level()); }

// Name of the level the kernels run at here: `name()` of `machine_level()`.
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

}  // namespace veldra::simd
