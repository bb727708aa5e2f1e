// NumPy's C-API table and the NumPy types the modules bind at import.
#pragma once

#include "frame.hpp"

namespace veldra::frame::detail {

// Imports NumPy's C-API table; on failure raises the ImportError of `when`.
void import_numpy_api(ModuleSpec::NumpyApi when);

// Takes ndarray and the other NumPy types from the numpy module and checks
// their sizes against the headers the module was built with.
void bind_numpy_types();

}  // namespace veldra::frame::detail
