// State and helpers shared by the frame's own sources; modules do not use it.
#pragma once

#include <memory>

#include "frame.hpp"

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

// The buffers that the views of one call acquired. A call's views may end in
// any order (in reverse, as locals do; temporaries at once); the buffers stay
// until the call returns or fails, and are then released in the order of
// acquisition, leaving a pending exception as it is. Calls nest (NumPy may
// run Python code that calls a kernel), and each thread has its own.
class CallBuffers {
public:
    CallBuffers() : outer_(current_) { current_ = this; }
    CallBuffers(const CallBuffers&) = delete;
    CallBuffers& operator=(const CallBuffers&) = delete;
    ~CallBuffers();

    // The running call's record; nullptr outside a call.
    static CallBuffers* current() { return current_; }
    // A free slot, which stays where it is until the call ends.
    Py_buffer* slot();
    // The slot returned last now holds an acquired buffer.
    void commit() { ++used_; }
    // Releases the buffer committed last, before any other is acquired.
    void release_last() {
        --used_;
        PyBuffer_Release(slot());
    }

private:
    static constexpr int chunk_size = 8;
    struct Chunk {
        Py_buffer slots[chunk_size];
        std::unique_ptr<Chunk> next;
    };
    static thread_local CallBuffers* current_;
    CallBuffers* outer_;
    Chunk first_;
    int used_ = 0;
};

// Creates the function type (once per module) and one function object.
void create_function_type();
Ref new_function(const Function& f);

}  // namespace veldra::frame::detail
