// The functions of a kernel module and the module itself: parameters,
// argument binding, function objects, module creation.
#pragma once

#include <optional>
#include <span>

#include "errors.hpp"

namespace veldra::frame {

struct Param {
    enum Kind { Object, Array, Int32 };
    const char* name;
    Kind kind;
    std::optional<int> default_value = std::nullopt;  // Int32 parameters only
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
    std::span<const Param> params;   // at most max_params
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
    std::span<const Function> functions;
    // Runs after NumPy is bound and before the functions are created: the
    // place for module-level constants. Throws PyErrorSet on failure.
    void (*prepare)() = nullptr;
};

// The module definition for the module's PyInit function.
PyObject* module_init(const ModuleSpec& spec);

}  // namespace veldra::frame
