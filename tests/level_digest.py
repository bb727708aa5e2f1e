"""Prints one SHA-256 digest per kernel of its results on a fixed set of
inputs, and the instruction-set level the modules ran at. Builds capped at
different levels must print the same digests: scripts/test-isa compares them.

The inputs cover the vector bodies and their scalar tails (extents around the
vector widths of 4 and 8), strided views, and values that stress the order of
arithmetic: wide magnitudes, cancellations, ties, zeros of both signs,
infinities and NaN.

    python level_digest.py   # run where the package is importable
"""

import hashlib
import itertools
import struct

import numpy as np

from veldra.accel import _convpool, _knnindex, _pairmetric, _splitscan
from veldra.accel._distance import METRICS
from veldra.accel._runtime import dispatch_levels

EXTENTS = [1, 3, 4, 7, 8, 9, 17, 33]
# Each distance kernel once, in the order of the metrics.
KERNELS = [getattr(_pairmetric, name) for name in dict.fromkeys(METRICS.values())]


def values(rng, shape):
    """Random float64 values of mixed scale with some special values mixed in."""
    x = rng.standard_normal(shape) * np.exp2(rng.integers(-30, 30, shape))
    flat = x.reshape(-1)
    picks = rng.integers(0, flat.size, max(1, flat.size // 50))
    flat[picks] = rng.choice([0.0, -0.0, 1.0, -1.0, 1e308, -1e308], picks.size)
    return x


def feed(h, obj):
    """Adds a result to the digest: arrays by dtype, shape and bytes, Python
    numbers by their exact bits."""
    if isinstance(obj, tuple):
        for o in obj:
            feed(h, o)
    elif isinstance(obj, np.ndarray):
        h.update(f"{obj.dtype.str}{obj.shape}".encode())
        h.update(np.ascontiguousarray(obj).tobytes())
    elif isinstance(obj, float):
        h.update(struct.pack("<d", obj))
    else:
        h.update(repr(obj).encode())


def pairmetric(h, rng):
    for n, m, d in itertools.product([1, 5, 9], [1, 7, 8, 17], EXTENTS):
        X, Y = values(rng, (n, d)), values(rng, (m, d))
        for f in KERNELS:
            feed(h, f(X, Y))
            feed(h, f(X[:, ::-1], np.asfortranarray(Y)))
    # Special values, and roots of sums that lie close to midpoints.
    X = np.array([[np.inf, 0.0], [np.nan, 1.0], [-0.0, -np.inf], [1e-300, 1e300]])
    feed(h, _pairmetric.pairwise_distances(X, X))
    X = rng.integers(0, 2**26, (64, 1)).astype(float) * np.exp2(rng.integers(-60, 60, (64, 1)))
    feed(h, _pairmetric.pairwise_distances(X, np.zeros((3, 1))))


def convpool(h, rng):
    for C, (H, W), k, stride, pad in itertools.product(
        [1, 3, 8, 9, 16, 21], [(5, 5), (8, 11)], [1, 2, 3], [1, 2], [0, 1]
    ):
        X = values(rng, (2, H, W, C))
        cols, OH, OW = _convpool.im2col(X, k, k, stride, pad)
        feed(h, (cols, OH, OW))
        feed(h, _convpool.col2im(values(rng, cols.shape), X.shape, k, k, stride, pad))
        if H >= k and W >= k:
            # Quantised values, so that windows hold ties, and a few NaN.
            Q = np.round(X)
            Q.reshape(-1)[rng.integers(0, Q.size, max(1, Q.size // 40))] = np.nan
            out, argmax = _convpool.maxpool_forward(Q, k, stride)
            feed(h, (out, argmax))
            feed(h, _convpool.maxpool_backward(values(rng, out.shape), argmax, X.shape, k, stride))


def splitscan(h, rng):
    for n, d, classes, leaf in itertools.product([2, 9, 40, 300], [1, 3], [2, 3, 5, 9], [1, 3]):
        X = rng.standard_normal((n, d))
        X[:, 0] = np.round(X[:, 0] * 4) / 4  # ties in the first feature
        y = rng.integers(0, classes, n).astype(np.int64)
        feed(h, _splitscan._best_split_classifier(X, y, leaf))
        t = values(rng, n)
        feed(h, _splitscan._best_split_regressor(X, t, leaf))


def knnindex(h, rng):
    for n, d in itertools.product([1, 9, 100, 1000], [1, 3, 8, 17]):
        index = _knnindex.KnnIndex(rng.standard_normal((n, d)))
        for k in (1, 5):
            feed(h, index.query(rng.standard_normal((20, d)), k))


def main():
    levels = dispatch_levels()
    print("levels:", " ".join(f"{name}={level}" for name, level in levels.items()))
    for section in (pairmetric, convpool, splitscan, knnindex):
        h = hashlib.sha256()
        section(h, np.random.default_rng(20261218))
        print(f"{section.__name__}: {h.hexdigest()}")


if __name__ == "__main__":
    main()
