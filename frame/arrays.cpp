// Arrays that a kernel has NumPy make for it, the checks of their type and
// shape, and the size arithmetic that precedes them.
#include <algorithm>
#include <string>

#include "internal.hpp"

namespace veldra::frame {

namespace {

// One dimension gives "(5)", without Python's trailing comma, and n = 0 gives "()"; the text
// serves messages only.
std::string dims_text(const Py_ssize_t* dims, int n) {
    std::string s = "(";
    for (int k = 0; k < n; ++k) s += (k ? ", " : "") + std::to_string(dims[k]);
    return s + ")";
}

// f(arg, dtype=np.<dtype>)
Ref call_with_dtype(Ref f, PyObject* arg, const char* dtype, where_t w) {
    // f, taken by value, and dt own their objects until the call returns, which matters because
    // the call is handed raw pointers.
    Ref dt = np_attr(dtype, w);
    return call(f.get(), {arg}, {{"dtype", dt.get()}}, w);
}

}  // namespace

// An exact type match: an instance of an ndarray subclass gives false here, while
// detail::is_ndarray accepts it.
bool plain_ndarray(PyObject* obj) { return Py_TYPE(obj) == detail::record.ndarray; }

ITYPE_t add_sizes(ITYPE_t a, ITYPE_t b, const char* what, where_t w) {
    ITYPE_t r;
    // The builtin reports overflow instead of running into the undefined behaviour of a signed
    // sum, so r is returned only when it is exact.
    if (__builtin_add_overflow(a, b, &r))
        raise(PyExc_ValueError, w, "%s does not fit in a 64-bit integer", what);
    return r;
}

ITYPE_t mul_sizes(ITYPE_t a, ITYPE_t b, const char* what, where_t w) {
    ITYPE_t r;
    if (__builtin_mul_overflow(a, b, &r))
        raise(PyExc_ValueError, w, "%s does not fit in a 64-bit integer", what);
    return r;
}

Ref allocate(const char* fn, std::initializer_list<long long> dims, const char* dtype, where_t w) {
    Ref f = np_attr(fn, w);
    Ref shape = int_tuple(dims, w);
    return call_with_dtype(std::move(f), shape.get(), dtype, w);
}

Ref allocate(const char* fn, long long size, const char* dtype, where_t w) {
    Ref f = np_attr(fn, w);
    Ref shape = py_int(size, w);
    return call_with_dtype(std::move(f), shape.get(), dtype, w);
}

Ref contiguous(PyObject* a, const char* dtype, where_t w) {
    return call_with_dtype(np_attr("ascontiguousarray", w), a, dtype, w);
}

namespace detail {

// Compares n extents and nothing else, so the caller must already know that both arrays hold n
// entries.
void require_shape(const Py_ssize_t* got, const Py_ssize_t* dims, int n, const char* maker,
                   where_t w) {
    if (!std::equal(got, got + n, dims))
        raise(PyExc_ValueError, w, "%s returned an array of shape %s, expected %s", maker,
              dims_text(got, n).c_str(), dims_text(dims, n).c_str());
}

}  // namespace detail
}  // namespace veldra::frame
