"""The public functions of veldra.accel: their examples run, they give the
kernels' bits, they take every argument by one rule, and they refuse the
shapes that would otherwise give a wrong answer silently."""

import doctest
import inspect
import sys
import typing

import numpy as np
import pytest

import veldra.accel as va
from veldra.accel import _convpool, _knnindex, _pairmetric, _splitscan
from veldra.accel._distance import METRICS, Metric

import helpers

rng = np.random.default_rng(7)
X = rng.standard_normal((6, 3))
Y = rng.standard_normal((4, 3))
IMG = rng.standard_normal((2, 5, 6, 3))
LABELS = np.array([0, 1, 1, 0, 1, 1])


def same_bits(a, b):
    """Equal to the last bit, NaNs' signs and payloads included."""
    return helpers.same_bits(a, b, exact_nan=True)


@pytest.mark.parametrize("name", va.__all__)
def test_docstring_examples_run(name):
    tests = doctest.DocTestFinder().find(getattr(va, name), name, globs={})
    runner = doctest.DocTestRunner()
    for test in tests:
        runner.run(test, out=sys.stdout.write)
    assert runner.failures == 0
    assert name == "Split" or runner.tries > 0, f"{name} has no example"


FUNCTION = ["Parameters", "Returns", "Raises", "Notes", "Examples"]


@pytest.mark.parametrize(
    "obj, sections",
    [(getattr(va, n), FUNCTION) for n in va.__all__ if n not in ("KDTree", "Split")]
    + [
        (va.KDTree, ["Parameters", "Attributes", "Raises", "Notes", "Examples"]),
        (va.KDTree.query, FUNCTION),
        (va.Split, ["Attributes"]),
    ],
    ids=lambda x: getattr(x, "__qualname__", ""),
)
def test_docstrings_have_the_sections(obj, sections):
    inspect.signature(obj)  # named parameters, unlike the kernels' bindings
    doc = inspect.cleandoc(obj.__doc__)
    assert [s for s in sections if f"\n{s}\n{'-' * len(s)}\n" not in doc] == []


# Each public call beside the kernel call it must equal, both on data `a`.
CALLS = {
    **{
        metric: (
            lambda a, metric=metric: va.pairwise_distances(a, Y, metric=metric),
            lambda a, kernel=kernel: getattr(_pairmetric, kernel)(a, Y),
        )
        for metric, kernel in METRICS.items()
    },
    "default": (
        lambda a: va.pairwise_distances(a, Y),
        lambda a: _pairmetric.pairwise_distances(a, Y),
    ),
    "self": (
        lambda a: va.pairwise_distances(a, metric="manhattan"),
        lambda a: _pairmetric.pairwise_manhattan_distances(a, a),
    ),
    "query": (
        lambda a: va.KDTree(a).query(Y, k=3, squared=True)[::-1],
        lambda a: _knnindex.KnnIndex(a).query(Y, 3),
    ),
    "im2col": (
        lambda a: va.im2col(a, (2, 3), stride=2, padding=1),
        lambda a: _convpool.im2col(a, 2, 3, 2, 1),
    ),
    "max_pool2d": (
        lambda a: va.max_pool2d(a, 2),
        lambda a: _convpool.maxpool_forward(a, 2, 2),
    ),
    "gini": (
        lambda a: va.best_split(a, LABELS, criterion="gini"),
        lambda a: _splitscan._best_split_classifier(a, LABELS, 1),
    ),
    "squared_error": (
        lambda a: va.best_split(a, X[:, 0] ** 2, criterion="squared_error", min_samples_leaf=2),
        lambda a: _splitscan._best_split_regressor(a, X[:, 0] ** 2, 2),
    ),
}
# Ways to give the data: (what is passed, the float64 values it stands for).
CONVERSIONS = {
    "float64": lambda a: (a, a),
    "float32": lambda a: (a.astype(np.float32), a.astype(np.float32).astype(np.float64)),
    "int": lambda a: ((a * 4).astype(np.int16), (a * 4).astype(np.int16).astype(np.float64)),
    "fortran": lambda a: (np.asfortranarray(a), a),
    "big-endian": lambda a: (a.astype(">f8"), a),
    "read-only": lambda a: (np.frombuffer(a.tobytes()).reshape(a.shape), a),
    "list": lambda a: (a.tolist(), a),
}


def data_of(name):
    return IMG if name in ("im2col", "max_pool2d") else X


def results(value):
    return value if isinstance(value, tuple) else (value,)


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("way", CONVERSIONS)
def test_results_are_the_kernels_bits(name, way):
    """Real input of any kind gives the kernel's bits for its float64 values."""
    public, kernel = CALLS[name]
    given, values = CONVERSIONS[way](data_of(name))
    assert all(map(same_bits, results(public(given)), results(kernel(values))))


def test_integer_labels_of_any_width_are_the_same_classes():
    assert va.best_split(X, LABELS.astype(np.uint8), criterion="gini") == (
        va.best_split(X, LABELS.tolist(), criterion="gini")
    )


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize(
    "bad, message",
    [
        (lambda a: a.astype(complex), "not complex128"),
        (lambda a: a.astype(str), "must hold real numbers"),
        (lambda a: a.astype(np.longdouble), "not float128"),
        (lambda a: None, "must be an array, not None"),
    ],
    ids=["complex", "strings", "longdouble", "None"],
)
def test_non_real_input_is_refused_naming_the_fix(name, bad, message):
    public, _ = CALLS[name]
    with pytest.raises(TypeError, match=message):
        public(bad(data_of(name)))


def test_the_tree_reads_its_points_in_place_unless_told_to_copy():
    points = X.copy()
    tree = va.KDTree(points)
    assert np.shares_memory(tree.data, points) and not tree.data.flags.writeable
    assert not np.shares_memory(va.KDTree(points, copy=True).data, points)
    assert not np.shares_memory(va.KDTree(points[:, ::-1]).data, points)
    assert va.KDTree(points.astype(np.float32)).data.dtype == np.float64


def unaligned(a):
    """`a`'s values in a C-contiguous float64 array one byte past alignment."""
    out = np.zeros(a.size * 8 + 1, np.uint8)[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize(
    "given, copy",
    [(unaligned, False), (np.copy, True), (lambda a: a.astype(np.float32), False)],
    ids=["unaligned", "copy", "converted"],
)
def test_the_tree_data_is_what_it_reads_and_its_own_copy_stays_read_only(given, copy):
    points = given(X)
    tree = va.KDTree(points, copy=copy)
    values = tree.data.copy()
    points[...] = points + 100  # reaches neither the tree nor its data
    assert same_bits(tree.data, values)
    assert same_bits(tree.query(values, k=1, squared=True)[0], np.zeros((len(X), 1)))
    with pytest.raises(ValueError, match="WRITEABLE"):
        tree.data.flags.writeable = True


def test_query_of_one_point_and_plain_distances():
    tree = va.KDTree(X)
    assert repr(tree) == "KDTree(n_samples=6, n_features=3)"
    d2, idx = tree.query(Y, k=2, squared=True)
    d, idx_plain = tree.query(Y, k=2)
    assert same_bits(d, np.sqrt(d2)) and same_bits(idx, idx_plain)
    one_d, one_idx = tree.query(Y[1], k=2)
    assert same_bits(one_d, d[1]) and same_bits(one_idx, idx[1])
    # The nearest by brute force, distances first as the peers give them.
    brute = va.pairwise_distances(Y, X)
    assert (idx[:, 0] == brute.argmin(axis=1)).all()
    assert same_bits(tree.query(Y)[0][:, 0], brute.min(axis=1))


def test_pooling_stride_defaults_to_the_window_and_backward_inverts_it():
    out, argmax = va.max_pool2d(IMG, 2)
    assert all(map(same_bits, (out, argmax), va.max_pool2d(IMG, 2, stride=2)))
    grad = rng.standard_normal(out.shape)
    assert same_bits(
        va.max_pool2d_backward(grad, argmax.astype(np.int32), IMG.shape, 2),
        _convpool.maxpool_backward(grad, argmax, IMG.shape, 2, 2),
    )


def test_col2im_is_the_kernels_and_undoes_a_tiling_im2col():
    tile = IMG[:, :4, :6]
    cols, _, _ = va.im2col(tile, 2, stride=2)
    assert same_bits(va.col2im(cols, tile.shape, 2, stride=2), tile)
    cols, _, _ = va.im2col(IMG, 3, padding=1)
    assert same_bits(
        va.col2im(cols, IMG.shape, 3, padding=1), _convpool.col2im(cols, IMG.shape, 3, 3, 1, 1)
    )


def test_best_split_names_its_fields_and_says_none():
    split = va.best_split(X, LABELS, criterion="gini")
    assert isinstance(split, va.Split) and split.feature == split[0]
    assert va.best_split(X, np.ones(6), criterion="squared_error") is None
    # An empty node, its labels given as a plain empty list.
    for criterion in ("gini", "squared_error"):
        assert va.best_split(X[:0], [], criterion=criterion) is None


# Integers of any size: the result of the largest value the kernels take that
# gives the same windows, or the documented error. The empty batches have
# axes past 32 bits at no cost.
HUGE_ROWS = np.zeros((0, 2**32, 3, 1))
SIZES = [2**31, 2**63, 2**64]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize(
    "call, same",
    [
        (
            lambda s: va.best_split(X, LABELS, criterion="gini", min_samples_leaf=s),
            lambda: None,
        ),
        (
            lambda s: va.best_split(X, X[:, 0], criterion="squared_error", min_samples_leaf=s),
            lambda: None,
        ),
        (lambda s: va.max_pool2d(IMG, 2, stride=s), lambda: _convpool.maxpool_forward(IMG, 2, 5)),
        (
            lambda s: va.im2col(IMG, 2, stride=s, padding=1),
            lambda: _convpool.im2col(IMG, 2, 2, 7, 1),
        ),
        (
            lambda s: va.col2im(np.ones((2, 8)), (2, 3, 2, 2), 2, stride=s),
            lambda: _convpool.col2im(np.ones((2, 8)), (2, 3, 2, 2), 2, 2, 2),
        ),
        (
            lambda s: va.max_pool2d_backward(
                np.ones((2, 1, 1, 3)), np.ones((2, 1, 1, 3), int), IMG.shape, 2, stride=s
            ),
            lambda: _convpool.maxpool_backward(
                np.ones((2, 1, 1, 3)), np.ones((2, 1, 1, 3), np.intp), IMG.shape, 2, 5
            ),
        ),
    ],
    ids=[
        "gini leaf",
        "squared_error leaf",
        "max_pool2d stride",
        "im2col stride",
        "col2im stride",
        "backward stride",
    ],
)
def test_sizes_past_32_bits_give_the_result(call, same, size):
    found, expected = call(size), same()
    if expected is None:
        assert found is None
    else:
        assert all(map(same_bits, results(found), results(expected)))


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: va.KDTree(X).query(Y, k=s), "more than the 6 points"),
        (lambda s: va.im2col(IMG, 2, padding=s), "padding = .* is more than 1073741823"),
        (
            lambda s: va.col2im(np.ones((40, 12)), IMG.shape, 2, padding=s),
            "is more than 1073741823",
        ),
        (lambda s: va.im2col(IMG, s), "kernel_size = .* is more than 2147483647"),
        (lambda s: va.max_pool2d(IMG, (s, s)), "kernel_size = .* is more than 2147483647"),
        (
            lambda s: va.col2im(np.ones((0, 4)), (0, s * 2**32, 2, 1), 2),
            r"shape\[1\] = .* is more than",
        ),
    ],
)
def test_sizes_past_32_bits_get_the_documented_error(call, message, size):
    with pytest.raises(ValueError, match=message):
        call(size)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: va.max_pool2d(HUGE_ROWS, 1, stride=2**31), "stride = 2147483648 is more than"),
        (lambda: va.im2col(HUGE_ROWS, (2**31, 1)), "kernel_size = 2147483648 is more than"),
        (
            lambda: va.im2col(np.zeros((0, 2**16, 2**16, 1)), 2**16),
            r"kh\*kw = 4294967296 does not fit in a 32-bit integer",
        ),
    ],
    ids=["windows 2**31 apart", "window of 2**31 rows", "window of 2**32 elements"],
)
def test_sizes_the_kernels_cannot_take_get_the_documented_error(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize(
    "shape", [(2, 1, 100, 64), (2, 7, 7, 512), (2, 4, 4, 256), (2, 4, 8, 512), (2, 32, 48, 3)]
)
def test_channels_last_batches_pass_the_channels_first_guard(shape):
    assert va.max_pool2d(np.zeros(shape), 1)[0].shape == shape


CHANNELS_FIRST = rng.standard_normal((2, 3, 8, 8))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: va.pairwise_distances(X, rng.random((2, 4))), ValueError, "X has 3, Y has 4"),
        (lambda: va.pairwise_distances(X, Y[:, :2]), ValueError, "X has 3, Y has 2"),
        (lambda: va.pairwise_distances(X, metric="cosine"), ValueError, "metric must be one of"),
        (lambda: va.pairwise_distances(X[0]), ValueError, r"2-dimensional \(n, d\)"),
        (lambda: va.KDTree(X).query(Y, k=7), ValueError, "more than the 6 points"),
        (lambda: va.KDTree(X).query(Y, k=0), ValueError, "k must be at least 1"),
        (lambda: va.KDTree(X).query(Y, k=2.0), TypeError, "k must be an integer"),
        (lambda: va.KDTree(X).query(Y, k=True), TypeError, "not bool"),
        (lambda: va.im2col(CHANNELS_FIRST, 3), ValueError, r"channels-first.*transpose"),
        (lambda: va.max_pool2d(CHANNELS_FIRST, 2), ValueError, "channels-first"),
        (lambda: va.max_pool2d(np.zeros((1, 3, 32, 48)), 2), ValueError, "3, could be a colour"),
        (lambda: va.im2col(np.zeros((1, 2, 16, 20)), 2), ValueError, "channels-first"),
        (lambda: va.im2col(IMG, (2,)), ValueError, r"an int or a pair \(kh, kw\); got \(2,\)"),
        (lambda: va.max_pool2d(IMG, [2, 2, 2]), ValueError, "got \\[2, 2, 2\\]"),
        (lambda: va.col2im(np.ones((40, 12)), 5, 2), TypeError, "sequence of 4 sizes"),
        (
            lambda: va.KDTree(X).query([np.nan, 0, 0]),
            ValueError,
            r"Q must be finite: Q\[0\] is nan",
        ),
        (lambda: va.KDTree(X).query(Y - np.inf), ValueError, r"Q\[0, 0\] is -inf"),
        (lambda: va.im2col(IMG, 3, channels=4), ValueError, "has 3 channels"),
        (
            lambda: va.im2col(IMG, 6),
            ValueError,
            r"kh = 6 is larger than the image: H \+ 2\*pad is 5",
        ),
        (lambda: va.im2col(IMG, 2, padding=-1), ValueError, "padding must be at least 0"),
        (lambda: va.im2col(IMG, 2, stride=0), ValueError, "stride must be at least 1"),
        (lambda: va.col2im(np.ones((41, 12)), IMG.shape, 2), ValueError, r"shape \(40, 12\)"),
        (lambda: va.col2im(np.ones((40, 12)), IMG.shape[:3], 2), ValueError, "4 sizes"),
        (lambda: va.max_pool2d(IMG, (2, 3)), ValueError, "square"),
        (
            lambda: va.max_pool2d_backward(
                np.ones((2, 1, 3, 3)), np.zeros((2, 1, 3, 3)), IMG.shape, 2
            ),
            ValueError,
            r"grad must have shape \(2, 2, 3, 3\)",
        ),
        (
            lambda: va.max_pool2d_backward(
                np.ones((2, 2, 3, 3)), np.zeros((2, 2, 3, 3)), IMG.shape, 2
            ),
            TypeError,
            "argmax must hold integers",
        ),
        (lambda: va.best_split(X, LABELS[:5], criterion="gini"), ValueError, "y has 5 entries"),
        (lambda: va.best_split(X, [], criterion="gini"), ValueError, "y has 0 entries"),
        (
            lambda: va.best_split(X, [0.0, 1, 2, np.nan, 4, 5], criterion="squared_error"),
            ValueError,
            r"y must be finite: y\[3\] is nan",
        ),
        (
            lambda: va.best_split(X, np.r_[X[1:, 0], np.inf], criterion="squared_error"),
            ValueError,
            r"y\[5\] is inf",
        ),
        (
            lambda: va.best_split(X, LABELS.astype(np.uint64) << np.uint64(63), criterion="gini"),
            ValueError,
            r"y\[1\] = 9223372036854775808 is past the int64 range",
        ),
        (
            lambda: va.max_pool2d_backward(
                np.ones((2, 2, 3, 3)), np.full((2, 2, 3, 3), 2**64 - 1, np.uint64), IMG.shape, 2
            ),
            ValueError,
            r"argmax\[0, 0, 0, 0\] = 18446744073709551615",
        ),
        (lambda: va.best_split(X, X[:, 0], criterion="gini"), TypeError, "np.unique"),
        (lambda: va.best_split(X, LABELS, criterion="entropy"), ValueError, "criterion must be"),
        (lambda: va.best_split(X, LABELS), TypeError, "criterion"),
        (
            lambda: va.best_split(X, LABELS, criterion="gini", min_samples_leaf=0),
            ValueError,
            "min_samples_leaf must be at least 1",
        ),
    ],
)
def test_refused_with_what_went_wrong(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize(
    "public, kernel",
    [
        (lambda: va.im2col(IMG, 6), lambda: _convpool.im2col(IMG, 6, 6, 1, 0)),
        (lambda: va.im2col(IMG, (2, 9), padding=1), lambda: _convpool.im2col(IMG, 2, 9, 1, 1)),
        (
            lambda: va.col2im(np.ones((1, 108)), IMG.shape, 6),
            lambda: _convpool.col2im(np.ones((1, 108)), IMG.shape, 6, 6, 1, 0),
        ),
        (
            lambda: va.col2im(np.ones((1, 8)), IMG.shape, (8, 1), padding=1),
            lambda: _convpool.im2col(IMG, 8, 1, 1, 1),
        ),
        (lambda: va.max_pool2d(IMG, 6), lambda: _convpool.maxpool_forward(IMG, 6, 6)),
        (
            lambda: va.max_pool2d_backward(
                np.ones((2, 1, 1, 3)), np.zeros((2, 1, 1, 3), int), IMG.shape, 6
            ),
            lambda: _convpool.maxpool_forward(IMG, 6, 6),
        ),
    ],
    ids=["im2col", "im2col padded", "col2im", "col2im padded", "max_pool2d", "backward"],
)
def test_a_window_that_does_not_fit_is_refused_in_the_kernels_words(public, kernel):
    """One refusal, one message: the public layer asks the kernels' geometry."""
    with pytest.raises(ValueError) as found:
        public()
    with pytest.raises(ValueError) as expected:
        kernel()
    assert str(found.value) == str(expected.value)
    assert "is larger than the image" in str(found.value)


def test_a_channels_last_batch_of_a_channels_first_look_passes_when_named():
    cols, OH, OW = va.im2col(CHANNELS_FIRST, 3, channels=8)
    assert same_bits(cols, _convpool.im2col(CHANNELS_FIRST, 3, 3)[0])


def test_metric_names_are_one_list():
    assert typing.get_args(Metric) == tuple(METRICS)


def test_importing_the_package_loads_nothing(child):
    """Each public name is loaded on first use, from the module that defines
    it, and only that module is loaded; `import *` and dir() know them all."""
    out = child(
        """
        import sys, veldra, veldra.accel
        print(veldra.__version__ == veldra.accel.__version__, "numpy" in sys.modules)
        from veldra.accel import KDTree
        print(KDTree.__module__, "veldra.accel._conv" in sys.modules)
        namespace = {}
        exec("from veldra.accel import *", namespace)
        print(sorted(n for n in namespace if not n.startswith("_")) == veldra.accel.__all__)
        print(set(veldra.accel.__all__) <= set(dir(veldra.accel)))
        """
    )
    assert out.split() == ["True", "False", "veldra.accel._neighbors", "False", "True", "True"]
