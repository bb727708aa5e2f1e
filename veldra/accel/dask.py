"""The kernels over dask arrays, for data spread over a dask cluster.

Each function checks its arguments, then returns lazy dask arrays whose
blocks are single kernel calls on blocks of the inputs; nothing runs until
the result is computed, on whatever scheduler is active then: the threads of
this process, a ``LocalCluster``, or a real cluster reached with
``distributed.Client("scheduler-address")``.

Blocks are cut only where the kernels compute independent outputs: along the
rows of a distance matrix, the query rows of a neighbour search and the
images of a batch. Every result element is therefore computed by the same
loop, in the same order, as in one call on the whole arrays, and the results
are the same to the bit. The one exception is documented with
``sharded_kneighbors``: which of several equally distant points fill the last
places of a row.

Needs the ``dask`` extra (``pip install "veldra[dask]"``).
"""

from __future__ import annotations

import math
import operator
import threading
from collections.abc import Callable, Sequence
from typing import Any, SupportsIndex

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike, NDArray

from veldra.accel import _convpool, _pairmetric
from veldra.accel._knnindex import KnnIndex

__all__ = ["im2col", "kneighbors", "maxpool_forward", "pairwise", "sharded_kneighbors"]

# dask's functions carry no annotations; these names give them their types.
_blockwise: Callable[..., da.Array] = da.blockwise
_map_blocks: Callable[..., da.Array] = da.map_blocks
_from_array: Callable[..., da.Array] = da.from_array
_rechunk: Callable[..., da.Array] = da.Array.rechunk
_to_delayed: Callable[[da.Array], Any] = da.Array.to_delayed

_METRICS = ("pairwise_squared_euclidean", "pairwise_distances", "pairwise_manhattan_distances")

# Row indices of the k-d tree are int32; a sharded point set with more rows
# than that reports int64 global indices.
_INT32_ROWS = 2**31


def _dask_array(a: object, name: str) -> da.Array:
    if not isinstance(a, da.Array):
        raise TypeError(
            f"{name} must be a dask array, got {type(a).__name__}; "
            "wrap a NumPy array with dask.array.from_array"
        )
    return a


def _known(a: da.Array, name: str, axes: Sequence[int]) -> None:
    for axis in axes:
        if math.isnan(a.shape[axis]):
            raise ValueError(
                f"{name} has an unknown size along axis {axis}; "
                "call compute_chunk_sizes() on it first"
            )


def _one_chunk(a: da.Array, axes: Sequence[int]) -> da.Array:
    """`a` with each of `axes` in a single chunk."""
    if all(len(a.chunks[axis]) == 1 for axis in axes):
        return a
    return _rechunk(a, dict.fromkeys(axes, -1))


def _part(both: da.Array, which: int, dtype: type, name: str, columns: int = -1) -> da.Array:
    """Item `which` of each block of `both`, whose blocks are pairs of arrays
    (computed once per block when both parts are computed together). The
    arrays have the blocks' shape, with `columns` more as a last axis when
    it is given."""
    index = "abcd"[: both.ndim]
    out = index + "z" * (columns >= 0)
    return _blockwise(
        operator.getitem,
        out,
        both,
        index,
        which,
        None,
        new_axes={"z": columns} if columns >= 0 else None,
        token=name,
        dtype=dtype,
        meta=np.empty((0,) * len(out), dtype=dtype),
    )


# Pairwise distances.


def _pair_block(metric: str, x: NDArray[np.float64], y: NDArray[np.float64]) -> NDArray[np.float64]:
    result: NDArray[np.float64] = getattr(_pairmetric, metric)(x, y)
    return result


def pairwise(X: da.Array, Y: da.Array, metric: Any, rechunk: bool = True) -> da.Array:
    """The distance matrix between the rows of X and the rows of Y, as a dask
    array chunked like the rows of X (axis 0) and of Y (axis 1).

    `metric` is one of the distance functions of `veldra.accel._pairmetric`
    (the function object itself). Each block is one call of it on a row chunk
    of X and a row chunk of Y, so the result equals one call on the whole
    arrays, bit for bit.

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
    X = _dask_array(X, "X")
    Y = _dask_array(Y, "Y")
    for a, name in ((X, "X"), (Y, "Y")):
        if a.ndim != 2:
            raise ValueError(f"{name} must be two-dimensional, got {a.ndim} dimensions")
        if a.dtype != np.float64:
            raise ValueError(f"{name} must hold float64, got {a.dtype}")
        _known(a, name, [1])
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
    X = _one_chunk(X, [1])
    Y = _one_chunk(Y, [1])
    return _blockwise(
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


# Nearest neighbours.


class _Points:
    """One point set on its way to the workers: it travels as its array, and
    builds its k-d tree the first time a task on a worker asks for it, then
    keeps it for the other tasks of that worker. An index cannot be pickled,
    and needs not be: a worker that receives the points builds its own.

    `offset` is the row of the whole point set that the first row here is.
    """

    def __init__(self, points: NDArray[np.float64], offset: int) -> None:
        self.points = points
        self.offset = offset
        self._index: KnnIndex | None = None
        self._lock = threading.Lock()

    def __getstate__(self) -> tuple[NDArray[np.float64], int]:
        return self.points, self.offset

    def __setstate__(self, state: tuple[NDArray[np.float64], int]) -> None:
        self.__init__(*state)  # type: ignore[misc]

    def __sizeof__(self) -> int:
        # Read by dask's memory accounting: the points and, about as large,
        # the tree over them.
        return object.__sizeof__(self) + 2 * self.points.nbytes

    def index(self) -> KnnIndex:
        # The threads of one worker share the object; one of them builds.
        with self._lock:
            if self._index is None:
                self._index = KnnIndex(self.points)
            return self._index


def _make_points(block: NDArray[Any], block_info: Any) -> _Points:
    offset = block_info[0]["array-location"][0][0]
    return _Points(np.ascontiguousarray(block, dtype=np.float64), offset)


def _point_sets(X: NDArray[np.float64] | da.Array, rows: tuple[int, ...]) -> da.Array:
    """One `_Points` per range of consecutive rows of X (`rows` long each),
    as a dask array of objects with one block per set. A NumPy X goes into
    the graph cut into these ranges, each range once."""
    if isinstance(X, da.Array):
        X = _rechunk(X, {0: rows, 1: -1})
    else:
        X = _from_array(X, chunks=(rows, X.shape[1]))
    return _map_blocks(
        _make_points,
        X,
        drop_axis=1,
        chunks=((1,) * len(rows),),
        token="knn-points",
        dtype=object,
        meta=np.empty(0, dtype=object),
    )


def _query(
    q: NDArray[Any], points: _Points, k: int, itype: type
) -> tuple[NDArray[np.integer[Any]], NDArray[np.float64]]:
    idx, dst = points.index().query(q, k)
    if points.offset or itype is not np.int32:
        idx = idx.astype(itype, copy=False) + itype(points.offset)
    return idx, dst


def _merge(
    parts: list[tuple[NDArray[np.integer[Any]], NDArray[np.float64]]], k: int
) -> tuple[NDArray[np.integer[Any]], NDArray[np.float64]]:
    idx = np.concatenate([p[0] for p in parts], axis=1)
    dst = np.concatenate([p[1] for p in parts], axis=1)
    # A stable sort keeps equal distances in the order of the columns: the
    # lower shard first, and within a shard in its own order.
    best = np.argsort(dst, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(idx, best, axis=1), np.take_along_axis(dst, best, axis=1)


def _check_k(k: SupportsIndex) -> int:
    k = operator.index(k)
    if k < 0:
        raise ValueError(f"k must be at least 0, got {k}")
    return k


def _check_points(
    X: ArrayLike | da.Array,
) -> tuple[NDArray[np.float64] | da.Array, int, int]:
    """X as a dask array or a float64 NumPy array, with its rows and features."""
    if isinstance(X, da.Array):
        if X.ndim != 2:
            raise ValueError(f"X must be two-dimensional, got {X.ndim} dimensions")
        _known(X, "X", [0, 1])
        return X, int(X.shape[0]), int(X.shape[1])
    # Converted as the index converts it; a C-contiguous float64 array is
    # used as it is.
    points = np.ascontiguousarray(X, dtype=np.float64)
    if points.ndim != 2:
        raise ValueError("X must be a two-dimensional array")
    if np.isnan(points).any():
        raise ValueError("X must not contain NaN")
    n, d = points.shape
    return points, n, d


def _check_queries(Q: da.Array, d: int) -> da.Array:
    Q = _dask_array(Q, "Q")
    if Q.ndim != 2:
        raise ValueError(f"Q must be two-dimensional, got {Q.ndim} dimensions")
    _known(Q, "Q", [1])
    if Q.shape[1] != d:
        raise ValueError(f"Q must have {d} columns, as many as the points X, got {Q.shape[1]}")
    return _one_chunk(Q, [1])


def _search(
    X: NDArray[np.float64] | da.Array, n: int, Q: da.Array, k: int, rows: tuple[int, ...]
) -> tuple[da.Array, da.Array]:
    kk = min(k, n)
    itype = np.int32 if n < _INT32_ROWS else np.int64
    sets = _point_sets(X, rows)
    if len(rows) == 1:
        # One index: each chunk's search is the result, with no merge.
        (points,) = _to_delayed(sets)
        both = _blockwise(
            _query,
            "i",
            Q,
            "id",
            points,
            None,
            kk,
            None,
            itype,
            None,
            token="knn-query",
            dtype=object,
            meta=np.empty(0, dtype=object),
            concatenate=True,
        )
    else:
        parts = _blockwise(
            _query,
            "is",
            Q,
            "id",
            sets,
            "s",
            kk,
            None,
            itype,
            None,
            token="knn-query",
            dtype=object,
            meta=np.empty((0, 0), dtype=object),
            concatenate=True,
            align_arrays=False,
        )
        both = _blockwise(
            _merge,
            "i",
            parts,
            "is",
            kk,
            None,
            token="knn-merge",
            dtype=object,
            meta=np.empty(0, dtype=object),
            concatenate=False,
        )
    # The blocks of `both` are pairs of (rows, kk) arrays.
    return _part(both, 0, itype, "knn-indices", kk), _part(both, 1, np.float64, "knn-distances", kk)


def kneighbors(X: ArrayLike, Q: da.Array, k: SupportsIndex) -> tuple[da.Array, da.Array]:
    """The k nearest points of X to each row of Q: `(indices, distances)`,
    two dask arrays chunked like the rows of Q, equal bit for bit, ties
    included, to `KnnIndex(X).query(Q, k)` on the whole arrays.

    X (converted to float64 as `KnnIndex` converts it) goes into the task
    graph once; each worker that runs a chunk of queries receives it once,
    builds one index over it and reuses that index for all its chunks.
    """
    points, n, d = _check_points(X)
    Q = _check_queries(Q, d)
    return _search(points, n, Q, _check_k(k), (n,))


def sharded_kneighbors(
    X: ArrayLike | da.Array, Q: da.Array, k: SupportsIndex, shards: SupportsIndex
) -> tuple[da.Array, da.Array]:
    """The k nearest points of X to each row of Q, like `kneighbors`, for a
    point set too large for one worker: X (a NumPy or a dask array) is split
    into `shards` ranges of consecutive rows, as equal as can be; one index
    per shard is built on the workers; each chunk of queries is searched in
    every shard, and its per-shard k best are merged into the k best.

    The distances equal those of one index over the whole of X, bit for bit,
    and the indices are rows of the whole of X. Where equal distances compete
    for the last places of a row, the points of the lowest shard come first,
    and within a shard the order of that shard's index; one index over the
    whole set may choose other points at those distances.

    A NumPy X is checked here like `KnnIndex` checks it; a dask X is read
    only on the workers, so a NaN in it is reported when its shard's index
    is built, by the computation that needs it.
    """
    shards = operator.index(shards)
    if shards < 1:
        raise ValueError(f"shards must be at least 1, got {shards}")
    points, n, d = _check_points(X)
    Q = _check_queries(Q, d)
    k = _check_k(k)
    rows = tuple(n // shards + (s < n % shards) for s in range(shards))
    # With more shards than points, one point per shard.
    return _search(points, n, Q, k, tuple(r for r in rows if r) or (0,))


# Convolution and pooling.


def _image_batch(X: da.Array) -> da.Array:
    X = _dask_array(X, "X")
    _known(X, "X", range(1, X.ndim))
    return X


def _im2col_block(
    x: NDArray[np.float64], kh: int, kw: int, stride: int, pad: int
) -> NDArray[np.float64]:
    cols: NDArray[np.float64] = _convpool.im2col(x, kh, kw, stride, pad)[0]
    return cols


def im2col(
    X: da.Array, kh: int, kw: int, stride: int = 1, pad: int = 0
) -> tuple[da.Array, int, int]:
    """The column matrix of an image batch X (N, H, W, C), a dask array split
    along N: `(cols, OH, OW)` with `cols` a dask array whose row chunks hold
    the windows of X's image chunks, equal bit for bit to
    `veldra.accel._convpool.im2col` on the whole batch. The other axes of X
    are rechunked to one chunk each if they are split.

    The arguments are checked by the kernel itself, on an empty batch,
    before anything is scheduled.
    """
    X = _image_batch(X)
    empty, OH, OW = _convpool.im2col(np.empty((0, *X.shape[1:]), X.dtype), kh, kw, stride, pad)
    X = _one_chunk(X, [1, 2, 3])
    window = OH * OW
    cols = _blockwise(
        _im2col_block,
        "rj",
        X,
        "rhwc",
        kh,
        None,
        kw,
        None,
        stride,
        None,
        pad,
        None,
        new_axes={"j": empty.shape[1]},
        adjust_chunks={"r": lambda c: c * window},
        token="im2col",
        dtype=np.float64,
        meta=np.empty((0, 0)),
        concatenate=True,
    )
    return cols, OH, OW


def _maxpool_block(
    x: NDArray[np.float64], k: int, stride: int
) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    out, argmax = _convpool.maxpool_forward(x, k, stride)
    return out, argmax


def maxpool_forward(X: da.Array, k: int, stride: int) -> tuple[da.Array, da.Array]:
    """Max-pooling of an image batch X (N, H, W, C), a dask array split
    along N: `(out, argmax)`, dask arrays chunked like X along N, equal bit
    for bit to `veldra.accel._convpool.maxpool_forward` on the whole batch.
    The other axes of X are rechunked to one chunk each if they are split.

    The arguments are checked by the kernel itself, on an empty batch,
    before anything is scheduled.
    """
    X = _image_batch(X)
    empty, _ = _convpool.maxpool_forward(np.empty((0, *X.shape[1:]), X.dtype), k, stride)
    X = _one_chunk(X, [1, 2, 3])
    both = _blockwise(
        _maxpool_block,
        "nhwc",
        X,
        "nhwc",
        k,
        None,
        stride,
        None,
        adjust_chunks={"h": empty.shape[1], "w": empty.shape[2]},
        token="maxpool-forward",
        dtype=object,
        meta=np.empty((0,) * 4, dtype=object),
        concatenate=True,
    )
    return _part(both, 0, np.float64, "maxpool-out"), _part(both, 1, np.intp, "maxpool-argmax")
