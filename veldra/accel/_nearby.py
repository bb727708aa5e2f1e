"""An order of query points along a space-filling curve, for searches that
answer each point independently: points near one another in space, searched
one after the other, visit the same nodes of a tree while they are in the
cache. The order changes no result, only the time it takes."""

from typing import Any

import numpy as np
from numpy.typing import NDArray

from veldra.accel._knnindex import KnnIndex

# A tree answers the rows of one search in an order that keeps the nodes
# they visit in the cache while successive rows lie near one another, as
# they do ordered along a Z-order curve (the dask layer, 1M points, 500000
# queries, d=3, k=10, in calls of 20 ms: 1.23 s ordered, 3.1 s not; one call
# of them all 1.73 s).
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


def nearby_order(q: NDArray[Any]) -> Any:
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


# Measured inside KDTree.query (benchmarks/bench_neighbors.py, k = 1 and 10):
# the order pays for large batches in few dimensions, where successive
# queries share the tree's nodes (d = 3, 100000 queries: 1.1-1.4x faster over
# 100000 and 1000000 points, 0.8-1.1x over 2000 and 10000), and costs more
# than it saves elsewhere (1000 queries: 0.6-0.9x; d = 8: 0.9-1.1x).
MIN_QUERIES = 50_000
MIN_POINTS = 100_000
MAX_DIMS = 3
# None: order where it pays; True or False: always or never (to measure it).
FORCE: bool | None = None


def pays(queries: int, points: int, dims: int) -> bool:
    """Whether ordering `queries` rows of `dims` coordinates first makes
    their search over a tree of `points` points faster."""
    if FORCE is not None:
        return FORCE
    return queries >= MIN_QUERIES and points >= MIN_POINTS and dims <= MAX_DIMS


def query(
    index: KnnIndex, points: int, rows: NDArray[np.float64], k: int
) -> tuple[NDArray[np.int32], NDArray[np.float64]]:
    """``index.query(rows, k)`` of an index over `points` points, the rows
    searched in a nearby order where that pays, the results in the rows' own
    order: the same bits."""
    if not pays(len(rows), points, rows.shape[1]):
        return index.query(rows, k)
    order = nearby_order(rows)
    indices, distances = index.query(np.take(rows, order, axis=0), k)
    return in_order(order, indices, distances)


def in_order(order: NDArray[Any], *found: Any) -> tuple[Any, ...]:
    """The arrays `found`, whose row i belongs to row order[i] of the rows
    searched, put back in the rows' own order."""
    back = np.empty_like(order)
    back[order] = np.arange(len(order))
    return tuple(np.take(a, back, axis=0) for a in found)
