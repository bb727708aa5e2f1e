// Checks the SIMD layer directly, at every level that the build allows and
// this processor runs: each operation of Native<L> against a scalar
// reference computed at the baseline, outside the level's code. Loads and
// stores at every byte alignment, with guard bytes around what a store may
// write; every partial length, also ending at an inaccessible page; the
// residual against an exact integer computation; the one-step maximum and
// the comparison on NaNs, infinities and zeros of both signs. Prints the
// levels checked and exits with 0 when everything agrees. Built and run by
// scripts/test-native, by scripts/test-sanitized, and once per level by
// scripts/test-isa.
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "simd.hpp"

using veldra::simd::Level;
using veldra::simd::Native;

namespace {

int failures = 0;

void expect(bool ok, const char* level, const char* what, long a = 0, long b = 0) {
    if (!ok && ++failures <= 30) std::printf("FAIL: %s: %s (%ld, %ld)\n", level, what, a, b);
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Values where comparisons and maxima differ from the naive reading.
const double specials[] = {nan,  -nan,   0.0,     -0.0,  1.0,    -1.0, inf,
                           -inf, 5e-324, -5e-324, 1e308, -1e308, 0.5,  2.0};
constexpr int n_specials = sizeof specials / sizeof specials[0];

// Bytes of a buffer, each slot of which holds a distinct pattern: a store that
// writes one byte too many or too few shows.
constexpr int span = 256;
void fill(unsigned char* b, int n, unsigned char seed) {
    for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 37 * i);
}

// ---------------------------------------------------------------- in the level's code

// Everything below runs inside Target<L>::run, compiled for level L; the
// checks of its results run outside it, at the baseline.

// load at every alignment, each lane read back; store of it at another.
struct LoadStore {
    template <Level L>
    [[gnu::always_inline]] int operator()(const unsigned char* src, unsigned char* dst,
                                          double* lanes, int off, int to) const {
        using N = Native<L>;
        const typename N::D v = N::load(src + off);
        for (int l = 0; l < N::lanes; ++l) lanes[l] = v[l];
        N::store(dst + to, v);
        N::store(dst + to + N::lanes * 8 + 8, N::as_bits(v));
        return N::lanes;
    }
};

// load_part of n lanes at p, each lane read back; store_part of a whole
// vector loaded from `full` to q, n lanes.
struct Parts {
    template <Level L>
    [[gnu::always_inline]] void operator()(const void* p, const void* full, void* q, int n,
                                           double* lanes) const {
        using N = Native<L>;
        const typename N::D v = N::load_part(p, n);
        for (int l = 0; l < N::lanes; ++l) lanes[l] = v[l];
        N::store_part(q, N::load(full), n);
    }
};

// Every operation lane by lane on the vectors at a and b (lanes doubles
// each), results into out, one row of `lanes` per operation.
struct Operations {
    template <Level L>
    [[gnu::always_inline]] unsigned operator()(const double* a, const double* b,
                                               const std::int64_t* ia, const std::int64_t* ib,
                                               double* out, std::int64_t* iout) const {
        using N = Native<L>;
        using D = typename N::D;
        using I = typename N::I;
        constexpr int w = N::lanes;
        const D x = N::load(a), y = N::load(b);
        I p, q;
        std::memcpy(&p, ia, sizeof p);
        std::memcpy(&q, ib, sizeof q);
        const D rows[] = {
            x + y,           x - y,
            x * y,           x + 2.5,
            3.0 - y,         veldra::simd::abs(x),
            N::larger(x, y), N::select(N::less(x, y), x, y),
            N::sqrt(x),      N::broadcast(a[0]),
            N::zero(),       N::as_doubles(N::as_bits(x)),
        };
        for (int r = 0; r < 12; ++r) N::store(out + r * w, rows[r]);
        const I irows[] = {
            p + q, p - q, p & q, p | q, ~p, N::select(N::less(x, y), p, q), N::broadcast(ia[0]),
            p * 3};
        for (int r = 0; r < 8; ++r) N::store(iout + r * w, irows[r]);
        return N::bits(N::less(x, y)) | N::bits(N::both(N::less(x, y), N::less(N::zero(), x)))
                                            << 16;
    }
};

struct Residual {
    template <Level L>
    [[gnu::always_inline]] void operator()(const double* s, const double* x, double* out,
                                           int n) const {
        using N = Native<L>;
        int k = 0;
        for (; k + N::lanes <= n; k += N::lanes)
            N::store(out + k, N::residual(N::load(s + k), N::load(x + k)));
        if (k < n)
            N::store_part(out + k,
                          N::residual(N::load_part(s + k, n - k), N::load_part(x + k, n - k)),
                          n - k);
    }
};

// ---------------------------------------------------------------- references

// s*s - x exactly, rounded once: both as integers times a common power of
// two (s*s has at most 106 significant bits), subtracted, converted (one
// rounding) and scaled. For s and x positive, normal, with 2e(s) and e(x)
// within a few binades of each other, as a square root and its argument are.
double exact_residual(double s, double x) {
    int es, ex;
    const double ms = std::frexp(s, &es), mx = std::frexp(x, &ex);
    const auto is = static_cast<std::int64_t>(std::ldexp(ms, 53));  // s = is * 2^(es - 53)
    const auto ix = static_cast<std::int64_t>(std::ldexp(mx, 53));  // x = ix * 2^(ex - 53)
    const int e_ss = 2 * (es - 53), e_x = ex - 53, e = std::min(e_ss, e_x);
    const __int128 ss = static_cast<__int128>(is) * is << (e_ss - e);
    const __int128 xx = static_cast<__int128>(ix) << (e_x - e);
    return std::ldexp(static_cast<double>(ss - xx), e);
}

// ---------------------------------------------------------------- checks

template <Level L>
void check_level() {
    using N = Native<L>;
    using T = veldra::simd::Target<L>;
    constexpr int w = N::lanes;
    const char* name = veldra::simd::name(L);

    // Loads and stores at every alignment.
    alignas(64) unsigned char src[span], dst[span], before[span];
    fill(src, span, 11);
    for (int off = 0; off < 64; ++off) {
        const int to = (off * 7 + 3) % 64;
        fill(dst, span, 200);
        std::memcpy(before, dst, span);
        double lanes[8];
        T::run(LoadStore{}, src, dst, lanes, off, to);
        for (int l = 0; l < w; ++l) {
            double ref;
            std::memcpy(&ref, src + off + 8 * l, 8);
            expect(bits(lanes[l]) == bits(ref), name, "load: lane", off, l);
        }
        const int second = to + w * 8 + 8;
        for (int b = 0; b < span; ++b) {
            const bool first_store = b >= to && b < to + w * 8;
            const bool second_store = b >= second && b < second + w * 8;
            const unsigned char want = first_store    ? src[off + b - to]
                                       : second_store ? src[off + b - second]
                                                      : before[b];
            expect(dst[b] == want, name, "store: byte", off, b);
        }
    }

    // Partial loads and stores: every length, every alignment.
    for (int n = 0; n < w; ++n)
        for (int off = 0; off < 64; ++off) {
            const int to = (off * 5 + 1) % 64;
            fill(dst, span, 90);
            std::memcpy(before, dst, span);
            double lanes[8];
            T::run(Parts{}, src + off, src + 128, dst + to, n, lanes);
            for (int l = 0; l < w; ++l) {
                double ref = 0.0;
                if (l < n) std::memcpy(&ref, src + off + 8 * l, 8);
                expect(bits(lanes[l]) == bits(ref), name, "load_part: lane", n * 100 + off, l);
            }
            for (int b = 0; b < span; ++b) {
                const bool written = b >= to && b < to + n * 8;
                expect(dst[b] == (written ? src[128 + b - to] : before[b]), name,
                       "store_part: byte", n * 100 + off, b);
            }
        }

    // Partial loads and stores that end at an inaccessible page: no byte past
    // the n lanes is touched (a touch would fault).
    const long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || mprotect(static_cast<char*>(map) + page, page, PROT_NONE) != 0) {
        expect(false, name, "mmap and mprotect of a guard page");
    } else {
        char* end = static_cast<char*>(map) + page;
        std::memset(map, 0x3c, page);
        for (int n = 0; n < w; ++n)
            for (int back = 0; back < 8; ++back) {
                char* p = end - n * 8 - back;
                double lanes[8];
                T::run(Parts{}, p, src + 64, p, n, lanes);
                for (int l = 0; l < n; ++l) {
                    double ref;
                    std::memcpy(&ref, src + 64 + 8 * l, 8);
                    double got;
                    std::memcpy(&got, p + 8 * l, 8);
                    expect(bits(got) == bits(ref), name, "store_part at a page end", n, back);
                }
            }
        munmap(map, 2 * page);
    }

    // Every operation on every pair of special and random values.
    std::mt19937_64 rng(20261218);
    std::uniform_real_distribution<double> uniform(-4.0, 4.0);
    std::vector<double> as, bs;
    for (int s = 0; s < n_specials; ++s)
        for (int t = 0; t < n_specials; ++t) as.push_back(specials[s]), bs.push_back(specials[t]);
    for (int r = 0; r < 64; ++r) as.push_back(uniform(rng)), bs.push_back(uniform(rng));
    while (as.size() % w) as.push_back(1.0), bs.push_back(-1.0);
    for (size_t at = 0; at < as.size(); at += w) {
        const double* a = &as[at];
        const double* b = &bs[at];
        std::int64_t ia[8], ib[8];
        // Integers well inside the range, so that the sums and products of
        // the reference are defined (signed overflow is undefined).
        for (int l = 0; l < w; ++l) {
            ia[l] = static_cast<std::int64_t>(bits(a[l]) >> 24) - (std::int64_t{1} << 39);
            ib[l] = static_cast<std::int64_t>(bits(b[l]) >> 25) - (std::int64_t{1} << 38);
        }
        double out[12 * 8];
        std::int64_t iout[8 * 8];
        const unsigned mask = T::run(Operations{}, a, b, ia, ib, out, iout);
        for (int l = 0; l < w; ++l) {
            const double x = a[l], y = b[l];
            const double ref[] = {
                x + y,         x - y,         x * y,        x + 2.5, 3.0 - y, std::fabs(x),
                x > y ? x : y, x < y ? x : y, std::sqrt(x), a[0],    0.0,     x,
            };
            for (int r = 0; r < 12; ++r) {
                const double got = out[r * w + l];
                const bool same = bits(got) == bits(ref[r]) ||
                                  (r != 5 && r != 6 && r != 7 && r != 11 && got != got &&
                                   ref[r] != ref[r]);  // NaN from arithmetic: any NaN
                expect(same, name, "operation (row, lane)", r, static_cast<long>(at) + l);
            }
            const std::int64_t p = ia[l], q = ib[l];
            const std::int64_t iref[] = {p + q, p - q,         p & q, p | q,
                                         ~p,    x < y ? p : q, ia[0], p * 3};
            for (int r = 0; r < 8; ++r)
                expect(iout[r * w + l] == iref[r], name, "integer operation (row, lane)", r,
                       static_cast<long>(at) + l);
            expect(((mask >> l) & 1) == (x < y), name, "less and bits", static_cast<long>(at), l);
            expect(((mask >> (16 + l)) & 1) == (x < y && 0.0 < x), name, "both",
                   static_cast<long>(at), l);
        }
    }

    // The residual of rounded square roots, every partial length of the tail.
    std::uniform_int_distribution<int> binade(-300, 300);
    for (int n = 1; n <= 3 * w; ++n) {
        std::vector<double> s(n), x(n), got(n);
        for (int k = 0; k < n; ++k) {
            x[k] = std::ldexp(1.0 + std::fabs(uniform(rng)), binade(rng));
            s[k] = std::sqrt(x[k]);
        }
        T::run(Residual{}, s.data(), x.data(), got.data(), n);
        for (int k = 0; k < n; ++k)
            expect(bits(got[k]) == bits(exact_residual(s[k], x[k])), name, "residual", n, k);
    }
    std::printf("%s: %d lanes, checked\n", name, w);
}

template <Level L>
void check_if_runs() {
    if constexpr (static_cast<int>(L) <= VELDRA_MAX_ISA_LEVEL) {
        if (veldra::simd::runs(L))
            check_level<L>();
        else
            std::printf("%s: not run by this processor\n", veldra::simd::name(L));
    } else {
        std::printf("%s: above the build's cap\n", veldra::simd::name(L));
    }
}

}  // namespace

int main() {
    []<std::size_t... I>(std::index_sequence<I...>) {
        (check_if_runs<veldra::simd::levels[I]>(), ...);
    }(std::make_index_sequence<std::size(veldra::simd::levels)>{});
    if (failures) std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}
