"""Distance matrices over dask arrays."""

from __future__ import annotations

import math
from typing import Any

import dask.array as da
import numpy as np
from numpy.typing import NDArray

from veldra.accel import _pairmetric

from ._blocks import blockwise, dask_array, known, one_chunk
from ._blocks import rechunk as rechunk_to

_METRICS = ("pairwise_squared_euclidean", "pairwise_distances", "pairwise_manhattan_distances")

# A block of the matrix is one kernel call, whose result is the block itself:
# joining the results of several calls into a block costs a copy of it and
# new memory for each call (dask's workers return freed memory at once, so it
# is faulted in again: 1875 x 1875 at d = 256, one call 68 ms, eight calls of
# 256 rows 78 ms, 81 ms on a worker). So that no call holds the interpreter
# lock for long (see CALL_SECONDS), the chunks of X and Y are cut into
# pieces whose blocks have at most this many terms, rows times columns times
# (features + 8): up to about 50 ms at d = 256 with 8 doubles a vector (a
# block of 938 x 938 in 23 ms), twice that with 4.
_BLOCK_TERMS = 2**29


def _pair_block(metric: str, x: NDArray[np.float64], y: NDArray[np.float64]) -> NDArray[np.float64]:
    result: NDArray[np.float64] = getattr(_pairmetric, metric)(x, y)
    return result


def _cut(chunks: tuple[int, ...], most: int) -> tuple[int, ...]:
    """Each of `chunks` cut into the fewest pieces of at most `most`, as
    even as possible."""
    pieces: list[int] = []
    for c in chunks:
        k = max(1, -(-c // most))
        pieces += [c // k + (i < c % k) for i in range(k)]
    return tuple(pieces)


def _pieces(x: tuple[int, ...], y: tuple[int, ...], d: int) -> tuple[int, int]:
    """The most rows of a piece of X's and of Y's chunks: their blocks within
    _BLOCK_TERMS, and as square as the chunks allow."""
    per_element = d + 8
    most_x, most_y = max(x, default=0), max(y, default=0)
    if most_x * most_y * per_element <= _BLOCK_TERMS:
        return max(most_x, 1), max(most_y, 1)
    side = max(1, math.isqrt(_BLOCK_TERMS // per_element))
    if most_y <= side:
        return max(1, _BLOCK_TERMS // (per_element * most_y)), most_y
    if most_x <= side:
        return most_x, max(1, _BLOCK_TERMS // (per_element * most_x))
    return side, side


def pairwise(X: da.Array, Y: da.Array, metric: Any, rechunk: bool = True) -> da.Array:
    """The distance matrix between the rows of X and the rows of Y, as a dask
    array whose blocks pair pieces of the row chunks of X (axis 0) with
    pieces of those of Y (axis 1): a chunk is cut into pieces where its
    blocks would take a kernel call of more than some tens of milliseconds
    (more than 2**29 rows times columns times features plus 8), and kept
    whole otherwise.

    `metric` is one of the distance functions of `veldra.accel._pairmetric`
    (the function object itself). Each block is one call of it on a range of
    rows of X against a range of rows of Y, so the result equals one call on
    the whole arrays, bit for bit.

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
    X, Y = _cut_rows(X, Y)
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


def _cut_rows(X: da.Array, Y: da.Array) -> tuple[da.Array, da.Array]:
    """X and Y with their row chunks cut into pieces (known sizes only: a
    chunk of unknown size stays whole)."""
    sized = [not any(math.isnan(c) for c in a.chunks[0]) for a in (X, Y)]
    d = int(X.shape[1])
    rows = [a.chunks[0] if ok else () for a, ok in zip((X, Y), sized)]
    most = _pieces(rows[0], rows[1], d)
    cut = []
    for a, ok, m in zip((X, Y), sized, most):
        pieces = _cut(a.chunks[0], m) if ok else a.chunks[0]
        cut.append(a if pieces == a.chunks[0] else rechunk_to(a, {0: pieces}))
    return cut[0], cut[1]
