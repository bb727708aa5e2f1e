"""The frame shared by the array-kernel modules: function objects, argument
binding, typed array views, calls through the module global `np`, traceback
entries and module initialisation. Exercised through `_pairmetric`; the
per-module tables cover the other modules."""

import importlib
import inspect
import math
import pickle
import re
import warnings

import numpy as np
import pytest

from veldra.accel import _convpool as cp
from veldra.accel import _pairmetric as pm

from helpers import same_bits
from strategies import Index, IntLike, Sub, UnalignedNumpy, misaligned

SIGNATURES = {
    "veldra.accel._pairmetric": {
        "pairwise_squared_euclidean": (["X", "Y"], None),
        "pairwise_distances": (["X", "Y"], None),
        "pairwise_manhattan_distances": (["X", "Y"], None),
    },
    "veldra.accel._convpool": {
        "im2col": (["X", "kh", "kw", "stride", "pad"], (1, 0)),
        "col2im": (["cols", "shape", "kh", "kw", "stride", "pad"], (1, 0)),
        "maxpool_forward": (["X", "k", "stride"], None),
        "maxpool_backward": (["grad", "argmax", "shape", "k", "stride"], None),
    },
    "veldra.accel._splitscan": {
        "_best_split_classifier": (["X", "y", "min_samples_leaf"], None),
        "_best_split_regressor": (["X", "y", "min_samples_leaf"], None),
    },
}
FUNCTIONS = [(mod, name, *sig) for mod, funcs in SIGNATURES.items() for name, sig in funcs.items()]


def a2(n=2, d=2):
    return np.arange(n * d, dtype=np.float64).reshape(n, d)


def traceback_entries(exc):
    tb, out = exc.__traceback__, []
    while tb:
        out.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return out[1:]  # drop the test's own frame


@pytest.mark.parametrize("module, name, params, defaults", FUNCTIONS)
def test_function_objects(module, name, params, defaults):
    mod = importlib.import_module(module)
    f = getattr(mod, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, module)
    assert f.__defaults__ == defaults
    sig = inspect.signature(f)
    assert list(sig.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert all(p.annotation is p.empty for p in sig.parameters.values())
    assert [p.default for p in sig.parameters.values() if p.default is not p.empty] == list(
        defaults or ()
    )
    assert pickle.loads(pickle.dumps(f)) is f


@pytest.mark.parametrize("module, functions", list(SIGNATURES.items()))
def test_module_namespace(module, functions):
    mod = importlib.import_module(module)
    # Functions in source order; np before them unless a test has rebound it.
    names = [k for k in vars(mod) if not k.startswith("__")]
    assert sorted(names) == sorted(["np", *functions])
    assert [k for k in names if k != "np"] == list(functions)
    assert mod.np is np and mod.__builtins__ is __import__("builtins")
    assert mod.__doc__ and mod.__doc__.count(".") == 1


def test_pairmetric_functions_have_no_doc():
    assert all(getattr(pm, name).__doc__ is None for name in SIGNATURES["veldra.accel._pairmetric"])


BINDING_ERRORS = [
    ((a2(),), {}, "pairwise_distances() takes exactly 2 positional arguments (1 given)"),
    ((a2(), a2(), a2()), {}, "pairwise_distances() takes exactly 2 positional arguments (3 given)"),
    ((), {"Y": a2()}, "pairwise_distances() takes exactly 2 positional arguments (0 given)"),
    ((a2(),), {"X": a2()}, "pairwise_distances() got multiple values for keyword argument 'X'"),
    ((a2(),), {"Y": a2(), "Z": 1}, "pairwise_distances() got an unexpected keyword argument 'Z'"),
    # Keywords are checked before missing parameters are looked for.
    ((), {"Z": 1}, "pairwise_distances() got an unexpected keyword argument 'Z'"),
    (
        (a2(), a2(), a2()),
        {"Z": 1},
        "pairwise_distances() takes exactly 2 positional arguments (3 given)",
    ),
]


@pytest.mark.parametrize("args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        pm.pairwise_distances(*args, **kwargs)
    assert str(info.value) == message
    [(name, filename, _)] = traceback_entries(info.value)
    assert name == "veldra.accel._pairmetric.pairwise_distances"
    assert filename == "veldra/accel/_pairmetric.cpp"


def test_keywords_bind_like_positions():
    X, Y = a2(3, 2), a2(4, 2) + 0.5
    expected = pm.pairwise_distances(X, Y)

    class Name(str):
        pass

    for result in (
        pm.pairwise_distances(X=X, Y=Y),
        pm.pairwise_distances(Y=Y, X=X),
        pm.pairwise_distances(X, Y=Y),
        pm.pairwise_distances(**{Name("X"): X, "Y": Y}),
        pm.pairwise_distances.__call__(*(X,), **{"Y": Y}),
    ):
        assert np.array_equal(result, expected)


VIEW_ERRORS = [
    (np.zeros(3), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (np.zeros((2, 2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
    (
        np.zeros(3, np.float32),
        ValueError,
        "Buffer has wrong number of dimensions (expected 2, got 1)",
    ),
    (
        np.zeros((2, 2), np.float32),
        ValueError,
        "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'",
    ),
    (
        np.zeros((2, 2), np.int64),
        ValueError,
        "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'",
    ),
    (
        np.zeros((2, 2), np.uint64),
        ValueError,
        "Buffer dtype mismatch, expected 'DTYPE_t' but got 'unsigned long'",
    ),
    (
        np.zeros((2, 2), np.bool_),
        ValueError,
        "Buffer dtype mismatch, expected 'DTYPE_t' but got 'bool'",
    ),
    (
        np.zeros((2, 2), np.longdouble),
        ValueError,
        "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long double'",
    ),
    (
        np.zeros((2, 2), np.complex128),
        ValueError,
        "Buffer dtype mismatch, expected 'DTYPE_t' but got 'complex double'",
    ),
    (
        np.zeros((2, 2), object),
        ValueError,
        "Buffer dtype mismatch, expected 'DTYPE_t' but got Python object",
    ),
    (
        np.zeros((2, 2), np.float16),
        ValueError,
        "Does not understand character buffer dtype format string ('e')",
    ),
    (
        np.zeros((2, 2), ">f8"),
        ValueError,
        "Big-endian buffer not supported on little-endian compiler",
    ),
    (
        np.zeros((2, 2), [("a", "f8"), ("b", "f8")]),
        ValueError,
        "Buffer dtype mismatch, expected end but got 'double'",
    ),
    (
        np.zeros((2, 2), np.dtype({"names": ["a"], "formats": ["f8"], "itemsize": 16})),
        ValueError,
        "Item size of buffer (16 bytes) does not match size of 'DTYPE_t' (8 bytes)",
    ),
    (
        np.zeros((2, 2), "S8"),
        ValueError,
        "Buffer dtype mismatch, expected 'DTYPE_t' but got a string",
    ),
]


@pytest.mark.parametrize("X, error, message", VIEW_ERRORS)
def test_view_errors(X, error, message):
    with pytest.raises(error) as info:
        pm.pairwise_squared_euclidean(X, a2())
    assert str(info.value) == message
    [(name, filename, line)] = traceback_entries(info.value)
    assert (name, filename) == (
        "veldra.accel._pairmetric.pairwise_squared_euclidean",
        "veldra/accel/_pairmetric.cpp",
    )
    assert line > 0


@pytest.mark.parametrize("bad", [[[1.0, 2.0]], None, (1.0,), memoryview(b"x")])
def test_type_test_comes_first_and_adds_no_entry(bad):
    with pytest.raises(TypeError) as info:
        pm.pairwise_distances(np.zeros((2, 2), np.float32), bad)
    assert str(info.value) == (
        f"Argument 'Y' has incorrect type (expected numpy.ndarray, got {type(bad).__name__})"
    )
    assert traceback_entries(info.value) == []


def test_accepted_arrays_are_read_in_place():
    base = np.arange(84, dtype=np.float64).reshape(7, 12) * 0.37
    ro = base.copy()
    ro.flags.writeable = False
    Y = base[1:5, 2:5] - 3.0
    for X in (base[:, ::4], base.T[:5, ::-3], ro[:, :3], base[:, 3:6].view(Sub), base[::-2, 6:9]):
        expected = pm.pairwise_manhattan_distances(np.ascontiguousarray(X), np.ascontiguousarray(Y))
        assert np.array_equal(pm.pairwise_manhattan_distances(X, Y), expected)
        assert np.array_equal(pm.pairwise_manhattan_distances(Y, X), expected.T)


def _unaligned_calls():
    """(module, function, arguments) of every kernel, with arrays the fast
    paths take when they are aligned."""
    rng = np.random.default_rng(11)
    X, Y = rng.standard_normal((5, 3)), rng.standard_normal((17, 3))
    # 21 channels: whole blocks of vectors, single vectors and a scalar tail
    # at every instruction-set level.
    batch = rng.standard_normal((2, 6, 6, 21))
    cols = rng.standard_normal((2 * 7 * 7, 2 * 2 * 21))
    argmax = rng.integers(0, 4, (2, 3, 3, 21))
    grad = rng.standard_normal((2, 3, 3, 21))
    points, labels, targets = rng.random((30, 3)), rng.integers(0, 3, 30), rng.random(30)
    calls = [("_pairmetric", name, (X, Y)) for name in SIGNATURES["veldra.accel._pairmetric"]]
    calls += [
        ("_convpool", "im2col", (batch, 2, 2, 1, 1)),
        ("_convpool", "col2im", (cols, batch.shape, 2, 2, 1, 1)),
        ("_convpool", "maxpool_forward", (batch, 2, 2)),
        ("_convpool", "maxpool_backward", (grad, argmax, batch.shape, 2, 2)),
        ("_splitscan", "_best_split_classifier", (points, labels, 1)),
        ("_splitscan", "_best_split_regressor", (points, targets, 1)),
    ]
    return calls


def _results(r):
    return [np.asarray(v) for v in (r if isinstance(r, tuple) else (r,))]


@pytest.mark.parametrize("where", ["inputs", "results"])
@pytest.mark.parametrize("module, name, args", _unaligned_calls())
def test_unaligned_arrays_give_the_same_bits(monkeypatch, module, name, args, where):
    mod = pytest.importorskip(f"veldra.accel.{module}")
    f = getattr(mod, name)
    expected = f(*args)
    if where == "inputs":
        args = [misaligned(a) if isinstance(a, np.ndarray) else a for a in args]
    else:  # every array that NumPy makes for the call is off alignment
        monkeypatch.setattr(mod, "np", UnalignedNumpy())
    got = f(*args)
    assert all(map(same_bits, _results(got), _results(expected)))


class LoggedRelease(np.ndarray):
    """An array that logs its name when a buffer of it is released (arrays
    that NumPy derives from it have none and log nothing)."""

    def __buffer__(self, flags):
        return memoryview(self.view(np.ndarray))

    def __release_buffer__(self, view):
        if hasattr(self, "name"):
            self.log.append(self.name)


def _release_calls():
    """(module, function, arrays by name, other arguments) of the functions
    that take more than one array."""
    rng = np.random.default_rng(12)
    X, Y = rng.standard_normal((4, 3)), rng.standard_normal((5, 3))
    grad, argmax = rng.standard_normal((1, 2, 2, 3)), rng.integers(0, 4, (1, 2, 2, 3))
    points = rng.standard_normal((20, 2))
    calls = [
        ("_pairmetric", name, {"X": X, "Y": Y}, ())
        for name in SIGNATURES["veldra.accel._pairmetric"]
    ]
    calls += [
        ("_convpool", "maxpool_backward", {"grad": grad, "argmax": argmax}, ((1, 4, 4, 3), 2, 2)),
        ("_splitscan", "_best_split_classifier", {"X": points, "y": rng.integers(0, 3, 20)}, (1,)),
        ("_splitscan", "_best_split_regressor", {"X": points, "y": rng.random(20)}, (1,)),
    ]
    return calls


@pytest.mark.parametrize("fails", [False, True], ids=["returns", "fails"])
@pytest.mark.parametrize("module, name, arrays, rest", _release_calls())
def test_views_are_released_in_the_order_of_acquisition(
    monkeypatch, module, name, arrays, rest, fails
):
    mod = pytest.importorskip(f"veldra.accel.{module}")
    log = []
    args = []
    for key, a in arrays.items():
        v = a.view(LoggedRelease)
        v.name, v.log = key, log
        args.append(v)
    if fails:  # after both arrays are viewed: np is looked up only then
        monkeypatch.delattr(mod, "np")
        with pytest.raises(NameError):
            getattr(mod, name)(*args, *rest)
    else:
        getattr(mod, name)(*args, *rest)
    assert log == list(arrays)


@pytest.fixture
def restore_np():
    yield
    pm.np = np
    import builtins

    builtins.__dict__.pop("np", None)


def test_np_is_looked_up_at_each_call(restore_np):
    calls = []

    class Shim:
        float64 = np.float64

        def empty(self, shape, dtype):
            calls.append((shape, dtype))
            return np.full(shape, -1.0)

    pm.np = Shim()
    assert pm.pairwise_squared_euclidean(a2(), a2()).shape == (2, 2)
    assert calls == [((2, 2), np.float64)]


def test_deleted_np_raises_name_error_after_argument_checks(restore_np):
    del pm.np
    with pytest.raises(TypeError, match="incorrect type"):
        pm.pairwise_distances([1], a2())
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        pm.pairwise_distances(np.zeros(2), a2())
    with pytest.raises(NameError) as info:
        pm.pairwise_distances(a2(), a2())
    assert str(info.value) == "name 'np' is not defined"
    assert traceback_entries(info.value)[0][0] == "veldra.accel._pairmetric.pairwise_distances"
    import builtins

    builtins.np = np  # the builtins are the fallback
    assert pm.pairwise_distances(a2(), a2()).shape == (2, 2)


def numpy_whose_empty_returns(result):
    class Shim:
        float64 = np.float64

        @staticmethod
        def empty(shape, dtype):
            return result

    return Shim


def read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "result, error, pattern",
    [
        ([[0.0]], TypeError, re.escape("Cannot convert list to numpy.ndarray")),
        (
            np.zeros((2, 2), np.float32),
            ValueError,
            re.escape("Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
        ),
        (
            np.zeros(4),
            ValueError,
            re.escape("Buffer has wrong number of dimensions (expected 2, got 1)"),
        ),
        (read_only(np.zeros((3, 2))), ValueError, "read-only"),  # the buffer provider's own error
        (
            np.zeros((1, 1)),
            ValueError,
            re.escape("np.empty returned an array of shape (1, 1), expected (3, 2)"),
        ),
    ],
)
def test_result_binding(restore_np, result, error, pattern):
    pm.np = numpy_whose_empty_returns(result)
    with pytest.raises(error, match=pattern):
        pm.pairwise_distances(a2(3), a2(2))


def test_numpy_errors_propagate():
    with pytest.raises(MemoryError):
        pm.pairwise_distances(np.zeros((2**21, 0)), np.zeros((2**21, 0)))


IMPORT_CHECKS = """
import sys, importlib
import veldra.accel._pairmetric as m
first = m
del sys.modules["veldra.accel._pairmetric"]
import veldra.accel._pairmetric as again
assert again is first, "re-import made a new module"
assert importlib.reload(first) is first
assert sys.modules["veldra.accel._pairmetric"] is first
assert first.__spec__.name == first.__name__ == "veldra.accel._pairmetric"
assert first.__file__.endswith(".so") and first.__package__ == "veldra.accel"
assert not hasattr(first, "__path__")
print("ok")
"""


def test_reimport_and_reload_keep_the_module(child):
    assert child(IMPORT_CHECKS) == "ok\n"


def test_import_with_warnings_as_errors(child):
    assert child("import veldra.accel._pairmetric; print('ok')", "-W", "error") == "ok\n"


def test_import_binds_numpy_when_not_yet_imported(child):
    out = child("""
        import sys
        import veldra.accel._pairmetric as m
        print(m.np is sys.modules["numpy"])
    """)
    assert out == "True\n"


def test_subinterpreter_is_refused(child):
    out = child("""
        import _interpreters
        import veldra.accel._pairmetric
        interp = _interpreters.create("legacy")
        err = _interpreters.run_string(interp, "import veldra.accel._pairmetric")
        print(err.type.__name__, err.msg, sep="|")
    """)
    assert out == (
        "ImportError|Interpreter change detected - this module can only be loaded into"
        " one interpreter per process.\n"
    )


def test_failed_numpy_import_text(child):
    out = child("""
        import sys
        sys.modules["numpy._core._multiarray_umath"] = None
        try:
            import veldra.accel._pairmetric
        except ImportError as e:
            print(str(e).startswith("numpy.core.multiarray failed to import"), e.__context__)
    """)
    assert out == "True None\n"


def test_each_module_carries_its_own_frame():
    modules = [importlib.import_module(m) for m in SIGNATURES]
    kinds = {type(getattr(mod, name)) for mod in modules for name in SIGNATURES[mod.__name__]}
    assert len(kinds) == len(modules)


INT_CONVERSIONS = [
    (3.7, None, None),
    (-2.9, None, None),
    (True, None, None),
    (np.int64(3), None, None),
    (np.uint8(3), None, None),
    (IntLike(3), None, None),
    (2**31 - 1, None, None),
    (-(2**31), None, None),
    ("3", TypeError, "an integer is required"),
    (Index(3), TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2**31, OverflowError, "value too large to convert to int"),
    (-(2**31) - 1, OverflowError, "value too large to convert to int"),
    (float(2**40), OverflowError, "value too large to convert to int"),
    (2**64, OverflowError, "Python int too large to convert to C long"),
    (IntLike("x"), TypeError, "__int__ returned non-int (type str)"),
    (math.nan, ValueError, "cannot convert float NaN to integer"),
    (math.inf, OverflowError, "cannot convert float infinity to integer"),
]


@pytest.mark.parametrize("value, error, message", INT_CONVERSIONS)
def test_int32_conversion(value, error, message):
    """Integer parameters are converted before the array type tests: a value
    that converts reaches the type test of X (given None here)."""
    expected_error, expected_message = (
        error or TypeError,
        message or ("Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)"),
    )
    with pytest.raises(expected_error) as info:
        cp.maxpool_forward(None, value, 1)
    assert str(info.value) == expected_message
    if error:
        assert traceback_entries(info.value)[0][0] == "veldra.accel._convpool.maxpool_forward"


def test_int_subclass_from_int_warns():
    with pytest.warns(
        DeprecationWarning, match=r"__int__ returned non-int \(type bool\)\.  The ability"
    ):
        with pytest.raises(TypeError, match="Argument 'X'"):
            cp.maxpool_forward(None, IntLike(True), 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            cp.maxpool_forward(None, IntLike(True), 1)


def test_functions_do_not_bind_as_methods():
    class Holder:
        f = pm.pairwise_distances

    assert Holder().f is pm.pairwise_distances
    assert inspect.isroutine(pm.pairwise_distances)
