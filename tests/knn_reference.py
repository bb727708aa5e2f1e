"""The k-d tree and its search written out step by step in Python, so that
the tests and the fuzz suite can check whole query results through the
binding (indices, distances and the order of ties); the native core alone is
checked against a literal C++ build and search, ties in the sort included.

Python's sort stands in for the native one, which agrees only while no two
keys of a sorted range are equal: the model is exact where `keys_distinct`
holds, as on the points of `distinct_columns`."""

import numpy as np


def ref_build(X, idxs, depth):
    n, d = len(idxs), X.shape[1]
    if n == 0:
        return None
    if n == 1:
        return (idxs[0], 0, 0.0, None, None)
    dim = depth % d
    idxs = sorted(idxs, key=lambda i: X[i, dim])
    mid = n // 2
    return (
        idxs[mid],
        dim,
        X[idxs[mid], dim],
        ref_build(X, idxs[:mid], depth + 1),
        ref_build(X, idxs[mid + 1 :], depth + 1),
    )


def heap_push(heap, item):
    heap.append(item)
    hole = len(heap) - 1
    while hole > 0 and heap[(hole - 1) // 2][0] < item[0]:
        heap[hole] = heap[(hole - 1) // 2]
        hole = (hole - 1) // 2
    heap[hole] = item


def heap_pop(heap):
    s = len(heap)
    if s >= 2:
        moving, heap[s - 1] = heap[s - 1], heap[0]
        hole, length = 0, s - 1
        while 2 * hole + 2 < length:
            child = 2 * hole + 2
            if heap[child][0] < heap[child - 1][0]:
                child -= 1
            heap[hole] = heap[child]
            hole = child
        if length % 2 == 0 and 2 * hole + 1 == length - 1:
            heap[hole] = heap[length - 1]
            hole = length - 1
        while hole > 0 and heap[(hole - 1) // 2][0] < moving[0]:
            heap[hole] = heap[(hole - 1) // 2]
            hole = (hole - 1) // 2
        heap[hole] = moving
    heap.pop()


def ref_knn(node, q, X, k, heap):
    if node is None:
        return
    idx, dim, val, left, right = node
    dist = 0.0
    for a, b in zip(q, X[idx]):
        dist += (a - b) * (a - b)
    if len(heap) < k:
        heap_push(heap, (dist, idx))
    elif dist < heap[0][0]:
        heap_pop(heap)
        heap_push(heap, (dist, idx))
    if left is None and right is None:
        return
    diff = q[dim] - val
    near, far = (left, right) if diff <= 0 else (right, left)
    ref_knn(near, q, X, k, heap)
    best = heap[0][0] if heap else 1.0e308
    if diff * diff < best or len(heap) < k:
        ref_knn(far, q, X, k, heap)


def ref_query(X, Q, k):
    root = ref_build(X, list(range(len(X))), 0)
    k = min(k, len(X))
    idx = np.empty((len(Q), k), dtype=np.int32)
    dst = np.empty((len(Q), k))
    for i, q in enumerate(Q):
        heap = []
        ref_knn(root, [float(v) for v in q], X, k, heap)
        for j in range(len(heap) - 1, -1, -1):
            dst[i, j], idx[i, j] = heap[0]
            heap_pop(heap)
    return idx, dst


def sq_distances(Q, X):
    """Squared distances of every query row to every point, each summed from
    0.0 over the coordinates in ascending order."""
    D = np.zeros((len(Q), len(X)))
    for j in range(X.shape[1]):
        diff = Q[:, j][:, None] - X[:, j][None, :]
        D = D + diff * diff
    return D


def keys_distinct(X):
    """No column of X repeats a value (0.0 and -0.0 are one value)."""
    return all(len(np.unique(X[:, j])) == len(X) for j in range(X.shape[1]))


def distinct_columns(rng, n, d):
    """Integer points whose columns hold no repeated value: keys never tie,
    but distances to integer and half-integer queries tie all the time."""
    columns = [rng.permutation(n) for _ in range(d)]
    return np.stack(columns, axis=1).astype(float) if d else np.zeros((n, 0))
