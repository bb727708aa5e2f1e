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
// the root: root - s = -e / (2s) to first order. Everywhere else (near a midpoint, zero, tiny or
// huge values, inf, NaN) pow itself is called.
constexpr double split_factor = 134217729.0;  // 2^27 + 1

// The library's pow(x, 0.5), kept out of line: the vectoriser rewrites
// pow(x, 0.5) inside a loop as a square root, which is not the same function.
[[gnu::noinline]] double pow_half(double x) { return std::pow(x, 0.5); }

// Whether sqrt(x) == pow(x, 0.5) is guaranteed, given s = sqrt(x). The
// residual comes from a fused multiply-add where the processor has one.
template <bool FMA>
[[gnu::always_inline]] inline bool sqrt_is_pow(double x, double s) {
    double e;
    if constexpr (FMA) {
        e = std::fma(s, s, -x);
    } else {
        const double c = split_factor * s;
        const double hi = c - (c - s);
        const double lo = s - hi;
        const double p = s * s;
        e = (p - x) + (((hi * hi - p) + 2.0 * hi * lo) + lo * lo);
    }
    std::uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    bits = (bits & 0x7ff0000000000000ULL) - (52ULL << 52);
    double ulp;
    std::memcpy(&ulp, &bits, sizeof ulp);
    const double t = (x > 0x1p-64 && x < 0x1p64) ? 0.487 : 0.472;
    return (x > 0x1p-600) & (x < 0x1p1000) & (std::fabs(e) < 2.0 * t * s * ulp);
}

// Replaces each of the count sums at v (stride in bytes) by pow(sum, 0.5).
// Out of line, once per level, so that the register blocks around it keep
// their registers.
struct Roots {
    template <Level L>
    [[gnu::always_inline]] void operator()(char* v, Py_ssize_t stride, Py_ssize_t count) const {
        constexpr bool FMA = L != Level::baseline;
        constexpr Py_ssize_t CHUNK = 256;
        double x[CHUNK], r[CHUNK];
        unsigned char bad[CHUNK];
        for (Py_ssize_t c0 = 0; c0 < count; c0 += CHUNK) {
            const Py_ssize_t c = std::min(CHUNK, count - c0);
            char* at = v + c0 * stride;
            // Contiguous sums are read where they are; strided ones are gathered.
            double* sums = reinterpret_cast<double*>(at);
            if (stride != sizeof(double)) {
                for (Py_ssize_t l = 0; l < c; ++l)
                    x[l] = *reinterpret_cast<double*>(at + l * stride);
                sums = x;
            }
#ifdef VELDRA_PLAIN_POW
            for (Py_ssize_t l = 0; l < c; ++l) r[l] = pow_half(sums[l]);
#else
            // Branch-free so that it vectorises; pow afterwards where needed.
            for (Py_ssize_t l = 0; l < c; ++l) {
                r[l] = std::sqrt(sums[l]);
                bad[l] = !sqrt_is_pow<FMA>(sums[l], r[l]);
            }
            for (Py_ssize_t l = c; l < (c + 7) / 8 * 8; ++l) bad[l] = 0;
            for (Py_ssize_t l = 0; l < c; l += 8) {
                std::uint64_t any;
                std::memcpy(&any, bad + l, sizeof any);
                if (any)
                    for (Py_ssize_t t = l; t < l + 8 && t < c; ++t)
                        if (bad[t]) r[t] = pow_half(sums[t]);
            }
#endif
            if (stride == sizeof(double))
                std::memcpy(at, r, sizeof(double) * c);
            else
                for (Py_ssize_t l = 0; l < c; ++l)
                    *reinterpret_cast<double*>(at + l * stride) = r[l];
        }
    }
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
constexpr int LANES = 8;
constexpr int ROWS = 4;                      // rows of X in one register block
constexpr Py_ssize_t PANEL_CHUNK = 1 << 18;  // bytes of panels kept hot per sweep over X
constexpr Py_ssize_t MAX_PANEL_D = 1 << 16;  // beyond this many features: the plain loops

template <Metric M>
[[gnu::always_inline]] inline v8d term8(v8d x, v8d y) {
    const v8d diff = x - y;
    if constexpr (M == Metric::Manhattan)
        return reinterpret_cast<v8d>(reinterpret_cast<v8l>(diff) & 0x7fffffffffffffffLL);
    else
        return diff * diff;
}

// Sums of R rows of X (from row i) against one panel, stored to out.
template <Metric M, int R>
[[gnu::always_inline]] inline void block(In X, Out out, const double* panel, Py_ssize_t i,
                                         Py_ssize_t j0, int width, Py_ssize_t d) {
    const char* xrow[R];
    for (int r = 0; r < R; ++r) xrow[r] = X.base + (i + r) * X.rs;
    v8d acc[R];
    for (int r = 0; r < R; ++r) acc[r] = v8d{};
    for (Py_ssize_t k = 0; k < d; ++k) {
        v8d y;
        veldra::simd::load(y, panel + LANES * k);
        for (int r = 0; r < R; ++r) {
            const double xv = *reinterpret_cast<const double*>(xrow[r] + k * X.cs);
            v8d x;
            veldra::simd::splat(x, xv);
            acc[r] = acc[r] + term8<M>(x, y);
        }
    }
    for (int r = 0; r < R; ++r) {
        v8d v = acc[r];
        if (width == LANES && out.cs == sizeof(double)) {
            veldra::simd::store(&out.at(i + r, j0), v);
        } else {
            for (int l = 0; l < width; ++l) out.at(i + r, j0 + l) = v[l];
        }
    }
}

template <Metric M>
struct Blocked {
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
        for (Py_ssize_t p0 = 0; p0 < panels; p0 += chunk) {
            const Py_ssize_t p1 = std::min(panels, p0 + chunk);
            // Lanes past the last row of Y compute on zeros and are never stored.
            std::fill(packed.begin(), packed.end(), 0.0);
            for (Py_ssize_t j = p0 * LANES; j < std::min(m, p1 * LANES); ++j)
                for (Py_ssize_t k = 0; k < d; ++k)
                    packed[static_cast<size_t>(((j / LANES - p0) * d + k) * LANES + j % LANES)] =
                        Y.at(j, k);
            const Py_ssize_t j0 = p0 * LANES, j1 = std::min(m, p1 * LANES);
            // The Euclidean kernel stores the sums, then takes the roots of the
            // block of rows while it is still in cache.
            auto finish = [&](Py_ssize_t i, int rows) {
                if constexpr (M == Metric::Euclidean)
                    for (int r = 0; r < rows; ++r)
                        veldra::simd::at<L>(Roots{}, reinterpret_cast<char*>(&out.at(i + r, j0)),
                                            out.cs, j1 - j0);
            };
            Py_ssize_t i = 0;
            for (; i + ROWS <= n; i += ROWS) {
                for (Py_ssize_t p = p0; p < p1; ++p) {
                    const int width = static_cast<int>(std::min<Py_ssize_t>(LANES, m - p * LANES));
                    block<M, ROWS>(X, out, packed.data() + (p - p0) * panel_doubles, i, p * LANES,
                                   width, d);
                }
                finish(i, ROWS);
            }
            for (; i < n; ++i) {
                for (Py_ssize_t p = p0; p < p1; ++p) {
                    const int width = static_cast<int>(std::min<Py_ssize_t>(LANES, m - p * LANES));
                    block<M, 1>(X, out, packed.data() + (p - p0) * panel_doubles, i, p * LANES,
                                width, d);
                }
                finish(i, 1);
            }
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
    Ref empty = np_attr("empty");
    Ref shape = int_tuple({n, m});
    Ref float64 = np_attr("float64");
    Ref out = call(empty.get(), {shape.get()}, {{"dtype", float64.get()}});
    View<DTYPE_t, 2> result = result_view<DTYPE_t, 2>(out.get(), DTYPE);
    if (result.shape(0) != n || result.shape(1) != m)
        raise(PyExc_ValueError,
              "np.empty returned an array of shape (%zd, %zd), expected (%zd, %zd)",
              result.shape(0), result.shape(1), n, m);
    const In x{X.bytes(), X.stride(0), X.stride(1)}, y{Y.bytes(), Y.stride(0), Y.stride(1)};
    const Out o{result.bytes(), result.stride(0), result.stride(1)};
    // An `np.empty` that hands back memory of X or Y gets the plain loop nest,
    // whose reads and writes interleave in the defining order; so do arrays
    // that are not aligned.
    if (overlaps(result, X) || overlaps(result, Y) || d > MAX_PANEL_D || !aligned(X, Y, result))
        plain<M>(X, Y, result, n, m, d);
    else
        veldra::simd::dispatch(Blocked<M>{}, x, y, o, n, m, d);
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
