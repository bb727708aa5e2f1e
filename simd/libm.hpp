// Calls into the platform's C math library whose results must be the
// library's own bits, whatever the compiler and its options.
//
// A compiler that sees the call pow(x, 0.5) may replace it by a square root:
// Clang does so whenever errno is off (-fno-math-errno, which the kernel
// modules use so that sqrt is one instruction), GCC under
// -funsafe-math-optimizations. It may also fold a call with constant
// arguments with its own arithmetic, or swap in a vector variant. None of
// these gives pow's bits: the library's pow(x, 0.5) and the correctly
// rounded sqrt(x) differ in the last bit for about one double in a thousand.
// So the exponent reaches pow through an empty asm statement: the compiler
// must assume it can be any value, and the only code it can emit is the call.
#pragma once

#include <cmath>

namespace veldra::simd {

// pow(x, 0.5) as the C library computes it.
[[gnu::noinline]] inline double pow_half(double x) {
    double half = 0.5;
    asm("" : "+x"(half));
    return std::pow(x, half);
}

}  // namespace veldra::simd
