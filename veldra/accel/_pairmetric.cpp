// Accelerated pairwise distance routines: squared Euclidean, Euclidean and
// Manhattan distance matrices between the rows of X and the rows of Y.
//
// Every out[i, j] is one sequential sum over the features in ascending k,
// exactly as a plain i, j, k loop nest computes it; the fast paths only
// compute several (i, j) pairs at once, one SIMD lane per pair.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame.hpp"
#include "libm.hpp"
#include "simd.hpp"

namespace {

using namespace veldra::frame;
using veldra::simd::Level;
using veldra::simd::v8d;
using veldra::simd::v8l;

enum class Metric { SquaredEuclidean, Euclidean, Manhattan };

// Strided matrices of doubles; strides in bytes.
struct In {
    const char* base;
    Py_ssize_t rs, cs;
    double at(Py_ssize_t i, Py_ssize_t k) const {
        return *reinterpret_cast<const double*>(base + i * rs + k * cs);
    }
};
struct Out {
    char* base;
    Py_ssize_t rs, cs;
    double& at(Py_ssize_t i, Py_ssize_t j) const {
        return *reinterpret_cast<double*>(base + i * rs + j * cs);
    }
};

constexpr int LANES = 8;
constexpr int ROWS = 4;                      // rows of X in one register block
constexpr Py_ssize_t PANEL_CHUNK = 1 << 18;  // bytes of panels kept hot per sweep over X
constexpr Py_ssize_t MAX_PANEL_D = 1 << 16;  // beyond this many features: the plain loops

// ---------------------------------------------------------------- sqrt

// pow(x, 0.5), computed as sqrt(x) wherever the two provably agree.
//
// s = sqrt(x) is correctly rounded; pow(x, 0.5) can differ from it only when
// the exact root lies close to the midpoint between s and a neighbour. The
// library's pow is documented accurate to 0.511 ulp for its final exp (0.011
// beyond the rounding itself) plus 1.5 * 2^-68 relative error of its log,
// which adds 1.5 * 2^-15 * |0.5 * ln x| ulp. So when the exact root lies
// within t ulp of s, with
//     t = 0.487 for 2^-64 < x < 2^64      (error bound below 0.4880)
//     t = 0.472 for 2^-600 < x < 2^1000   (error bound below 0.4731)
// pow returns s. The exact residual e = s*s - x (a fused multiply-add where
// the processor has one, else Dekker's product; exact in that range) locates
// the root: root - s = -e / (2s) to first order. Everywhere else (near a
// midpoint, zero, tiny or huge values, inf, NaN) pow itself is called.
constexpr double split_factor = 134217729.0;  // 2^27 + 1

// Lane by lane: whether sqrt(x) == pow(x, 0.5) is guaranteed, given
// s = sqrt(x) (all ones where it is). Branch-free, so that it vectorises.
template <Level L>
[[gnu::always_inline]] inline v8l sqrt_is_pow(const v8d& x, const v8d& s) {
    using Math = veldra::simd::Math<L>;
    v8d e;
    if constexpr (L != Level::baseline) {
        Math::fms(e, s, s, x);
    } else {
        const v8d c = split_factor * s;
        const v8d hi = c - (c - s);
        const v8d lo = s - hi;
        const v8d p = s * s;
        e = (p - x) + (((hi * hi - p) + 2.0 * hi * lo) + lo * lo);
    }
    const v8l exponent = (reinterpret_cast<v8l>(s) & 0x7ff0000000000000LL) - (52LL << 52);
    const v8d ulp = reinterpret_cast<v8d>(exponent);
    const v8d abs_e = reinterpret_cast<v8d>(reinterpret_cast<v8l>(e) & 0x7fffffffffffffffLL);
    const v8d zero{}, lo64 = 0x1p-64 + zero, hi64 = 0x1p64 + zero, lo600 = 0x1p-600 + zero,
                      hi1000 = 0x1p1000 + zero;
    v8l above64, below64, above600, below1000, close;
    Math::less(above64, lo64, x), Math::less(below64, x, hi64);
    Math::less(above600, lo600, x), Math::less(below1000, x, hi1000);
    // t = 0.487 inside (2^-64, 2^64), else 0.472.
    const v8l inner = above64 & below64;
    const v8d t = reinterpret_cast<v8d>((inner & reinterpret_cast<v8l>(0.487 + zero)) |
                                        (~inner & reinterpret_cast<v8l>(0.472 + zero)));
    Math::less(close, abs_e, 2.0 * t * s * ulp);
    return above600 & below1000 & close;
}

// Sums whose roots need pow: eight lanes of one register block at a time,
// kept aside and finished after the block's row of panels, so that the
// blocks themselves never branch on a lane.
class NearMidpoints {
public:
    // Lane l of sums goes to out at byte offset `offset` + l column strides;
    // the lanes with a set bit in `need` get pow.
    [[gnu::always_inline]] void add(Py_ssize_t offset, const v8d& sums, unsigned need) {
        Entry& e = entries_[count_];
        veldra::simd::store(e.sums, sums);
        e.offset = offset;
        e.need = need;
        count_ += need != 0;
    }
    // Whether another register block might not fit.
    bool full() const { return count_ + ROWS > CAPACITY; }
    void finish(char* out, Py_ssize_t cs) {
        for (int c = 0; c < count_; ++c) {
            const Entry& e = entries_[c];
            for (unsigned need = e.need; need; need &= need - 1) {
                const int l = __builtin_ctz(need);
                *reinterpret_cast<double*>(out + e.offset + l * cs) = pow_half(e.sums[l]);
            }
        }
        count_ = 0;
    }

private:
    static constexpr int CAPACITY = 256;
    struct Entry {
        double sums[LANES];
        Py_ssize_t offset;
        unsigned need;
    };
    Entry entries_[CAPACITY];
    int count_ = 0;
};

// ---------------------------------------------------------------- loops

template <Metric M>
inline double term(double x, double y) {
    const double diff = x - y;
    if constexpr (M == Metric::Manhattan)
        return std::fabs(diff);
    else
        return diff * diff;
}

// The plain loop nest: the order of operations every path reproduces.
template <Metric M>
void plain(const View<const DTYPE_t, 2>& X, const View<const DTYPE_t, 2>& Y,
           const View<DTYPE_t, 2>& out, Py_ssize_t n, Py_ssize_t m, Py_ssize_t d) {
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = 0; j < m; ++j) {
            double acc = 0.0;
            for (Py_ssize_t k = 0; k < d; ++k) acc = acc + term<M>(X(i, k), Y(j, k));
            out(i, j) = M == Metric::Euclidean ? pow_half(acc) : acc;
        }
}

// Eight pairs at once: lane l holds the pair (i, j0 + l). Y is packed into
// panels of eight rows, feature k of a panel at panel[8k .. 8k+7].

template <Metric M>
[[gnu::always_inline]] inline v8d term8(v8d x, v8d y) {
    const v8d diff = x - y;
    if constexpr (M == Metric::Manhattan)
        return reinterpret_cast<v8d>(reinterpret_cast<v8l>(diff) & 0x7fffffffffffffffLL);
    else
        return diff * diff;
}

// Sums of R rows of X (from row i) against one panel, stored to out; for the
// Euclidean distance their roots, taken here while the next block's sums run.
template <Metric M, Level L, int R>
[[gnu::always_inline]] inline void block(In X, Out out, const double* panel, Py_ssize_t i,
                                         Py_ssize_t j0, int width, Py_ssize_t d,
                                         NearMidpoints& near) {
    const char* xrow[R];
    for (int r = 0; r < R; ++r) xrow[r] = X.base + (i + r) * X.rs;
    v8d acc[R];
    for (int r = 0; r < R; ++r) acc[r] = v8d{};
    for (Py_ssize_t k = 0; k < d; ++k) {
        v8d y;
        veldra::simd::load(y, panel + LANES * k);
        for (int r = 0; r < R; ++r) {
            const double xv = *reinterpret_cast<const double*>(xrow[r] + k * X.cs);
            const v8d x = {xv, xv, xv, xv, xv, xv, xv, xv};
            acc[r] = acc[r] + term8<M>(x, y);
        }
    }
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        v8d v = acc[r];
        if constexpr (M == Metric::Euclidean) {
#ifdef VELDRA_PLAIN_POW
            for (int l = 0; l < LANES; ++l) v[l] = pow_half(v[l]);
            (void)near;
#else
            v8d s = v;
            veldra::simd::Math<L>::sqrt(s);
            // Lanes past the last row of Y are never stored.
            const unsigned stored = (1u << width) - 1;
            near.add((i + r) * out.rs + j0 * out.cs, v,
                     veldra::simd::Math<L>::signs(~sqrt_is_pow<L>(v, s)) & stored);
            v = s;
#endif
        }
        if (width == LANES && out.cs == sizeof(double)) {
            veldra::simd::store(&out.at(i + r, j0), v);
        } else {
            for (int l = 0; l < width; ++l) out.at(i + r, j0 + l) = v[l];
        }
    }
}

template <Metric M>
struct Blocked {
    // Rows i .. i + R - 1 of X against panels p0 .. p1 - 1 (panel p at
    // panels + (p - p0) * 8 * d). The roots near a midpoint are finished whenever
    // their list fills and after the sweep.
    template <Level L, int R>
    [[gnu::always_inline]] static void sweep(In X, Out out, const double* panels, Py_ssize_t i,
                                             Py_ssize_t p0, Py_ssize_t p1, Py_ssize_t m,
                                             Py_ssize_t d, NearMidpoints& near) {
        for (Py_ssize_t p = p0; p < p1; ++p) {
            const int width = static_cast<int>(std::min<Py_ssize_t>(LANES, m - p * LANES));
            block<M, L, R>(X, out, panels + (p - p0) * LANES * d, i, p * LANES, width, d, near);
            if constexpr (M == Metric::Euclidean)
                if (near.full()) near.finish(out.base, out.cs);
        }
        if constexpr (M == Metric::Euclidean) near.finish(out.base, out.cs);
    }

    template <Level L>
    [[gnu::always_inline]] void operator()(In X, In Y, Out out, Py_ssize_t n, Py_ssize_t m,
                                           Py_ssize_t d) const {
        if (n == 0) return;
        const Py_ssize_t panels = (m + LANES - 1) / LANES;
        const Py_ssize_t panel_doubles = LANES * d;
        const Py_ssize_t chunk =
            panel_doubles ? std::max<Py_ssize_t>(1, PANEL_CHUNK / (panel_doubles * 8)) : panels;
        // One chunk of panels at a time, packed from Y just before it is used.
        std::vector<double> packed(static_cast<size_t>(std::min(chunk, panels) * panel_doubles));
        NearMidpoints near;
        for (Py_ssize_t p0 = 0; p0 < panels; p0 += chunk) {
            const Py_ssize_t p1 = std::min(panels, p0 + chunk);
            // Lanes past the last row of Y compute on zeros and are never stored.
            std::fill(packed.begin(), packed.end(), 0.0);
            for (Py_ssize_t j = p0 * LANES; j < std::min(m, p1 * LANES); ++j)
                for (Py_ssize_t k = 0; k < d; ++k)
                    packed[static_cast<size_t>(((j / LANES - p0) * d + k) * LANES + j % LANES)] =
                        Y.at(j, k);
            Py_ssize_t i = 0;
            for (; i + ROWS <= n; i += ROWS)
                sweep<L, ROWS>(X, out, packed.data(), i, p0, p1, m, d, near);
            for (; i < n; ++i) sweep<L, 1>(X, out, packed.data(), i, p0, p1, m, d, near);
        }
    }
};

// ---------------------------------------------------------------- functions

template <Metric M>
PyObject* pairwise(const Args& args) {
    View<const DTYPE_t, 2> X(args.object(0), DTYPE);
    View<const DTYPE_t, 2> Y(args.object(1), DTYPE);
    const ITYPE_t n = X.shape(0), m = Y.shape(0), d = X.shape(1);
    // The features of Y are read up to column d - 1 of each row.
    if (Y.shape(1) < d)
        raise(PyExc_ValueError,
              "Y has fewer columns than X (%zd < %zd): every row of Y needs the %zd features of X",
              Y.shape(1), d, d);
    Ref out = allocate("empty", {n, m}, "float64");
    View<DTYPE_t, 2> result = result_view<DTYPE_t, 2>(out.get(), DTYPE);
    require_shape(result, {n, m}, "np.empty");
    const In x{X.bytes(), X.stride(0), X.stride(1)}, y{Y.bytes(), Y.stride(0), Y.stride(1)};
    const Out o{result.bytes(), result.stride(0), result.stride(1)};
    // An `np.empty` that hands back memory of X or Y, or an array whose
    // elements share memory, gets the plain loop nest, whose reads and writes
    // interleave in the defining order; so do arrays that are not aligned.
    if (fast_path(result, X, Y) && d <= MAX_PANEL_D)
        veldra::simd::dispatch(Blocked<M>{}, x, y, o, n, m, d);
    else
        plain<M>(X, Y, result, n, m, d);
    return out.release();
}

constexpr Param xy[] = {{.name = "X", .kind = Param::Array}, {.name = "Y", .kind = Param::Array}};

const Function functions[] = {
    {"pairwise_squared_euclidean", xy, pairwise<Metric::SquaredEuclidean>, __LINE__},
    {"pairwise_distances", xy, pairwise<Metric::Euclidean>, __LINE__},
    {"pairwise_manhattan_distances", xy, pairwise<Metric::Manhattan>, __LINE__},
};

const ModuleSpec module_spec = {
    "_pairmetric",
    "veldra.accel._pairmetric",
    "Accelerated pairwise distance routines.",
    "veldra/accel/_pairmetric.cpp",
    ModuleSpec::NumpyApi::BeforeTypes,
    functions,
};

}  // namespace

PyMODINIT_FUNC PyInit__pairmetric(void) { return module_init(module_spec); }
