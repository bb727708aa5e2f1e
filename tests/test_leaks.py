"""No leaks: every function, called thousands of times on success and on each
of its error paths, leaves the reference counts of its arguments as they were
and the process's memory (resident pages and the interpreter's allocated
blocks) within a small bound. Each module is measured in a child interpreter
of its own, so that nothing else runs in the process meanwhile."""

import pytest

HARNESS = r"""
import gc, os, sys
import numpy as np

PAGE = os.sysconf("SC_PAGE_SIZE")
# Under AddressSanitizer freed memory sits in quarantine and the interpreter
# allocates through malloc: only the reference counts are measured there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
ROUNDS = 3000

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

def expect(fn, args, error):
    try:
        fn(*args)
    except error:
        return
    except Exception as e:
        raise AssertionError(f"{fn.__name__}: {type(e).__name__}: {e}, expected {error}")
    if error is not None:
        raise AssertionError(f"{fn.__name__} returned, expected {error.__name__}")

def measure(label, fn, args, error=None, rounds=ROUNDS, before=None, after=None):
    '''Calls fn(*args) `rounds` times (with `before`/`after` around each call)
    after a warm-up, then compares reference counts and memory.'''
    objects = [a for a in args if not isinstance(a, (int, float, type(None), str, bool))]
    for _ in range(50):
        before and before(); expect(fn, args, error); after and after()
    gc.collect()
    refs = [sys.getrefcount(a) for a in objects]
    blocks, pages = sys.getallocatedblocks(), rss()
    for _ in range(rounds):
        before and before()
        expect(fn, args, error)
        after and after()
    gc.collect()
    grown_blocks, grown = sys.getallocatedblocks() - blocks, rss() - pages
    now = [sys.getrefcount(a) for a in objects]
    assert now == refs, f"{label}: reference counts {refs} -> {now}"
    if not SANITIZED:
        assert grown_blocks < 200, f"{label}: {grown_blocks} more allocated blocks"
        assert grown < 2 << 20, f"{label}: resident memory grew by {grown} bytes"
    print(label, "ok")

def without_np(module):
    '''before/after hooks that delete and restore the module global np.'''
    return (lambda: delattr(module, "np")), (lambda: setattr(module, "np", np))
"""

PAIRMETRIC = r"""
from veldra.accel import _pairmetric as pm
from veldra.accel._distance import METRICS
rng = np.random.default_rng(0)
X, Y = rng.standard_normal((40, 30)), rng.standard_normal((50, 30))
few = Y[:, :10]
ro = X.copy(); ro.flags.writeable = False
for name in dict.fromkeys(METRICS.values()):
    f = getattr(pm, name)
    measure(f"{name} result", f, (X, Y))
    measure(f"{name} strided read-only", f, (ro[::2, ::-1], Y.T.copy().T))
    measure(f"{name} list", f, ([[1.0]], Y), TypeError)
    measure(f"{name} None", f, (X, None), TypeError)
    measure(f"{name} float32", f, (X.astype(np.float32), Y), ValueError)
    measure(f"{name} 1-d", f, (X, Y[0]), ValueError)
    measure(f"{name} few columns", f, (X, few), ValueError)
    measure(f"{name} argument count", f, (X,), TypeError)
    measure(f"{name} huge", f, (np.broadcast_to(X[:1], (2**40, 30)), Y), (MemoryError, ValueError), rounds=300)
    before, after = without_np(pm)
    measure(f"{name} np deleted", f, (X, Y), NameError, before=before, after=after)
    # keyword binding through the keyword-dict call
    measure(f"{name} keywords", lambda X, Y: f(X=X, Y=Y), (X, Y))
    measure(f"{name} unknown keyword", lambda X, Y: f(X, Y, Z=1), (X, Y), TypeError)
"""

KNNINDEX = r"""
from veldra.accel._knnindex import KnnIndex
rng = np.random.default_rng(0)
X = rng.standard_normal((200, 3))
Q = rng.standard_normal((20, 3))
L = X.tolist()
index = KnnIndex(X)
measure("KnnIndex build and drop", KnnIndex, (X,), rounds=2000)
measure("KnnIndex from a list", KnnIndex, (L,), rounds=500)
measure("KnnIndex from ints", KnnIndex, ((X * 10).astype(np.int64),), rounds=1000)
measure("KnnIndex 1-d", KnnIndex, (X[0],), ValueError)
measure("KnnIndex NaN", KnnIndex, (np.full((3, 2), np.nan),), ValueError)
measure("KnnIndex no columns", KnnIndex, (np.zeros((3, 0)),), ValueError)
measure("KnnIndex bad type", KnnIndex, ("points",), TypeError)
measure("query", index.query, (Q, 5))
measure("query k > n", index.query, (Q[:2], 500), rounds=500)
measure("query k = 0", index.query, (Q, 0))
measure("query negative k", index.query, (Q, -1), ValueError)
measure("query float k", index.query, (Q, 2.0), TypeError)
measure("query huge k", index.query, (Q, 2**40), TypeError)
measure("query columns", index.query, (Q[:, :2], 3), ValueError)
measure("query 3-d", index.query, (Q[None], 3), ValueError)
measure("query keywords", lambda Q, k: index.query(Q=Q, k=k), (Q, 3), TypeError)
# the index keeps its points alive, and lets them go with itself
before = sys.getrefcount(X)
kept = KnnIndex(X)
assert sys.getrefcount(X) >= before
del kept; gc.collect()
assert sys.getrefcount(X) == before, "the index keeps its points after it is gone"
print("points released")
"""

CONVPOOL = r"""
from veldra.accel import _convpool as cp
rng = np.random.default_rng(0)
X = rng.standard_normal((2, 9, 9, 5))
cols, OH, OW = cp.im2col(X, 3, 3, 1, 1)
out, argmax = cp.maxpool_forward(X, 2, 2)
grad = np.ones_like(out)
bad_argmax = argmax.copy(); bad_argmax[0, 0, 0, 0] = 99
before, after = without_np(cp)
cases = [
    ("im2col", cp.im2col, (X, 3, 3, 1, 1), None),
    ("im2col unpadded strided", cp.im2col, (X[:, ::-1, ::2], 2, 2, 2, 0), None),
    ("im2col list", cp.im2col, ([[1.0]], 3, 3), TypeError),
    ("im2col float32", cp.im2col, (X.astype(np.float32), 3, 3), ValueError),
    ("im2col 3-d", cp.im2col, (X[0], 3, 3), ValueError),
    ("im2col zero stride", cp.im2col, (X, 3, 3, 0, 0), ValueError),
    ("im2col window too large", cp.im2col, (X, 30, 3, 1, 0), ValueError),
    ("im2col kh overflow", cp.im2col, (X, 2**31, 3), OverflowError),
    ("im2col kh string", cp.im2col, (X, "3", 3), TypeError),
    ("col2im", cp.col2im, (cols, X.shape, 3, 3, 1, 1), None),
    ("col2im unpadded", cp.col2im, (cols, (2, 7, 7, 5), 3, 3, 1, 0), None),
    ("col2im short shape", cp.col2im, (cols, (2, 9), 3, 3, 1, 1), IndexError),
    ("col2im shape item", cp.col2im, (cols, (2, 9, "9", 5), 3, 3, 1, 1), TypeError),
    ("col2im negative size", cp.col2im, (cols, (2, -9, 9, 5), 3, 3, 1, 1), ValueError),
    ("col2im few rows", cp.col2im, (cols[:10], X.shape, 3, 3, 1, 1), ValueError),
    ("col2im 1-d", cp.col2im, (cols[0], X.shape, 3, 3), ValueError),
    ("maxpool_forward", cp.maxpool_forward, (X, 2, 2), None),
    ("maxpool_forward zero k", cp.maxpool_forward, (X, 0, 1), ValueError),
    ("maxpool_forward int64", cp.maxpool_forward, (argmax, 2, 2), ValueError),
    ("maxpool_backward", cp.maxpool_backward, (grad, argmax, X.shape, 2, 2), None),
    ("maxpool_backward strided", cp.maxpool_backward, (grad[:, ::-1], argmax[:, ::-1], X.shape, 2, 2), None),
    ("maxpool_backward argmax out of range", cp.maxpool_backward, (grad, bad_argmax, X.shape, 2, 2), ValueError),
    ("maxpool_backward int32 argmax", cp.maxpool_backward, (grad, argmax.astype(np.int32), X.shape, 2, 2), ValueError),
    ("maxpool_backward shape disagrees", cp.maxpool_backward, (grad, argmax, (2, 3, 3, 5), 2, 2), ValueError),
    ("maxpool_backward None", cp.maxpool_backward, (grad, None, X.shape, 2, 2), TypeError),
]
for label, f, args, error in cases:
    measure(label, f, args, error)
for label, f, args, error in cases[:1] + cases[9:10] + cases[16:17] + cases[19:20]:
    measure(label + ", np deleted", f, args, NameError, before=before, after=after)
"""

SPLITSCAN = r"""
from veldra.accel import _splitscan as ss
rng = np.random.default_rng(0)
X = rng.standard_normal((40, 4))
labels = rng.integers(0, 3, 40)
targets = rng.standard_normal(40)
before, after = without_np(ss)
for name, y, wrong in (("_best_split_classifier", labels, targets), ("_best_split_regressor", targets, labels)):
    f = getattr(ss, name)
    measure(f"{name} split", f, (X, y, 2), rounds=1000)
    measure(f"{name} no split", f, (X, y, 30), rounds=1000)
    measure(f"{name} pure", f, (X, np.zeros_like(y), 1))
    measure(f"{name} strided", f, (X[::-2], y[::-2].copy()[::-1], 1), rounds=1000)
    measure(f"{name} y too short", f, (X, y[:10], 1), ValueError)
    measure(f"{name} y dtype", f, (X, wrong, 1), ValueError)
    measure(f"{name} X 1-d", f, (X[0], y, 1), ValueError)
    measure(f"{name} None", f, (None, y, 1), (TypeError, ValueError))
    measure(f"{name} list", f, (X, list(y), 1), TypeError)
    measure(f"{name} min_samples_leaf string", f, (X, y, "1"), TypeError)
    measure(f"{name} min_samples_leaf overflow", f, (X, y, 2**31), OverflowError)
    measure(f"{name} np deleted", f, (X, y, 1), NameError, before=before, after=after)
"""


@pytest.mark.parametrize(
    "body",
    [PAIRMETRIC, KNNINDEX, CONVPOOL, SPLITSCAN],
    ids=["pairmetric", "knnindex", "convpool", "splitscan"],
)
def test_no_leaks(child, body):
    out = child(HARNESS + body, timeout=900)
    assert "ok" in out
