// Calls into Python and NumPy from a kernel: attributes of `np`, calls with
// arguments and keywords, new ints, floats and tuples, the integer conversion
// of arguments, and item access by key.
#pragma once

#include <initializer_list>

#include "errors.hpp"

namespace veldra::frame {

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

// Python-level item access: obj[key], and obj[i] with i as a new int.
Ref get_item(PyObject* obj, PyObject* key, where_t w = where_t::current());
Ref item(PyObject* obj, long long i, where_t w = where_t::current());

// The value of a float (or of anything with `__float__`).
double to_double(PyObject* obj, where_t w = where_t::current());

}  // namespace veldra::frame
