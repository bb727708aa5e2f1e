"""Nearest-neighbour searches over dask arrays of queries: one index over a
point set that fits in a worker, or shards of a larger one."""

from __future__ import annotations

import operator
import threading
from typing import Any, SupportsIndex

import dask.array as da
import numpy as np
from dask.base import tokenize
from numpy.typing import ArrayLike, NDArray

from veldra.accel import _knnindex
from veldra.accel._knnindex import KnnIndex
from veldra.accel._nearby import nearby_order as _nearby_order

from ._blocks import (
    annotate,
    blockwise,
    by_rows,
    client,
    concatenate,
    constants,
    dask_array,
    delayed,
    from_delayed,
    known,
    map_blocks,
    one_chunk,
    part,
    rechunk,
    to_delayed,
)

# The first call of a search is this many queries; later calls take as many
# as fit in the call length of the layer.
_FIRST_QUERIES = 256

# Rows of the point set that choose the planes between shards.
_SAMPLE = 2**16

_INT32_MAX = np.iinfo(np.int32).max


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
    q = np.asarray(q)  # converted by the index, call by call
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
    q: NDArray[Any], points: _Points, k: int, itype: type
) -> tuple[NDArray[np.integer[Any]], NDArray[np.float64]]:
    """The results of _query in the rows' order: each row's search depends
    on no other row."""
    order, idx, dst = _query(q, points, k, itype)
    if order is None:
        return idx, dst
    back = np.empty_like(order)
    back[order] = np.arange(len(order))
    return np.take(idx, back, axis=0), np.take(dst, back, axis=0)


def _check_k(k: SupportsIndex) -> int:
    k = operator.index(k)
    if k < 0:
        raise ValueError(f"k must be at least 0, got {k}")
    return k


def _check_dask_points(X: da.Array) -> tuple[int, int]:
    """The rows and columns of a dask X, after the index's checks of its
    shape (on an empty stand-in): its values are read only on the workers."""
    if X.ndim != 2:
        _knnindex._check_points(np.empty((0,) * X.ndim))
    known(X, "X", [0, 1])
    n, d = int(X.shape[0]), int(X.shape[1])
    _knnindex._check_points(np.empty((min(n, 2), d)))
    return n, d


def _check_queries(Q: da.Array, d: int) -> da.Array:
    Q = dask_array(Q, "Q")
    if Q.ndim != 2:
        raise ValueError(f"Q must be two-dimensional, got {Q.ndim} dimensions")
    known(Q, "Q", [1])
    if Q.shape[1] != d:
        raise ValueError(f"Q must have {d} columns, as many as the points X, got {Q.shape[1]}")
    return one_chunk(Q, [1])


def kneighbors(X: ArrayLike, Q: da.Array, k: SupportsIndex) -> tuple[da.Array, da.Array]:
    """The k nearest points of X to each row of Q: `(indices, distances)`,
    two dask arrays chunked like the rows of Q, equal bit for bit, ties
    included, to `KnnIndex(X).query(Q, k)` on the whole arrays.

    X is checked and converted here as `KnnIndex` checks and converts it. It
    reaches each worker once, and each worker builds one index over it for
    all its chunks: with a distributed client active, the call puts X on
    every worker at once, and the results are to be computed by that client;
    with dask's own schedulers X is one literal of the graph.
    """
    points = _knnindex._check_points(X)
    n, d = points.shape
    Q = _check_queries(Q, d)
    kk = min(_check_k(k), n)
    (arg,) = constants([_Points(points, None)], "knn-points", True)
    both = blockwise(
        _query_rows,
        "i",
        Q,
        "id",
        arg,
        None,
        kk,
        None,
        np.int32,
        None,
        token="knn-query",
        dtype=object,
        meta=np.empty(0, dtype=object),
        concatenate=True,
    )
    # The blocks of `both` are pairs of (rows, kk) arrays.
    return part(both, 0, np.int32, "knn-indices", kk), part(
        both, 1, np.float64, "knn-distances", kk
    )


# Shards: the cells of a median split of the point set, each with its index.
# A query is searched in the cell nearest to it, then in every other cell
# whose box is not farther than the k-th distance found there, and the
# results are merged.


def _split(sample: NDArray[np.float64], shards: int) -> list[tuple[int, int, int, int, float]]:
    """The planes between `shards` cells, chosen on `sample`: nodes (first,
    mid, end, dim, val) in preorder, each sending the points of cells first
    to end - 1 with coordinate `dim` above `val` to cells mid to end - 1."""
    tree: list[tuple[int, int, int, int, float]] = []

    def split(sub: NDArray[np.float64], first: int, end: int) -> None:
        if end - first < 2:
            return
        mid = (first + end) // 2
        dim, val = 0, 0.0
        if len(sub):
            with np.errstate(invalid="ignore"):  # inf - inf
                dim = int(np.argmax(sub.max(axis=0) - sub.min(axis=0)))
            # As many points on each side as cells, as near as the rank goes.
            rank = max(1, len(sub) * (mid - first) // (end - first))
            val = float(np.partition(sub[:, dim], rank - 1)[rank - 1])
        tree.append((first, mid, end, dim, val))
        above = sub[:, dim] > val
        split(sub[~above], first, mid)
        split(sub[above], mid, end)

    split(sample, 0, shards)
    return tree


def _cells(points: NDArray[np.float64], tree: list[tuple[int, int, int, int, float]]) -> Any:
    cell = np.zeros(len(points), dtype=np.intp)
    for first, mid, _, dim, val in tree:
        cell[(cell == first) & (points[:, dim] > val)] = mid
    return cell


def _step(n: int) -> int:
    """The sample of n points is their rows at multiples of this."""
    return max(1, n // _SAMPLE)


def _sample(chunk: NDArray[Any], start: int, n: int) -> NDArray[np.float64]:
    """The rows of the sample among those of a chunk that starts at row
    `start` of n."""
    step = _step(n)
    return _knnindex._check_points(chunk[(-start) % step :: step])


def _planes(shards: int, *samples: NDArray[np.float64]) -> list[tuple[int, int, int, int, float]]:
    return _split(np.concatenate(samples), shards)


def _rows_by_cell(
    points: NDArray[np.float64], tree: list[tuple[int, int, int, int, float]], shards: int
) -> list[NDArray[np.intp]]:
    """For each cell of the split, the rows of `points` in it, ascending."""
    cell = _cells(points, tree)
    return [np.flatnonzero(cell == s) for s in range(shards)]


def _numpy_shards(points: NDArray[np.float64], shards: int) -> list[_Points]:
    tree = _split(points[:: _step(len(points))], shards)
    return [_Points(points[r], r) for r in _rows_by_cell(points, tree, shards)]


def _pieces(
    chunk: NDArray[Any], start: int, tree: list[tuple[int, int, int, int, float]], shards: int
) -> list[tuple[NDArray[np.float64], NDArray[np.int64]]]:
    points = _knnindex._check_points(chunk)
    return [(points[r], start + r) for r in _rows_by_cell(points, tree, shards)]


def _shard(d: int, *pieces: tuple[NDArray[np.float64], NDArray[np.int64]]) -> _Points:
    points = np.concatenate([p[0] for p in pieces]) if pieces else np.empty((0, d))
    rows = np.concatenate([p[1] for p in pieces]) if pieces else np.empty(0, np.int64)
    return _Points(_knnindex._check_points(points), rows)


def _dask_shards(X: da.Array, n: int, d: int, shards: int) -> list[Any]:
    """The shards of a dask X, built on the workers: planes chosen on a
    sample of X, then each chunk cut into its pieces of every cell."""
    X = one_chunk(X, [1])
    chunks = to_delayed(X).ravel()
    starts = np.cumsum((0, *X.chunks[0]))
    samples = [delayed(_sample)(c, int(s), n) for c, s in zip(chunks, starts)]
    tree = delayed(_planes)(shards, *samples)
    pieces = [
        delayed(_pieces, nout=shards)(c, int(s), tree, shards) for c, s in zip(chunks, starts)
    ]
    # With a distributed client, the shards go to the workers in turn (the
    # scheduler alone may put two on one worker, which then does their
    # searches while another idles).
    c = client()
    workers = sorted(c.scheduler_info()["workers"]) if c is not None else []
    sets = []
    for s in range(shards):
        where = {"workers": [workers[s % len(workers)]]} if workers else {}
        with annotate(**where, allow_other_workers=True):
            sets.append(delayed(_shard)(d, *[p[s] for p in pieces]))
    return sets


def _box(points: _Points) -> NDArray[np.float64]:
    return points.box()


def _near(q: NDArray[np.float64], boxes: tuple[NDArray[np.float64], ...]) -> NDArray[np.float64]:
    """(shards, rows): for each shard and query, a squared distance to the
    shard's box that no point of the shard is nearer than: the same sum as
    the index's, of terms that are each at most the point's. Into buffers
    with the rows along the inner axis (125000 rows, 4 shards, d=3: 4 ms; a
    temporary array of (rows, shards) for each operation, 10 ms in one
    process, 3 times as long in a worker)."""
    lo = np.array([b[0] for b in boxes])
    hi = np.array([b[1] for b in boxes])
    near = np.zeros((len(boxes), len(q)))
    gap, beyond = np.empty_like(near), np.empty_like(near)
    with np.errstate(invalid="ignore"):  # inf - inf: NaN, and the shard is searched
        for j in range(q.shape[1]):
            column = np.ascontiguousarray(q[:, j])
            np.subtract(lo[:, j, None], column, out=gap)
            np.subtract(column, hi[:, j, None], out=beyond)
            np.maximum(gap, beyond, out=gap)
            np.maximum(gap, 0.0, out=gap)
            np.multiply(gap, gap, out=gap)
            near += gap
    return near


# Each group of queries moves little data: the queries a shard is to search
# are picked where they are and travel alone, with their distances to the
# boxes for the first search; the results of the first searches go to the
# merge only, and the queries they send to other shards travel alone.
#
# What a shard is to search, and what a search found: rows of the chunk (in
# any order), then the queries, or their indices and distances.
_Picked = tuple[Any, NDArray[Any]]
_Found = tuple[Any, NDArray[np.integer[Any]], NDArray[np.float64]]


def _plan(q: NDArray[Any], *boxes: NDArray[np.float64]) -> tuple[Any, ...]:
    """For each shard, the queries searched there first, those whose box is
    the nearest: their rows, the queries, and their distances to the boxes."""
    q = np.asarray(q, dtype=np.float64)
    near = _near(q, boxes)
    home = np.argmin(near, axis=0)
    picks = []
    for s in range(len(boxes)):
        rows = np.flatnonzero(home == s)
        picks.append((rows, np.take(q, rows, axis=0), np.take(near, rows, axis=1)))
    return tuple(picks)


def _found(rows: Any, q: NDArray[Any], points: _Points, k: int, itype: type) -> tuple[Any, _Found]:
    """The search of the queries q, of rows `rows`, in a shard; and the
    positions in q of the results' rows: the results stay in the order of
    the search, and the merge puts each row in its place."""
    order, idx, dst = _query(q, points, k, itype)
    at = np.arange(len(q)) if order is None else order
    return at, (np.take(rows, at), idx, dst)


def _search_home(
    picked: tuple[Any, NDArray[Any], NDArray[np.float64]],
    points: _Points,
    k: int,
    itype: type,
    own: int,
) -> tuple[_Found, list[_Picked]]:
    """The first search of the queries of shard `own`, and for each shard
    the queries of them to search there next: a box farther than the k-th
    distance found holds no point that could be among the k nearest (NaN
    compares false: such a shard is searched). Where this shard has fewer
    than k points, every other one is searched."""
    rows, q, near = picked
    at, found = _found(rows, q, points, k, itype)
    dst = found[2]
    bound = dst[:, -1] if dst.shape[1] == k else np.full(len(rows), np.inf)
    far = []
    for s in range(len(near)):
        pick = at[:0] if s == own else at[~(np.take(near[s], at) > bound)]
        far.append((np.take(rows, pick), np.take(q, pick, axis=0)))
    return found, far


def _gather_far(*far: list[_Picked]) -> tuple[_Picked, ...]:
    """For each shard, the queries the first searches send there. One task
    between the first searches and the others: each of those then depends
    on one task, not on every first search."""
    return tuple(
        (np.concatenate([f[s][0] for f in far]), np.concatenate([f[s][1] for f in far]))
        for s in range(len(far[0]))
    )


def _search_far(picked: _Picked, points: _Points, k: int, itype: type) -> _Found:
    return _found(*picked, points, k, itype)[1]


def _merge(
    m: int, shards: int, k: int, itype: type, *found: _Found
) -> tuple[NDArray[np.integer[Any]], NDArray[np.float64]]:
    """The k best of each of the m queries of a group among what its shards
    found: by distance, equal distances in the order of the shards, and
    within a shard in the order of its index. `found` is the first searches
    of every shard, then the others, each in the order of the shards."""
    idx: NDArray[np.integer[Any]] = np.empty((m, k), dtype=itype)
    dst: NDArray[np.float64] = np.empty((m, k))
    home, far = found[:shards], found[shards:]
    for rows, i, t in home:
        if t.shape[1] == k:  # else searched in every shard, below
            idx[rows], dst[rows] = i, t
    slot = np.full(m, -1)
    for rows, _, _ in far:
        slot[rows] = 0
    searched = np.flatnonzero(slot == 0)
    if not len(searched):
        return idx, dst
    # The queries searched in more than one shard: each shard's k columns
    # side by side, in the order of the shards; a shard that was not
    # searched, or has fewer points, leaves its places missing. A stable
    # sort by (missing, distance) keeps equal distances in column order
    # (NaN sorts after the numbers).
    slot[searched] = np.arange(len(searched))
    cand_i: NDArray[np.integer[Any]] = np.zeros((len(searched), shards, k), dtype=itype)
    cand_t: NDArray[np.float64] = np.zeros((len(searched), shards, k))
    missing = np.ones((len(searched), shards, k), dtype=bool)
    for s in range(shards):
        for rows, i, t in (home[s], far[s]):
            pick = slot[rows] >= 0
            at, width = slot[rows[pick]], t.shape[1]
            cand_i[at, s, :width], cand_t[at, s, :width] = i[pick], t[pick]
            missing[at, s, :width] = False
    cand_i, cand_t = cand_i.reshape(len(searched), -1), cand_t.reshape(len(searched), -1)
    best = np.lexsort((cand_t, missing.reshape(len(searched), -1)), axis=1)[:, :k]
    # Every such query has at least k candidates: its first shard had
    # k points, or it was searched in every shard.
    idx[searched] = np.take_along_axis(cand_i, best, axis=1)
    dst[searched] = np.take_along_axis(cand_t, best, axis=1)
    return idx, dst


def _no_columns(q: NDArray[Any], dtype: type) -> NDArray[Any]:
    return np.empty((len(q), 0), dtype=dtype)


# A shard's search is faster per query the more queries it gets for its
# points, and a chunk's plan and merge are tasks of their own: consecutive
# chunks of queries are searched together, up to this many rows (1M points,
# 4 shards, 2M queries in 16 chunks, 4 workers, means of 3 interleaved runs,
# kept / gathered: 3.2 / 3.1 s in groups of 4 chunks, 2.7 / 3.3 s in groups
# of 2, 3.4 / 3.4 s chunk by chunk; in groups of 8, too few to keep the
# workers busy while one is planned or merged, 3.2 s kept against 2.6 s).
_GROUP_ROWS = 2**19


def _groups(chunks: tuple[int, ...]) -> tuple[int, ...]:
    """The rows of the groups of consecutive chunks searched together: each
    chunk joins the group before it while that stays within _GROUP_ROWS."""
    groups: list[int] = []
    for rows in chunks:
        if groups and groups[-1] + rows <= _GROUP_ROWS:
            groups[-1] += rows
        else:
            groups.append(rows)
    return tuple(groups)


def _sharded_search(sets: list[Any], n: int, Q: da.Array, k: int) -> tuple[da.Array, da.Array]:
    kk = min(k, n)
    itype = np.int32 if n <= _INT32_MAX else np.int64
    if kk == 0:
        empty = [
            map_blocks(
                _no_columns, Q, t, dtype=t, chunks=(Q.chunks[0], (0,)), meta=np.empty((0, 0), t)
            )
            for t in (itype, np.float64)
        ]
        return empty[0], empty[1]
    boxes = [delayed(_box)(p) for p in sets]
    shards = len(sets)
    chunks, groups = Q.chunks[0], _groups(Q.chunks[0])
    queries = Q if groups == chunks else rechunk(Q, {0: groups})
    idx_chunks, dst_chunks = [], []
    for q, rows in zip(to_delayed(queries).ravel(), groups):
        picks = delayed(_plan, nout=shards)(q, *boxes)
        home = [
            delayed(_search_home, nout=2)(picks[s], p, kk, itype, s) for s, p in enumerate(sets)
        ]
        sent = delayed(_gather_far, nout=shards)(*[h[1] for h in home])
        far = [delayed(_search_far)(sent[s], p, kk, itype) for s, p in enumerate(sets)]
        both = delayed(_merge, nout=2)(rows, shards, kk, itype, *[h[0] for h in home], *far)
        idx_chunks.append(from_delayed(both[0], (rows, kk), dtype=itype))
        dst_chunks.append(from_delayed(both[1], (rows, kk), dtype=np.float64))
    # Back to the chunks of Q: slices of the groups, where they are.
    indices, distances = concatenate(idx_chunks), concatenate(dst_chunks)
    if groups == chunks:
        return indices, distances
    return rechunk(indices, {0: chunks}), rechunk(distances, {0: chunks})


def sharded_kneighbors(
    X: ArrayLike | da.Array, Q: da.Array, k: SupportsIndex, shards: SupportsIndex
) -> tuple[da.Array, da.Array]:
    """The k nearest points of X to each row of Q, like `kneighbors`, for a
    point set too large for one worker: X (a NumPy or a dask array) is cut
    into `shards` cells by planes through the medians of a sample of it
    (every n // 65536-th row), each cell with its own index on a worker.
    Each query is searched in the cell whose box is nearest to it, then in
    the cells whose boxes are not farther than the k-th distance found
    there, and the results are merged.

    The distances equal those of one index over the whole of X, bit for bit,
    and the indices are rows of the whole of X, except in the rows of Q
    that have a NaN distance to some point: a coordinate that is infinite in
    both, with the same sign (inf - inf). Such a distance never displaces a
    candidate of an index but fills its empty places, so what an index
    returns there depends on the order in which it meets the points, and
    one index over the whole set meets them in another order than the
    shards. Where equal distances compete for the last places of a row, the
    points of the lowest shard come first, and within a shard the order of
    that shard's index over its points in ascending rows; one index over the
    whole set may choose other points at those distances.

    A NumPy X is checked here like `KnnIndex` checks it, and cut into shards
    here; with a distributed client active, the shards go to the workers
    now, spread over them (compute the results with that client). So a NumPy
    X must also be small enough for one index (below 2**31 values in all);
    pass a larger one as a dask array (`dask.array.from_array(X)`). Of a dask
    X only the shape is checked here (by the index's checks, on an empty
    stand-in); its values are read only on the workers, so a NaN in it, or a
    shard too large for an index, is reported when that shard's index is
    built, by the computation that needs it.
    """
    shards = operator.index(shards)
    if shards < 1:
        raise ValueError(f"shards must be at least 1, got {shards}")
    k = _check_k(k)
    if isinstance(X, da.Array):
        n, d = _check_dask_points(X)
        Q = _check_queries(Q, d)
        sets = _dask_shards(X, n, d, shards)
    else:
        points = _knnindex._check_points(X)
        n, d = points.shape
        Q = _check_queries(Q, d)
        sets = constants(_numpy_shards(points, shards), "knn-shard", False)
    return _sharded_search(sets, n, Q, k)
