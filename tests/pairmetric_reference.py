"""The pairwise distances as defined: for every pair (i, j) the sum over the
features, in ascending order, of the squared or absolute differences, and
pow(sum, 0.5) for the Euclidean distance. The reference that the distance
tests and the fuzz suite compare with bit for bit."""

import math

import numpy as np

TERMS = {
    "pairwise_squared_euclidean": lambda diff: diff * diff,
    "pairwise_distances": lambda diff: diff * diff,
    "pairwise_manhattan_distances": np.abs,
}


def pow_half(a):
    """The library's pow(v, 0.5) of every element."""
    return np.array([math.pow(v, 0.5) for v in a.ravel()]).reshape(a.shape)


def pairwise_ref(name, X, Y):
    """The result of the kernel `name` on the rows of X and Y (Y may have
    more columns than X: only the first ones count)."""
    n, d = X.shape
    acc = np.zeros((n, Y.shape[0]))
    for k in range(d):
        acc = acc + TERMS[name](X[:, k][:, None] - Y[:, k][None, :])
    return pow_half(acc) if name == "pairwise_distances" else acc
