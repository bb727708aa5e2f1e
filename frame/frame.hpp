// The frame of the array-kernel modules: module creation, function objects and
// argument binding, integer conversion, typed array views, the arrays NumPy
// makes for a call, calls into NumPy and traceback entries. Each module source
// declares its functions with `Function` and `ModuleSpec` and writes its loops
// over `View`s; everything else lives here and is compiled into each module
// separately. Its parts:
//   errors.hpp     the exception, messages, owned references (Ref)
//   views.hpp      typed views, the proof of a fast path, the arrays NumPy makes
//   calls.hpp      calls into Python and NumPy, conversions, item access
//   functions.hpp  parameters, argument binding, the module's definition
//
// Errors: any frame operation that fails leaves a Python exception set and
// throws `PyErrorSet` carrying its call site's line (a defaulted source_location);
// the function entry point catches it, adds the traceback entry and returns NULL.
#pragma once

#include "calls.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "views.hpp"
