"""Distance matrices over dask arrays."""

from __future__ import annotations

import math
from typing import Any

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike, NDArray

from veldra.accel._distance import Metric, kernel_of, same_columns
from veldra.accel._distance import pairwise_distances as pairwise_distances_here

from ._blocks import blockwise, floats_of, known, one_chunk
from ._blocks import rechunk as rechunk_to

# A block of the matrix is one kernel call, whose result is the block itself:
# joining the results of several calls into a block costs a copy of it and
# new memory for each call (dask's workers return freed memory at once, so it
# is faulted in again: 1875 x 1875 at d = 256, one call 68 ms, eight calls of
# 256 rows 78 ms, 81 ms on a worker). So that no call holds the interpreter
# lock for long (see CALL_SECONDS), the chunks of X and Y are cut into
# pieces whose blocks have at most this many terms, rows times columns times
# (features + 8): up to about 50 ms at d = 256 with 8 doubles a vector (a
# block of 938 x 938 in 23 ms), twice that with 4. Four times as many terms
# gained nothing with the results kept on 4 workers, and lost with them
# gathered (15000 x 15000, d = 256, AMD EPYC at AVX2: 2.30 / 2.69 s at this
# budget, 2.33 / 3.27 s at 2**31).
_BLOCK_TERMS = 2**29


def _pair_block(metric: Metric, x: NDArray[Any], y: NDArray[Any]) -> NDArray[np.float64]:
    return pairwise_distances_here(x, y, metric)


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


def pairwise_distances(
    X: ArrayLike | da.Array, Y: ArrayLike | da.Array | None = None, metric: Metric = "euclidean"
) -> da.Array:
    """`veldra.accel.pairwise_distances` over dask arrays: the distances
    between every row of `X` and every row of `Y` (None: `X` itself), a dask
    array equal bit for bit to the one call on the whole arrays, with the
    same parameters, metrics and refusals.

    `X` and `Y` are dask arrays or anything the public function takes (a
    NumPy array is cut into one chunk of rows per worker, and with a
    distributed client put on the workers now). Each block of the result is
    the public function on a piece of a row chunk of X and one of Y (blocks
    of other dtypes are converted by it, block by block): a chunk is cut
    into pieces where its blocks would make a call of more than some tens
    of milliseconds (more than 2**29 rows times columns times features plus
    8), and kept whole otherwise, so the result's chunks are those pieces. A feature axis split into several chunks is joined first.
    """
    kernel_of(metric)
    A = floats_of("X", X, 2)
    B = A if Y is None else floats_of("Y", Y, 2)
    known(A, "X", [1])
    known(B, "Y", [1])
    same_columns(A.shape, B.shape)
    A, B = _cut_rows(one_chunk(A, [1]), one_chunk(B, [1]))
    return blockwise(
        _pair_block,
        "ij",
        metric,
        None,
        A,
        "ik",
        B,
        "jk",
        token=f"pairwise-{metric}",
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
