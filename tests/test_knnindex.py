import gc
import sys
import textwrap

import numpy as np
import pytest

from veldra.accel import _knnindex
from veldra.accel._knnindex import KnnIndex

from knn_reference import distinct_columns, ref_query, sq_distances
from strategies import misaligned


@pytest.mark.parametrize(
    "n, d", [(1, 1), (2, 1), (3, 2), (4, 2), (7, 1), (40, 2), (150, 3), (97, 5)]
)
@pytest.mark.parametrize("k", [1, 2, 7, 200])
def test_matches_step_by_step_model(n, d, k):
    rng = np.random.default_rng(n * 100 + d * 10 + k)
    X = distinct_columns(rng, n, d)
    Q = np.concatenate(
        [
            rng.integers(-2, n + 2, (30, d)).astype(float),
            rng.integers(-4, 2 * n + 4, (30, d)) / 2.0,
            X[rng.integers(0, n, 5)],
            np.full((1, d), np.nan),
        ]
    )
    got_idx, got_dst = KnnIndex(X).query(Q, k)
    want_idx, want_dst = ref_query(X, Q, k)
    np.testing.assert_array_equal(got_idx, want_idx)
    np.testing.assert_array_equal(got_dst, want_dst)


def test_matches_model_on_random_floats():
    rng = np.random.default_rng(7)
    X, Q = rng.standard_normal((300, 4)), rng.standard_normal((50, 4))
    for k in (1, 5, 32):
        got = KnnIndex(X).query(Q, k)
        want = ref_query(X, Q, k)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("levels, d", [(2, 3), (3, 2), (4, 1), (3, 9)])
@pytest.mark.parametrize("k", [1, 5, 50, 1000])
def test_agrees_with_brute_force_on_ties(levels, d, k):
    rng = np.random.default_rng(levels * 10 + d)
    X = rng.integers(0, levels, (300, d)).astype(float)
    X[X == 0] *= rng.choice([1.0, -1.0], size=int((X == 0).sum()))  # zeros of both signs
    Q = rng.integers(-1, levels + 1, (60, d)) / 1.5
    idx, dst = KnnIndex(X).query(Q, k)
    full = sq_distances(Q, X)
    kk = min(k, len(X))
    np.testing.assert_array_equal(dst, np.sort(full, axis=1)[:, :kk])
    np.testing.assert_array_equal(np.take_along_axis(full, idx.astype(np.intp), axis=1), dst)
    assert all(len(set(row)) == kk for row in idx.tolist())


def test_duplicate_pair_keeps_the_point_the_sort_put_second():
    # Two equal points: the root holds sorted position 1 and is met first.
    idx, dst = KnnIndex([[3.0], [3.0]]).query([[3.0]], 1)
    assert idx.tolist() == [[1]] and dst.tolist() == [[0.0]]


def test_result_format():
    X = np.array([[0.0, 0.0], [3.0, 4.0], [1.0, 1.0]])
    res = KnnIndex(X).query(X[:2], 2)
    assert type(res) is tuple and len(res) == 2
    idx, dst = res
    assert idx.dtype == np.int32 and dst.dtype == np.float64
    assert idx.shape == dst.shape == (2, 2)
    assert idx.flags.c_contiguous and dst.flags.c_contiguous
    assert idx.tolist() == [[0, 2], [1, 2]]
    assert dst.tolist() == [[0.0, 2.0], [0.0, 13.0]]  # squared: (0,0)-(3,4) would be 25.0
    assert KnnIndex(X).query([[0.0, 0.0]], 3)[1].tolist() == [[0.0, 2.0, 25.0]]


@pytest.mark.parametrize(
    "n, m, k, shape",
    [
        (5, 4, 9, (4, 5)),  # more neighbours asked than points
        (5, 4, 5, (4, 5)),
        (0, 3, 2, (3, 0)),  # empty index
        (5, 0, 3, (0, 3)),  # no query rows
        (5, 4, 0, (4, 0)),
        (0, 0, 0, (0, 0)),
    ],
)
def test_result_shapes(n, m, k, shape):
    rng = np.random.default_rng(0)
    X, Q = rng.random((n, 2)), rng.random((m, 2))
    idx, dst = KnnIndex(X).query(Q, k)
    assert idx.shape == dst.shape == shape
    assert idx.dtype == np.int32 and dst.dtype == np.float64
    if 0 < n <= k:
        assert (np.sort(idx, axis=1) == np.arange(n)).all()
        assert (np.diff(dst, axis=1) >= 0).all()


@pytest.mark.parametrize(
    "make",
    [
        lambda X: X.tolist(),
        lambda X: (X * 4).astype(np.int64),
        lambda X: X.astype(np.float32),
        lambda X: np.asfortranarray(X),
        lambda X: X[::-1],
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],
        lambda X: np.asarray(X, dtype=">f8"),
        lambda X: np.ma.masked_array(X),
    ],
)
def test_converted_inputs_give_the_same_answers(make):
    rng = np.random.default_rng(3)
    X = rng.integers(0, 50, (40, 3)).astype(float) / 4
    Q = rng.integers(0, 50, (10, 3)).astype(float) / 4
    Xc = np.ascontiguousarray(np.asarray(make(X), dtype=np.float64))
    Qc = np.ascontiguousarray(np.asarray(make(Q), dtype=np.float64))
    want = KnnIndex(Xc).query(Qc, 4)
    got = KnnIndex(make(X)).query(make(Q), 4)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize(
    "k, width", [(np.int64(2), 2), (np.int32(3), 3), (True, 1), (2**31 - 1, 4)]
)
def test_integer_like_k_is_accepted(k, width):
    idx, _ = KnnIndex(np.eye(4)).query(np.eye(4), k)
    assert idx.shape == (4, width)


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.query([[0.0, 0.0]], 3.0),
        lambda t: t.query([[0.0, 0.0]], np.float64(3.0)),
        lambda t: t.query([[0.0, 0.0]], "3"),
        lambda t: t.query([[0.0, 0.0]], 2**31),
        lambda t: t.query([[0.0, 0.0]], -(2**31) - 1),
        lambda t: t.query(Q=[[0.0, 0.0]], k=1),
        lambda t: t.query([[0.0, 0.0]], k=1),
        lambda t: t.query([[0.0, 0.0]]),
        lambda t: t.query([[0.0, 0.0]], 1, 1),
        lambda t: t.query([["a", "b"]], 1),
        lambda t: KnnIndex(X=[[0.0]]),
        lambda t: KnnIndex(object()),
        lambda t: KnnIndex(),
    ],
)
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible"):
        call(KnnIndex([[0.0, 0.0], [1.0, 1.0]]))


def test_keeps_converted_points_alive():
    rng = np.random.default_rng(5)
    X = rng.random((500, 3))
    want = KnnIndex(X.copy()).query(X[:20], 5)
    index = KnnIndex(X.tolist())  # the converted array is referenced only by the index
    del rng
    gc.collect()
    junk = [np.full((500, 3), -1.0) for _ in range(20)]  # reuse any freed memory
    got = index.query(X[:20], 5)
    del junk
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_holds_a_contiguous_input_without_copying():
    X = np.random.default_rng(6).random((100, 2))
    before = sys.getrefcount(X)
    index = KnnIndex(X)
    assert sys.getrefcount(X) == before + 1
    del index
    assert sys.getrefcount(X) == before


def test_unaligned_points_are_copied_before_the_search_reads_them():
    rng = np.random.default_rng(8)
    X, Q = rng.random((200, 3)), rng.random((20, 3))
    want = KnnIndex(X).query(Q, 4)
    got = KnnIndex(misaligned(X)).query(misaligned(Q), 4)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_published_interface():
    assert KnnIndex.__init__.__doc__.strip() == (
        "__init__(self: veldra.accel._knnindex.KnnIndex, "
        "arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> None"
    )
    assert KnnIndex.query.__doc__.strip() == (
        "query(self: veldra.accel._knnindex.KnnIndex, "
        "arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
        "arg1: typing.SupportsInt | typing.SupportsIndex) -> "
        "tuple[numpy.typing.NDArray[numpy.int32], numpy.typing.NDArray[numpy.float64]]"
    )
    assert _knnindex.__doc__ is None and KnnIndex.__doc__ is None
    assert KnnIndex.__module__ == "veldra.accel._knnindex"
    public = {name for name in vars(KnnIndex) if not name.startswith("__")}
    assert public == {"query", "_pybind11_conduit_v1_"}


@pytest.fixture
def knn_child(child):
    """`child` with NumPy and KnnIndex imported."""
    prelude = "import numpy as np\nfrom veldra.accel._knnindex import KnnIndex\n"
    return lambda code: child(prelude + textwrap.dedent(code))


REFUSALS = {
    "X one-dimensional": ("KnnIndex(np.zeros(3))", "X must be a two-dimensional array"),
    "X three-dimensional": ("KnnIndex(np.zeros((2, 2, 2)))", "X must be a two-dimensional array"),
    "X scalar": ("KnnIndex(1.0)", "X must be a two-dimensional array"),
    "no columns, two points": ("KnnIndex(np.zeros((2, 0)))", "at least one column"),
    "2**31 points": ("KnnIndex(np.zeros((2**31, 0)))", "X is too large"),
    "NaN in X": ("KnnIndex([[0.0, 1.0], [np.nan, 2.0]])", "X must not contain NaN"),
    "Q one-dimensional": (
        "KnnIndex(np.eye(3)).query(np.zeros(3), 1)",
        "Q must be a two-dimensional array",
    ),
    "Q with too few columns": (
        "KnnIndex(np.eye(3)).query(np.zeros((4, 2)), 1)",
        "Q must have 3 columns",
    ),
    "Q with too many columns": (
        "KnnIndex(np.eye(3)).query(np.zeros((4, 5)), 1)",
        "Q must have 3 columns",
    ),
    "Q for an empty index": (
        "KnnIndex(np.zeros((0, 2))).query(np.zeros((1, 3)), 1)",
        "Q must have 2 columns",
    ),
    "2**31 query rows": (
        "KnnIndex(np.zeros((1, 0))).query(np.zeros((2**31, 0)), 1)",
        "Q is too large",
    ),
    "rows * k reaching 2**31": (
        "KnnIndex(np.arange(1024.0)[:, None]).query(np.zeros((2**21, 1)), 1024)",
        "Q is too large",
    ),
    "negative k": ("KnnIndex(np.eye(3)).query(np.eye(3), -1)", "negative dimensions"),
    "negative k, empty index": (
        "KnnIndex(np.zeros((0, 3))).query(np.eye(3), -5)",
        "negative dimensions",
    ),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusals_raise_value_error(knn_child, case):
    code, message = REFUSALS[case]
    out = knn_child(f"""
        try:
            {code}
        except ValueError as e:
            print("ValueError:", e)
        """)
    assert out.startswith("ValueError:") and message in out


POINT_SETS = {
    "one-dimensional": np.zeros(3),
    "three-dimensional": np.zeros((2, 2, 2)),
    "scalar": 1.0,
    "no columns, two points": np.zeros((2, 0)),
    "no columns, one point": np.zeros((1, 0)),
    "no points": np.zeros((0, 4)),
    "2**31 points": np.zeros((2**31, 0)),
    "NaN": [[0.0, 1.0], [np.nan, 2.0]],
    "NaN in a strided view": np.array([[0.0, np.nan], [1.0, 2.0]])[:, 1:],
    "infinities": [[np.inf, -np.inf]],
    "nested list": [[1, 2], [3, 4]],
    "float32": np.eye(3, dtype=np.float32),
    "reversed": np.eye(3)[::-1],
    "misaligned": misaligned(np.eye(3)),
    "not numbers": [["a", "b"]],
}


@pytest.mark.parametrize("X", list(POINT_SETS.values()), ids=list(POINT_SETS))
def test_check_points_refuses_exactly_what_the_index_refuses(X):
    def outcome(call):
        try:
            call()
        except (TypeError, ValueError) as e:
            # The binding's TypeError names the callable: compare its kind only.
            return type(e), "incompatible" in str(e) if isinstance(e, TypeError) else str(e)
        return None

    assert outcome(lambda: _knnindex._check_points(X)) == outcome(lambda: KnnIndex(X))
    if outcome(lambda: KnnIndex(X)) is None:
        points = _knnindex._check_points(X)
        assert points.dtype == np.float64 and points.flags.c_contiguous and points.flags.aligned
        np.testing.assert_array_equal(points, np.asarray(X, dtype=np.float64))


def test_check_points_returns_a_ready_array_itself():
    X = np.random.default_rng(9).random((50, 3))
    assert _knnindex._check_points(X) is X


def test_refuses_too_many_coordinates_before_reading_them(knn_child, tmp_path):
    # 2**31 coordinates in a sparse file, mapped without copying: refused unread.
    path = tmp_path / "points"
    with open(path, "wb") as f:
        f.truncate(2**31 * 8)
    out = knn_child(f"""
        X = np.memmap({str(path)!r}, dtype=np.float64, mode="r", shape=(2**16, 2**15))
        try:
            KnnIndex(X)
        except ValueError as e:
            print("ValueError:", e)
        """)
    assert out.startswith("ValueError: X is too large")


def test_pickling_and_copying_raise_type_error(knn_child):
    out = knn_child("""
        import copy, pickle
        index = KnnIndex(np.eye(2))
        calls = [lambda p=p: pickle.dumps(index, protocol=p) for p in range(6)]
        for call in calls + [lambda: copy.copy(index), lambda: copy.deepcopy(index)]:
            try:
                call()
                print("no error")
            except TypeError as e:
                print("TypeError:", e)
        print(index.query(np.eye(2), 1)[0].tolist())
        """)
    lines = out.splitlines()
    assert len(lines) == 9
    assert all(
        line.startswith("TypeError: cannot pickle 'KnnIndex")
        or line.startswith("TypeError: cannot pickle 'veldra.accel._knnindex.KnnIndex")
        for line in lines[:8]
    ), lines
    assert lines[8] == "[[0], [1]]"


UNINITIALISED = {
    "__new__ alone": "KnnIndex.__new__(KnnIndex)",
    "copyreg.__newobj__": "copyreg.__newobj__(KnnIndex)",
    "subclass skipping the base __init__": "copyreg.__newobj__(Skips)",
}


@pytest.mark.parametrize("make", list(UNINITIALISED.values()), ids=list(UNINITIALISED))
def test_index_whose_constructor_never_ran_is_refused(child, make):
    out = child(f"""
        import copyreg
        import numpy as np
        from veldra.accel._knnindex import KnnIndex

        class Skips(KnnIndex):
            def __init__(self, X):
                pass

        index = {make}
        for Q, k in [(np.eye(3), 1), (np.zeros((2, 21962)), 1), ("not points", 1)]:
            try:
                index.query(Q, k)
                print("returned")
            except TypeError as e:
                print("TypeError:", e)
        KnnIndex.__init__(index, np.eye(2))  # constructed afterwards, it works
        print(index.query(np.eye(2), 1)[0].tolist())
        """)
    *refusals, last = out.splitlines()
    name = "Skips" if "Skips" in make else "veldra.accel._knnindex.KnnIndex"
    assert (
        refusals
        == [f"TypeError: {name} object is not initialised: KnnIndex.__init__() was never called"]
        * 3
    )
    assert last == "[[0], [1]]"


def test_reimport_returns_the_same_module(knn_child):
    out = knn_child("""
        import importlib, sys
        import veldra.accel._knnindex as first
        del sys.modules["veldra.accel._knnindex"]
        second = importlib.import_module("veldra.accel._knnindex")
        print(second is first, second.KnnIndex is KnnIndex)
        """)
    assert out.split() == ["True", "True"]


def test_second_init_leaves_the_index_unchanged():
    index = KnnIndex([[0.0], [10.0]])
    assert index.__init__([[5.0]]) is None
    assert index.query([[9.0]], 2)[0].tolist() == [[1, 0]]
