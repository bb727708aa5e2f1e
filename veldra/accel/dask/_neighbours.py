"""The searches of the nearest neighbours on a worker: the point sets that
travel to the workers and build their index there, once per worker, and the
search of a block of queries in them."""

from __future__ import annotations

import threading
from typing import Any

import numpy as np
from dask.base import tokenize
from numpy.typing import NDArray

from veldra.accel._inputs import finite, floats
from veldra.accel._knnindex import KnnIndex

from ._blocks import by_rows

# The first call of a search is this many queries; later calls take as many
# as fit in the call length of the layer.
_FIRST_QUERIES = 256


class _Points:
    """One point set on its way to the workers: it travels as its arrays, and
    builds its k-d tree the first time a task on a worker asks for it, then
    keeps it for the other tasks of that worker. An index cannot be pickled,
    and needs not be: a worker that receives the points builds its own.

    `points` is checked and converted as the index takes it. `rows` are the
    rows of the whole point set that those of `points` are, ascending (None:
    the same rows).
    """

    def __init__(self, points: NDArray[np.float64], rows: NDArray[np.int64] | None) -> None:
        self.points = points
        self.rows = rows
        self._index: KnnIndex | None = None
        self._lock = threading.Lock()

    def __getstate__(self) -> tuple[NDArray[np.float64], NDArray[np.int64] | None]:
        return self.points, self.rows

    def __setstate__(self, state: tuple[NDArray[np.float64], NDArray[np.int64] | None]) -> None:
        self.__init__(*state)  # type: ignore[misc]

    def __dask_tokenize__(self) -> object:
        return tokenize(self.points, self.rows)

    def __sizeof__(self) -> int:
        # Read by dask's memory accounting and transfer estimates: what
        # travels. The tree a worker builds is about as large as the points.
        rows = 0 if self.rows is None else self.rows.nbytes
        return object.__sizeof__(self) + self.points.nbytes + rows

    def index(self) -> KnnIndex:
        # The threads of one worker share the object; one of them builds.
        with self._lock:
            if self._index is None:
                self._index = KnnIndex(self.points)
            return self._index

    def box(self) -> NDArray[np.float64]:
        """(2, d): the least and the greatest coordinates of the points, or
        +inf and -inf when there are none."""
        if len(self.points) == 0:
            d = self.points.shape[1]
            return np.array([np.full(d, np.inf), np.full(d, -np.inf)])
        return np.array([self.points.min(axis=0), self.points.max(axis=0)])


# The index answers the rows of one call in an order that keeps the nodes
# they visit in the cache, which works across the whole call: calls of a few
# thousand random rows each take twice as long per row. Ordered along a
# Z-order curve first, each call gets rows near one another (1M points,
# 500000 queries, d=3, k=10: one call 1.73 s; ordered, in calls of 20 ms,
# 1.23 s with the ordering; unordered 3.1 s).
_LEVELS = 2**10  # along each coordinate of the curve
_CURVE_DIMS = 3  # the widest coordinates the curve follows


def _spread(bits: int, stride: int) -> NDArray[np.uint32]:
    """For each number below 2**bits, its bits `stride` places apart."""
    v = np.arange(2**bits, dtype=np.uint32)
    out = np.zeros_like(v)
    for bit in range(bits):
        out |= ((v >> np.uint32(bit)) & np.uint32(1)) << np.uint32(stride * bit)
    return out


# A coordinate's level with its bits spread out for the curve's code: one
# lookup in place of a pass over the rows per bit, each with its temporary
# arrays (500000 rows, d=3: the order in 22 ms, 78 ms bit by bit).
_SPREAD = _spread(_LEVELS.bit_length() - 1, _CURVE_DIMS)


def _finite_range(column: NDArray[Any]) -> tuple[float, float]:
    """The least and the greatest finite value of a column, or +inf and
    -inf when it has none. Column by column: a reduction along the rows of
    a (rows, 3) array takes 7 times as long."""
    if not len(column):
        return np.inf, -np.inf
    lo, hi = column.min(), column.max()
    if not (np.isfinite(lo) and np.isfinite(hi)):  # an infinity or a NaN in it
        finite = column[np.isfinite(column)]
        lo, hi = finite.min(initial=np.inf), finite.max(initial=-np.inf)
    return float(lo), float(hi)


def _nearby_order(q: NDArray[Any]) -> Any:
    """An order of the rows of q along a Z-order curve over its (at most)
    three widest coordinates: rows near one another in space mostly follow
    one another. NaN and infinities go to the ends of their coordinate."""
    ranges = [_finite_range(q[:, j]) for j in range(q.shape[1])]
    with np.errstate(invalid="ignore", over="ignore"):
        width = np.array([hi - lo if hi > lo else 0.0 for lo, hi in ranges])
        code = np.zeros(len(q), dtype=np.uint32)
        for t, j in enumerate(np.argsort(-width, kind="stable")[:_CURVE_DIMS]):
            scale = (_LEVELS - 1) / width[j] if 0 < width[j] < np.inf else 0.0
            x = (q[:, j] - ranges[j][0]) * scale
            np.nan_to_num(x, copy=False, nan=0.0, posinf=_LEVELS - 1, neginf=0.0)
            np.clip(x, 0, _LEVELS - 1, out=x)
            code |= _SPREAD[x.astype(np.intp)] << np.uint32(t)
    return np.argsort(code)


def _ordered(q: NDArray[Any]) -> bool:
    """Whether the rows of q are put in a nearby order before the search:
    numbers, with coordinates to order by."""
    return q.dtype.kind in "fiu" and q.shape[1] > 0


def _query(
    q: NDArray[Any], points: _Points, k: int, itype: type
) -> tuple[Any, NDArray[np.integer[Any]], NDArray[np.float64]]:
    """(order, indices, distances): the k nearest points to each row of q,
    in the order the rows were searched, row order[i] of q in row i (order
    None: in the rows' own order). Indices are rows of the whole point set,
    of type itype."""
    index = points.index()
    q = floats("Q", q, 2)  # the public rule and check, block by block
    finite("Q", q)
    if not _ordered(q):
        order, qs = None, q
    else:
        order = _nearby_order(q)
        # np.take along the rows (500000 rows, k=10): a third of the time
        # of q[order], and half that of the inverse, out[order] = found.
        qs = np.take(q, order, axis=0)
    idx, dst = by_rows(lambda a, b: index.query(qs[a:b], k), len(qs), _FIRST_QUERIES)
    if points.rows is not None:
        idx = np.take(points.rows, idx).astype(itype, copy=False)
    return order, idx, dst


def _query_rows(
    q: NDArray[Any], points: _Points, k: int, squared: bool
) -> tuple[NDArray[np.float64], NDArray[np.integer[Any]]]:
    """(distances, indices) of the rows of q in their order, as the public
    `KDTree.query` gives them: each row's search depends on no other row."""
    order, idx, dst = _query(q, points, k, np.int32)
    if order is not None:
        back = np.empty_like(order)
        back[order] = np.arange(len(order))
        idx, dst = np.take(idx, back, axis=0), np.take(dst, back, axis=0)
    if not squared:
        np.sqrt(dst, out=dst)
    return dst, idx
