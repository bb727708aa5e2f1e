// Typed views: buffer acquisition and the checks of dimensions, element
// format (struct-module notation, as NumPy writes it) and item size.
#include "internal.hpp"

namespace veldra::frame::detail {
namespace {

// What a format character stands for, as mismatch messages describe it.
const char* describe(char c, bool complex) {
    switch (c) {
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case '?': return "'bool'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'f': return complex ? "'complex float'" : "'float'";
        case 'd': return complex ? "'complex double'" : "'double'";
        case 'g': return complex ? "'complex long double'" : "'long double'";
        case 'T': return "a struct";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's':
        case 'p': return "a string";
        case 0: return "end";
        default: return "unparsable format string";
    }
}

char group_of(char c, bool complex) {
    switch (c) {
        case 'c': return 'H';
        case 'b':
        case 'h':
        case 'i':
        case 'l':
        case 'q':
        case 's':
        case 'p': return 'I';
        case '?':
        case 'B':
        case 'H':
        case 'I':
        case 'L':
        case 'Q': return 'U';
        case 'f':
        case 'd':
        case 'g': return complex ? 'C' : 'R';
        case 'O': return 'O';
        case 'P': return 'P';
        default: return 0;
    }
}

// Size of one item of `c`; `native` for the '@' and '^' modes.
Py_ssize_t size_of(char c, bool complex, bool native, int line) {
    const Py_ssize_t factor = complex ? 2 : 1;
    switch (c) {
        case '?':
        case 'c':
        case 'b':
        case 'B':
        case 's':
        case 'p': return 1;
        case 'h':
        case 'H': return native ? sizeof(short) : 2;
        case 'i':
        case 'I': return native ? sizeof(int) : 4;
        case 'l':
        case 'L': return native ? sizeof(long) : 4;
        case 'q':
        case 'Q': return 8;
        case 'f': return 4 * factor;
        case 'd': return 8 * factor;
        case 'g':
            if (!native)
                raise(
                    PyExc_ValueError, line,
                    "Python does not define a standard format string size for long double ('g')..");
            return static_cast<Py_ssize_t>(sizeof(long double)) * factor;
        case 'O':
        case 'P': return sizeof(void*);
        default: raise(PyExc_ValueError, line, "Unexpected format string character: '%c'", c);
    }
}

// Walks a format string and checks that it describes exactly one element
// of type `e`. Structs are flattened: their fields count as elements.
class FormatCheck {
public:
    FormatCheck(const Element& e, int line) : e_(e), line_(line) {}

    void run(const char* format) {
        parse(format, false);
        if (!matched_) mismatch(0, false);
    }

private:
    [[noreturn]] void mismatch(char found, bool complex) {
        if (matched_)
            raise(PyExc_ValueError, line_, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                  "end", "", describe(found, complex));
        raise(PyExc_ValueError, line_, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
              e_.name, "'", describe(found, complex));
    }

    void element(char c, bool complex, Py_ssize_t count) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (matched_) mismatch(c, complex);
            const bool native = mode_ == '@' || mode_ == '^';
            if (size_of(c, complex, native, line_) != 8 || group_of(c, complex) != e_.group)
                mismatch(c, complex);
            matched_ = true;
        }
    }

    // Parses up to the end of the string, or of the struct when `in_struct`.
    const char* parse(const char* ts, bool in_struct) {
        Py_ssize_t count = 1;
        for (;;) {
            const char c = *ts;
            switch (c) {
                case 0: return ts;
                case ' ':
                case '\r':
                case '\n': ++ts; break;
                case '>':
                case '!':
                    raise(PyExc_ValueError, line_,
                          "Big-endian buffer not supported on little-endian compiler");
                case '<':
                    mode_ = '=';
                    ++ts;
                    break;
                case '=':
                case '@':
                case '^':
                    mode_ = c;
                    ++ts;
                    break;
                case 'T': {
                    ++ts;
                    if (*ts != '{')
                        raise(PyExc_ValueError, line_,
                              "Buffer format string specifies a struct but no '{' follows.");
                    ++ts;
                    const char* after = ts;
                    for (Py_ssize_t i = 0; i < count; ++i) after = parse(ts, true);
                    ts = after;
                    count = 1;
                    break;
                }
                case '}':
                    if (in_struct) return ts + 1;
                    raise(PyExc_ValueError, line_, "Unexpected end of format string, expected ')'");
                case ':':
                    ++ts;
                    while (*ts && *ts != ':') ++ts;
                    if (*ts) ++ts;
                    break;
                case 'x':
                    ++ts;
                    count = 1;
                    break;
                case '(': {
                    int ndim = 0;
                    while (*ts && *ts != ')') {
                        if (*ts >= '0' && *ts <= '9') {
                            ++ndim;
                            while (*ts >= '0' && *ts <= '9') ++ts;
                        } else {
                            ++ts;
                        }
                    }
                    raise(PyExc_ValueError, line_, "Expected %d dimension(s), got %d", 0, ndim);
                }
                case 'Z':
                    ++ts;
                    if (*ts != 'f' && *ts != 'd' && *ts != 'g')
                        raise(PyExc_ValueError, line_, "Unexpected format string character: '%c'",
                              'Z');
                    element(*ts, true, count);
                    ++ts;
                    count = 1;
                    break;
                case '?':
                case 'c':
                case 'b':
                case 'B':
                case 'h':
                case 'H':
                case 'i':
                case 'I':
                case 'l':
                case 'L':
                case 'q':
                case 'Q':
                case 'f':
                case 'd':
                case 'g':
                case 'O':
                case 'P':
                case 's':
                case 'p':
                    element(c, false, count);
                    ++ts;
                    count = 1;
                    break;
                default:
                    if (c < '0' || c > '9')
                        raise(PyExc_ValueError, line_,
                              "Does not understand character buffer dtype format string ('%c')", c);
                    count = 0;
                    while (*ts >= '0' && *ts <= '9') {
                        if (count < (1 << 20)) count = count * 10 + (*ts - '0');
                        ++ts;
                    }
            }
        }
    }

    const Element& e_;
    int line_;
    char mode_ = '@';
    bool matched_ = false;
};

// Releases a freshly acquired buffer unless the checks all pass.
struct BufferGuard {
    Py_buffer* buf;
    ~BufferGuard() {
        if (buf) PyBuffer_Release(buf);
    }
};

}  // namespace

void acquire(PyObject* obj, Py_buffer* buf, int ndim, const Element& e, bool writable, int line) {
    int flags = PyBUF_STRIDES | PyBUF_FORMAT;
    if (writable) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj, buf, flags) < 0) fail(line);
    BufferGuard guard{buf};
    if (buf->ndim != ndim)
        raise(PyExc_ValueError, line, "Buffer has wrong number of dimensions (expected %d, got %d)",
              ndim, buf->ndim);
    FormatCheck(e, line).run(buf->format ? buf->format : "B");
    if (buf->itemsize != 8)
        raise(PyExc_ValueError, line,
              "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
              buf->itemsize, buf->itemsize > 1 ? "s" : "", e.name, Py_ssize_t{8}, "s");
    // Every view is read through plain strides: refuse indirect layouts.
    if (buf->suboffsets) {
        if (!buf->strides)
            raise(PyExc_ValueError, line, "Buffer exposes suboffsets but no strides");
        for (int k = 0; k < ndim; ++k)
            if (buf->suboffsets[k] >= 0)
                raise(PyExc_ValueError, line,
                      "Buffer not compatible with direct access in dimension %d.", k);
    }
    if (!buf->strides) raise(PyExc_ValueError, line, "Buffer exposes no strides");
    guard.buf = nullptr;
}

bool probe(PyObject* obj, Py_buffer* buf, int ndim, const Element& e) {
    try {
        acquire(obj, buf, ndim, e, false, 0);
    } catch (const PyErrorSet&) {
        PyErr_Clear();
        return false;
    }
    const char* f = buf->format;
    if (f && (*f == '@' || *f == '=' || *f == '<' || *f == '^')) ++f;
    if (f && f[0] && !f[1]) return true;
    PyBuffer_Release(buf);
    return false;
}

bool is_ndarray(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    return t == record.ndarray || PyType_IsSubtype(t, record.ndarray);
}

void require_ndarray(PyObject* obj, int line) {
    if (!is_ndarray(obj))
        raise(PyExc_TypeError, line, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
              record.ndarray->tp_name);
}

}  // namespace veldra::frame::detail
