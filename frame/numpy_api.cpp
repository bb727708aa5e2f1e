// The only source that includes NumPy's headers: the C-API table lives here,
// local to each module's shared library.
#include "numpy_api.hpp"

// Loads NumPy's C-API table, compares the sizes of the running NumPy's types with the structs
// compiled in here, and tells whether an array is held by nobody but the caller. The size checks
// go through ordinary attribute lookups and need no table, so they can run before or after
// import_numpy_api. Their lasting result is the ndarray type, kept in the shared record.
#define PY_ARRAY_UNIQUE_SYMBOL veldra_frame_ARRAY_API
// NumPy's headers read these macros, so they must be defined before the includes.
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <string_view>

#include "internal.hpp"

namespace veldra::frame::detail {

void import_numpy_api(ModuleSpec::NumpyApi when) {
    if (_import_array() >= 0) return;
    if (when == ModuleSpec::NumpyApi::BeforeTypes) {
        // Drops NumPy's own error, so the ImportError raised next carries no context.
        PyErr_Clear();
        raise(PyExc_ImportError, "numpy.core.multiarray failed to import");
    }
    // Raised while handling NumPy's error, which stays attached as context.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
    // Taking the exception clears the error indicator, so the new ImportError can be set and
    // fetched as an object. The two calls that follow steal their references to cause and exc, so
    // neither is released here.
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetContext(exc, cause);
    PyErr_SetRaisedException(exc);
    fail();
}

namespace {

enum class Larger { Ignore, Warn };

void check_type(PyObject* module, const char* module_name, const char* name, size_t size,
                Larger larger) {
    Ref obj = checked(PyObject_GetAttrString(module, name));
    if (!PyType_Check(obj.get()))
        raise(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
    auto* type = reinterpret_cast<PyTypeObject*>(obj.get());
    const Py_ssize_t basic = type->tp_basicsize;
    const Py_ssize_t item = type->tp_itemsize;
    // One item is added because a C struct for a variable-sized type may include its first
    // element. With basic 40 and item 8, a struct of 48 bytes passes and one of 56 raises, since C
    // code would reach past the object.
    if (static_cast<size_t>(basic + item) < size)
        raise(
            PyExc_ValueError,
            "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
            "header, got %zd from PyObject",
            module_name, name, static_cast<Py_ssize_t>(size), basic + item);
    // Growth is measured on the basic size alone and is no error by itself, as the fields known to
    // the header still fit. The warning fails the import only if the filters turn it into an
    // exception.
    if (larger == Larger::Warn && static_cast<size_t>(basic) > size)
        checked_status(PyErr_WarnFormat(
            PyExc_RuntimeWarning, 0,
            "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
            "header, got %zd from PyObject",
            module_name, name, static_cast<Py_ssize_t>(size), basic));
    // Only ndarray is kept: release() passes the reference to the record, and one left by an
    // earlier attempt is dropped. The other types are let go after their check.
    if (std::string_view(name) == "ndarray")
        Py_XSETREF(record.ndarray, reinterpret_cast<PyTypeObject*>(obj.release()));
}

}  // namespace

void bind_numpy_types() {
    Ref builtins = checked(PyImport_ImportModule("builtins"));
    check_type(builtins.get(), "builtins", "type", sizeof(PyHeapTypeObject), Larger::Warn);
    Ref numpy = checked(PyImport_ImportModule("numpy"));
    // Ignore marks types that may be larger than their header struct without notice. The abstract
    // scalar types are expected to be bare PyObject headers, so any extra size there gives a
    // warning.
    const struct {
        const char* name;
        size_t size;
        Larger larger;
    } types[] = {
        {"dtype", sizeof(PyArray_Descr), Larger::Ignore},
        {"flatiter", sizeof(PyArrayIterObject), Larger::Ignore},
        {"broadcast", sizeof(PyArrayMultiIterObject), Larger::Ignore},
        {"ndarray", sizeof(PyArrayObject), Larger::Ignore},
        {"generic", sizeof(PyObject), Larger::Warn},
        {"number", sizeof(PyObject), Larger::Warn},
        {"integer", sizeof(PyObject), Larger::Warn},
        {"signedinteger", sizeof(PyObject), Larger::Warn},
        {"unsignedinteger", sizeof(PyObject), Larger::Warn},
        {"inexact", sizeof(PyObject), Larger::Warn},
        {"floating", sizeof(PyObject), Larger::Warn},
        {"complexfloating", sizeof(PyObject), Larger::Warn},
        {"flexible", sizeof(PyObject), Larger::Warn},
        {"character", sizeof(PyObject), Larger::Warn},
        {"ufunc", sizeof(PyUFuncObject), Larger::Ignore},
    };
    for (const auto& t : types) check_type(numpy.get(), "numpy", t.name, t.size, t.larger);
}

bool sole_array(PyObject* obj, Py_ssize_t references) {
    if (!plain_ndarray(obj)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    // A slice of the array keeps it alive through its base and so raises the count. View::unseen
    // passes 2, for the owner and the buffer; one more holder makes it 3 and the answer false.
    return PyArray_BASE(a) == nullptr && PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA) &&
           Py_REFCNT(obj) == references;
}

}  // namespace veldra::frame::detail
