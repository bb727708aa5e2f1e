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
from veldra.accel._nearby import in_order
from veldra.accel._nearby import nearby_order as _nearby_order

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
    if q.shape[1] == 0:  # no coordinates to order by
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
        idx, dst = in_order(order, idx, dst)
    if not squared:
        np.sqrt(dst, out=dst)
    return dst, idx
