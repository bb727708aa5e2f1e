// Module creation and initialisation (multi-phase): one module object per
// process, bound to the first interpreter that creates it.
#include <string>

#include "internal.hpp"
#include "numpy_api.hpp"
#include "simd.hpp"

namespace veldra::frame {
namespace detail {

// Builds the extension module in two phases around one process-wide record. module_init stores the
// spec and hands the definition to the import system, which calls create for the module object and
// then exec to fill its namespace. exec reads the spec from the record, so module_init has to run
// first. The record also keeps the interpreter id, the module and its dict, so a later create
// returns the module already built and exec leaves it as it is.
ModuleRecord record;

namespace {

// Copies an attribute of the import spec into the module namespace; a
// missing attribute is skipped, None is copied unless `skip_none`.
void copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to,
                    bool skip_none) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(spec, from, &value) < 0) fail();
    Ref held(value);
    if (!value || (skip_none && value == Py_None)) return;
    checked_status(PyDict_SetItemString(dict, to, value));
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    try {
        const long long id = PyInterpreterState_GetID(PyInterpreterState_Get());
        // A failed lookup also returns -1, so it is ruled out here; past this point -1 in the
        // record can only mean that no interpreter is bound yet.
        if (id == -1) fail();
        if (record.interpreter_id == -1) {
            record.interpreter_id = id;
        } else if (record.interpreter_id != id) {
            raise(
                PyExc_ImportError,
                "Interpreter change detected - this module can only be loaded into one interpreter "
                "per process.");
        }
        // exec then receives the pointer it recorded and returns 0 without running the body again.
        if (record.module) return Py_NewRef(record.module);
        Ref name = checked(PyObject_GetAttrString(spec, "name"));
        Ref module = checked(PyModule_NewObject(name.get()));
        PyObject* dict = PyModule_GetDict(module.get());
        copy_spec_attr(spec, dict, "loader", "__loader__", false);
        copy_spec_attr(spec, dict, "origin", "__file__", false);
        copy_spec_attr(spec, dict, "parent", "__package__", false);
        // None is skipped because the mere presence of __path__ makes Python treat a module as a
        // package.
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", true);
        return module.release();
    } catch (const PyErrorSet&) {
        // The caller is C code, so the exception stops here; the null result tells it to look at
        // the pending Python error.
        return nullptr;
    }
}

// Py_Version holds the major version in its top byte and the minor in the next: 0x030D01F0 gives 3
// and 0x0D = 13, which returns quietly. Another version only warns, unless the warning filters
// turn the warning into an error; then checked_status fails the import.
void check_python_version() {
    const int major = static_cast<int>(Py_Version >> 24);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == 3 && minor == 13) return;
    checked_status(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                    "compile time Python version %d.%d of module '%.100s' %s "
                                    "runtime version %d.%d",
                                    3, 13, record.spec->full_name, "does not match", major, minor));
}

int exec(PyObject* module) {
    const ModuleSpec& spec = *record.spec;
    if (record.module) {
        if (record.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     spec.name);
        return -1;
    }
    try {
        // The record owns this reference, while record.dict is borrowed from the module and valid
        // only as long as it lives. Both are reset in the failure path, so that a new attempt does
        // not meet the "already imported" error.
        record.module = Py_NewRef(module);
        record.dict = PyModule_GetDict(module);
        // builtins survives a failed attempt, so a retry replaces the old reference here and
        // releases it.
        Py_XSETREF(record.builtins, checked(PyImport_ImportModule("builtins")).release());
        checked_status(PyDict_SetItemString(record.dict, "__builtins__", record.builtins));
        check_python_version();
        if (spec.numpy_api == ModuleSpec::NumpyApi::BeforeTypes) import_numpy_api(spec.numpy_api);
        PyObject* modules = PyImport_GetModuleDict();
        Ref full_name = checked(PyUnicode_FromString(spec.full_name));
        const int present = PyDict_Contains(modules, full_name.get());
        // The result is 1, 0 or -1; without this check an error would count as "present" below.
        checked_status(present);
        if (!present) checked_status(PyDict_SetItem(modules, full_name.get(), module));
        bind_numpy_types();
        PyObject* numpy = nullptr;
        // A missing key yields a null pointer and no exception, which leads to the import below; a
        // found one is a new reference that np takes over.
        checked_status(PyDict_GetItemStringRef(modules, "numpy", &numpy));
        Ref np(numpy);
        if (!np) np = checked(PyImport_ImportModule("numpy"));
        checked_status(PyDict_SetItemString(record.dict, "np", np.get()));
        if (spec.numpy_api == ModuleSpec::NumpyApi::AfterNp) import_numpy_api(spec.numpy_api);
        // The hook runs once np is in the namespace and before any of the spec's functions are
        // added to it.
        if (spec.prepare) spec.prepare();
        // The instruction-set level every kernel of the module runs at here.
        Ref level = checked(PyUnicode_FromString(veldra::simd::machine_level_name()));
        checked_status(PyDict_SetItemString(record.dict, "__simd_level__", level.get()));
        create_function_type();
        for (const Function& d : spec.functions) {
            Ref f = new_function(d);
            // The dict takes its own reference, so f can drop its one at the end of each round.
            checked_status(PyDict_SetItemString(record.dict, d.name, f.get()));
        }
        return 0;
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        // Sets MemoryError, so both handlers reach the common cleanup below with a Python error to
        // report.
        PyErr_NoMemory();
    }
    std::string init_name = std::string("init ") + spec.full_name;
    // An exception already pending says more than this generic one and is kept.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, init_name.c_str());
    add_traceback(init_name.c_str(), 1);
    // The borrowed dict pointer goes first, as clearing the module may free the dict.
    record.dict = nullptr;
    Py_CLEAR(record.module);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = nullptr,  // set by module_init, with the documentation
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = no_methods,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace detail

PyObject* module_init(const ModuleSpec& spec) {
    // Only the address is kept, and exec reads the spec after this function has returned, so the
    // spec and its strings must outlive the call.
    detail::record.spec = &spec;
    detail::definition.m_name = spec.name;
    detail::definition.m_doc = spec.doc;
    // Returns the definition, not a module; this is what makes Python go on with the create and
    // exec slots.
    return PyModuleDef_Init(&detail::definition);
}

}  // namespace veldra::frame
