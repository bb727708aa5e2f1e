// Arithmetic peak of one core at each instruction-set level: independent
// chains of subtractions, multiplications and additions (the operations of a
// distance term) in the level's native vectors, compiled with
// -ffp-contract=off as the kernels are, so that none of them is fused.
//
//     peak [LEVEL ...]   GFLOP/s at each level named (default: every level
//                        this processor runs), one "LEVEL GFLOP/s" line each;
//                        a level named that the processor cannot run fails
//
// benchmarks/run.py builds and runs it to print each distance row's share of
// its level's peak.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "simd.hpp"

namespace {

using veldra::simd::Level;
using veldra::simd::Native;

// Chains per level: as many as keep every adder and multiplier busy while
// each chain waits for its last result, all in registers.
template <Level L>
constexpr int chains = Native<L>::registers - 4;

volatile double shift = 0.25;

// Independent chains a = (a - b) * h + k, one step of three operations per
// chain and round; each converges to 1.75, far from subnormal numbers.
struct Chains {
    template <Level L>
    [[gnu::always_inline]] double operator()(long rounds) const {
        using N = Native<L>;
        using D = typename N::D;
        constexpr int C = chains<L>;
        D a[C];
        for (int c = 0; c < C; ++c) a[c] = N::broadcast(1.0 + c);
        const D h = N::broadcast(0.5), k = N::broadcast(1.0);
        for (long r = 0; r < rounds; ++r) {
            // Read anew each round, so that no compiler folds the rounds.
            const D b = N::broadcast(shift);
#pragma GCC unroll 32
            for (int c = 0; c < C; ++c) a[c] = (a[c] - b) * h + k;
        }
        D sum = N::zero();
        for (int c = 0; c < C; ++c) sum = sum + a[c];
        double out[N::lanes];
        std::memcpy(out, &sum, sizeof out);
        return out[0];
    }
};

volatile double sink;
template <Level L>
double gflops() {
    constexpr long rounds = 1 << 22;
    double best = 1e300;
    for (int repeat = 0; repeat < 7; ++repeat) {
        const auto t0 = std::chrono::steady_clock::now();
        sink = veldra::simd::Target<L>::run(Chains{}, rounds);
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
        if (t.count() < best) best = t.count();
    }
    return 3.0 * chains<L> * Native<L>::lanes * rounds / best / 1e9;
}

void report(Level l) {
    double g = 0.0;
    switch (l) {
#define VELDRA_PEAK_CASE_(id, arch) \
    case Level::id: g = gflops<Level::id>(); break;
        VELDRA_SIMD_LEVELS(VELDRA_PEAK_CASE_)
#undef VELDRA_PEAK_CASE_
        default: g = gflops<Level::baseline>(); break;
    }
    std::printf("%s %.2f\n", veldra::simd::name(l), g);
}

}  // namespace

int main(int argc, char** argv) {
    for (Level l : veldra::simd::levels) {
        bool wanted = argc == 1;
        for (int a = 1; a < argc; ++a)
            wanted = wanted || !std::strcmp(argv[a], veldra::simd::name(l));
        if (!wanted || (argc == 1 && !runs(l))) continue;
        if (!runs(l)) {
            std::fprintf(stderr, "peak: this processor or build does not run %s\n",
                         veldra::simd::name(l));
            return 1;
        }
        report(l);
    }
    return 0;
}
