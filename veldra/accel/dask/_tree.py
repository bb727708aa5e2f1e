"""`KDTree` over a cluster: the points on the workers once, each worker's
index built once and kept there between queries."""

from __future__ import annotations

from typing import Any

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike

from veldra.accel import _knnindex
from veldra.accel._inputs import Integer, finite, floats, integer
from veldra.accel._neighbors import neighbours, tree_points

from ._blocks import blockwise, client, delayed, floats_of, known, one_chunk, part
from ._neighbours import _Points
from ._neighbours import _query_rows as _query_block
from ._shards import _check_dask_points, _dask_shards, _numpy_shards, sharded_search


def _build(points: _Points) -> None:
    points.index()


class KDTree:
    """`veldra.accel.KDTree` over a dask cluster: a k-d tree over a fixed set
    of points whose `query` takes dask arrays (or anything the public
    `KDTree.query` takes) and returns dask arrays, equal bit for bit to the
    public tree's, with the same parameters, defaults and refusals.

    Parameters
    ----------
    X : array_like or dask array, shape (n_samples, n_features)
        The points, checked and converted as the public `KDTree` takes them
        (NaN refused). Without `shards`, X is a NumPy array (or what the
        public tree takes) that fits in one worker: with a distributed
        client active, it goes to every worker now and each worker starts
        building its index over it, which it keeps for every query of this
        tree; with dask's own schedulers the index is built in this process
        at the first query and kept.
    copy : bool, default False
        Copy X, as the public tree does; with a distributed client the
        workers hold copies anyway.
    shards : int, optional
        Cut the points by space into this many cells, each with its own
        index on a worker, for a point set too large for one worker (a
        NumPy X up to 2**31 values, a dask X of any size); see Notes.

    Attributes
    ----------
    n_samples, n_features : int
    shards : int or None

    Notes
    -----
    The data this tree put on the workers lives as long as the distributed
    client it went through: compute the results with that client, before it
    closes. It is released, and each worker's index with it, once the tree
    and the arrays made by its queries are gone.

    Sharded, X is cut into `shards` cells by planes through the medians of
    a sample of it (every n // 65536-th row). A query is searched in the
    cell whose box is nearest to it, then only in the cells whose boxes are
    not farther than the k-th distance found there, and the results are
    merged: the distances equal the one tree's, bit for bit, and the
    indices are rows of the whole of X. Where equal distances compete for
    the last places of a row, the points of the lowest shard come first,
    and within a shard the order of that shard's index; the one tree may
    choose other points at those distances. A NumPy X is checked and cut
    here (with a client, the shards go to the workers now, spread over
    them). Of a dask X only the shape and dtype are checked here; its values
    are read on the workers, so a NaN in it, or a shard too large for an
    index, is reported by the computation that builds that shard (with a
    client, at once: the shards are built and kept on the workers now).
    """

    def __init__(
        self, X: ArrayLike | da.Array, *, copy: bool = False, shards: Integer | None = None
    ) -> None:
        c = client()
        self.shards = None if shards is None else integer("shards", shards, 1)
        if isinstance(X, da.Array) and self.shards is None:
            raise TypeError(
                "X is a dask array: pass shards=... to cut it into shards on the workers, "
                "or X.compute() for one index on every worker"
            )
        if isinstance(X, da.Array):
            self.n_samples, self.n_features = _check_dask_points(X)
            sets = _dask_shards(X, self.n_samples, self.n_features, self.shards or 1)
            if c is not None:
                sets = c.persist(sets)
            self._sets = sets
        else:
            points = _knnindex._check_points(tree_points(X, copy))
            self.n_samples, self.n_features = points.shape
            found = (
                [_Points(points, None)]
                if self.shards is None
                else _numpy_shards(points, self.shards)
            )
            self._sets = self._put(c, found)
        self._builds = self._build(c)

    def _put(self, c: Any, found: list[_Points]) -> list[Any]:
        """The point sets as arguments of tasks: with a client, on the
        workers now (one set on every worker, shards spread over them)."""
        if c is None:
            return [delayed(p, pure=True) for p in found]
        futures = c.scatter(found, broadcast=self.shards is None, hash=False)
        return [delayed(f) for f in futures]

    def _build(self, c: Any) -> list[Any]:
        """With a client, each worker's index built now, in the background:
        one per worker of the one set, one per shard where it lies."""
        if c is None:
            return []
        build = delayed(_build, pure=False)
        if self.shards is None:
            workers = sorted(c.scheduler_info()["workers"])
            return [
                c.compute(build(self._sets[0]), workers=[w], allow_other_workers=False)
                for w in workers
            ]
        return [c.compute(build(s)) for s in self._sets]

    def __repr__(self) -> str:
        shards = "" if self.shards is None else f", shards={self.shards}"
        return f"KDTree(n_samples={self.n_samples}, n_features={self.n_features}{shards})"

    def query(
        self, Q: ArrayLike | da.Array, k: Integer = 1, *, squared: bool = False
    ) -> tuple[da.Array, da.Array]:
        """The `k` nearest points of the tree to each query point, as the
        public `KDTree.query`: `(distances, indices)`, dask arrays chunked
        like the rows of Q (shape (m, k), or (k,) for a single point).

        `Q` is a dask array or what the public query takes (a NumPy Q is cut
        into one chunk of rows per worker, and with a client put on the
        workers now). Its dtype, dimensions and columns, and `k`, are
        checked now, with the public query's messages, and so are the
        values of a Q that is not a dask array; those of a dask Q by each
        block's search (a NaN or an infinity is refused there, as the public
        query refuses it, the entry counted from the block's first row),
        blocks of other dtypes converted there.
        """
        wanted = neighbours(k, self.n_samples)
        if not isinstance(Q, da.Array):  # its values are here: checked now
            Q = floats("Q", Q, (2, 1))
            finite("Q", Q)
        queries = floats_of("Q", Q, (2, 1))
        one = queries.ndim == 1
        rows = queries[np.newaxis] if one else queries
        known(rows, "Q", [1])
        # The index's own check of the columns, on no queries.
        _knnindex.KnnIndex(np.zeros((0, self.n_features))).query(np.zeros((0, rows.shape[1])), 1)
        rows = one_chunk(rows, [1])
        if self.shards is None:
            distances, indices = self._search(rows, wanted, squared)
        else:
            distances, indices = sharded_search(self._sets, self.n_samples, rows, wanted, squared)
        return (distances[0], indices[0]) if one else (distances, indices)

    def _search(self, Q: da.Array, k: int, squared: bool) -> tuple[da.Array, da.Array]:
        # One task per chunk of Q. (Consecutive chunks searched together, as
        # the shards' searches are, leave as few tasks as workers, and the
        # scheduler may put two on one worker: 1M points, 2M queries in 16
        # chunks, 4 workers, each worker's compute 0.05 / 1.94 / 2.05 /
        # 3.55 s in one of two runs.)
        both = blockwise(
            _query_block,
            "i",
            Q,
            "id",
            self._sets[0],
            None,
            k,
            None,
            squared,
            None,
            token="kdtree-query",
            dtype=object,
            meta=np.empty(0, dtype=object),
            concatenate=True,
        )
        # The blocks of `both` are pairs of (rows, k) arrays.
        return (
            part(both, 0, np.float64, "kdtree-distances", k),
            part(both, 1, np.int32, "kdtree-indices", k),
        )
