// The frame's errors and owned references, which every part of it uses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <source_location>
#include <utility>

namespace veldra::frame {

using where_t = std::source_location;

// A Python exception is pending. `line` is the line for the traceback entry;
// 0 (a default-constructed where_t) means that no entry is added.
struct PyErrorSet {
    int line;
};

// A message format for PyErr_Format, with the line of the statement that
// raises it: a string literal converts to it at the call site.
struct Message {
    Message(const char* format, where_t where = where_t::current())
        : format(format), where(where) {}
    const char* format;
    where_t where;
};

// Throws for the exception already set.
[[noreturn]] void fail(where_t where = where_t::current());
// Sets `type` with the formatted message and throws: at the caller's line, or
// at `where` for a helper that reports the line of its own caller.
[[noreturn]] void raise(PyObject* type, Message message, ...);
[[noreturn]] void raise(PyObject* type, where_t where, const char* format, ...);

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
    if (!p) fail(w);
    return Ref(p);
}
inline void checked_status(int status, where_t w = where_t::current()) {
    if (status < 0) fail(w);
}

}  // namespace veldra::frame
