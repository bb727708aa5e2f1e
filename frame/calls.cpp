// Raising errors, building Python values, calling NumPy through the module
// global `np`, integer conversion of arguments and item access.
#include <climits>
#include <cstdarg>

#include "internal.hpp"

namespace veldra::frame {

// Wraps the Python C API for kernels so that a failed call becomes a C++ exception. The failing
// helpers leave the Python exception pending in the interpreter and throw PyErrorSet, which
// carries just a line; successful object calls hand back an owned Ref. Helpers pass their where_t
// down to the calls they make, so the reported line is that of the outermost caller. NumPy lookups
// read the shared module record, whose dict and builtins must be set first.
void fail(where_t where) { throw PyErrorSet{static_cast<int>(where.line())}; }

// The caller's line travels inside Message because a defaulted where_t placed before the ellipsis
// would swallow the first format argument.
void raise(PyObject* type, Message message, ...) {
    va_list va;
    va_start(va, message);
    PyErr_FormatV(type, message.format, va);
    // The list must be closed before fail, which throws and does not return here.
    va_end(va);
    fail(message.where);
}

void raise(PyObject* type, where_t where, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    fail(where);
}

namespace {

// Looks a name up as a module global would be: the module namespace first,
// then the builtins.
Ref global(PyObject* name, where_t w) {
    PyObject* value = nullptr;
    // A missing name gives 0 and a null value with no exception set, so only a real error, such as
    // a failing key comparison, stops the search here.
    if (PyDict_GetItemRef(detail::record.dict, name, &value) < 0) fail(w);
    if (value) return Ref(value);
    if (PyObject_GetOptionalAttr(detail::record.builtins, name, &value) < 0) fail(w);
    if (value) return Ref(value);
    raise(PyExc_NameError, w, "name '%U' is not defined", name);
}

}  // namespace

Ref np_attr(const char* name, where_t w) {
    static PyObject* np_name = PyUnicode_InternFromString("np");  // immortal once interned
    if (!np_name) fail(w);
    Ref np = global(np_name, w);
    return checked(PyObject_GetAttrString(np.get(), name), w);
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<Keyword> kwargs, where_t w) {
    PyObject* stack[max_params];
    // Positional and keyword arguments share the eight slots, so 6 plus 3 is refused before
    // anything is written to the stack.
    if (args.size() + kwargs.size() > max_params) {
        raise(PyExc_SystemError, w, "too many arguments for a NumPy call");
    }
    Py_ssize_t n = 0;
    for (PyObject* a : args) stack[n++] = a;
    Ref kwnames;
    if (kwargs.size()) {
        kwnames = checked(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())), w);
        Py_ssize_t i = 0;
        for (const Keyword& k : kwargs) {
            // Values follow the positionals in the order of their names: args {a} with keyword
            // dtype=t gives stack [a, t], a positional count of 1 and names ("dtype",).
            PyTuple_SET_ITEM(kwnames.get(), i++,
                             checked(PyUnicode_InternFromString(k.name), w).release());
            stack[n++] = k.value;
        }
    }
    return checked(
        PyObject_Vectorcall(callable, stack, static_cast<Py_ssize_t>(args.size()), kwnames.get()),
        w);
}

Ref py_int(long long v, where_t w) { return checked(PyLong_FromLongLong(v), w); }

Ref py_float(double v, where_t w) { return checked(PyFloat_FromDouble(v), w); }

Ref int_tuple(std::initializer_list<long long> items, where_t w) {
    Ref t = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())), w);
    Py_ssize_t i = 0;
    for (long long v : items) PyTuple_SET_ITEM(t.get(), i++, py_int(v, w).release());
    return t;
}

Ref tuple(std::initializer_list<PyObject*> items, where_t w) {
    Ref t = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())), w);
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference and the items are borrowed, so each needs a new one.
    for (PyObject* p : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(p));
    return t;
}

// Calls the type's nb_int slot directly, so a float is truncated (2.7 gives 2) and a type without
// the slot is a TypeError. A value beyond 64 bits is an OverflowError.
long long to_int64(PyObject* obj, where_t w) {
    Ref converted;
    if (!PyLong_Check(obj)) {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) raise(PyExc_TypeError, w, "an integer is required");
        converted = checked(nb->nb_int(obj), w);
        PyObject* r = converted.get();
        if (!PyLong_CheckExact(r)) {
            if (!PyLong_Check(r))
                raise(PyExc_TypeError, w, "__int__ returned non-int (type %.200s)",
                      Py_TYPE(r)->tp_name);
            // The result is negative when the warning filters turn the warning into an exception,
            // which then ends the conversion.
            if (PyErr_WarnFormat(
                    PyExc_DeprecationWarning, 1,
                    "__int__ returned non-int (type %.200s).  The ability to return an "
                    "instance of a strict subclass of int is deprecated, and may be "
                    "removed in a future version of Python.",
                    Py_TYPE(r)->tp_name) < 0)
                fail(w);
        }
        obj = r;
    }
    long long v = PyLong_AsLong(obj);  // 64 bits on the target platform
    // -1 is also a valid value, so only a pending exception tells failure apart.
    if (v == -1 && PyErr_Occurred()) fail(w);
    return v;
}

int to_int32(PyObject* obj, where_t w) {
    long long v = to_int64(obj, w);
    // 2147483647 passes and 2147483648 raises.
    if (v < INT_MIN || v > INT_MAX)
        raise(PyExc_OverflowError, w, "value too large to convert to int");
    return static_cast<int>(v);
}

Ref get_item(PyObject* obj, PyObject* key, where_t w) {
    return checked(PyObject_GetItem(obj, key), w);
}

Ref item(PyObject* obj, long long i, where_t w) {
    Ref key = py_int(i, w);
    return get_item(obj, key.get(), w);
}

double to_double(PyObject* obj, where_t w) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) fail(w);
    return v;
}

}  // namespace veldra::frame
