"""Brute-force k-nearest-neighbour search: every distance computed by the
exact kernels, a block of query rows at a time, and the k smallest of each
row picked without sorting the row."""

import numpy as np
from numpy.typing import NDArray

from veldra.accel import pairwise_distances
from veldra.accel._distance import Metric

# Entries of one block of distances (query rows x points): 2 MB, which the
# allocator hands back from call to call, in place of fresh pages each time;
# but at least 32 query rows, as fewer cost the kernel more per distance
# than fresh pages do (d = 16: n = 100000, 0.26 ms a query in blocks of 32
# rows, 0.31 in blocks of 16, 0.52 of 4; n = 1000000, 3.2-3.8 ms in blocks of
# 16 or 32, 5.9 of 4). At most 32 * n * 8 bytes: 256 MB for a million points.
_BLOCK = 2**18
_MIN_ROWS = 32
# Groups of columns per neighbour and column, squared: sqrt(5 k n) groups
# balance the pass over the groups' minima with the candidates' work.
_GROUPS_PER_K = 5


def kneighbors(
    X: NDArray[np.float64],
    Q: NDArray[np.float64],
    k: int,
    metric: Metric,
) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    """(distances, indices), each (len(Q), k): the k nearest rows of X to each
    row of Q by `metric` ("sqeuclidean" or "manhattan"), nearest first, equal
    distances by ascending row of X (and of those at the k-th distance, the
    lowest rows kept). X and Q are float64 (any strides) with finite values;
    1 <= k <= len(X)."""
    n, m = len(X), len(Q)
    dist = np.empty((m, k))
    ind = np.empty((m, k), dtype=np.intp)
    rows = max(_MIN_ROWS, _BLOCK // max(n, 1))
    for lo in range(0, m, rows):
        D = pairwise_distances(Q[lo : lo + rows], X, metric=metric)
        dist[lo : lo + rows], ind[lo : lo + rows] = smallest(D, k)
    return dist, ind


def smallest(D: NDArray[np.float64], k: int) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    """The k smallest entries of each row of D (no NaN) and their columns,
    ascending, equal entries by ascending column (of those equal to the k-th,
    the lowest columns).

    The columns are cut into interleaved groups (column j in group j %
    groups). The k-th smallest of the groups' minima bounds the k-th
    smallest entry from above, and every entry at or below that bound lies
    in one of the k or so groups whose minimum is at or below it: those
    groups, and the last columns that no group holds, are the candidates.
    The minima cost one pass over D, across whole rows of groups; the
    candidates are about k / groups of the entries."""
    b, n = D.shape
    if k == 1:
        col = D.argmin(axis=1)  # the first of equal minima
        return np.take_along_axis(D, col[:, None], 1), col[:, None]
    groups = max(4 * k, int(np.sqrt(_GROUPS_PER_K * k * n)))
    per = n // groups
    if per < 2:
        return _ascending(D, np.broadcast_to(np.arange(n), D.shape), k)
    groups = n // per
    body = D[:, : groups * per].reshape(b, per, groups)
    least = body.min(axis=1)
    bound = np.partition(least, k - 1, axis=1)[:, k - 1 : k]
    rows, hit = np.nonzero(least <= bound)  # row by row
    count = np.bincount(rows, minlength=b)
    slot = np.arange(len(rows)) - (np.cumsum(count) - count)[rows]
    # Each row's candidates side by side, padded with +inf at column n (the
    # padding comes last among equal values), then the tail's columns.
    width = int(count.max())
    values = np.full((b, width, per), np.inf)
    values[rows, slot] = body[rows, :, hit]
    cols = np.full((b, width, per), n)
    cols[rows, slot] = hit[:, None] + groups * np.arange(per)
    tail = np.arange(groups * per, n)
    values = np.concatenate([values.reshape(b, -1), D[:, groups * per :]], axis=1)
    cols = np.concatenate([cols.reshape(b, -1), np.broadcast_to(tail, (b, len(tail)))], axis=1)
    return _ascending(values, cols, k)


def _ascending(
    V: NDArray[np.float64], C: NDArray[np.intp], k: int
) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    """The k smallest of each row of V, ascending, with their labels C:
    equal values by ascending label, and of those equal to the k-th, the
    lowest labels."""
    kth = np.partition(V, k - 1, axis=1)[:, k - 1 : k]
    rows, at = np.nonzero(V <= kth)  # at least k in each row, row by row
    values, labels = V[rows, at], C[rows, at]
    order = np.lexsort((labels, values, rows))
    take = order[np.searchsorted(rows, np.arange(len(V)))[:, None] + np.arange(k)]
    return values[take], labels[take]
