"""Distance matrices over dask arrays."""

from __future__ import annotations

from typing import Any

import dask.array as da
import numpy as np
from numpy.typing import NDArray

from veldra.accel import _pairmetric

from ._blocks import blockwise, by_rows, dask_array, known, one_chunk

_METRICS = ("pairwise_squared_euclidean", "pairwise_distances", "pairwise_manhattan_distances")


# The kernel reuses each part of y over many rows of x: calls of fewer than
# a few hundred rows are slower per row (7500 rows of y, d = 256: 16 rows a
# call take 1.6 times as long as one call, 256 rows no longer).
_LEAST_ROWS = 256


def _pair_block(metric: str, x: NDArray[np.float64], y: NDArray[np.float64]) -> NDArray[np.float64]:
    kernel = getattr(_pairmetric, metric)
    (result,) = by_rows(lambda a, b: (kernel(x[a:b], y),), x.shape[0], _LEAST_ROWS, _LEAST_ROWS)
    return result


def pairwise(X: da.Array, Y: da.Array, metric: Any, rechunk: bool = True) -> da.Array:
    """The distance matrix between the rows of X and the rows of Y, as a dask
    array chunked like the rows of X (axis 0) and of Y (axis 1).

    `metric` is one of the distance functions of `veldra.accel._pairmetric`
    (the function object itself). Each block is computed by calls of it on
    row ranges of a row chunk of X against a row chunk of Y, so the result
    equals one call on the whole arrays, bit for bit.

    Each block needs all features of its rows: with `rechunk` true a feature
    axis split into several chunks is rechunked to one; with `rechunk` false
    it is refused with ValueError.
    """
    names = [m for m in _METRICS if metric is getattr(_pairmetric, m)]
    if not names:
        raise ValueError(
            "metric must be one of the functions "
            + ", ".join(f"veldra.accel._pairmetric.{m}" for m in _METRICS)
            + f", got {metric!r}"
        )
    X = dask_array(X, "X")
    Y = dask_array(Y, "Y")
    for a, name in ((X, "X"), (Y, "Y")):
        if a.ndim != 2:
            raise ValueError(f"{name} must be two-dimensional, got {a.ndim} dimensions")
        if a.dtype != np.float64:
            raise ValueError(f"{name} must hold float64, got {a.dtype}")
        known(a, name, [1])
    if X.shape[1] != Y.shape[1]:
        raise ValueError(
            f"X and Y must have the same number of features, got {X.shape[1]} and {Y.shape[1]}"
        )
    if not rechunk:
        for a, name in ((X, "X"), (Y, "Y")):
            if len(a.chunks[1]) != 1:
                raise ValueError(
                    f"the feature axis of {name} is split into {len(a.chunks[1])} chunks, and "
                    "each block needs all features of its rows: rechunk it to one chunk "
                    f"({name}.rechunk({{1: -1}})) or pass rechunk=True"
                )
    X = one_chunk(X, [1])
    Y = one_chunk(Y, [1])
    return blockwise(
        _pair_block,
        "ij",
        names[0],
        None,
        X,
        "ik",
        Y,
        "jk",
        token=names[0].replace("_", "-"),
        dtype=np.float64,
        meta=np.empty((0, 0)),
        concatenate=True,
        # Both feature axes are one chunk of the same size; the rows are
        # independent, and their number of blocks multiplies by design.
        align_arrays=False,
    )
