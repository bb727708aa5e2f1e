// Accelerated pairwise distance routines: squared Euclidean, Euclidean and
// Manhattan distance matrices between the rows of X and the rows of Y.
//
// Every out[i, j] is one sequential sum over the features in ascending k,
// exactly as a plain i, j, k loop nest computes it; the fast paths only
// compute several (i, j) pairs at once, one SIMD lane per pair.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame.hpp"
#include "libm.hpp"
#include "simd.hpp"

namespace {

using namespace veldra::frame;
using veldra::simd::Level;
using veldra::simd::Native;
using veldra::simd::pow_half;

// Strided matrices of doubles; strides in bytes; elements at any alignment.
struct In {
    const char* base;
    Py_ssize_t rs, cs;
    const char* at(Py_ssize_t i, Py_ssize_t k) const { return base + i * rs + k * cs; }
};
struct Out {
    char* base;
    Py_ssize_t rs, cs;
    char* at(Py_ssize_t i, Py_ssize_t j) const { return base + i * rs + j * cs; }
};

constexpr int PANEL = 8;                     // rows of Y in one panel, at every level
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
// pow returns s. The exact residual e = s*s - x (exact in that range)
// locates the root: root - s = -e / (2s) to first order. Everywhere else
// (near a midpoint, zero, tiny or huge values, inf, NaN) pow itself is called.
//
// Lane by lane: whether sqrt(x) == pow(x, 0.5) is guaranteed, given
// s = sqrt(x). Branch-free, so that it stays in vector lanes.
template <Level L>
[[gnu::always_inline]] inline typename Native<L>::M sqrt_is_pow(typename Native<L>::D x,
                                                                typename Native<L>::D s) {
    using N = Native<L>;
    using D = typename N::D;
    const D e = N::residual(s, x);
    const D ulp = N::as_doubles((N::as_bits(s) & 0x7ff0000000000000LL) - (52LL << 52));
    const D abs_e = veldra::simd::abs(e);
    // t = 0.487 inside (2^-64, 2^64), else 0.472.
    const auto inner = N::both(N::less(N::broadcast(0x1p-64), x), N::less(x, N::broadcast(0x1p64)));
    const D t = N::select(inner, N::broadcast(0.487), N::broadcast(0.472));
    const auto range =
        N::both(N::less(N::broadcast(0x1p-600), x), N::less(x, N::broadcast(0x1p1000)));
    return N::both(range, N::less(abs_e, 2.0 * t * s * ulp));
}

// Sums whose distances need the scalar finish: one vector of a register
// block at a time, kept aside and finished after the block's row of panels,
// so that the blocks themselves never branch on a lane.
class Deferred {
public:
    // Lane l of sums goes to out at byte offset `offset` + l column strides;
    // the lanes with a set bit in `need` get the scalar finish.
    template <class D>
    [[gnu::always_inline]] void add(Py_ssize_t offset, const D& sums, unsigned need) {
        static_assert(sizeof(D) <= sizeof(Entry::sums));
        Entry& e = entries_[count_];
        std::memcpy(e.sums, &sums, sizeof sums);
        e.offset = offset;
        e.need = need;
        count_ += need != 0;
    }
    // Whether `vectors` more might not fit.
    bool full(int vectors) const { return count_ + vectors > CAPACITY; }
    template <class M>
    void finish(char* out, Py_ssize_t cs) {
        for (int c = 0; c < count_; ++c) {
            const Entry& e = entries_[c];
            for (unsigned need = e.need; need; need &= need - 1) {
                const int l = __builtin_ctz(need);
                veldra::simd::store1(out + e.offset + l * cs, M::finish(e.sums[l]));
            }
        }
        count_ = 0;
    }

private:
    static constexpr int CAPACITY = 256;
    struct Entry {
        double sums[PANEL];
        Py_ssize_t offset;
        unsigned need;
    };
    Entry entries_[CAPACITY];
    int count_ = 0;
};

// ---------------------------------------------------------------- metrics

// A metric is one policy, which the loops take:
//   term(x, y)          the term of one feature, for doubles and for vectors
//   sum(acc, t)         the running sum after one more term
//   finish(acc)         the distance from a pair's sum
//   finish<L>(sums, need)  the same for a vector of sums at level L, which
//                       sets in `need` the lanes that only finish(acc) gives
//   deferred            whether finish<L> can set any lane in `need`
// Every sum starts at +0.0 and takes the features in ascending k.
struct Summed {
    template <class V>
    static V sum(V acc, V t) {
        return acc + t;
    }
    static double finish(double acc) { return acc; }
    template <Level L, class D>
    [[gnu::always_inline]] static D finish(D sums, unsigned& need) {
        need = 0;
        return sums;
    }
    static constexpr bool deferred = false;
};

struct SquaredEuclidean : Summed {
    template <class V>
    static V term(V x, V y) {
        const V diff = x - y;
        return diff * diff;
    }
};

struct Euclidean : SquaredEuclidean {
    static double finish(double acc) { return pow_half(acc); }
    template <Level L, class D>
    [[gnu::always_inline]] static D finish(D sums, unsigned& need) {
#ifdef VELDRA_PLAIN_POW
        need = (1u << Native<L>::lanes) - 1;
        return sums;
#else
        const D s = Native<L>::sqrt(sums);
        need = ~Native<L>::bits(sqrt_is_pow<L>(sums, s)) & ((1u << Native<L>::lanes) - 1);
        return s;
#endif
    }
    static constexpr bool deferred = true;
};

struct Manhattan : Summed {
    template <class V>
    static V term(V x, V y) {
        return veldra::simd::abs(x - y);
    }
};

// ---------------------------------------------------------------- loops

// The plain loop nest: the order of operations every path reproduces.
template <class M>
void plain(const View<const DTYPE_t, 2>& X, const View<const DTYPE_t, 2>& Y,
           const View<DTYPE_t, 2>& out, Py_ssize_t n, Py_ssize_t m, Py_ssize_t d) {
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = 0; j < m; ++j) {
            double acc = 0.0;
            for (Py_ssize_t k = 0; k < d; ++k) acc = M::sum(acc, M::term(X(i, k), Y(j, k)));
            out(i, j) = M::finish(acc);
        }
}

// Register blocks: R rows of X against one panel of PANEL rows of Y, the
// pair (i + r, j0 + l) in lane l of the panel's vectors. Y is packed into
// panels, feature k of a panel at panel[PANEL k .. PANEL k + PANEL - 1].
// Per level, as many rows (up to eight) as keep the block's sums in
// registers beside the panel's vectors and three more (a feature of X, a
// term, a sign mask): 8 x 8 at x86-64-v4, 5 x 8 at x86-64-v3, 2 x 8 at the
// baseline.
template <Level L>
struct Shape {
    static constexpr int vectors = PANEL / Native<L>::lanes;  // vectors across a panel
    static constexpr int rows = std::min(8, (Native<L>::registers - vectors - 3) / vectors);
    static_assert(vectors * Native<L>::lanes == PANEL && rows >= 1);
};

// Sums of R rows of X (from row i) against one panel, finished and stored
// to out; the lanes the vector finish leaves go to `deferred`.
template <class M, Level L, int R>
[[gnu::always_inline]] inline void block(In X, Out out, const double* panel, Py_ssize_t i,
                                         Py_ssize_t j0, int width, Py_ssize_t d,
                                         Deferred& deferred) {
    using N = Native<L>;
    using D = typename N::D;
    constexpr int V = Shape<L>::vectors, lanes = N::lanes;
    const char* xrow[R];
    for (int r = 0; r < R; ++r) xrow[r] = X.at(i + r, 0);
    D acc[R][V];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) acc[r][v] = N::zero();
    for (Py_ssize_t k = 0; k < d; ++k) {
        D y[V];
        for (int v = 0; v < V; ++v) y[v] = N::load(panel + PANEL * k + lanes * v);
        for (int r = 0; r < R; ++r) {
            const D x = N::broadcast(veldra::simd::load1<double>(xrow[r] + k * X.cs));
            for (int v = 0; v < V; ++v) acc[r][v] = M::sum(acc[r][v], M::term(x, y[v]));
        }
    }
    // Lanes past the last row of Y are never stored. Unrolled, so that the
    // sums stay in registers.
    const unsigned stored = (1u << width) - 1;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            unsigned need;
            const D dist = M::template finish<L>(acc[r][v], need);
            const Py_ssize_t j = j0 + lanes * v;
            if constexpr (M::deferred)
                deferred.add((i + r) * out.rs + j * out.cs, acc[r][v],
                             need & (stored >> (lanes * v)));
            if (width == PANEL && out.cs == sizeof(double)) {
                N::store(out.at(i + r, j), dist);
            } else {
                for (int l = 0; l < lanes && lanes * v + l < width; ++l)
                    veldra::simd::store1(out.at(i + r, j + l), dist[l]);
            }
        }
}

template <class M>
struct Blocked {
    // Rows i .. i + R - 1 of X against panels p0 .. p1 - 1 (panel p at
    // panels + (p - p0) * PANEL * d). The deferred lanes are finished whenever
    // their list fills and after the sweep.
    template <Level L, int R>
    [[gnu::always_inline]] static void sweep(In X, Out out, const double* panels, Py_ssize_t i,
                                             Py_ssize_t p0, Py_ssize_t p1, Py_ssize_t m,
                                             Py_ssize_t d, Deferred& deferred) {
        for (Py_ssize_t p = p0; p < p1; ++p) {
            const int width = static_cast<int>(std::min<Py_ssize_t>(PANEL, m - p * PANEL));
            block<M, L, R>(X, out, panels + (p - p0) * PANEL * d, i, p * PANEL, width, d, deferred);
            if constexpr (M::deferred)
                if (deferred.full(R * Shape<L>::vectors)) deferred.finish<M>(out.base, out.cs);
        }
        if constexpr (M::deferred) deferred.finish<M>(out.base, out.cs);
    }

    template <Level L>
    [[gnu::always_inline]] void operator()(In X, In Y, Out out, Py_ssize_t n, Py_ssize_t m,
                                           Py_ssize_t d) const {
        if (n == 0) return;
        constexpr int R = Shape<L>::rows;
        const Py_ssize_t panels = (m + PANEL - 1) / PANEL;
        const Py_ssize_t panel_doubles = PANEL * d;
        const Py_ssize_t chunk =
            panel_doubles ? std::max<Py_ssize_t>(1, PANEL_CHUNK / (panel_doubles * 8)) : panels;
        // One chunk of panels at a time, packed from Y just before it is used.
        std::vector<double> packed(static_cast<size_t>(std::min(chunk, panels) * panel_doubles));
        Deferred deferred;
        for (Py_ssize_t p0 = 0; p0 < panels; p0 += chunk) {
            const Py_ssize_t p1 = std::min(panels, p0 + chunk);
            // Lanes past the last row of Y compute on zeros and are never stored.
            std::fill(packed.begin(), packed.end(), 0.0);
            for (Py_ssize_t j = p0 * PANEL; j < std::min(m, p1 * PANEL); ++j)
                for (Py_ssize_t k = 0; k < d; ++k)
                    packed[static_cast<size_t>(((j / PANEL - p0) * d + k) * PANEL + j % PANEL)] =
                        veldra::simd::load1<double>(Y.at(j, k));
            Py_ssize_t i = 0;
            for (; i + R <= n; i += R)
                sweep<L, R>(X, out, packed.data(), i, p0, p1, m, d, deferred);
            for (; i < n; ++i) sweep<L, 1>(X, out, packed.data(), i, p0, p1, m, d, deferred);
        }
    }
};

// ---------------------------------------------------------------- functions

template <class M>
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
    // interleave in the defining order.
    if (fast_path(result, X, Y) && d <= MAX_PANEL_D)
        veldra::simd::dispatch(Blocked<M>{}, x, y, o, n, m, d);
    else
        plain<M>(X, Y, result, n, m, d);
    return out.release();
}

constexpr Param xy[] = {{.name = "X", .kind = Param::Array}, {.name = "Y", .kind = Param::Array}};

const Function functions[] = {
    {"pairwise_squared_euclidean", xy, pairwise<SquaredEuclidean>, __LINE__},
    {"pairwise_distances", xy, pairwise<Euclidean>, __LINE__},
    {"pairwise_manhattan_distances", xy, pairwise<Manhattan>, __LINE__},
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
