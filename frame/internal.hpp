// State and helpers shared by the frame's own sources; modules do not use it.
#pragma once

#include "kernel.hpp"

namespace veldra::frame::detail {

// One record per module and process, written only during initialisation.
struct ModuleRecord {
    const ModuleSpec* spec = nullptr;
    PyObject* module = nullptr;             // owned; at most one module object
    PyObject* dict = nullptr;               // its namespace (borrowed from module)
    PyObject* builtins = nullptr;           // owned: the builtins module
    PyTypeObject* ndarray = nullptr;        // owned: numpy.ndarray
    PyTypeObject* function_type = nullptr;  // owned
    long long interpreter_id = -1;
};
extern ModuleRecord record;

// Adds a traceback entry named `name` at `line` of the module's source file
// to the pending exception.
void add_traceback(const char* name, int line);

bool is_ndarray(PyObject* obj);

// Integer conversion with the traceback line given directly.
long long int64_at(PyObject* obj, int line);
int int32_at(PyObject* obj, int line);

// Creates the function type (once per module) and one function object.
void create_function_type();
Ref new_function(const Function& f);

}  // namespace veldra::frame::detail
