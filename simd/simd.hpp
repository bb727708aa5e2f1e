// The SIMD layer of the kernel modules, plain C++: the levels and the
// dispatch among them (dispatch.hpp), and the vectors with their operations
// (vector.hpp).
#pragma once

#include "dispatch.hpp"
#include "vector.hpp"
