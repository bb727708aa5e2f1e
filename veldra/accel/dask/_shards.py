"""Shards of a point set too large for one worker: the cells of a median
split, each with its index on a worker, and the search of queries in them."""

from __future__ import annotations

import math
from typing import Any

import dask.array as da
import numpy as np
from numpy.typing import NDArray

from veldra.accel import _knnindex
from veldra.accel._inputs import INT32_MAX, dimensions, real

from ._blocks import (
    annotate,
    client,
    concatenate,
    delayed,
    from_delayed,
    known,
    one_chunk,
    rechunk,
    to_delayed,
)
from ._neighbours import _Points, _query

# Rows of the point set that choose the planes between shards.
_SAMPLE = 2**16


def _check_dask_points(X: da.Array) -> tuple[int, int]:
    """The rows and columns of a dask X, after the public rule's checks of
    its dtype and dimensions and the index's of its shape (on a stand-in of
    zeros, which the index reads: its values are read only on the workers)."""
    real("X", X.dtype)
    dimensions("X", X.shape, 2)
    known(X, "X", [0, 1])
    n, d = int(X.shape[0]), int(X.shape[1])
    _knnindex._check_points(np.zeros((min(n, 2), d)))
    return n, d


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
    shards: int, k: int, itype: type, squared: bool, *found: _Found
) -> tuple[NDArray[np.float64], NDArray[np.integer[Any]]]:
    """The k best of each query of a group among what its shards found: by
    distance, equal distances in the order of the shards, and within a
    shard in the order of its index: (distances, indices), the distances
    squared or not. `found` is the first searches of every shard, then the
    others, each in the order of the shards; every query of the group has
    one first search."""
    home, far = found[:shards], found[shards:]
    m = sum(len(rows) for rows, _, _ in home)
    idx: NDArray[np.integer[Any]] = np.empty((m, k), dtype=itype)
    dst: NDArray[np.float64] = np.empty((m, k))
    for rows, i, t in home:
        if t.shape[1] == k:  # else searched in every shard, below
            idx[rows], dst[rows] = i, t
    slot = np.full(m, -1)
    for rows, _, _ in far:
        slot[rows] = 0
    searched = np.flatnonzero(slot == 0)
    if len(searched):
        _merge_searched(searched, slot, shards, k, home, far, idx, dst)
    if not squared:
        np.sqrt(dst, out=dst)
    return dst, idx


def _merge_searched(
    searched: NDArray[np.intp],
    slot: NDArray[np.intp],
    shards: int,
    k: int,
    home: tuple[_Found, ...],
    far: tuple[_Found, ...],
    idx: NDArray[np.integer[Any]],
    dst: NDArray[np.float64],
) -> None:
    """Into idx and dst, the k best of each query searched in more than one
    shard (`searched`, each at `slot` in the candidates)."""
    itype = idx.dtype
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


# A shard's search is faster per query the more queries it gets for its
# points, and a chunk's plan and merge are tasks of their own: consecutive
# chunks of queries are searched together, up to this many rows (1M points,
# 4 shards, 2M queries in 16 chunks, 4 workers, means of 3 interleaved runs,
# kept / gathered: 3.2 / 3.1 s in groups of 4 chunks, 2.7 / 3.3 s in groups
# of 2, 3.4 / 3.4 s chunk by chunk; in groups of 8, too few to keep the
# workers busy while one is planned or merged, 3.2 s kept against 2.6 s).
_GROUP_ROWS = 2**19


def _groups(chunks: tuple[float, ...]) -> tuple[float, ...]:
    """The rows of the groups of consecutive chunks searched together: each
    chunk joins the group before it while that stays within _GROUP_ROWS.
    Chunks of unknown size (NaN) are searched each on its own."""
    if any(math.isnan(rows) for rows in chunks):
        return chunks
    groups: list[float] = []
    for rows in chunks:
        if groups and groups[-1] + rows <= _GROUP_ROWS:
            groups[-1] += rows
        else:
            groups.append(rows)
    return tuple(groups)


def sharded_search(
    sets: list[Any], n: int, Q: da.Array, k: int, squared: bool
) -> tuple[da.Array, da.Array]:
    """(distances, indices) of the k nearest points among the shards `sets`
    (n points in all, 1 <= k <= n) to each row of Q, chunked like Q."""
    itype = np.int32 if n <= INT32_MAX else np.int64
    boxes = [delayed(_box)(p) for p in sets]
    shards = len(sets)
    chunks, groups = Q.chunks[0], _groups(Q.chunks[0])
    queries = Q if groups == chunks else rechunk(Q, {0: groups})
    idx_chunks, dst_chunks = [], []
    for q, rows in zip(to_delayed(queries).ravel(), groups):
        picks = delayed(_plan, nout=shards)(q, *boxes)
        home = [delayed(_search_home, nout=2)(picks[s], p, k, itype, s) for s, p in enumerate(sets)]
        sent = delayed(_gather_far, nout=shards)(*[h[1] for h in home])
        far = [delayed(_search_far)(sent[s], p, k, itype) for s, p in enumerate(sets)]
        both = delayed(_merge, nout=2)(shards, k, itype, squared, *[h[0] for h in home], *far)
        dst_chunks.append(from_delayed(both[0], (rows, k), dtype=np.float64))
        idx_chunks.append(from_delayed(both[1], (rows, k), dtype=itype))
    # Back to the chunks of Q: slices of the groups, where they are.
    distances, indices = concatenate(dst_chunks), concatenate(idx_chunks)
    if groups == chunks:
        return distances, indices
    return rechunk(distances, {0: chunks}), rechunk(indices, {0: chunks})
