"""Accelerated decision tree split search."""

from typing import SupportsInt

import numpy as np
from numpy.typing import NDArray

# The instruction-set level the kernels run at: "baseline", "x86-64-v3" or "x86-64-v4".
__simd_level__: str

def _best_split_classifier(
    X: NDArray[np.float64], y: NDArray[np.int64], min_samples_leaf: SupportsInt
) -> tuple[int, float, float] | tuple[None, None, None]: ...
def _best_split_regressor(
    X: NDArray[np.float64], y: NDArray[np.float64], min_samples_leaf: SupportsInt
) -> tuple[int, float, float] | tuple[None, None, None]: ...
