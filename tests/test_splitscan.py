"""Tests of veldra.accel._splitscan: the best split of one tree node.

The searches are compared bit for bit with a plain Python transcription of
the search (float arithmetic in Python is the same IEEE binary64 arithmetic,
step by step), on many random nodes, through both the fast path (plain
ndarrays) and the path that indexes the arrays from Python (subclasses and
replaced NumPy functions).
"""

import inspect
import itertools
import math
import traceback

import numpy as np
import pytest

from veldra.accel import _splitscan

from helpers import bits
from split_reference import NONE3, ref_classifier, ref_regressor
from strategies import Sub  # read through Python-level item access

clf = _splitscan._best_split_classifier
reg = _splitscan._best_split_regressor


def assert_same(got, want):
    assert type(got) is tuple and len(got) == 3
    assert [bits(v) for v in got] == [bits(v) for v in want], (got, want)
    if got[0] is not None:
        assert type(got[0]) is int


# ---------------------------------------------------------------- random nodes


def random_node(seed, regression):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 40)) if seed % 7 else int(rng.integers(300, 1200))
    m = int(rng.integers(1, 5))
    kind = seed % 4
    if kind == 0:  # many ties
        X = rng.integers(-3, 4, (n, m)).astype(np.float64)
    elif kind == 1:  # distinct values
        X = rng.standard_normal((n, m))
    elif kind == 2:  # duplicated and mirrored columns: exactly tied scores
        base = rng.integers(0, 6, (n, 1)).astype(np.float64)
        X = np.hstack([base, base, -base, rng.standard_normal((n, m))])
    else:  # NaN among the values
        X = rng.integers(0, 5, (n, m)).astype(np.float64)
        X[rng.random((n, m)) < 0.2] = np.nan
    if regression:
        if seed % 3 == 0:
            y = rng.integers(0, 3, n).astype(np.float64)
        else:
            y = rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4)
    else:
        labels = np.array([-(2**62), -5, 7, 100, 2**40])
        y = rng.choice(labels[: int(rng.integers(1, 6))], n)
    msl = int(rng.choice([-2, 0, 1, 2, 3, 7]))
    return X, y, msl


@pytest.mark.parametrize("regression", [False, True], ids=["classifier", "regressor"])
@pytest.mark.parametrize("seed", range(120))
def test_matches_reference_on_random_nodes(seed, regression):
    X, y, msl = random_node(seed, regression)
    func, ref = (reg, ref_regressor) if regression else (clf, ref_classifier)
    want = ref(X, y, msl)
    assert_same(func(X, y, msl), want)
    if seed % 5 == 0 and X.shape[0] < 200:
        # Through Python-level item access: same bits.
        assert_same(func(X.view(Sub), y.view(Sub), msl), want)


@pytest.mark.parametrize("n_classes", [2, 3, 5, 9])
def test_classifier_large_nodes(n_classes):
    # Few distinct values and few classes: many candidates score exactly or
    # nearly alike, which the search must tell apart exactly.
    rng = np.random.default_rng(n_classes)
    X = rng.integers(0, 40, (3000, 3)).astype(np.float64)
    X[:, 2] = X[:, 0]
    y = rng.integers(0, n_classes, 3000) * 11 - 4
    y[X[:, 1] > 30] = -4  # a region purer than the rest
    assert_same(clf(X, y, 5), ref_classifier(X, y, 5))


def test_regressor_large_node_fast_and_generic():
    rng = np.random.default_rng(7)
    X = rng.standard_normal((2000, 3))
    X[:, 1] = np.round(X[:, 1], 1)
    y = np.sin(3 * X[:, 0]) + rng.standard_normal(2000) * 0.1
    want = ref_regressor(X, y, 3)
    assert_same(reg(X, y, 3), want)
    assert_same(reg(X.view(Sub), y, 3), want)


# ---------------------------------------------------------------- worked cases

X4 = np.array([[1.0], [2.0], [3.0], [4.0]])


@pytest.mark.parametrize(
    "func, y, msl, want",
    [
        (clf, np.array([0, 0, 1, 1]), 1, (0, 2.5, 0.0)),
        (clf, np.array([0, 0, 1, 1]), 2, (0, 2.5, 0.0)),
        (clf, np.array([0, 0, 1, 1]), 3, NONE3),
        (clf, np.array([0, 0, 1, 1]), 0, (0, 2.5, 0.0)),
        (clf, np.array([0, 0, 1, 1]), -7, (0, 2.5, 0.0)),
        (clf, np.array([-5, -5, 100, 100]), 1, (0, 2.5, 0.0)),
        (reg, np.array([1.0, 1.0, 3.0, 3.0]), 1, (0, 2.5, 0.0)),
        (reg, np.array([1.0, 1.0, 3.0, 3.0]), 3, NONE3),
    ],
)
def test_worked_examples(func, y, msl, want):
    assert_same(func(X4, y, msl), want)


def binary_feature(y, left_counts):
    """A feature that puts rows of each class, as many as `left_counts`
    gives, on its left side (value 0.0) and the rest on the right (1.0)."""
    x = np.ones(len(y))
    for c, count in zip(np.unique(y), left_counts):
        x[np.flatnonzero(y == c)[:count]] = 0.0
    return x


@pytest.mark.parametrize(
    "y, first, second",
    [
        # The second feature's split scores one ulp below the first's, and
        # only the exact divisions tell them apart.
        (np.array([0, 1, 2, 2]), (0, 1, 1), (1, 1, 1)),
        (np.array([0, 0, 1, 1, 1, 1, 1, 1]), (0, 2), (1, 5)),
        (np.array([0, 0, 1, 1, 1, 1, 1, 1]), (1, 5), (0, 2)),
        (np.array([5, 5, 5, 5, 9, 9, 9, 9]), (3, 4), (0, 1)),
    ],
)
def test_near_ties_are_decided_exactly(y, first, second):
    X = np.column_stack([binary_feature(y, first), binary_feature(y, second)])
    want = ref_classifier(X, y, 1)
    assert_same(clf(X, y, 1), want)
    assert_same(clf(X.view(Sub), y, 1), want)


# ---------------------------------------------------------------- exact ties

# Features whose candidates score alike in exact arithmetic, where the scores
# computed in the defined order differ only in their last bits: the search
# must pass over no candidate that is lower by those bits. The features come
# in descending order of their own best scores, so that each one after the
# first beats the best held by a last bit or ties it.


def by_descending_best(X, y, ref):
    """X's columns ordered by descending best score of each on its own, and
    whether those scores differ at all."""
    scores = [ref(X[:, [j]], y, 1)[2] for j in range(X.shape[1])]
    return X[:, np.argsort(scores, kind="stable")[::-1]], len(set(scores)) > 1


def placing(rng, y, sequences):
    """One feature per sequence of classes: sorted by it, the rows have the
    classes of the sequence, position by position."""
    columns = []
    for sequence in sequences:
        rows = {c: list(rng.permutation(np.flatnonzero(y == c))) for c in np.unique(y)}
        x = np.empty(len(y))
        for i, c in enumerate(sequence):
            x[rows[c].pop()] = i
        columns.append(x)
    return np.column_stack(columns)


def relabelled_twins(seed, n_classes, run):
    """Labels in runs (lengths multiples of `run`, the same lengths for every
    class) and features that see them with the classes renamed (up to 12
    permutations), read forwards and mirrored: the same partitions."""
    for attempt in range(seed * 100, seed * 100 + 100):
        rng = np.random.default_rng(attempt)
        lengths = run * rng.integers(1, 5, 64 // run // n_classes + 2)
        runs = [(c, length) for c in range(n_classes) for length in lengths]
        y = np.concatenate([np.full(runs[i][1], runs[i][0]) for i in rng.permutation(len(runs))])
        names = list(itertools.permutations(range(n_classes)))
        chosen = rng.permutation(len(names))[:12]
        sequences = [np.array(names[k])[y[::step]] for k in chosen for step in (1, -1)]
        X, differ = by_descending_best(placing(rng, y, sequences), y, ref_classifier)
        if differ:
            return X, y
    raise AssertionError("no tie differs in its last bits")


def negated_twins(seed, targets, n):
    """A feature and its negation: the same partitions, sides swapped. The
    targets: "centred" near 0, "offset" near 1000 (their variance cancels),
    or "reflected": pairs a and 3072 - a (exact), with the features of each
    row's partner as well (the targets mirrored about their mean)."""
    for attempt in range(seed * 100, seed * 100 + 100):
        rng = np.random.default_rng(attempt)
        x = rng.standard_normal(n)
        X = np.column_stack([x, -x])
        if targets == "reflected":
            a = np.clip(1536.0 + rng.standard_normal(n // 2) * 100.0, 1025.0, 2047.0)
            y = np.concatenate([a, 3072.0 - a])
            X = np.column_stack([X, -np.roll(X, n // 2, axis=0)])
        else:
            y = (1000.0 if targets == "offset" else 0.0) + rng.standard_normal(n)
        X, differ = by_descending_best(X, y, ref_regressor)
        if differ:
            return X, y
    raise AssertionError("no tie differs in its last bits")


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("run", [1, 16], ids=["mixed", "runs"])
@pytest.mark.parametrize("n_classes", [2, 3, 4, 5])
def test_relabelled_features_tie_to_the_last_bit(n_classes, run, seed):
    X, y = relabelled_twins(seed, n_classes, run)
    assert_same(clf(X, y, 1), ref_classifier(X, y, 1))


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("n", [64, 600])
@pytest.mark.parametrize("targets", ["centred", "offset", "reflected"])
def test_negated_features_tie_to_the_last_bit(targets, n, seed):
    X, y = negated_twins(seed, targets, n)
    assert_same(reg(X, y, 1), ref_regressor(X, y, 1))


def test_scores_of_the_other_candidates():
    # Position 0 and 2 score 1/3 (classifier); forcing them with a second
    # feature that only separates there.
    X = np.array([[1.0, 1.0], [1.0, 2.0], [1.0, 2.0], [1.0, 2.0]])
    assert_same(
        clf(X, np.array([0, 0, 1, 1]), 1), (1, 1.5, 0.25 * 0.0 + 0.75 * (1.0 - 1 / 9 - 4 / 9))
    )
    got = reg(X, np.array([1.0, 1.0, 3.0, 3.0]), 1)
    assert got[:2] == (1, 1.5) and got[2] == pytest.approx(2 / 3)


@pytest.mark.parametrize(
    "func, X, y, msl",
    [
        (clf, X4, np.array([3, 3, 3, 3]), 1),  # pure
        (clf, X4[:1], np.array([9]), 1),  # one sample
        (clf, np.ones((5, 3)), np.array([0, 1, 0, 1, 1]), 1),  # constant features
        (clf, X4, np.array([0, 1, 0, 1]), 3),  # min_samples_leaf above n / 2
        (clf, np.empty((4, 0)), np.array([0, 1, 0, 1]), 1),  # no columns
        (clf, np.empty((0, 2)), np.array([], dtype=np.int64), 1),  # no rows
        (clf, np.empty((0, 2)), np.array([1, 2]), 1),  # no rows, y not empty: NaN purity
        (reg, X4, np.full(4, 2.5), 1),
        (reg, np.full((7, 2), 1.0), np.full(7, 3.3), 1),  # slightly negative variance
        (reg, np.ones((5, 2)), np.arange(5.0), 1),
        (reg, X4, np.array([1.0, np.nan, 3.0, 3.0]), 1),  # NaN target: every score NaN
        (reg, np.empty((0, 3)), np.empty(0), 1),
        (reg, np.empty((4, 0)), np.arange(4.0), 1),
    ],
)
def test_no_split(func, X, y, msl):
    assert func(X, y, msl) is func(X4, np.array([0, 0, 0, 0]) if func is clf else np.ones(4), 1)
    assert func(X, y, msl) == NONE3


def test_raw_sums_decide_purity():
    # Constant targets of large magnitude pass the purity test from raw sums.
    X = np.array([[0.0], [1.0], [2.0]])
    y = np.full(3, 100000000.1)
    got = reg(X, y, 1)
    assert got != NONE3
    assert_same(got, ref_regressor(X, y, 1))


def test_thresholds_are_plain_midpoints():
    y = np.array([0, 1])
    assert clf(np.array([[1e308], [1.7e308]]), y, 1)[1] == math.inf
    a = 1.0
    b = math.nextafter(a, 2.0)
    assert clf(np.array([[a], [b]]), y, 1)[1] in (a, b)
    t = clf(np.array([[1.0], [np.nan]]), y, 1)[1]
    assert math.isnan(t)


def test_longer_y_uses_its_first_n_entries():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((30, 3))
    y = rng.integers(0, 3, 40)
    y[30:] = 77  # only past row n: a class with count 0, which changes nothing
    assert_same(clf(X, y, 1), clf(X, y[:30], 1))
    yr = rng.standard_normal(45)
    assert_same(reg(X, yr, 1), reg(X, yr[:30].copy(), 1))


def test_layouts_read_only_and_untouched():
    rng = np.random.default_rng(5)
    base = rng.integers(0, 6, (25, 4)).astype(np.float64)
    y = rng.integers(0, 3, 50)[::2]  # strided
    yr = rng.standard_normal(25)[::-1]
    want_c, want_r = clf(base, y.copy(), 2), reg(base, yr.copy(), 2)
    for X in (
        base[::-1][::-1],
        np.asfortranarray(base),
        base.T.copy().T,
        base.repeat(2, axis=1)[:, ::2],
    ):
        X.flags.writeable = False
        snapshot = X.copy(), y.copy(), yr.copy()
        assert_same(clf(X, y, 2), want_c)
        assert_same(reg(X, yr, 2), want_r)
        assert np.array_equal(X, snapshot[0]) and np.array_equal(y, snapshot[1])
        assert np.array_equal(yr, snapshot[2])


# ---------------------------------------------------------------- interface


def test_interface():
    assert _splitscan.__doc__ == "Accelerated decision tree split search."
    assert clf.__doc__ == (
        "Find best (feature, threshold) for a classification node.\n\n"
        "    Returns (best_feat, best_thr, best_score) or (None, None, None).\n"
        "    Uses pre-sorted feature columns and cumulative counts for O(n*m) total.\n    "
    )
    assert reg.__doc__ == "Find best (feature, threshold) for a regression node (MSE)."
    for f in (clf, reg):
        assert str(inspect.signature(f)) == "(X, y, min_samples_leaf)"
        assert f.__module__ == "veldra.accel._splitscan"
    assert clf(y=np.array([0, 0, 1, 1]), min_samples_leaf=1, X=X4) == (0, 2.5, 0.0)
    with pytest.raises(
        TypeError,
        match=r"^_best_split_regressor\(\) takes exactly 3 positional arguments \(2 given\)$",
    ):
        reg(X4, np.ones(4))


@pytest.mark.parametrize(
    "msl, error, match",
    [
        (2.9, None, None),  # acts as 2
        (np.int64(2), None, None),
        ("3", TypeError, r"^an integer is required$"),
        (2**31, OverflowError, r"^value too large to convert to int$"),
    ],
)
def test_min_samples_leaf_conversion(msl, error, match):
    y = np.array([0, 0, 1, 1])
    if error is None:
        assert clf(X4, y, msl) == clf(X4, y, 2)
    else:
        with pytest.raises(error, match=match):
            clf(X4, y, msl)


@pytest.mark.parametrize(
    "func, X, y, message",
    [
        (
            clf,
            X4,
            np.array([0.0, 0, 1, 1]),
            "Buffer dtype mismatch, expected 'INT_t' but got 'double'",
        ),
        (
            clf,
            X4,
            np.array([0, 0, 1, 1], dtype=np.int32),
            "Buffer dtype mismatch, expected 'INT_t' but got 'int'",
        ),
        (
            clf,
            X4,
            np.array([0, 0, 1, 1], dtype=np.uint64),
            "Buffer dtype mismatch, expected 'INT_t' but got 'unsigned long'",
        ),
        (
            reg,
            X4,
            np.array([0, 0, 1, 1]),
            "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'",
        ),
        (
            clf,
            X4.astype(np.float32),
            np.array([0, 0, 1, 1]),
            "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'",
        ),
        (reg, X4[:, 0], np.ones(4), r"Buffer has wrong number of dimensions \(expected 2, got 1\)"),
        (
            clf,
            X4,
            np.zeros((4, 1), dtype=np.int64),
            r"Buffer has wrong number of dimensions \(expected 1, got 2\)",
        ),
    ],
)
def test_array_checks(func, X, y, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        func(X, y, 1)


# ---------------------------------------------------------------- np at call time


class FakeNp:
    """numpy, with some functions replaced."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.fixture
def fake_np():
    saved = _splitscan.np

    def install(**replaced):
        _splitscan.np = FakeNp(**replaced)

    yield install
    _splitscan.np = saved


NODE = np.random.default_rng(11).integers(0, 5, (40, 3)).astype(np.float64)
LABELS = np.random.default_rng(12).integers(0, 3, 40)
TARGETS = np.random.default_rng(13).standard_normal(40)
SHARED = NODE.copy()


@pytest.mark.parametrize(
    "replaced",
    [
        {"argsort": lambda a: list(np.argsort(a))},
        {"argsort": lambda a: np.argsort(a).view(Sub)},
        {"argsort": lambda a: np.argsort(a).astype(np.int32)},
        {"argsort": lambda a: np.argsort(a).astype(">i8")},  # no buffer for the fast scan
        {"argsort": lambda a: np.concatenate([np.argsort(a), [-1, 10**6]])},
        {"zeros": lambda *a, **k: np.zeros(*a, **k).view(Sub)},
        {"zeros": lambda n, dtype: np.zeros(n + 3, dtype)[::-1]},
    ],
)
def test_other_numpy_results_give_the_same_split(fake_np, replaced):
    want_c, want_r = clf(NODE, LABELS, 2), reg(NODE, TARGETS, 2)
    fake_np(**replaced)
    assert_same(clf(NODE, LABELS, 2), want_c)
    if "argsort" in replaced:
        assert_same(reg(NODE, TARGETS, 2), want_r)


def test_calls_go_through_np_in_order(fake_np):
    calls = []

    def spy(name):
        def f(*args, **kwargs):
            calls.append((name, args[0] if name == "zeros" else None, kwargs))
            return getattr(np, name)(*args, **kwargs)

        return f

    fake_np(**{name: spy(name) for name in ("unique", "zeros", "argsort")})
    clf(NODE, LABELS, 1)
    k = len(np.unique(LABELS))
    assert calls == (
        [
            ("unique", None, {}),
            ("zeros", k, {"dtype": np.float64}),
            ("zeros", k, {"dtype": np.float64}),
        ]
        + [("argsort", None, {})] * NODE.shape[1]
    )
    calls.clear()
    clf(NODE, np.full(40, 4), 1)  # pure: no sorting, one count array
    assert [c[0] for c in calls] == ["unique", "zeros"]
    calls.clear()
    reg(NODE, TARGETS, 1)
    assert [c[0] for c in calls] == ["argsort"] * NODE.shape[1]


def test_count_arrays_end_as_the_scan_leaves_them(fake_np):
    made = []

    def zeros(*args, **kwargs):
        made.append(np.zeros(*args, **kwargs))
        return made[-1]

    fake_np(zeros=zeros)
    for X in (NODE, NODE.view(Sub)):
        made.clear()
        clf(X, LABELS, 1)
        total, left = made
        classes = np.unique(LABELS)
        moved = LABELS[np.argsort(NODE[:, -1])[:-1]]  # all but the last sample of the last feature
        assert np.array_equal(total, [(LABELS == c).sum() for c in classes])
        assert np.array_equal(left, [(moved == c).sum() for c in classes])


@pytest.mark.parametrize("start", [1.0, -3.0, 0.5, 1e17])
def test_counts_that_do_not_start_at_zero(fake_np, start):
    # The totals grow from whatever np.zeros returned: the scan from memory
    # agrees bit for bit with the one through Python-level access.
    rng = np.random.default_rng(17)
    X = rng.integers(0, 30, (600, 3)).astype(np.float64)
    y = rng.integers(0, 3, 600)
    fake_np(zeros=lambda n, dtype: np.full(n, start, dtype))
    assert_same(clf(X, y, 1), clf(X.view(Sub), y, 1))


def test_labels_changed_during_the_search_are_read_afresh(fake_np):
    def relabelling(y):
        def argsort(a):
            y[:6] = y[10:16]  # the scan reads the labels as they are now
            return np.argsort(a)

        return argsort

    y = LABELS.copy()
    want = ref_classifier(NODE, y, 1, argsort=relabelling(y))
    y = LABELS.copy()
    fake_np(argsort=relabelling(y))
    assert_same(clf(NODE, y, 1), want)


def test_classes_from_np_unique_are_used_as_given(fake_np):
    # Unsorted classes: the rank is the position in the class array; the
    # reference built on the same classes agrees.
    fake_np(unique=lambda y: np.unique(y)[::-1].copy())
    saved, np.unique = np.unique, (lambda y: saved(y)[::-1].copy())
    try:
        want = ref_classifier(NODE, LABELS, 1)
    finally:
        np.unique = saved
    assert_same(clf(NODE, LABELS, 1), want)
    fake_np(unique=lambda y: np.unique(y)[1:])
    with pytest.raises(KeyError):
        clf(NODE, LABELS, 1)


@pytest.mark.parametrize(
    "replaced, error, match",
    [
        (
            {"zeros": lambda n, dtype: SHARED.reshape(-1)[:n]},
            ValueError,
            "shares memory with X or y",
        ),
        (
            {"zeros": lambda n, dtype: np.zeros(n - 1, dtype)},
            ValueError,
            r"returned 2 elements for 3 classes",
        ),
        (
            {"zeros": lambda n, dtype: [0.0] * n},
            TypeError,
            r"^Cannot convert list to numpy.ndarray$",
        ),
        ({"zeros": lambda n, dtype: np.zeros(n, np.float32)}, ValueError, "expected 'DTYPE_t'"),
        ({"unique": lambda y: np.unique(y).astype(np.float64)}, ValueError, "expected 'INT_t'"),
        ({"argsort": lambda a: np.argsort(a) - a.shape[0]}, IndexError, "out of range"),
        ({"argsort": lambda a: np.argsort(a) + 0.0}, IndexError, "only integers"),
        # A record of one int64 field: its items are records, not row numbers.
        ({"argsort": lambda a: np.argsort(a).astype([("row", np.int64)])}, TypeError, None),
        ({"argsort": lambda a: np.array([[0, 1]])}, TypeError, None),
    ],
)
def test_unsound_numpy_results_are_refused(fake_np, replaced, error, match):
    SHARED[:] = NODE
    fake_np(**replaced)
    with pytest.raises(error, match=match):
        clf(SHARED, LABELS, 1)
    assert np.array_equal(SHARED, NODE)  # the caller's X is never written


def test_numpy_errors_propagate_with_a_traceback_entry(fake_np):
    def boom(a):
        raise RuntimeError("argsort failed")

    fake_np(argsort=boom)
    for f in (clf, reg):
        with pytest.raises(RuntimeError, match="^argsort failed$") as info:
            f(NODE, LABELS if f is clf else TARGETS, 1)
        names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
        assert f"veldra.accel._splitscan.{f.__name__}" in names
        assert names[-1] == "boom"


def test_np_deleted(fake_np):
    del _splitscan.np
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        clf(NODE, LABELS, 1)
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        reg(NODE, TARGETS, 1)
    # The argument checks come first.
    with pytest.raises(TypeError, match="an integer is required"):
        clf(NODE, LABELS, "1")


# ---------------------------------------------------------------- refusals


REFUSALS = """
import numpy as np
from veldra.accel import _splitscan as s

class Spy:
    def __getattr__(self, name):
        raise AssertionError("np." + name + " used")

X = np.ones((5, 2))
for f, y in ((s._best_split_classifier, np.zeros(4, dtype=np.int64)),
             (s._best_split_regressor, np.zeros(4))):
    real, s.np = s.np, Spy()  # nothing of y may be read: not even np.unique(y)
    try:
        f(X, y, 1)
    except ValueError as e:
        assert str(e) == "y has fewer entries than X has rows (4 < 5)", e
    else:
        raise AssertionError("no error")
    for args, name in (((None, y, 1), "X"), ((X, None, 1), "y")):
        try:
            f(*args)
        except TypeError as e:
            want = f"Argument '{name}' has incorrect type (expected numpy.ndarray, got NoneType)"
            assert str(e) == want, e
        else:
            raise AssertionError("no error")
    s.np = real
    print(f.__name__, "refused")
"""


def test_refusals_in_a_child(child):
    out = child(REFUSALS)
    assert out.split() == ["_best_split_classifier", "refused", "_best_split_regressor", "refused"]
