"""Accelerated pairwise distance routines."""

import numpy as np
from numpy.typing import NDArray

def pairwise_squared_euclidean(
    X: NDArray[np.float64], Y: NDArray[np.float64]
) -> NDArray[np.float64]: ...
def pairwise_distances(X: NDArray[np.float64], Y: NDArray[np.float64]) -> NDArray[np.float64]: ...
def pairwise_manhattan_distances(
    X: NDArray[np.float64], Y: NDArray[np.float64]
) -> NDArray[np.float64]: ...
