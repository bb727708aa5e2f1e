// The window geometry of the convolution and pooling kernels, and its rules:
// how many windows fit along an axis, which window sizes, strides and
// paddings are admitted, and the message of each refusal. The four kernels
// of _convpool ask these; the public layer asks the kernels (on an empty
// batch where it needs the answer before the call), so that one refusal has
// one message.
//
// Windows are kh x kw (max-pooling: k x k), `stride` apart along both axes,
// over an image of H x W padded by `pad` rows and columns on each side. The
// grid has OH = (H + 2*pad - kh) / stride + 1 rows of windows and as many
// columns from W and kw.
//
// Plain C++, no Python. A rule that refuses calls `refuse(where, format,
// args...)`, which must not return (the module raises ValueError with the
// printf-style message at `where`, its own line that asked).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <vector>

namespace veldra::convpool {

using index_t = std::ptrdiff_t;
using where_t = std::source_location;

// Window grid of a call: N images of OH x OW windows of kh x kw, C channels.
struct Grid {
    index_t N, OH, OW, C;
    index_t kh, kw, stride;
};

// A window side, a stride: at least 1.
template <class Refuse>
void require_positive(const Refuse& refuse, const char* name, int value,
                      where_t w = where_t::current()) {
    if (value < 1) refuse(w, "%s must be at least 1, got %d", name, value);
}

// 2*pad, which the size formulas form in 32-bit arithmetic.
template <class Refuse>
index_t twice_pad(const Refuse& refuse, int pad, where_t w = where_t::current()) {
    if (pad > INT_MAX / 2 || pad < INT_MIN / 2)
        refuse(w, "pad = %d is too large: 2*pad must fit in a 32-bit integer", pad);
    return 2 * pad;
}

// kh*kw, the elements of a window, which im2col counts in 32 bits.
template <class Refuse>
void require_window_size(const Refuse& refuse, int kh, int kw, where_t w = where_t::current()) {
    const long long size = static_cast<long long>(kh) * kw;
    if (size > INT_MAX) refuse(w, "kh*kw = %lld does not fit in a 32-bit integer", size);
}

// The window side must fit into the (padded) image extent `size`, which
// the message calls `extent`.
template <class Refuse>
void require_fits(const Refuse& refuse, const char* side, int value, const char* extent,
                  index_t size, where_t w = where_t::current()) {
    if (value > size)
        refuse(w, "%s = %d is larger than the image: %s is %zd", side, value, extent, size);
}

// The windows along an axis of `size` elements, for a window side k that
// fits (1 <= k <= size) and stride >= 1.
inline index_t windows(index_t size, index_t k, index_t stride) { return (size - k) / stride + 1; }

// Whether `count` windows of side k at `stride` (count >= 1) end inside an
// axis of `size` elements: the last one starts at (count - 1) * stride.
inline bool windows_fit(index_t count, index_t size, index_t k, index_t stride) {
    return k <= size && count - 1 <= (size - k) / stride;
}

// `count` rows (columns) of windows of the gradient end inside the image of
// `size` rows (columns); the message names the axis as `windows` ("rows")
// and the image's extent as `extent` ("height").
template <class Refuse>
void require_windows_fit(const Refuse& refuse, index_t count, index_t size, int k, int stride,
                         const char* windows_name, const char* extent,
                         where_t w = where_t::current()) {
    if (!windows_fit(count, size, k, stride))
        refuse(w,
               "grad has %zd %s of windows; with k = %d and stride = %d they reach past the image "
               "%s %zd",
               count, windows_name, k, stride, extent, size);
}

// The grid of windows kh x kw at `stride` over N images of Hp x Wp (padded)
// elements, C channels, after the checks that the window fits, each extent
// named in its message (e.g. "H + 2*pad"). Sides and stride are positive.
template <class Refuse>
Grid window_grid(const Refuse& refuse, index_t N, index_t Hp, index_t Wp, index_t C, int kh, int kw,
                 int stride, const char* h_extent, const char* w_extent, const char* kh_name = "kh",
                 const char* kw_name = "kw", where_t w = where_t::current()) {
    require_fits(refuse, kh_name, kh, h_extent, Hp, w);
    require_fits(refuse, kw_name, kw, w_extent, Wp, w);
    return {N, windows(Hp, kh, stride), windows(Wp, kw, stride), C, kh, kw, stride};
}

// Byte offsets of a window's elements from its corner, in loop-nest order,
// for rows s1 and columns s2 bytes apart.
inline std::vector<index_t> window_offsets(const Grid& g, index_t s1, index_t s2) {
    std::vector<index_t> offset;
    for (index_t i = 0; i < g.kh; ++i)
        for (index_t j = 0; j < g.kw; ++j) offset.push_back(i * s1 + j * s2);
    return offset;
}

// Whether idx designates an element of a k x k window (0 to k*k - 1).
inline bool is_position(index_t idx, index_t k) {
    return static_cast<std::uint64_t>(idx) < static_cast<std::uint64_t>(k) * k;
}

}  // namespace veldra::convpool
