// Function objects of the kernel modules: their attributes and signature,
// argument binding for vectorcall and keyword-dict calls, and traceback
// entries for failures.
#include <cstddef>
#include <string>
#include <vector>

#include "internal.hpp"

#include <frameobject.h>

namespace veldra::frame {

namespace detail {

// Implements the callable objects that expose kernel functions to Python. Both call routes,
// vectorcall and the tuple-and-dict form, end in Binder::run, which binds the arguments into an
// Args, runs the body and turns C++ exceptions back into a pending Python exception and a null
// result. The type is created first, from the module record, and then each object is filled from a
// Function definition that it points to and does not copy. The parameter names, the default values
// and the count of required parameters prepared at creation drive both the binding and the
// reported signature.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Function* def;
    PyObject* name;      // interned bare name; also the qualified name
    PyObject* module;    // the module's full name
    PyObject* doc;       // str or None
    PyObject* defaults;  // tuple or None
    PyObject* names;     // tuple of the interned parameter names
    int n_required;      // parameters before the first default
};

}  // namespace detail

// Binds, converts and type-tests the arguments of one call, then runs the
// body. Everything the body receives is borrowed from the caller.
struct Binder {
    using FunctionObject = detail::FunctionObject;

    static int n_params(const Function& d) { return static_cast<int>(d.params.size()); }

    // Words the message by whether defaults exist. With 3 parameters of which 1 is required, 4
    // arguments give "at most 3 positional arguments (4 given)" and none gives "at least 1
    // positional argument (0 given)". Without defaults it says "exactly".
    [[noreturn]] static void count_error(const FunctionObject* f, bool too_many, Py_ssize_t given) {
        const Function& d = *f->def;
        const bool has_defaults = f->n_required < n_params(d);
        const char* bound = !has_defaults ? "exactly" : too_many ? "at most" : "at least";
        const Py_ssize_t expected = (!has_defaults || too_many) ? n_params(d) : f->n_required;
        raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
              d.name, bound, expected, expected == 1 ? "" : "s", given);
    }

    static int param_index(const FunctionObject* f, PyObject* key) {
        const Function& d = *f->def;
        // The stored names are interned, so an interned keyword is found by pointer alone; the
        // second loop compares text for keywords that are equal but distinct objects.
        for (int p = 0; p < n_params(d); ++p)
            if (PyTuple_GET_ITEM(f->names, p) == key) return p;
        for (int p = 0; p < n_params(d); ++p)
            if (PyUnicode_Compare(PyTuple_GET_ITEM(f->names, p), key) == 0) return p;
        return -1;
    }

    // Binds the arguments to the parameters and converts the integers.
    static void match(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Args& out) {
        const Function& d = *f->def;
        // This test comes before the copy because it keeps the writes inside objects_:
        // new_function refuses definitions with more than max_params parameters.
        if (nargs > n_params(d)) count_error(f, true, nargs);
        for (Py_ssize_t p = 0; p < nargs; ++p) out.objects_[p] = args[p];
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            if (!PyUnicode_Check(key))
                raise(PyExc_TypeError, "%.200s() keywords must be strings", d.name);
            const int p = param_index(f, key);
            if (p < 0)
                raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", d.name, key);
            // A filled slot means the parameter was already given by position or by an earlier
            // keyword, as in f(1, a=2) where a is the first parameter.
            if (out.objects_[p])
                raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", d.name,
                      key);
            // In the vectorcall layout the keyword values follow the positional ones, in the order
            // of kwnames.
            out.objects_[p] = args[nargs + i];
        }
        for (int p = static_cast<int>(nargs); p < n_params(d); ++p) {
            if (out.objects_[p]) continue;
            // The count reported is the index of the first empty parameter, so passing only the
            // first of three required parameters by keyword reports 1 given.
            if (!d.params[p].default_value) count_error(f, false, p);
            // The defaults tuple starts at the first optional parameter: with n_required 2,
            // parameter 3 takes entry 1.
            out.objects_[p] = PyTuple_GET_ITEM(f->defaults, p - f->n_required);
        }
        // Conversion waits until every slot is filled, so a missing or unexpected argument is
        // reported before any `__int__` runs. Defaults pass through it too.
        for (int p = 0; p < n_params(d); ++p)
            if (d.params[p].kind == Param::Int32) out.ints_[p] = to_int32(out.objects_[p]);
    }

    static void bind(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Args& out) {
        const Function& d = *f->def;
        // Binding and conversion errors are reported at the function's definition.
        try {
            match(f, args, nargs, kwnames, out);
        } catch (const PyErrorSet&) {
            // Only the line is replaced; the Python exception set by match stays pending.
            throw PyErrorSet{d.line};
        }
        // A failed type test adds no traceback entry.
        for (int p = 0; p < n_params(d); ++p)
            if (d.params[p].kind == Param::Array && !detail::is_ndarray(out.objects_[p]))
                raise(PyExc_TypeError, where_t{},
                      "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                      d.params[p].name, detail::record.ndarray->tp_name,
                      Py_TYPE(out.objects_[p])->tp_name);
    }

    // The boundary between C++ and the interpreter: the body may throw PyErrorSet, with a Python
    // exception set, or std::bad_alloc, and both become a null return. Since buffers is declared
    // outside the try block, it outlives the body's views and the handlers, so the traceback entry
    // is added before the buffers are released.
    static PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
        auto* f = reinterpret_cast<FunctionObject*>(self);
        const Function& d = *f->def;
        detail::CallBuffers buffers;  // released last, in the order of acquisition
        try {
            Args bound;
            bind(f, args, nargs, kwnames, bound);
            return d.body(bound);
        } catch (const PyErrorSet& e) {
            if (e.line) add_traceback_for(d, e.line);
        } catch (const std::bad_alloc&) {
            // No Python exception is pending for a C++ allocation failure, so one is set before
            // the traceback entry is attached to it.
            PyErr_NoMemory();
            add_traceback_for(d, d.line);
        }
        return nullptr;
    }

    static void add_traceback_for(const Function& d, int line) {
        std::string dotted = std::string(detail::record.spec->full_name) + "." + d.name;
        detail::add_traceback(dotted.c_str(), line);
    }
};

namespace detail {
namespace {

PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // The raw count may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit, which the macro strips.
    return Binder::run(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// A call with a keyword dict binds exactly like a vectorcall. The values are
// held for the duration of the call: conversions run Python code that could
// change the dict.
PyObject* call_with_dict(PyObject* self, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // Without keywords the tuple's own item array serves as the argument array, with no copy.
    if (nkw == 0) return Binder::run(self, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    std::vector<Ref> held;
    std::vector<PyObject*> stack;
    try {
        // Reserving the full sizes here means that the later push_back calls do not allocate, so
        // bad_alloc can arise only inside this try block.
        held.reserve(static_cast<size_t>(nkw));
        stack.reserve(static_cast<size_t>(nargs + nkw));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Ref kwnames(PyTuple_New(nkw));
    if (!kwnames) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // The tuple owns the keys and held owns the values, while stack only borrows. Calling f(1,
        // b=2) gives stack [1, 2] and kwnames ("b",), the layout that match expects.
        PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
        held.push_back(Ref::borrow(value));
        stack.push_back(value);
    }
    return Binder::run(self, stack.data(), nargs, kwnames.get());
}

void dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The fields may still be null, because new_function can fail after filling only some of them.
    Py_XDECREF(f->name);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->defaults);
    Py_XDECREF(f->names);
    // An instance of a heap type owns a reference to its type. The type is read before the memory
    // is freed and released last, since tp_free is reached through it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>",
                                reinterpret_cast<FunctionObject*>(self)->name, self);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}
PyObject* get_doc(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->doc);
}
PyObject* get_defaults(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->defaults);
}

// inspect.Signature of positional-or-keyword parameters with their defaults.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        // The signature is built anew on each access, and any failure on the way leaves its
        // exception pending and returns null.
        Ref inspect = checked(PyImport_ImportModule("inspect"));
        Ref parameter = checked(PyObject_GetAttrString(inspect.get(), "Parameter"));
        Ref kind = checked(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
        const int n = Binder::n_params(*f->def);
        Ref params = checked(PyList_New(n));
        for (int p = 0; p < n; ++p) {
            PyObject* name = PyTuple_GET_ITEM(f->names, p);
            Ref param = p < f->n_required
                            ? call(parameter.get(), {name, kind.get()})
                            : call(parameter.get(), {name, kind.get()},
                                   {{"default", PyTuple_GET_ITEM(f->defaults, p - f->n_required)}});
            // The list takes over the reference, hence the release.
            PyList_SET_ITEM(params.get(), p, param.release());
        }
        Ref signature = checked(PyObject_GetAttrString(inspect.get(), "Signature"));
        return call(signature.get(), {params.get()}).release();
    } catch (const PyErrorSet&) {
        return nullptr;
    }
}

// Pickled by reference, as module-level functions are.
PyObject* reduce(PyObject* self, PyObject*) { return get_name(self, nullptr); }

// Not bound when stored in a class, like a builtin function.
PyObject* descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

// There are no setters, so these attributes are read-only from Python.
PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The `__vectorcalloffset__` entry is how a type built from a spec learns where the vectorcall
// pointer lies in the object; Py_TPFLAGS_HAVE_VECTORCALL relies on it.
PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Needs record.spec to be set, and must run before new_function, which allocates from the type
// stored here.
void create_function_type() {
    static std::string type_name;
    type_name = std::string(record.spec->full_name) + ".kernel_function";
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(call_with_dict)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // Python code can neither instantiate nor modify the type; objects come from new_function,
    // which allocates them directly.
    static PyType_Spec spec = {nullptr, sizeof(FunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    spec.name = type_name.c_str();
    Ref type = checked(PyType_FromSpec(&spec));
    Py_XSETREF(record.function_type, reinterpret_cast<PyTypeObject*>(type.release()));
}

Ref new_function(const Function& d) {
    // The allocation is zeroed and owned by a Ref, so a throw at any later step runs dealloc on a
    // partly filled object.
    Ref self = checked(PyType_GenericAlloc(record.function_type, 0));
    auto* f = reinterpret_cast<FunctionObject*>(self.get());
    f->vectorcall = vectorcall;
    // The pointer is kept, so the definition must outlive the function object.
    f->def = &d;
    f->name = checked(PyUnicode_InternFromString(d.name)).release();
    f->module = checked(PyUnicode_FromString(record.spec->full_name)).release();
    f->doc = d.doc ? checked(PyUnicode_FromString(d.doc)).release() : Py_NewRef(Py_None);
    const int n = Binder::n_params(d);
    if (n > max_params)
        raise(PyExc_SystemError, "%s() has more than %d parameters", d.name, max_params);
    f->names = checked(PyTuple_New(n)).release();
    f->n_required = n;
    for (int p = 0; p < n; ++p) {
        PyTuple_SET_ITEM(f->names, p,
                         checked(PyUnicode_InternFromString(d.params[p].name)).release());
        // Records the first parameter that has a default. With defaults on parameters 2 and 3 of
        // four, n_required becomes 2 and the defaults tuple holds two entries.
        if (d.params[p].default_value && f->n_required == n) f->n_required = p;
    }
    if (f->n_required == n) {
        f->defaults = Py_NewRef(Py_None);
    } else {
        f->defaults = checked(PyTuple_New(n - f->n_required)).release();
        // Each parameter from the first default onwards must have a default of its own, because
        // its value is read here without a test.
        for (int p = f->n_required; p < n; ++p)
            PyTuple_SET_ITEM(f->defaults, p - f->n_required,
                             py_int(*d.params[p].default_value).release());
    }
    return self;
}

void add_traceback(const char* name, int line) {
    // The pending exception is set aside because the calls below must not run with one set, and
    // they may raise errors of their own.
    PyObject* exc = PyErr_GetRaisedException();
    Ref globals = Ref::borrow(record.dict);
    // Before the module's namespace is recorded, an empty dict stands in, since the frame needs
    // globals.
    if (!globals) globals = Ref(PyDict_New());
    Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(record.spec->source_file, name, line)));
    Ref frame;
    if (code && globals)
        frame = Ref(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        globals.get(), nullptr)));
    // Drops any error from building the code or frame, so the original exception survives and at
    // worst lacks this entry.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    // Must follow the restore, as PyTraceBack_Here extends the traceback of the exception that is
    // pending.
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace detail
}  // namespace veldra::frame
