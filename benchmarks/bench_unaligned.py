"""Every array kernel on inputs 3 bytes past alignment beside the same call on
aligned inputs, same process, interleaved. The fast paths address bytes, so
an unaligned array (a buffer taken at an odd offset; dask persists blocks at
such addresses) should cost next to nothing. The copies live in NumPy's own
memory, as a user's arrays do. Not one of run.py's default sections:
`run.py bench_unaligned`.

Measured (aligned time / unaligned, 2026-12-18, Xeon 2.0 GHz with AVX-512,
at each level): 0.97-1.1x for every kernel at x86-64-v4, x86-64-v3 and the
baseline. Before the fast paths took unaligned arrays, the plain loops made
them 0.03-0.34x = slower at x86-64-v4 (im2col, which copies rows with
memcpy, 1x).
"""

import numpy as np

from veldra.accel import _convpool as cp
from veldra.accel import _pairmetric as pm
from veldra.accel import _splitscan as ss

from common import interleaved, record, speedup


def misaligned(a, shift=3):
    """A copy of `a` in NumPy's memory, `shift` bytes past 64-byte alignment."""
    buf = np.empty(a.nbytes + 128, np.uint8)
    u = np.ndarray(a.shape, a.dtype, buf, (-buf.ctypes.data) % 64 + shift)
    u[...] = a
    return u


def main() -> None:
    rng = np.random.default_rng(0)
    X, Y = rng.standard_normal((1000, 64)), rng.standard_normal((1000, 64))
    B = rng.standard_normal((64, 32, 32, 16))
    out, argmax = cp.maxpool_forward(B, 3, 1)
    grad = rng.standard_normal(out.shape)
    cols, _, _ = cp.im2col(B, 3, 3, 1, 1)
    P = rng.standard_normal((20000, 10))
    labels, targets = rng.integers(0, 3, 20000), rng.standard_normal(20000)
    cases = [
        (pm.pairwise_squared_euclidean, "(1000, 1000, 64)", (X, Y)),
        (pm.pairwise_distances, "(1000, 1000, 64)", (X, Y)),
        (cp.im2col, "(64, 32, 32, 16) 3 1 1", (B, 3, 3, 1, 1)),
        (cp.col2im, "(64, 32, 32, 16) 3 1 1", (cols, B.shape, 3, 3, 1, 1)),
        (cp.maxpool_forward, "(64, 32, 32, 16) 3 1", (B, 3, 1)),
        (cp.maxpool_backward, "(64, 32, 32, 16) 3 1", (grad, argmax, B.shape, 3, 1)),
        (ss._best_split_classifier, "n=20000 m=10 k=3", (P, labels, 1)),
        (ss._best_split_regressor, "n=20000 m=10", (P, targets, 1)),
    ]
    print(f"unaligned inputs (3 bytes past alignment) vs aligned, at {pm.__simd_level__}")
    print(f"{'function':>28} {'workload':>24} {'ours ms':>9} {'aligned ms':>11} {'vs aligned':>15}")
    for f, workload, args in cases:
        shifted = [misaligned(a) if isinstance(a, np.ndarray) else a for a in args]
        t = interleaved({"ours": lambda: f(*shifted), "aligned": lambda: f(*args)}, repeats=9)
        record(f.__name__, workload, t, floors=["aligned"])
        print(
            f"{f.__name__:>28} {workload:>24} {t['ours'] * 1e3:9.2f} {t['aligned'] * 1e3:11.2f}"
            f" {speedup(t['aligned'], t['ours']):>15}"
        )


if __name__ == "__main__":
    main()
