"""Pairwise distance kernels: bit-exact against the sequential sum over the
features, pow(sum, 0.5) for the Euclidean distance, and the refusal of a Y
with too few columns."""

import math

import numpy as np
import pytest
from scipy.spatial.distance import cdist

from veldra.accel import _pairmetric as pm

from helpers import same_bits
from pairmetric_reference import pow_half

SQ, EU, MAN = pm.pairwise_squared_euclidean, pm.pairwise_distances, pm.pairwise_manhattan_distances


# Shapes around the register blocks (rows of X by a panel of 8 rows of Y: 2,
# 5 or 8 rows of X at the baseline, x86-64-v3 and x86-64-v4) and features from
# none to many.
SHAPES = [(1, 1, 1), (3, 7, 2), (4, 8, 3), (5, 9, 5), (13, 21, 17), (9, 17, 64), (6, 11, 300)]


@pytest.mark.parametrize("n, m, d", SHAPES)
def test_bit_exact_against_sequential_sums(n, m, d):
    rng = np.random.default_rng(n * 1000 + m * 10 + d)
    X = rng.standard_normal((n, d)) * 10.0 ** rng.integers(-3, 4, (n, d))
    Y = rng.standard_normal((m, d))
    assert same_bits(SQ(X, Y), cdist(X, Y, "sqeuclidean"))
    assert same_bits(MAN(X, Y), cdist(X, Y, "cityblock"))
    assert same_bits(EU(X, Y), pow_half(SQ(X, Y)))


def test_layouts_give_the_same_bits():
    rng = np.random.default_rng(1)
    big = rng.standard_normal((40, 30))
    X, Y = big[::3, 1:10], big[::-2, 20:29]
    ro = np.array(Y)
    ro.flags.writeable = False
    for f in (SQ, EU, MAN):
        expected = f(np.ascontiguousarray(X), np.ascontiguousarray(Y))
        assert same_bits(f(X, Y), expected)
        assert same_bits(f(np.asfortranarray(X), ro), expected)
        assert same_bits(f(Y, X), expected.T)


@pytest.mark.parametrize("f", [SQ, EU, MAN])
@pytest.mark.parametrize("n, m, d", [(0, 3, 2), (3, 0, 2), (0, 0, 0), (3, 4, 0)])
def test_empty_extents(f, n, m, d):
    out = f(np.zeros((n, d)), np.ones((m, d)))
    assert out.shape == (n, m) and out.dtype == np.float64 and out.flags.c_contiguous
    assert same_bits(out, np.zeros((n, m)))  # +0.0, never -0.0


def test_special_values():
    inf, nan = math.inf, math.nan
    X = np.array([[nan, 0.0], [inf, 0.0], [inf, 0.0], [2e154, 0.0], [-0.0, -0.0]])
    Y = np.array([[1.0, 0.0], [1.0, 0.0], [inf, 0.0], [-2e154, 0.0], [0.0, 0.0]])
    diag = lambda a: np.diag(a).tolist()  # noqa: E731
    assert diag(SQ(X, Y))[:4] == [
        pytest.approx(nan, nan_ok=True),
        inf,
        pytest.approx(nan, nan_ok=True),
        inf,
    ]
    assert math.isnan(diag(EU(X, Y))[0]) and diag(EU(X, Y))[1] == inf and diag(EU(X, Y))[3] == inf
    assert diag(MAN(X, Y))[3] == 4e154
    for f in (SQ, EU, MAN):
        assert same_bits(f(X[4:], Y[4:]), [[0.0]])  # +0.0, never -0.0
    Z = np.random.default_rng(2).standard_normal((6, 4))
    assert same_bits(np.diag(EU(Z, Z)), np.zeros(6))


def test_wider_y_uses_the_first_columns_only():
    rng = np.random.default_rng(3)
    X, Y = rng.standard_normal((5, 3)), rng.standard_normal((6, 7))
    for f in (SQ, EU, MAN):
        assert same_bits(f(X, Y), f(X, np.ascontiguousarray(Y[:, :3])))


@pytest.mark.parametrize("f", [SQ, EU, MAN])
def test_narrower_y_is_refused(f):
    with pytest.raises(ValueError, match=r"Y has fewer columns than X \(2 < 3\)"):
        f(np.zeros((4, 3)), np.zeros((5, 2)))
    with pytest.raises(ValueError, match=r"\(0 < 1\)"):
        f(np.zeros((0, 1)), np.zeros((0, 0)))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_roots_equal_pow_everywhere(monkeypatch):
    """The Euclidean kernel takes sqrt where it provably equals pow(x, 0.5);
    check it against the library's pow on sums spread over the whole range,
    on ones whose root lies close to a rounding midpoint (where the two
    differ), and on zero, subnormal and huge sums."""
    rng = np.random.default_rng(4)
    a = rng.uniform(1, 2, 400_000) * 2.0 ** rng.integers(-540, 500, 400_000)
    b = rng.uniform(0, 1, 400_000) * a * 2.0 ** -rng.integers(0, 60, 400_000)
    sums = SQ(np.stack([a, b], 1), np.zeros((1, 2)))[:, 0]
    roots = np.sqrt(sums)
    residual = np.array([math.fma(s, s, -x) for s, x in zip(roots, sums)])
    ulps = np.abs(residual) / (2 * roots * np.spacing(roots))
    near = ulps > 0.47
    assert near.sum() > 10_000
    specials = np.array(
        [0.0, 5e-324, 1e-310, 2.0**-600, 2.0**-64, 2.0**64, 2.0**1000, 1e308, math.inf]
    )
    X = np.concatenate([np.stack([a, b], 1), np.sqrt(specials)[:, None] * [1.0, 0.0]])
    expected = pow_half(SQ(X, np.zeros((1, 2))))[:, 0]
    # As a column (one sum per row of out) and as rows (long runs of sums),
    # from whole register blocks of rows of X and from the rows after the last
    # one (which rows those are depends on the level's block).
    assert same_bits(EU(X, np.zeros((1, 2)))[:, 0], expected)
    rows = EU(np.zeros((5, 2)), X)
    for i in (0, 3, 4):
        assert same_bits(rows[i], expected)
    # Into a column-major result: the roots are stored through its strides.

    class ColumnMajor:
        float64 = np.float64

        @staticmethod
        def empty(shape, dtype):
            return np.empty(shape, dtype, order="F")

    monkeypatch.setattr(pm, "np", ColumnMajor)
    assert same_bits(EU(np.zeros((5, 2)), X[:50_000]), rows[:, :50_000])
    # The near-midpoint sums are where sqrt and pow part ways: make sure some did.
    assert (np.sqrt(sums[near]) != expected[: len(a)][near]).sum() > 100


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_plain_loop_roots_are_pow(monkeypatch):
    """The plain loop nest (taken when the result shares memory with an input)
    calls pow for every root: its bits must be the library's, where sqrt's
    differ too."""
    rng = np.random.default_rng(5)
    a = rng.uniform(1, 2, 100_000) * 2.0 ** rng.integers(-500, 500, 100_000)
    X = np.stack([a, rng.uniform(0, 1, 100_000) * a], 1)
    sums = SQ(X, np.zeros((1, 2)))
    expected = pow_half(sums)
    assert (np.sqrt(sums) != expected).sum() > 20
    # The result takes the even elements of a buffer, Y two odd ones.
    buf = np.zeros(2 * len(X))
    out, Y = buf[0::2].reshape(-1, 1), buf[1:4:2].reshape(1, 2)

    class SharingNumpy:
        float64 = np.float64

        @staticmethod
        def empty(shape, dtype):
            return out

    monkeypatch.setattr(pm, "np", SharingNumpy)
    assert EU(X, Y) is out
    assert same_bits(out, expected)


def loop_nest(f, X, Y, out):
    """The defining loop nest, writing into `out` (whatever memory it shares)."""
    root = (lambda acc: math.pow(acc, 0.5)) if f is EU else (lambda acc: acc)
    for i in range(X.shape[0]):
        for j in range(Y.shape[0]):
            acc = 0.0
            for k in range(X.shape[1]):
                diff = float(X[i, k]) - float(Y[j, k])
                acc += abs(diff) if f is MAN else diff * diff
            out[i, j] = root(acc)


def aliased_result(layout, X, shape):
    """An array of `shape` for np.empty to return and the memory under it: X
    itself, or an array whose elements share memory through zero or small
    strides."""
    if layout == "X itself":
        return X, X
    n, m = shape
    size, strides = {
        "one cell": (1, (0, 0)),
        "rows alike": (m, (0, 8)),
        "columns alike": (n, (8, 0)),
        "diagonals alike": (n + m - 1, (8, 8)),
        "rows overlapping": (3 * (n - 1) + m, (24, 8)),
    }[layout]
    memory = np.full(size, 7.0)
    return np.lib.stride_tricks.as_strided(memory, shape, strides), memory


@pytest.mark.parametrize("f", [SQ, EU, MAN])
@pytest.mark.parametrize(
    "layout",
    ["X itself", "one cell", "rows alike", "columns alike", "diagonals alike", "rows overlapping"],
)
def test_result_sharing_memory_follows_the_loop_order(monkeypatch, f, layout):
    """An `np.empty` whose result shares memory with X, or whose elements
    share memory with each other: every pair is computed and stored in loop
    order, so later pairs read (through X) and overwrite what earlier ones
    wrote. Shapes take the register blocks (2, 5 or 8 rows of X by level, 8
    of Y) and their remainders."""
    rng = np.random.default_rng(6)
    n, m = 6, 11
    X, Y = rng.uniform(0.5, 2.0, (n, m)), rng.uniform(0.5, 2.0, (m, m))
    X_ref = X.copy()
    out, memory = aliased_result(layout, X, (n, m))
    expected, expected_memory = aliased_result(layout, X_ref, (n, m))
    loop_nest(f, X_ref, Y, expected)

    class Numpy:
        float64 = np.float64

        @staticmethod
        def empty(shape, dtype):
            assert shape == (n, m) and dtype is np.float64
            return out

    monkeypatch.setattr(pm, "np", Numpy)
    assert f(X, Y) is out
    assert same_bits(memory, expected_memory)
