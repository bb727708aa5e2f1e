// Typed views: buffer acquisition and the checks of dimensions, element
// format (struct-module notation, as NumPy writes it) and item size.
#include "internal.hpp"

namespace veldra::frame::detail {
namespace {

// The element characters of the format notation. `group` is the kind an
// element type matches: 'R' real (its complex form: 'C'), 'I' signed and 'U'
// unsigned integer, 'H' char, 'O' object, 'P' pointer. Sizes in bytes, with
// native sizes ('@', '^') and standard ones ('=', '<'); 0: none defined.
struct FormatChar {
    char c;
    const char* name;          // as mismatch messages describe it
    const char* complex_name;  // after 'Z'; nullptr: no complex form
    char group;
    Py_ssize_t native_size, standard_size;
};

// Where long has 8 bytes, "l" describes an 8-byte integer but "<l" a 4-byte one, while "q" has 8
// bytes in either notation.
constexpr FormatChar format_chars[] = {
    {'c', "'char'", nullptr, 'H', 1, 1},
    {'b', "'signed char'", nullptr, 'I', 1, 1},
    {'B', "'unsigned char'", nullptr, 'U', 1, 1},
    {'?', "'bool'", nullptr, 'U', 1, 1},
    {'h', "'short'", nullptr, 'I', sizeof(short), 2},
    {'H', "'unsigned short'", nullptr, 'U', sizeof(short), 2},
    {'i', "'int'", nullptr, 'I', sizeof(int), 4},
    {'I', "'unsigned int'", nullptr, 'U', sizeof(int), 4},
    {'l', "'long'", nullptr, 'I', sizeof(long), 4},
    {'L', "'unsigned long'", nullptr, 'U', sizeof(long), 4},
    {'q', "'long long'", nullptr, 'I', 8, 8},
    {'Q', "'unsigned long long'", nullptr, 'U', 8, 8},
    {'f', "'float'", "'complex float'", 'R', 4, 4},
    {'d', "'double'", "'complex double'", 'R', 8, 8},
    {'g', "'long double'", "'complex long double'", 'R', sizeof(long double), 0},
    {'O', "Python object", nullptr, 'O', sizeof(void*), sizeof(void*)},
    {'P', "a pointer", nullptr, 'P', sizeof(void*), sizeof(void*)},
    {'s', "a string", nullptr, 'I', 1, 1},
    {'p', "a string", nullptr, 'I', 1, 1},
};

// The terminating 0 has no entry, so a format that ends where a character is due yields nullptr
// like an unknown one.
const FormatChar* format_char(char c) {
    for (const FormatChar& f : format_chars)
        if (f.c == c) return &f;
    return nullptr;
}

// What a format character found stands for, as mismatch messages describe it.
const char* describe(char c, bool complex) {
    if (c == 0) return "end";
    if (c == 'T') return "a struct";
    const FormatChar* f = format_char(c);
    if (!f) return "unparsable format string";
    return complex && f->complex_name ? f->complex_name : f->name;
}

// Walks a format string and checks that it describes exactly one element
// of type `e`. Structs are flattened: their fields count as elements.
class FormatCheck {
public:
    // Good for one format string: mode_ and matched_ carry over from one walk to the next. The
    // element is held by reference and must outlive the check.
    FormatCheck(const Element& e, where_t w) : e_(e), w_(w) {}

    void run(const char* format) {
        parse(format, false);
        // parse refuses a second element by itself, so what remains to catch is a format with
        // none, such as "" or "0d".
        if (!matched_) mismatch(0, false);
    }

private:
    [[noreturn]] void mismatch(char found, bool complex) {
        // After a match the complaint is about a surplus element, so the expected thing is the end
        // rather than the element's name.
        if (matched_)
            raise(PyExc_ValueError, w_, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                  "end", "", describe(found, complex));
        raise(PyExc_ValueError, w_, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
              e_.name, "'", describe(found, complex));
    }

    void element(const FormatChar& f, bool complex, Py_ssize_t count) {
        // A repeat count stands for that many elements: "2d" matches on the first pass and is
        // refused on the second, so the loop never runs long; "0d" adds nothing.
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (matched_) mismatch(f.c, complex);
            const bool native = mode_ == '@' || mode_ == '^';
            Py_ssize_t size = native ? f.native_size : f.standard_size;
            if (size == 0)
                raise(
                    PyExc_ValueError, w_,
                    "Python does not define a standard format string size for long double ('g')..");
            if (complex) size *= 2;
            const char group = complex ? 'C' : f.group;
            // Size and kind decide, not the character, so "l" and "q" both match a signed element
            // where long has 8 bytes. A complex size is already doubled: "Zf" passes the size test
            // with 2 * 4 = 8, "Zd" fails it with 16.
            if (size != 8 || group != e_.group) mismatch(f.c, complex);
            matched_ = true;
        }
    }

    // Parses up to the end of the string, or of the struct when `in_struct`.
    const char* parse(const char* ts, bool in_struct) {
        // The repeat count waiting for the next item; each item that uses it sets it back to 1,
        // lest it apply to the following one too.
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
                    raise(PyExc_ValueError, w_,
                          "Big-endian buffer not supported on little-endian compiler");
                case '<':
                    // On a little-endian machine '<' and '=' mean the same standard sizes, so one
                    // mode serves both. Being a member, the mode set inside a struct stays in
                    // force after it.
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
                        raise(PyExc_ValueError, w_,
                              "Buffer format string specifies a struct but no '{' follows.");
                    ++ts;
                    const char* after = ts;
                    // The body is walked again from its start for each repeat, so "2T{d}" meets a
                    // second double and is refused, while "T{d}" passes as a plain double.
                    for (Py_ssize_t i = 0; i < count; ++i) after = parse(ts, true);
                    ts = after;
                    count = 1;
                    break;
                }
                case '}':
                    if (in_struct) return ts + 1;
                    raise(PyExc_ValueError, w_, "Unexpected end of format string, expected ')'");
                case ':':
                    // Skips a field name up to and including its closing colon, so that its
                    // letters are not taken for format characters.
                    ++ts;
                    while (*ts && *ts != ':') ++ts;
                    if (*ts) ++ts;
                    break;
                case 'x':
                    // Padding counts as no element. "d8x" therefore passes this walk, and it is
                    // the item size check in acquire that refuses its 16 bytes.
                    ++ts;
                    count = 1;
                    break;
                case '(': {
                    // Sub-arrays are refused whatever their shape; the scan only counts the
                    // numbers for the message, 2 for "(2,3)".
                    int ndim = 0;
                    while (*ts && *ts != ')') {
                        if (*ts >= '0' && *ts <= '9') {
                            ++ndim;
                            while (*ts >= '0' && *ts <= '9') ++ts;
                        } else {
                            ++ts;
                        }
                    }
                    raise(PyExc_ValueError, w_, "Expected %d dimension(s), got %d", 0, ndim);
                }
                case 'Z': {
                    ++ts;
                    const FormatChar* f = format_char(*ts);
                    if (!f || !f->complex_name)
                        raise(PyExc_ValueError, w_, "Unexpected format string character: '%c'",
                              'Z');
                    element(*f, true, count);
                    ++ts;
                    count = 1;
                    break;
                }
                default:
                    if (const FormatChar* f = format_char(c)) {
                        element(*f, false, count);
                        ++ts;
                        count = 1;
                        break;
                    }
                    if (c < '0' || c > '9')
                        raise(PyExc_ValueError, w_,
                              "Does not understand character buffer dtype format string ('%c')", c);
                    count = 0;
                    while (*ts >= '0' && *ts <= '9') {
                        // Digits past this bound are consumed but ignored, which keeps count at or
                        // below 10485759 and free of overflow. The outcome is unaffected, as any
                        // count above 1 of an element is refused.
                        if (count < (1 << 20)) count = count * 10 + (*ts - '0');
                        ++ts;
                    }
            }
        }
    }

    const Element& e_;
    where_t w_;
    // Native sizes apply until a prefix says otherwise, as in the struct module.
    char mode_ = '@';
    bool matched_ = false;
};

// Releases a freshly acquired buffer unless the checks all pass.
struct BufferGuard {
    // Set to nullptr to give up ownership, after which the destructor does nothing.
    Py_buffer* buf;
    ~BufferGuard() {
        if (buf) PyBuffer_Release(buf);
    }
};

}  // namespace

thread_local CallBuffers* CallBuffers::current_ = nullptr;

// Finds the first free slot, adding chunks as needed, but does not claim it: until commit, another
// call returns the same slot. Chunks are linked and never moved, so pointers to earlier slots stay
// valid. With a chunk_size of 8, used_ = 17 would skip two chunks and give slot 1 of the third.
Py_buffer* CallBuffers::slot() {
    Chunk* c = &first_;
    for (int skip = used_; skip >= chunk_size; skip -= chunk_size) {
        if (!c->next) c->next = std::make_unique<Chunk>();
        c = c->next.get();
    }
    return &c->slots[used_ % chunk_size];
}

CallBuffers::~CallBuffers() {
    // Comes before the early return, since the outer call must become current again even when this
    // one took no buffer.
    current_ = outer_;
    if (used_ == 0) return;
    // Releasing a buffer can run the exporter's code, which must not meet or replace a pending
    // exception. It is set aside here and put back after the loop; with none pending, that last
    // step clears the error state.
    PyObject* exc = PyErr_GetRaisedException();
    Chunk* c = &first_;
    for (int i = 0; i < used_; ++i) {
        if (i > 0 && i % chunk_size == 0) c = c->next.get();
        PyBuffer_Release(&c->slots[i % chunk_size]);
    }
    PyErr_SetRaisedException(exc);
}

// The buffer returned belongs to the current kernel call, which releases it when it ends; callers
// must not release it themselves. On failure nothing is committed and the slot can be used again.
Py_buffer* acquire(PyObject* obj, int ndim, const Element& e, bool writable, where_t w) {
    CallBuffers* call = CallBuffers::current();
    if (!call) {
        raise(PyExc_SystemError, w, "a typed view outside a kernel call");
    }
    Py_buffer* buf = call->slot();
    int flags = PyBUF_STRIDES | PyBUF_FORMAT;
    if (writable) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj, buf, flags) < 0) fail(w);
    // Armed only once the buffer has been obtained, because a failed request leaves nothing to
    // release.
    BufferGuard guard{buf};
    if (buf->ndim != ndim)
        raise(PyExc_ValueError, w, "Buffer has wrong number of dimensions (expected %d, got %d)",
              ndim, buf->ndim);
    // In the buffer protocol a missing format means unsigned bytes, which then fail the check as
    // "B" with a dtype message.
    FormatCheck(e, w).run(buf->format ? buf->format : "B");
    if (buf->itemsize != 8)
        raise(PyExc_ValueError, w,
              "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
              buf->itemsize, buf->itemsize > 1 ? "s" : "", e.name, Py_ssize_t{8}, "s");
    // Every view is read through plain strides: refuse indirect layouts.
    if (buf->suboffsets) {
        if (!buf->strides) raise(PyExc_ValueError, w, "Buffer exposes suboffsets but no strides");
        // Only a suboffset of 0 or more asks for a pointer to be followed; a negative one marks a
        // direct dimension and passes.
        for (int k = 0; k < ndim; ++k)
            if (buf->suboffsets[k] >= 0)
                raise(PyExc_ValueError, w,
                      "Buffer not compatible with direct access in dimension %d.", k);
    }
    if (!buf->strides) raise(PyExc_ValueError, w, "Buffer exposes no strides");
    // Ownership passes from the guard to the call here; if both kept it, the buffer would be
    // released twice.
    guard.buf = nullptr;
    call->commit();
    return buf;
}

// Tries a read-only view and answers nullptr, with no Python error left set, where acquire would
// raise.
Py_buffer* probe(PyObject* obj, int ndim, const Element& e) {
    Py_buffer* buf;
    try {
        buf = acquire(obj, ndim, e, false, where_t::current());
    } catch (const PyErrorSet&) {
        PyErr_Clear();
        return nullptr;
    }
    const char* f = buf->format;
    if (f && (*f == '@' || *f == '=' || *f == '<' || *f == '^')) ++f;
    // Stricter than acquire: after an optional prefix exactly one character may remain, so "<d" is
    // kept while "T{d}" and "1d", which acquire accepts, are turned down.
    if (f && f[0] && !f[1]) return buf;
    // acquire has already committed the buffer, so it must be taken back from the call, or it
    // would stay held until the call ends.
    CallBuffers::current()->release_last();
    return nullptr;
}

bool is_ndarray(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    // The identity test settles the common case without a walk through the base types.
    return t == record.ndarray || PyType_IsSubtype(t, record.ndarray);
}

void require_ndarray(PyObject* obj, where_t w) {
    if (!is_ndarray(obj))
        raise(PyExc_TypeError, w, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
              record.ndarray->tp_name);
}

}  // namespace veldra::frame::detail
