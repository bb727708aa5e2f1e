// Accelerated convolution and max-pooling helpers over channels-last image
// batches (N, H, W, C): im2col and its adjoint col2im, and the forward and
// backward passes of max-pooling.
//
// Every result equals that of the plain loop nest of each kernel, bit for
// bit. im2col copies each window row (kw*C contiguous doubles of the padded
// batch) as one block; col2im and maxpool_backward add in loop-nest order,
// one addition per contribution; maxpool_forward compares whole channel
// vectors, which gives every channel the scalar comparison's result. The
// plain loop nests run when NumPy hands back another layout, memory shared
// with an input, or a result whose elements share memory.
//
// Calls whose windows, strides or indices would leave an array are refused
// with ValueError before anything is read, and before anything is written
// that anyone but the call could see.
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame.hpp"
#include "simd.hpp"

namespace {

using namespace veldra::frame;
using veldra::simd::Level;
using veldra::simd::Native;

// Bytes of one element: strides and offsets below are in bytes.
constexpr Py_ssize_t double_bytes = sizeof(double);

// ---------------------------------------------------------------- checks

void require_positive(const char* name, int value, where_t w = where_t::current()) {
    if (value < 1) raise(PyExc_ValueError, w, "%s must be at least 1, got %d", name, value);
}

// 2*pad, which the size formulas form in 32-bit arithmetic.
ITYPE_t twice_pad(int pad, where_t w = where_t::current()) {
    if (pad > INT_MAX / 2 || pad < INT_MIN / 2)
        raise(PyExc_ValueError, w, "pad = %d is too large: 2*pad must fit in a 32-bit integer",
              pad);
    return 2 * pad;
}

// The window side must fit into the (padded) image extent.
void require_fits(const char* side, int value, const char* extent, ITYPE_t size,
                  where_t w = where_t::current()) {
    if (value > size)
        raise(PyExc_ValueError, w, "%s = %d is larger than the image: %s is %zd", side, value,
              extent, size);
}

struct Dims {
    ITYPE_t N, H, W, C;
};

// shape[0] .. shape[3] by item access, each converted to a 64-bit integer.
Dims shape_items(PyObject* shape, where_t w = where_t::current()) {
    ITYPE_t v[4];
    for (int k = 0; k < 4; ++k) v[k] = to_int64(item(shape, k, w).get(), w);
    return {v[0], v[1], v[2], v[3]};
}

// ---------------------------------------------------------------- loops

// A 4-D array whose last axis is unit-stride: the address of [a, b, c, 0].
struct Rows4 {
    char* p;
    Py_ssize_t s0, s1, s2;
    template <class T, int N>
    static Rows4 of(const View<T, N>& v) {
        return {const_cast<char*>(v.bytes()), v.stride(0), v.stride(1), v.stride(2)};
    }
    char* at(ITYPE_t a, ITYPE_t b, ITYPE_t c) const { return p + a * s0 + b * s1 + c * s2; }
};

template <class T>
bool channels_contiguous(const View<T, 4>& v) {
    return v.stride(3) == double_bytes;
}

// Window grid of a call: N images of OH x OW windows of kh x kw, C channels.
struct Grid {
    ITYPE_t N, OH, OW, C;
    ITYPE_t kh, kw, stride;
};

void im2col_plain(const View<const DTYPE_t, 4>& x, const View<DTYPE_t, 2>& cols, const Grid& g) {
    for (ITYPE_t n = 0; n < g.N; ++n)
        for (ITYPE_t oh = 0; oh < g.OH; ++oh)
            for (ITYPE_t ow = 0; ow < g.OW; ++ow) {
                const ITYPE_t row = n * g.OH * g.OW + oh * g.OW + ow;
                for (ITYPE_t i = 0; i < g.kh; ++i)
                    for (ITYPE_t j = 0; j < g.kw; ++j)
                        for (ITYPE_t c = 0; c < g.C; ++c)
                            cols(row, (i * g.kw + j) * g.C + c) =
                                x(n, oh * g.stride + i, ow * g.stride + j, c);
            }
}

// Rows of the padded batch are contiguous runs of W*C doubles, and so is each
// window row: kw*C doubles, copied as a block.
void im2col_blocks(Rows4 x, char* cols, Py_ssize_t row_stride, const Grid& g) {
    const size_t run = static_cast<size_t>(g.kw * g.C * double_bytes);
    for (ITYPE_t n = 0; n < g.N; ++n)
        for (ITYPE_t oh = 0; oh < g.OH; ++oh)
            for (ITYPE_t ow = 0; ow < g.OW; ++ow) {
                char* dst = cols + (n * g.OH * g.OW + oh * g.OW + ow) * row_stride;
                const char* src = x.at(n, oh * g.stride, ow * g.stride);
                for (ITYPE_t i = 0; i < g.kh; ++i) std::memcpy(dst + i * run, src + i * x.s1, run);
            }
}

void col2im_plain(const View<const DTYPE_t, 2>& cols, const View<DTYPE_t, 4>& dx, const Grid& g) {
    for (ITYPE_t n = 0; n < g.N; ++n)
        for (ITYPE_t oh = 0; oh < g.OH; ++oh)
            for (ITYPE_t ow = 0; ow < g.OW; ++ow) {
                const ITYPE_t row = n * g.OH * g.OW + oh * g.OW + ow;
                for (ITYPE_t i = 0; i < g.kh; ++i)
                    for (ITYPE_t j = 0; j < g.kw; ++j)
                        for (ITYPE_t c = 0; c < g.C; ++c) {
                            auto d = dx(n, oh * g.stride + i, ow * g.stride + j, c);
                            d = d + cols(row, (i * g.kw + j) * g.C + c);
                        }
            }
}

// One window row at a time: its kw*C elements are distinct, so adding the
// run as vectors keeps every element's additions in loop-nest order.
struct Col2imRuns {
    template <Level L>
    [[gnu::always_inline]] void operator()(const char* cols, Py_ssize_t rs, Py_ssize_t cs, Rows4 dx,
                                           const Grid& g) const {
        using N = Native<L>;
        constexpr ITYPE_t lanes = N::lanes;
        const ITYPE_t run = g.kw * g.C;
        for (ITYPE_t n = 0; n < g.N; ++n)
            for (ITYPE_t oh = 0; oh < g.OH; ++oh)
                for (ITYPE_t ow = 0; ow < g.OW; ++ow) {
                    const char* src = cols + (n * g.OH * g.OW + oh * g.OW + ow) * rs;
                    for (ITYPE_t i = 0; i < g.kh; ++i) {
                        char* d = dx.at(n, oh * g.stride + i, ow * g.stride);
                        const char* s = src + i * run * cs;
                        ITYPE_t t = 0;
                        if (cs == double_bytes) {
                            for (; t + lanes <= run; t += lanes) {
                                const Py_ssize_t at = t * double_bytes;
                                N::store(d + at, N::load(d + at) + N::load(s + at));
                            }
                            const int rest = static_cast<int>(run - t);
                            if (rest > 0) {
                                const Py_ssize_t at = t * double_bytes;
                                N::store_part(
                                    d + at, N::load_part(d + at, rest) + N::load_part(s + at, rest),
                                    rest);
                                t = run;
                            }
                        }
                        for (; t < run; ++t) {
                            char* e = d + t * double_bytes;
                            veldra::simd::store1(e, veldra::simd::load1<double>(e) +
                                                        veldra::simd::load1<double>(s + t * cs));
                        }
                    }
                }
    }
};

void pool_plain(const View<const DTYPE_t, 4>& x, const View<DTYPE_t, 4>& out,
                const View<ITYPE_t, 4>& am, const Grid& g) {
    for (ITYPE_t n = 0; n < g.N; ++n)
        for (ITYPE_t oh = 0; oh < g.OH; ++oh)
            for (ITYPE_t ow = 0; ow < g.OW; ++ow)
                for (ITYPE_t c = 0; c < g.C; ++c) {
                    const ITYPE_t bh = oh * g.stride, bw = ow * g.stride;
                    DTYPE_t best = x(n, bh, bw, c);
                    ITYPE_t best_idx = 0, idx = 0;
                    for (ITYPE_t i = 0; i < g.kh; ++i)
                        for (ITYPE_t j = 0; j < g.kw; ++j) {
                            const DTYPE_t v = x(n, bh + i, bw + j, c);
                            if (v > best) {
                                best = v;
                                best_idx = idx;
                            }
                            ++idx;
                        }
                    out(n, oh, ow, c) = best;
                    am(n, oh, ow, c) = best_idx;
                }
}

static_assert(sizeof(std::int64_t) == sizeof(ITYPE_t));

// U vectors of channels of one window at a time (U chains in flight), the
// window's elements in loop-nest order at `offset` (bytes from its corner).
// Lane by lane, less(best, v) is the scalar comparison v > best (false with
// a NaN on either side), and larger(v, best) takes v exactly where it holds,
// so ties, NaNs and signed zeros resolve exactly as in the plain loop.
struct PoolVectors {
    template <Level L, int U>
    [[gnu::always_inline]] static void window(const char* corner, const Py_ssize_t* offset,
                                              ITYPE_t size, char* o, char* a) {
        using N = Native<L>;
        using D = typename N::D;
        using I = typename N::I;
        constexpr Py_ssize_t step = N::lanes * double_bytes;
        D best[U];
        I best_idx[U];
        for (int u = 0; u < U; ++u) best[u] = N::load(corner + u * step), best_idx[u] = I{};
        const I one = N::broadcast(std::int64_t{1});
        I here = {};
        for (ITYPE_t idx = 0; idx < size; ++idx, here = here + one) {
            const char* p = corner + offset[idx];
            for (int u = 0; u < U; ++u) {
                const D v = N::load(p + u * step);
                best_idx[u] = N::select(N::less(best[u], v), here, best_idx[u]);
                best[u] = N::larger(v, best[u]);
            }
        }
        for (int u = 0; u < U; ++u)
            N::store(o + u * step, best[u]), N::store(a + u * step, best_idx[u]);
    }

    template <Level L>
    [[gnu::always_inline]] void operator()(Rows4 x, Rows4 out, Rows4 am, const Grid g,
                                           const Py_ssize_t* offset) const {
        constexpr ITYPE_t lanes = Native<L>::lanes;
        constexpr int U = std::min<int>(4, 16 / lanes);
        const ITYPE_t size = g.kh * g.kw;
        for (ITYPE_t n = 0; n < g.N; ++n)
            for (ITYPE_t oh = 0; oh < g.OH; ++oh)
                for (ITYPE_t ow = 0; ow < g.OW; ++ow) {
                    const char* corner = x.at(n, oh * g.stride, ow * g.stride);
                    char* o = out.at(n, oh, ow);
                    char* a = am.at(n, oh, ow);
                    ITYPE_t c = 0;
                    for (; c + U * lanes <= g.C; c += U * lanes) {
                        const Py_ssize_t at = c * double_bytes;
                        window<L, U>(corner + at, offset, size, o + at, a + at);
                    }
                    for (; c + lanes <= g.C; c += lanes) {
                        const Py_ssize_t at = c * double_bytes;
                        window<L, 1>(corner + at, offset, size, o + at, a + at);
                    }
                    for (; c < g.C; ++c) {
                        const char* at = corner + c * double_bytes;
                        double best = veldra::simd::load1<double>(at);
                        ITYPE_t best_idx = 0;
                        for (ITYPE_t idx = 0; idx < size; ++idx) {
                            const double v = veldra::simd::load1<double>(at + offset[idx]);
                            if (v > best) {
                                best = v;
                                best_idx = idx;
                            }
                        }
                        veldra::simd::store1(o + c * double_bytes, best);
                        veldra::simd::store1(a + c * double_bytes, best_idx);
                    }
                }
    }
};

// Byte offsets of a window's elements from its corner, in loop-nest order.
std::vector<Py_ssize_t> window_offsets(const Grid& g, Py_ssize_t s1, Py_ssize_t s2) {
    std::vector<Py_ssize_t> offset;
    for (ITYPE_t i = 0; i < g.kh; ++i)
        for (ITYPE_t j = 0; j < g.kw; ++j) offset.push_back(i * s1 + j * s2);
    return offset;
}

void unpool_plain(const View<const DTYPE_t, 4>& grad, const View<const ITYPE_t, 4>& am,
                  const View<DTYPE_t, 4>& dx, const Grid& g) {
    const ITYPE_t k = g.kh;
    for (ITYPE_t n = 0; n < g.N; ++n)
        for (ITYPE_t oh = 0; oh < g.OH; ++oh)
            for (ITYPE_t ow = 0; ow < g.OW; ++ow)
                for (ITYPE_t c = 0; c < g.C; ++c) {
                    const ITYPE_t idx = am(n, oh, ow, c);
                    auto d = dx(n, oh * g.stride + idx / k, ow * g.stride + idx % k, c);
                    d = d + grad(n, oh, ow, c);
                }
}

// argmax[n, oh, ow, c] = idx designates no element of a k x k window.
[[noreturn, gnu::cold, gnu::noinline]] void bad_position(ITYPE_t n, ITYPE_t oh, ITYPE_t ow,
                                                         ITYPE_t c, ITYPE_t idx, ITYPE_t k,
                                                         where_t w) {
    raise(PyExc_ValueError, w,
          "argmax[%zd, %zd, %zd, %zd] = %zd is not a position in a %d x %d window (0 to %llu)", n,
          oh, ow, c, idx, static_cast<int>(k), static_cast<int>(k),
          static_cast<unsigned long long>(k) * static_cast<unsigned long long>(k) - 1);
}

bool is_position(ITYPE_t idx, ITYPE_t k) {
    return static_cast<std::uint64_t>(idx) < static_cast<std::uint64_t>(k) * k;
}

// Every position must designate an element of its window: checked before the
// loops write anything, where others might see dX.
void check_positions(const View<const ITYPE_t, 4>& am, const Grid& g,
                     where_t w = where_t::current()) {
    for (ITYPE_t n = 0; n < g.N; ++n)
        for (ITYPE_t oh = 0; oh < g.OH; ++oh)
            for (ITYPE_t ow = 0; ow < g.OW; ++ow)
                for (ITYPE_t c = 0; c < g.C; ++c)
                    if (!is_position(am(n, oh, ow, c), g.kh))
                        bad_position(n, oh, ow, c, am(n, oh, ow, c), g.kh, w);
}

// Window positions are decoded through a table of byte offsets when the
// window is small enough, else by division, and checked on the way, which
// is sound only for a dX that nobody else can see (View::unseen). Out of
// line: inlined into maxpool_backward, the loop took 12% more instructions.
template <bool TABLE>
[[gnu::noinline]] void unpool_rows(Rows4 grad, Rows4 am, Rows4 dx, const Grid g,
                                   const Py_ssize_t* offset, where_t w) {
    // Stores through bytes may alias anything: the loop's values are locals.
    const ITYPE_t k = g.kh, C = g.C;
    for (ITYPE_t n = 0; n < g.N; ++n)
        for (ITYPE_t oh = 0; oh < g.OH; ++oh)
            for (ITYPE_t ow = 0; ow < g.OW; ++ow) {
                const char* gr = grad.at(n, oh, ow);
                const char* a = am.at(n, oh, ow);
                char* corner = dx.at(n, oh * g.stride, ow * g.stride);
                for (ITYPE_t c = 0; c < C; ++c) {
                    const Py_ssize_t at = c * double_bytes;
                    const ITYPE_t idx = veldra::simd::load1<ITYPE_t>(a + at);
                    if (!is_position(idx, k)) [[unlikely]]
                        bad_position(n, oh, ow, c, idx, k, w);
                    const Py_ssize_t off = TABLE ? offset[idx] : idx / k * dx.s1 + idx % k * dx.s2;
                    char* d = corner + off + at;
                    veldra::simd::store1(
                        d, veldra::simd::load1<double>(d) + veldra::simd::load1<double>(gr + at));
                }
            }
}

void unpool_rows(Rows4 grad, Rows4 am, Rows4 dx, const Grid& g, where_t w = where_t::current()) {
    const ITYPE_t k = g.kh;
    constexpr ITYPE_t table_limit = 4096;
    if (k * k > table_limit) return unpool_rows<false>(grad, am, dx, g, nullptr, w);
    const std::vector<Py_ssize_t> offset = window_offsets(g, dx.s1, dx.s2);
    unpool_rows<true>(grad, am, dx, g, offset.data(), w);
}

// ---------------------------------------------------------------- functions

PyObject* im2col(const Args& args) {
    View<const DTYPE_t, 4> X(args.object(0), DTYPE);
    const int kh = args.int32(1), kw = args.int32(2), stride = args.int32(3), pad = args.int32(4);
    const ITYPE_t N = X.shape(0), H = X.shape(1), W = X.shape(2), C = X.shape(3);
    require_positive("stride", stride);
    require_positive("kh", kh);
    require_positive("kw", kw);
    const ITYPE_t two_pad = twice_pad(pad);
    const ITYPE_t Hp = add_sizes(H, two_pad, "H + 2*pad"), Wp = add_sizes(W, two_pad, "W + 2*pad");
    require_fits("kh", kh, "H + 2*pad", Hp);
    require_fits("kw", kw, "W + 2*pad", Wp);
    if (static_cast<long long>(kh) * kw > INT_MAX)
        raise(PyExc_ValueError, "kh*kw = %lld does not fit in a 32-bit integer",
              static_cast<long long>(kh) * kw);
    const ITYPE_t OH = (Hp - kh) / stride + 1, OW = (Wp - kw) / stride + 1;
    const ITYPE_t rows = mul_sizes(mul_sizes(N, OH, "N*OH*OW"), OW, "N*OH*OW");
    const ITYPE_t width = mul_sizes(kh * kw, C, "kh*kw*C");

    Ref X_pad = contiguous(args.object(0), "float64");
    if (pad > 0) {
        Ref np_pad = np_attr("pad");
        Ref none = int_tuple({0, 0});
        Ref both = int_tuple({pad, pad});
        Ref widths = tuple({none.get(), both.get(), both.get(), none.get()});
        Ref constant = checked(PyUnicode_FromString("constant"));
        X_pad = call(np_pad.get(), {X_pad.get(), widths.get()}, {{"mode", constant.get()}});
    }
    Ref cols = allocate("empty", {rows, width}, "float64");
    View<const DTYPE_t, 4> xp = result_view<const DTYPE_t, 4>(X_pad.get(), DTYPE);
    View<DTYPE_t, 2> out = result_view<DTYPE_t, 2>(cols.get(), DTYPE);
    require_shape(xp, {N, pad > 0 ? Hp : H, pad > 0 ? Wp : W, C},
                  pad > 0 ? "np.pad" : "np.ascontiguousarray");
    require_shape(out, {rows, width}, "np.empty");

    const Grid g{N, OH, OW, C, kh, kw, stride};
    if (rows > 0 && width > 0) {
        // Rows are copied with memcpy.
        if (channels_contiguous(xp) && xp.stride(2) == C * double_bytes && out.unit_last_stride() &&
            fast_path(out, xp))
            im2col_blocks(Rows4::of(xp), out.bytes(), out.stride(0), g);
        else
            im2col_plain(xp, out, g);
    }
    Ref oh = py_int(OH), ow = py_int(OW);
    return tuple({cols.get(), oh.get(), ow.get()}).release();
}

PyObject* col2im(const Args& args) {
    View<const DTYPE_t, 2> cols(args.object(0), DTYPE);
    const int kh = args.int32(2), kw = args.int32(3), stride = args.int32(4), pad = args.int32(5);
    const Dims s = shape_items(args.object(1));
    const ITYPE_t two_pad = twice_pad(pad);
    const ITYPE_t Hp = add_sizes(s.H, two_pad, "H + 2*pad"),
                  Wp = add_sizes(s.W, two_pad, "W + 2*pad");
    // np.zeros comes first: it refuses negative sizes with its own error.
    Ref dX_pad = allocate("zeros", {s.N, Hp, Wp, s.C}, "float64");
    View<DTYPE_t, 4> dx = result_view<DTYPE_t, 4>(dX_pad.get(), DTYPE);
    require_shape(dx, {s.N, Hp, Wp, s.C}, "np.zeros");

    require_positive("stride", stride);
    require_positive("kh", kh);
    require_positive("kw", kw);
    require_fits("kh", kh, "H + 2*pad", Hp);
    require_fits("kw", kw, "W + 2*pad", Wp);
    const ITYPE_t OH = (Hp - kh) / stride + 1, OW = (Wp - kw) / stride + 1;
    const ITYPE_t rows = mul_sizes(mul_sizes(s.N, OH, "N*OH*OW"), OW, "N*OH*OW");
    const ITYPE_t width = mul_sizes(mul_sizes(kh, kw, "kh*kw*C"), s.C, "kh*kw*C");
    if (cols.shape(0) < rows)
        raise(PyExc_ValueError, "cols has %zd rows, fewer than the N*OH*OW = %zd windows of shape",
              cols.shape(0), rows);
    if (cols.shape(1) < width)
        raise(PyExc_ValueError, "cols has %zd columns, fewer than the kh*kw*C = %zd of a window",
              cols.shape(1), width);

    const Grid g{s.N, OH, OW, s.C, kh, kw, stride};
    if (rows > 0 && width > 0) {
        if (channels_contiguous(dx) && dx.stride(2) == s.C * double_bytes && fast_path(dx, cols))
            veldra::simd::dispatch(Col2imRuns{}, cols.bytes(), cols.stride(0), cols.stride(1),
                                   Rows4::of(dx), g);
        else
            col2im_plain(cols, dx, g);
    }
    if (pad <= 0) return dX_pad.release();
    Ref start = py_int(pad), stop = py_int(-pad);
    Ref inner = checked(PySlice_New(start.get(), stop.get(), nullptr));
    Ref all = checked(PySlice_New(nullptr, nullptr, nullptr));
    Ref index = tuple({all.get(), inner.get(), inner.get(), all.get()});
    return get_item(dX_pad.get(), index.get()).release();
}

PyObject* maxpool_forward(const Args& args) {
    View<const DTYPE_t, 4> X(args.object(0), DTYPE);
    const int k = args.int32(1), stride = args.int32(2);
    const ITYPE_t N = X.shape(0), H = X.shape(1), W = X.shape(2), C = X.shape(3);
    require_positive("stride", stride);
    require_positive("k", k);
    require_fits("k", k, "H", H);
    require_fits("k", k, "W", W);
    const ITYPE_t OH = (H - k) / stride + 1, OW = (W - k) / stride + 1;

    Ref out = allocate("empty", {N, OH, OW, C}, "float64");
    Ref argmax = allocate("empty", {N, OH, OW, C}, "intp");
    Ref Xc = contiguous(args.object(0), "float64");
    View<const DTYPE_t, 4> x = result_view<const DTYPE_t, 4>(Xc.get(), DTYPE);
    View<DTYPE_t, 4> o = result_view<DTYPE_t, 4>(out.get(), DTYPE);
    View<ITYPE_t, 4> a = result_view<ITYPE_t, 4>(argmax.get(), ITYPE);
    require_shape(x, {N, H, W, C}, "np.ascontiguousarray");
    require_shape(o, {N, OH, OW, C}, "np.empty");
    require_shape(a, {N, OH, OW, C}, "np.empty");

    const Grid g{N, OH, OW, C, k, k, stride};
    if (N > 0 && OH > 0 && OW > 0 && C > 0) {
        if (channels_contiguous(x) && channels_contiguous(o) && channels_contiguous(a) &&
            fast_path(o, x) && fast_path(a, x, o)) {
            const std::vector<Py_ssize_t> offset = window_offsets(g, x.stride(1), x.stride(2));
            veldra::simd::dispatch(PoolVectors{}, Rows4::of(x), Rows4::of(o), Rows4::of(a), g,
                                   offset.data());
        } else {
            pool_plain(x, o, a, g);
        }
    }
    return tuple({out.get(), argmax.get()}).release();
}

PyObject* maxpool_backward(const Args& args) {
    View<const DTYPE_t, 4> grad(args.object(0), DTYPE);
    View<const ITYPE_t, 4> argmax(args.object(1), ITYPE);
    const int k = args.int32(3), stride = args.int32(4);
    const Dims s = shape_items(args.object(2));
    const ITYPE_t OH = grad.shape(1), OW = grad.shape(2);
    // np.zeros comes first: it refuses negative sizes with its own error.
    Ref dX = allocate("zeros", {s.N, s.H, s.W, s.C}, "float64");

    require_positive("k", k);
    require_positive("stride", stride);
    const ITYPE_t need[4] = {s.N, OH, OW, s.C};
    for (int axis : {0, 3})
        if (grad.shape(axis) < need[axis])
            raise(PyExc_ValueError, "grad has size %zd along axis %d; shape needs %zd",
                  grad.shape(axis), axis, need[axis]);
    for (int axis = 0; axis < 4; ++axis)
        if (argmax.shape(axis) < need[axis])
            raise(PyExc_ValueError, "argmax has size %zd along axis %d; grad and shape need %zd",
                  argmax.shape(axis), axis, need[axis]);
    // The last window row (column) must end inside the image.
    if (OH > 0 && OW > 0) {
        if (k > s.H || (OH - 1) > (s.H - k) / stride)
            raise(PyExc_ValueError,
                  "grad has %zd rows of windows; with k = %d and stride = %d they reach past the "
                  "image height %zd",
                  OH, k, stride, s.H);
        if (k > s.W || (OW - 1) > (s.W - k) / stride)
            raise(PyExc_ValueError,
                  "grad has %zd columns of windows; with k = %d and stride = %d they reach past "
                  "the image width %zd",
                  OW, k, stride, s.W);
    }

    Ref Gc = contiguous(args.object(0), "float64");
    View<const DTYPE_t, 4> gv = result_view<const DTYPE_t, 4>(Gc.get(), DTYPE);
    Ref Ac = contiguous(args.object(1), "intp");
    View<const ITYPE_t, 4> av = result_view<const ITYPE_t, 4>(Ac.get(), ITYPE);
    View<DTYPE_t, 4> dx = result_view<DTYPE_t, 4>(dX.get(), DTYPE);
    require_shape(gv, {grad.shape(0), OH, OW, grad.shape(3)}, "np.ascontiguousarray");
    require_shape(av, {argmax.shape(0), argmax.shape(1), argmax.shape(2), argmax.shape(3)},
                  "np.ascontiguousarray");
    require_shape(dx, {s.N, s.H, s.W, s.C}, "np.zeros");

    const Grid g{s.N, OH, OW, s.C, k, k, stride};
    if (g.N <= 0 || g.OH <= 0 || g.OW <= 0 || g.C <= 0) return dX.release();
    if (channels_contiguous(gv) && channels_contiguous(av) && channels_contiguous(dx) &&
        fast_path(dx, gv, av)) {
        if (!dx.unseen(dX)) check_positions(av, g);
        unpool_rows(Rows4::of(gv), Rows4::of(av), Rows4::of(dx), g);
    } else {
        check_positions(av, g);
        unpool_plain(gv, av, dx, g);
    }
    return dX.release();
}

constexpr Param im2col_params[] = {
    {.name = "X", .kind = Param::Array},
    {.name = "kh", .kind = Param::Int32},
    {.name = "kw", .kind = Param::Int32},
    {.name = "stride", .kind = Param::Int32, .default_value = 1},
    {.name = "pad", .kind = Param::Int32, .default_value = 0},
};
constexpr Param col2im_params[] = {
    {.name = "cols", .kind = Param::Array},
    {.name = "shape", .kind = Param::Object},
    {.name = "kh", .kind = Param::Int32},
    {.name = "kw", .kind = Param::Int32},
    {.name = "stride", .kind = Param::Int32, .default_value = 1},
    {.name = "pad", .kind = Param::Int32, .default_value = 0},
};
constexpr Param forward_params[] = {
    {.name = "X", .kind = Param::Array},
    {.name = "k", .kind = Param::Int32},
    {.name = "stride", .kind = Param::Int32},
};
constexpr Param backward_params[] = {
    {.name = "grad", .kind = Param::Array},   {.name = "argmax", .kind = Param::Array},
    {.name = "shape", .kind = Param::Object}, {.name = "k", .kind = Param::Int32},
    {.name = "stride", .kind = Param::Int32},
};

const Function functions[] = {
    {"im2col", im2col_params, im2col, __LINE__},
    {"col2im", col2im_params, col2im, __LINE__},
    {"maxpool_forward", forward_params, maxpool_forward, __LINE__},
    {"maxpool_backward", backward_params, maxpool_backward, __LINE__},
};

const ModuleSpec module_spec = {
    "_convpool",
    "veldra.accel._convpool",
    "Accelerated convolution and max-pooling helpers.",
    "veldra/accel/_convpool.cpp",
    ModuleSpec::NumpyApi::AfterNp,
    functions,
};

}  // namespace

PyMODINIT_FUNC PyInit__convpool(void) { return module_init(module_spec); }
