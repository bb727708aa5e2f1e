"""Brute-force k-nearest-neighbour search: every distance computed by the
exact kernels, a block of query rows at a time, and the k smallest of each
row picked without sorting the row."""

from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

from veldra.accel import _pairmetric

# The kernels by metric; Euclidean distances are searched squared and their
# roots taken for the k found only.
KERNELS: dict[str, Callable[[NDArray[np.float64], NDArray[np.float64]], NDArray[np.float64]]] = {
    "sqeuclidean": _pairmetric.pairwise_squared_euclidean,
    "manhattan": _pairmetric.pairwise_manhattan_distances,
}

# Entries of one block of distances (query rows x points): 2 MB, which the
# allocator hands back from call to call, in place of fresh pages each time.
_BLOCK = 2**18
GROUPS_PER_K = 5


def kneighbors(
    X: NDArray[np.float64], Q: NDArray[np.float64], k: int, metric: str
) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    """(distances, indices), each (len(Q), k): the k nearest rows of X to each
    row of Q by `metric` ("sqeuclidean" or "manhattan"), nearest first, equal
    distances by ascending row of X (and of those at the k-th distance, the
    lowest rows kept). X and Q are C-contiguous float64 with finite values;
    1 <= k <= len(X)."""
    kernel = KERNELS[metric]
    n, m = len(X), len(Q)
    dist = np.empty((m, k))
    ind = np.empty((m, k), dtype=np.intp)
    rows = max(1, _BLOCK // max(n, 1))
    for lo in range(0, m, rows):
        D = kernel(Q[lo : lo + rows], X)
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
    groups (and the last columns, which no group holds) are the candidates.
    The minima cost one pass over D, across whole rows of groups."""
    b, n = D.shape
    groups = max(4 * k, int(np.sqrt(GROUPS_PER_K * k * n)))
    per = n // groups
    if per < 2:
        return _ascending(D, np.broadcast_to(np.arange(n), D.shape), k)
    groups = n // per
    least = D[:, : groups * per].reshape(b, per, groups).min(axis=1)
    bound = np.partition(least, k - 1, axis=1)[:, k - 1 : k]
    hits = int((least <= bound).sum(axis=1).max())
    # Every row takes its `hits` groups of least minima (its own hits and,
    # where it has fewer, a few more), in ascending order, so that the
    # columns below run ascending along each row: group by group within each
    # stride of `groups` columns.
    chosen = np.sort(np.argpartition(least, hits - 1, axis=1)[:, :hits], axis=1)
    cols = (chosen[:, None, :] + groups * np.arange(per)[:, None]).reshape(b, per * hits)
    cols = np.concatenate(
        [cols, np.broadcast_to(np.arange(groups * per, n), (b, n - groups * per))], axis=1
    )
    return _ascending(np.take_along_axis(D, cols, 1), cols, k)


def _ascending(
    V: NDArray[np.float64], C: NDArray[np.intp], k: int
) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    """The k smallest of each row of V, ascending, with their labels C
    (ascending along each row): equal values by ascending label, and of
    those equal to the k-th, the lowest labels."""
    b = len(V)
    kth = np.partition(V, k - 1, axis=1)[:, k - 1 : k]
    rows, at = np.nonzero(V <= kth)  # row by row, each row's in ascending C
    values = V[rows, at]
    order = np.lexsort((values, rows))  # stable: equal values keep C's order
    starts = np.searchsorted(rows, np.arange(b))
    take = order[starts[:, None] + np.arange(k)]
    return values[take], C[rows[take], at[take]]
