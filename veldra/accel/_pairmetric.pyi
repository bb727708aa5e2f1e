"""Accelerated pairwise distance routines."""

import numpy as np
from numpy.typing import NDArray

# The instruction-set level the kernels run at: "baseline", "x86-64-v3" or "x86-64-v4".
__simd_level__: str

def pairwise_squared_euclidean(
    X: NDArray[np.float64], Y: NDArray[np.float64]
) -> NDArray[np.float64]: ...
def pairwise_distances(X: NDArray[np.float64], Y: NDArray[np.float64]) -> NDArray[np.float64]: ...
def pairwise_manhattan_distances(
    X: NDArray[np.float64], Y: NDArray[np.float64]
) -> NDArray[np.float64]: ...
