// Typed views of arrays' memory, and the proof a fast path rests on: which
// memory a view can touch, whether its elements are distinct, whether a
// result is apart from the inputs. Also the arrays NumPy makes for a call and
// their checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

#include "errors.hpp"

namespace veldra::frame {

// Element types of the typed views: all three are 8 bytes wide.
struct Element {
    const char* name;  // as named in dtype mismatch messages
    char group;        // 'R' real floating point, 'I' signed integer
};
inline constexpr Element DTYPE{"DTYPE_t", 'R'};  // float64
inline constexpr Element ITYPE{"ITYPE_t", 'I'};  // intp
inline constexpr Element INT{"INT_t", 'I'};      // int64
using DTYPE_t = double;
using ITYPE_t = Py_ssize_t;
using INT_t = std::int64_t;

// ---------------------------------------------------------------- views

namespace detail {
// Requests the buffer (writable when `writable`) and checks dimensions,
// element format and item size. The buffer belongs to the running call,
// which releases its buffers when it ends, in the order they were acquired;
// one that fails the checks is released at once.
Py_buffer* acquire(PyObject* obj, int ndim, const Element& e, bool writable, where_t w);
// TypeError "Cannot convert ..." unless `obj` is a numpy.ndarray.
void require_ndarray(PyObject* obj, where_t w);
// The same checks as `acquire`, and one bare element per item (no record):
// the buffer, held by the running call, or nullptr, with no exception set
// and no buffer held, when `obj` offers no such buffer.
Py_buffer* probe(PyObject* obj, int ndim, const Element& e);
// Whether `obj` is a numpy.ndarray (no subclass) that owns its memory and has
// exactly `references` references.
bool sole_array(PyObject* obj, Py_ssize_t references);
}  // namespace detail

// First and one-past-last byte of the memory a view can touch.
using Extent = std::pair<const char*, const char*>;

// An element of a writable view, read and written with memcpy: an array
// need not be aligned (a buffer taken at an odd offset, a field of a packed
// record), and a copy of eight bytes compiles to the plain load or store.
template <class T>
class Place {
public:
    explicit Place(char* p) : p_(p) {}
    operator T() const {
        T v;
        std::memcpy(&v, p_, sizeof v);
        return v;
    }
    const Place& operator=(T v) const {
        std::memcpy(p_, &v, sizeof v);
        return *this;
    }
    // Assigns the element's value, as a reference would.
    const Place& operator=(const Place& o) const { return *this = static_cast<T>(o); }
    Place(const Place&) = default;

private:
    char* p_;
};

// A typed view of an array's memory with N dimensions. `T` is `const X` for
// a read-only view, `X` for a writable one. Strides are in bytes.
//
// Element access through operator() is safe for any alignment; so are the
// fast paths, which address bytes() with the SIMD layer's loads and stores
// and never form a typed pointer into the array.
template <class T, int N>
class View {
    static_assert(sizeof(T) == 8);
    using Value = std::remove_const_t<T>;
    using Access = std::conditional_t<std::is_const_v<T>, Value, Place<Value>>;

public:
    View(PyObject* obj, const Element& e, where_t w = where_t::current())
        : buf_(detail::acquire(obj, N, e, !std::is_const_v<T>, w)) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    View(View&&) noexcept = default;
    // The view of `obj` when it offers a buffer of N dimensions whose items
    // are bare `e` elements; otherwise none, and no exception is set. For a
    // fast path that falls back to Python-level access.
    static std::optional<View> probe(PyObject* obj, const Element& e) {
        static_assert(std::is_const_v<T>, "a probed view is read-only");
        Py_buffer* b = detail::probe(obj, N, e);
        if (!b) return std::nullopt;
        return View(b);
    }

    Py_ssize_t shape(int k) const { return buf_->shape[k]; }
    Py_ssize_t stride(int k) const { return buf_->strides[k]; }
    char* bytes() const { return static_cast<char*>(buf_->buf); }
    Extent extent() const;

    // The element at the indices: its value for a read-only view, an
    // assignable place for a writable one.
    template <class... I>
    Access operator()(I... idx) const {
        static_assert(sizeof...(I) == N);
        const Py_ssize_t ix[] = {static_cast<Py_ssize_t>(idx)...};
        char* p = bytes();
        for (int k = 0; k < N; ++k) p += ix[k] * buf_->strides[k];
        if constexpr (std::is_const_v<T>) {
            Value v;
            std::memcpy(&v, p, sizeof v);
            return v;
        } else {
            return Place<Value>(p);
        }
    }
    // Whether nothing but the running call can reach this memory: the view is
    // of the array that `owner` holds, an ndarray of no subclass that owns its
    // memory and has no reference besides `owner` and this view. Loops that
    // call no Python code may then refuse halfway through: the array dies
    // with the failed call before any Python code runs, and nobody sees what
    // they wrote. Otherwise every check that can fail comes before the first
    // write.
    bool unseen(const Ref& owner) const {
        return buf_->obj == owner.get() && detail::sole_array(owner.get(), 2);
    }
    // Row pointer of a view whose last stride is one element.
    bool unit_last_stride() const {
        return buf_->strides[N - 1] == static_cast<Py_ssize_t>(sizeof(T));
    }

private:
    explicit View(Py_buffer* held) : buf_(held) {}
    Py_buffer* buf_;  // held by the call until it ends
};

template <class T, int N>
Extent View<T, N>::extent() const {
    const char* lo = bytes();
    const char* hi = bytes();
    for (int k = 0; k < N; ++k) {
        if (buf_->shape[k] == 0) return {bytes(), bytes()};
        Py_ssize_t span = (buf_->shape[k] - 1) * buf_->strides[k];
        (span < 0 ? lo : hi) += span;
    }
    return {lo, hi + sizeof(T)};
}

// Whether two byte ranges share memory.
inline bool overlaps(Extent a, Extent b) { return a.first < b.second && b.first < a.second; }

template <class T, int N, class U, int M>
bool overlaps(const View<T, N>& a, const View<U, M>& b) {
    return overlaps(a.extent(), b.extent());
}

// Whether each index of the view has an element of its own, so that writing
// one never changes another (a zero or small stride makes elements share
// memory). Proven by ordering the axes by stride: each stride must pass the
// whole extent of the axes below it. False may also mean "not proven".
template <class T, int N>
bool distinct_cells(const View<T, N>& v) {
    Py_ssize_t size[N], step[N];
    int axes = 0;
    for (int k = 0; k < N; ++k) {
        if (v.shape(k) == 0) return true;
        if (v.shape(k) == 1) continue;
        const Py_ssize_t s = v.stride(k) < 0 ? -v.stride(k) : v.stride(k);
        int at = axes++;
        for (; at > 0 && step[at - 1] > s; --at) size[at] = size[at - 1], step[at] = step[at - 1];
        size[at] = v.shape(k), step[at] = s;
    }
    Py_ssize_t span = sizeof(T);
    for (int a = 0; a < axes; ++a) {
        if (step[a] < span) return false;
        span += (size[a] - 1) * step[a];
    }
    return true;
}

// The condition of a fast path, which writes `result` while it reads
// `inputs` in an order other than the plain loop nest's: writing `result` can
// change nothing that is read, so that the order cannot show. It shares no
// memory with any of `inputs`, and each of its elements has a cell of its
// own. Any alignment will do. A kernel with several results asks once for
// each, with the results before it among the inputs. Layout conditions of one
// kernel (unit strides, sizes) stay with it.
template <class T, int N, class... V>
bool fast_path(const View<T, N>& result, const V&... inputs) {
    return distinct_cells(result) && (!overlaps(result, inputs) && ...);
}

// The view of an array that a NumPy call returned: it must be an ndarray.
template <class T, int N>
View<T, N> result_view(PyObject* obj, const Element& e, where_t w = where_t::current()) {
    detail::require_ndarray(obj, w);
    return View<T, N>(obj, e, w);
}

// Whether `obj` is a numpy.ndarray itself, no subclass: item access and
// everything else it does are NumPy's own.
bool plain_ndarray(PyObject* obj);

// ---------------------------------------------------------------- arrays

// a + b and a * b of sizes; ValueError "<what> does not fit in a 64-bit
// integer" when they overflow.
ITYPE_t add_sizes(ITYPE_t a, ITYPE_t b, const char* what, where_t w = where_t::current());
ITYPE_t mul_sizes(ITYPE_t a, ITYPE_t b, const char* what, where_t w = where_t::current());

// np.<fn>((dims...), dtype=np.<dtype>); the second form passes its one size
// as an int, np.<fn>(size, dtype=np.<dtype>).
Ref allocate(const char* fn, std::initializer_list<long long> dims, const char* dtype,
             where_t w = where_t::current());
Ref allocate(const char* fn, long long size, const char* dtype, where_t w = where_t::current());

// np.ascontiguousarray(a, dtype=np.<dtype>)
Ref contiguous(PyObject* a, const char* dtype, where_t w = where_t::current());

namespace detail {
void require_shape(const Py_ssize_t* got, const Py_ssize_t* dims, int n, const char* maker,
                   where_t w);
}

// An array that NumPy made for the call must have the shape asked for:
// ValueError "<maker> returned an array of shape (...), expected (...)".
template <class T, int N>
void require_shape(const View<T, N>& v, const ITYPE_t (&dims)[N], const char* maker,
                   where_t w = where_t::current()) {
    Py_ssize_t got[N];
    for (int k = 0; k < N; ++k) got[k] = v.shape(k);
    detail::require_shape(got, dims, N, maker, w);
}

}  // namespace veldra::frame
