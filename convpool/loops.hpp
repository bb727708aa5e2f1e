// The loops of the convolution and pooling kernels over channels-last image
// batches (N, H, W, C): im2col and its adjoint col2im, the forward and
// backward passes of max-pooling. For each, the plain loop nest, the order of
// record, over any views with element access v(indices...) (a value, or an
// assignable place for a result), and the fast path over memory: rows of
// bytes at any alignment (Rows4), the SIMD layer's loads and stores.
//
// Every fast path gives the plain loop nest's results bit for bit. im2col
// copies each window row (kw*C contiguous doubles of the padded batch) as
// one block; col2im and the backward pass add in loop-nest order, one
// addition per contribution; the forward pass compares whole channel
// vectors, which gives every channel the scalar comparison's result.
//
// Plain C++, no Python. Preconditions: the grid is one of window_grid
// (geometry.hpp) and fits the arrays: the padded input of im2col and the
// pooling input hold N x Hp x Wp x C, cols at least N*OH*OW rows of
// kh*kw*C, the pooling results and argmax N x OH x OW x C; a fast path's
// result shares no memory with what it reads (frame::fast_path). Strides
// are in bytes. Positions of argmax are checked (refused through `refuse`,
// as in geometry.hpp) before anything is written that anyone could see.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "geometry.hpp"
#include "simd.hpp"

namespace veldra::convpool {

using simd::Level;
using simd::Native;

// Bytes of one element: strides and offsets below are in bytes.
constexpr index_t double_bytes = sizeof(double);

// A 4-D array whose last axis is unit-stride: the address of [a, b, c, 0].
struct Rows4 {
    char* p;
    index_t s0, s1, s2;
    template <class V>
    static Rows4 of(const V& v) {
        return {const_cast<char*>(v.bytes()), v.stride(0), v.stride(1), v.stride(2)};
    }
    char* at(index_t a, index_t b, index_t c) const { return p + a * s0 + b * s1 + c * s2; }
};

template <class V>
bool channels_contiguous(const V& v) {
    return v.stride(3) == double_bytes;
}

// Every element of every window, in loop-nest order: by image, output row,
// output column, window row, window column and channel, as
// visit(n, h, w, c, row, column), (h, w) the element's place in the padded
// image and (row, column) its place in the matrix of windows.
template <class Visit>
void for_each_window_element(const Grid& g, const Visit& visit) {
    for (index_t n = 0; n < g.N; ++n)
        for (index_t oh = 0; oh < g.OH; ++oh)
            for (index_t ow = 0; ow < g.OW; ++ow) {
                const index_t row = n * g.OH * g.OW + oh * g.OW + ow;
                for (index_t i = 0; i < g.kh; ++i)
                    for (index_t j = 0; j < g.kw; ++j)
                        for (index_t c = 0; c < g.C; ++c)
                            visit(n, oh * g.stride + i, ow * g.stride + j, c, row,
                                  (i * g.kw + j) * g.C + c);
            }
}

template <class X, class Cols>
void im2col_plain(const X& x, const Cols& cols, const Grid& g) {
    for_each_window_element(g, [&](index_t n, index_t h, index_t w, index_t c, index_t row,
                                   index_t column) { cols(row, column) = x(n, h, w, c); });
}

// Rows of the padded batch are contiguous runs of W*C doubles, and so is each
// window row: kw*C doubles, copied as a block.
inline void im2col_blocks(Rows4 x, char* cols, index_t row_stride, const Grid& g) {
    const std::size_t run = static_cast<std::size_t>(g.kw * g.C * double_bytes);
    for (index_t n = 0; n < g.N; ++n)
        for (index_t oh = 0; oh < g.OH; ++oh)
            for (index_t ow = 0; ow < g.OW; ++ow) {
                char* dst = cols + (n * g.OH * g.OW + oh * g.OW + ow) * row_stride;
                const char* src = x.at(n, oh * g.stride, ow * g.stride);
                for (index_t i = 0; i < g.kh; ++i) std::memcpy(dst + i * run, src + i * x.s1, run);
            }
}

// Its adjoint, one addition per contribution in the same order.
template <class Cols, class DX>
void col2im_plain(const Cols& cols, const DX& dx, const Grid& g) {
    for_each_window_element(
        g, [&](index_t n, index_t h, index_t w, index_t c, index_t row, index_t column) {
            auto d = dx(n, h, w, c);
            d = d + cols(row, column);
        });
}

// One window row at a time: its kw*C elements are distinct, so adding the
// run as vectors keeps every element's additions in loop-nest order.
struct Col2imRuns {
    template <Level L>
    [[gnu::always_inline]] void operator()(const char* cols, index_t rs, index_t cs, Rows4 dx,
                                           const Grid& g) const {
        using N = Native<L>;
        constexpr index_t lanes = N::lanes;
        const index_t run = g.kw * g.C;
        for (index_t n = 0; n < g.N; ++n)
            for (index_t oh = 0; oh < g.OH; ++oh)
                for (index_t ow = 0; ow < g.OW; ++ow) {
                    const char* src = cols + (n * g.OH * g.OW + oh * g.OW + ow) * rs;
                    for (index_t i = 0; i < g.kh; ++i) {
                        char* d = dx.at(n, oh * g.stride + i, ow * g.stride);
                        const char* s = src + i * run * cs;
                        index_t t = 0;
                        if (cs == double_bytes) {
                            for (; t + lanes <= run; t += lanes) {
                                const index_t at = t * double_bytes;
                                N::store(d + at, N::load(d + at) + N::load(s + at));
                            }
                            const int rest = static_cast<int>(run - t);
                            if (rest > 0) {
                                const index_t at = t * double_bytes;
                                N::store_part(
                                    d + at, N::load_part(d + at, rest) + N::load_part(s + at, rest),
                                    rest);
                                t = run;
                            }
                        }
                        for (; t < run; ++t) {
                            char* e = d + t * double_bytes;
                            simd::store1(e,
                                         simd::load1<double>(e) + simd::load1<double>(s + t * cs));
                        }
                    }
                }
    }
};

template <class X, class Out, class Argmax>
void pool_plain(const X& x, const Out& out, const Argmax& am, const Grid& g) {
    for (index_t n = 0; n < g.N; ++n)
        for (index_t oh = 0; oh < g.OH; ++oh)
            for (index_t ow = 0; ow < g.OW; ++ow)
                for (index_t c = 0; c < g.C; ++c) {
                    const index_t bh = oh * g.stride, bw = ow * g.stride;
                    double best = x(n, bh, bw, c);
                    index_t best_idx = 0, idx = 0;
                    for (index_t i = 0; i < g.kh; ++i)
                        for (index_t j = 0; j < g.kw; ++j) {
                            const double v = x(n, bh + i, bw + j, c);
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

static_assert(sizeof(std::int64_t) == sizeof(index_t));

// U vectors of channels of one window at a time (U chains in flight), the
// window's elements in loop-nest order at `offset` (bytes from its corner).
// Lane by lane, less(best, v) is the scalar comparison v > best (false with
// a NaN on either side), and larger(v, best) takes v exactly where it holds,
// so ties, NaNs and signed zeros resolve exactly as in the plain loop.
struct PoolVectors {
    template <Level L, int U>
    [[gnu::always_inline]] static void window(const char* corner, const index_t* offset,
                                              index_t size, char* o, char* a) {
        using N = Native<L>;
        using D = typename N::D;
        using I = typename N::I;
        constexpr index_t step = N::lanes * double_bytes;
        D best[U];
        I best_idx[U];
        for (int u = 0; u < U; ++u) best[u] = N::load(corner + u * step), best_idx[u] = I{};
        const I one = N::broadcast(std::int64_t{1});
        I here = {};
        for (index_t idx = 0; idx < size; ++idx, here = here + one) {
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
                                           const index_t* offset) const {
        constexpr index_t lanes = Native<L>::lanes;
        constexpr int U = std::min<int>(4, 16 / lanes);
        const index_t size = g.kh * g.kw;
        for (index_t n = 0; n < g.N; ++n)
            for (index_t oh = 0; oh < g.OH; ++oh)
                for (index_t ow = 0; ow < g.OW; ++ow) {
                    const char* corner = x.at(n, oh * g.stride, ow * g.stride);
                    char* o = out.at(n, oh, ow);
                    char* a = am.at(n, oh, ow);
                    index_t c = 0;
                    for (; c + U * lanes <= g.C; c += U * lanes) {
                        const index_t at = c * double_bytes;
                        window<L, U>(corner + at, offset, size, o + at, a + at);
                    }
                    for (; c + lanes <= g.C; c += lanes) {
                        const index_t at = c * double_bytes;
                        window<L, 1>(corner + at, offset, size, o + at, a + at);
                    }
                    for (; c < g.C; ++c) {
                        const char* at = corner + c * double_bytes;
                        double best = simd::load1<double>(at);
                        index_t best_idx = 0;
                        for (index_t idx = 0; idx < size; ++idx) {
                            const double v = simd::load1<double>(at + offset[idx]);
                            if (v > best) {
                                best = v;
                                best_idx = idx;
                            }
                        }
                        simd::store1(o + c * double_bytes, best);
                        simd::store1(a + c * double_bytes, best_idx);
                    }
                }
    }
};

template <class Grad, class Argmax, class DX>
void unpool_plain(const Grad& grad, const Argmax& am, const DX& dx, const Grid& g) {
    const index_t k = g.kh;
    for (index_t n = 0; n < g.N; ++n)
        for (index_t oh = 0; oh < g.OH; ++oh)
            for (index_t ow = 0; ow < g.OW; ++ow)
                for (index_t c = 0; c < g.C; ++c) {
                    const index_t idx = am(n, oh, ow, c);
                    auto d = dx(n, oh * g.stride + idx / k, ow * g.stride + idx % k, c);
                    d = d + grad(n, oh, ow, c);
                }
}

// argmax[n, oh, ow, c] = idx designates no element of a k x k window.
template <class Refuse>
[[noreturn, gnu::cold, gnu::noinline]] void bad_position(const Refuse& refuse, index_t n,
                                                         index_t oh, index_t ow, index_t c,
                                                         index_t idx, index_t k, where_t w) {
    refuse(w, "argmax[%zd, %zd, %zd, %zd] = %zd is not a position in a %d x %d window (0 to %llu)",
           n, oh, ow, c, idx, static_cast<int>(k), static_cast<int>(k),
           static_cast<unsigned long long>(k) * static_cast<unsigned long long>(k) - 1);
}

// Every position must designate an element of its window: checked before the
// loops write anything, where others might see dX.
template <class Argmax, class Refuse>
void check_positions(const Argmax& am, const Grid& g, const Refuse& refuse,
                     where_t w = where_t::current()) {
    for (index_t n = 0; n < g.N; ++n)
        for (index_t oh = 0; oh < g.OH; ++oh)
            for (index_t ow = 0; ow < g.OW; ++ow)
                for (index_t c = 0; c < g.C; ++c)
                    if (!is_position(am(n, oh, ow, c), g.kh))
                        bad_position(refuse, n, oh, ow, c, am(n, oh, ow, c), g.kh, w);
}

// Window positions are decoded through a table of byte offsets when the
// window is small enough, else by division, and checked on the way, which
// is sound only for a dX that nobody else can see (View::unseen). Out of
// line: inlined into maxpool_backward, the loop took 12% more instructions.
template <bool TABLE, class Refuse>
[[gnu::noinline]] void unpool_rows(Rows4 grad, Rows4 am, Rows4 dx, const Grid g,
                                   const index_t* offset, const Refuse& refuse, where_t w) {
    // Stores through bytes may alias anything: the loop's values are locals.
    const index_t k = g.kh, C = g.C;
    for (index_t n = 0; n < g.N; ++n)
        for (index_t oh = 0; oh < g.OH; ++oh)
            for (index_t ow = 0; ow < g.OW; ++ow) {
                const char* gr = grad.at(n, oh, ow);
                const char* a = am.at(n, oh, ow);
                char* corner = dx.at(n, oh * g.stride, ow * g.stride);
                for (index_t c = 0; c < C; ++c) {
                    const index_t at = c * double_bytes;
                    const index_t idx = simd::load1<index_t>(a + at);
                    if (!is_position(idx, k)) [[unlikely]]
                        bad_position(refuse, n, oh, ow, c, idx, k, w);
                    const index_t off = TABLE ? offset[idx] : idx / k * dx.s1 + idx % k * dx.s2;
                    char* d = corner + off + at;
                    simd::store1(d, simd::load1<double>(d) + simd::load1<double>(gr + at));
                }
            }
}

template <class Refuse>
void unpool_rows(Rows4 grad, Rows4 am, Rows4 dx, const Grid& g, const Refuse& refuse,
                 where_t w = where_t::current()) {
    const index_t k = g.kh;
    constexpr index_t table_limit = 4096;
    if (k * k > table_limit) return unpool_rows<false>(grad, am, dx, g, nullptr, refuse, w);
    const std::vector<index_t> offset = window_offsets(g, dx.s1, dx.s2);
    unpool_rows<true>(grad, am, dx, g, offset.data(), refuse, w);
}

}  // namespace veldra::convpool
