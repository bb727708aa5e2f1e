"""What the public functions of veldra.accel cost on top of the kernels they call.

Each public call runs beside the direct call of its kernel on the same small
float64 inputs (a handful of elements, so that the kernel's own work is
small and the layer's checks are what differs), in one process, interleaved,
best of the repeats. Prints both times per call and the difference: the
layer's overhead. Runs on its own, not in run.py's chart (no peers):

    ../.venv/bin/python bench_public.py [--repeats 15]
"""

import argparse

import numpy as np

import veldra.accel as va
from veldra.accel import _convpool, _knnindex, _pairmetric, _splitscan

from common import interleaved
from run import machine


def cases() -> list[tuple[str, object, object]]:
    """(name, public call, kernel call) on the same arguments."""
    rng = np.random.default_rng(0)
    X, Y = rng.random((4, 3)), rng.random((5, 3))
    tree, index = va.KDTree(X), _knnindex.KnnIndex(X)
    Q = rng.random((2, 3))
    img = rng.random((1, 4, 4, 2))
    cols, _, _ = _convpool.im2col(img, 2, 2, 2, 0)
    out, argmax = _convpool.maxpool_forward(img, 2, 2)
    labels = np.array([0, 1, 0, 1])
    return [
        (
            "pairwise_distances",
            lambda: va.pairwise_distances(X, Y),
            lambda: _pairmetric.pairwise_distances(X, Y),
        ),
        (
            "KDTree.query (squared)",
            lambda: tree.query(Q, k=2, squared=True),
            lambda: index.query(Q, 2),
        ),
        (
            "im2col",
            lambda: va.im2col(img, 2, stride=2),
            lambda: _convpool.im2col(img, 2, 2, 2, 0),
        ),
        (
            "col2im",
            lambda: va.col2im(cols, img.shape, 2, stride=2),
            lambda: _convpool.col2im(cols, img.shape, 2, 2, 2, 0),
        ),
        (
            "max_pool2d",
            lambda: va.max_pool2d(img, 2),
            lambda: _convpool.maxpool_forward(img, 2, 2),
        ),
        (
            "max_pool2d_backward",
            lambda: va.max_pool2d_backward(out, argmax, img.shape, 2),
            lambda: _convpool.maxpool_backward(out, argmax, img.shape, 2, 2),
        ),
        (
            "best_split (gini)",
            lambda: va.best_split(X, labels, criterion="gini"),
            lambda: _splitscan._best_split_classifier(X, labels, 1),
        ),
    ]


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--number", type=int, default=2000, help="calls per timing")
    args = parser.parse_args(argv)
    print(f"public layer over the kernels, per call; {machine()}")
    print(f"{'function':<24} {'public us':>10} {'kernel us':>10} {'overhead us':>12}")
    for name, public, kernel in cases():
        t = interleaved({"public": public, "kernel": kernel}, args.repeats, args.number)
        print(
            f"{name:<24} {t['public'] * 1e6:10.2f} {t['kernel'] * 1e6:10.2f}"
            f" {(t['public'] - t['kernel']) * 1e6:12.2f}"
        )


if __name__ == "__main__":
    main()
