// The frame of the array-kernel modules: module creation, function objects and
// argument binding, integer conversion, typed array views, calls into NumPy
// and traceback entries. Each module source declares its functions with
// `Function` and `ModuleSpec` and writes its loops over `View`s; everything
// else lives here and is compiled into each module separately.
//
// Errors: any frame operation that fails leaves a Python exception set and
// throws `PyErrorSet` carrying the source line of the failing statement; the
// function entry point catches it, adds the traceback entry and returns NULL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <type_traits>
#include <utility>

namespace veldra::frame {

using where_t = std::source_location;

// A Python exception is pending. `line` is the line for the traceback entry;
// 0 means that no entry is added.
struct PyErrorSet {
    int line;
};

[[noreturn]] void fail(int line);
[[noreturn]] void raise(PyObject* type, int line, const char* format, ...);

// An owned reference; released on every exit path.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        Ref(std::move(o)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Takes a new reference from the C API; NULL means an exception is set.
inline Ref checked(PyObject* p, where_t w = where_t::current()) {
    if (!p) fail(static_cast<int>(w.line()));
    return Ref(p);
}
inline void checked_status(int status, where_t w = where_t::current()) {
    if (status < 0) fail(static_cast<int>(w.line()));
}

// ---------------------------------------------------------------- elements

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
// element format and item size; on failure the buffer is already released.
void acquire(PyObject* obj, Py_buffer* buf, int ndim, const Element& e, bool writable, int line);
// TypeError "Cannot convert ..." unless `obj` is a numpy.ndarray.
void require_ndarray(PyObject* obj, int line);
}  // namespace detail

// First and one-past-last byte of the memory a view can touch.
using Extent = std::pair<const char*, const char*>;

// A typed view of an array's memory with N dimensions. `T` is `const X` for
// a read-only view, `X` for a writable one. Strides are in bytes.
template <class T, int N>
class View {
    static_assert(sizeof(T) == 8);

public:
    View(PyObject* obj, const Element& e, where_t w = where_t::current()) {
        detail::acquire(obj, &buf_, N, e, !std::is_const_v<T>, static_cast<int>(w.line()));
        held_ = true;
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    View(View&& o) noexcept : buf_(o.buf_), held_(std::exchange(o.held_, false)) {
        // Simple exporters point shape and strides into the Py_buffer itself.
        auto inside = [&](auto* p) {
            return static_cast<const void*>(p) >= static_cast<const void*>(&o.buf_) &&
                   static_cast<const void*>(p) < static_cast<const void*>(&o.buf_ + 1);
        };
        auto moved = [&](Py_ssize_t* p) {
            return reinterpret_cast<Py_ssize_t*>(
                reinterpret_cast<char*>(&buf_) +
                (reinterpret_cast<char*>(p) - reinterpret_cast<char*>(&o.buf_)));
        };
        if (buf_.shape && inside(buf_.shape)) buf_.shape = moved(buf_.shape);
        if (buf_.strides && inside(buf_.strides)) buf_.strides = moved(buf_.strides);
    }
    ~View() {
        if (held_) PyBuffer_Release(&buf_);
    }

    Py_ssize_t shape(int k) const { return buf_.shape[k]; }
    Py_ssize_t stride(int k) const { return buf_.strides[k]; }
    char* bytes() const { return static_cast<char*>(buf_.buf); }
    T* data() const { return reinterpret_cast<T*>(buf_.buf); }
    Extent extent() const;

    template <class... I>
    T& operator()(I... idx) const {
        static_assert(sizeof...(I) == N);
        const Py_ssize_t ix[] = {static_cast<Py_ssize_t>(idx)...};
        char* p = bytes();
        for (int k = 0; k < N; ++k) p += ix[k] * buf_.strides[k];
        return *reinterpret_cast<T*>(p);
    }
    // Row pointer of a view whose last stride is one element.
    bool unit_last_stride() const {
        return buf_.strides[N - 1] == static_cast<Py_ssize_t>(sizeof(T));
    }

private:
    Py_buffer buf_{};
    bool held_ = false;
};

template <class T, int N>
Extent View<T, N>::extent() const {
    const char* lo = bytes();
    const char* hi = bytes();
    for (int k = 0; k < N; ++k) {
        if (buf_.shape[k] == 0) return {bytes(), bytes()};
        Py_ssize_t span = (buf_.shape[k] - 1) * buf_.strides[k];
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

// The view of an array that a NumPy call returned: it must be an ndarray.
template <class T, int N>
View<T, N> result_view(PyObject* obj, const Element& e, where_t w = where_t::current()) {
    detail::require_ndarray(obj, static_cast<int>(w.line()));
    return View<T, N>(obj, e, w);
}

// ---------------------------------------------------------------- calls

// `np.<name>`: looks up `np` in the module namespace, then in the builtins
// (NameError if neither has it), then takes the attribute.
Ref np_attr(const char* name, where_t w = where_t::current());

struct Keyword {
    const char* name;
    PyObject* value;
};
Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<Keyword> kwargs = {}, where_t w = where_t::current());

Ref py_int(long long v, where_t w = where_t::current());
Ref py_float(double v, where_t w = where_t::current());
Ref int_tuple(std::initializer_list<long long> items, where_t w = where_t::current());
Ref tuple(std::initializer_list<PyObject*> items, where_t w = where_t::current());

// Integer conversion of arguments: an int by value, anything else through
// its `__int__`; 32-bit range for integer parameters, 64-bit for shape items.
int to_int32(PyObject* obj, where_t w = where_t::current());
long long to_int64(PyObject* obj, where_t w = where_t::current());

// ---------------------------------------------------------------- functions

struct Param {
    enum Kind { Object, Array, Int32 };
    const char* name;
    Kind kind;
    bool has_default = false;
    int default_value = 0;
};

inline constexpr int max_params = 8;

// The bound and converted arguments of one call, in parameter order.
class Args {
public:
    PyObject* object(int i) const { return objects_[i]; }
    int int32(int i) const { return ints_[i]; }

private:
    friend struct Binder;
    PyObject* objects_[max_params] = {};
    int ints_[max_params] = {};
};

struct Function {
    const char* name;
    const Param* params;
    int n_params;
    PyObject* (*body)(const Args&);  // returns a new reference or throws
    int line;                        // line of the definition, for binding errors
    const char* doc = nullptr;       // nullptr: __doc__ is None
};

struct ModuleSpec {
    enum class NumpyApi { BeforeTypes, AfterNp };
    const char* name;       // definition name, e.g. "_pairmetric"
    const char* full_name;  // e.g. "veldra.accel._pairmetric"
    const char* doc;
    const char* source_file;  // named in traceback entries
    NumpyApi numpy_api;       // when the C-API table is imported, and its failure text
    const Function* functions;
    int n_functions;
    // Runs after NumPy is bound and before the functions are created: the
    // place for module-level constants. Throws PyErrorSet on failure.
    void (*prepare)() = nullptr;
};

// The module definition for the module's PyInit function.
PyObject* module_init(const ModuleSpec& spec);

}  // namespace veldra::frame
