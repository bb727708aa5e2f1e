"""The brute-force neighbours of veldra.neighbors as defined: every distance
summed as the kernels sum it (tests/pairmetric_reference.py), each row sorted
whole, equal distances by ascending row; Euclidean distances are the roots of
the squared ones. What the brute-force search is compared with, bit for bit."""

import numpy as np

from pairmetric_reference import pairwise_ref

KERNEL = {
    "euclidean": "pairwise_squared_euclidean",
    "sqeuclidean": "pairwise_squared_euclidean",
    "manhattan": "pairwise_manhattan_distances",
    "cityblock": "pairwise_manhattan_distances",
}


def brute_kneighbors(X, Q, k, metric="euclidean"):
    """(distances, indices) of the k nearest rows of X to each row of Q."""
    D = pairwise_ref(KERNEL[metric], np.asarray(Q, float), np.asarray(X, float))
    order = np.lexsort((np.broadcast_to(np.arange(D.shape[1]), D.shape), D))[:, :k]
    dist = np.take_along_axis(D, order, 1)
    return (np.sqrt(dist) if metric == "euclidean" else dist), order
