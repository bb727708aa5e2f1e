"""Fuzzing of every kernel and of KnnIndex with generated arguments.

Each generated call must either return what a plain NumPy model of the
kernel computes, bit for bit, or raise one of the exceptions its arguments
call for (TypeError, ValueError, OverflowError, IndexError, MemoryError,
NameError). A crash, a hang, a wrong result or another exception fails.

The properties are the `fuzz_*` functions. `test_fuzz` runs each module's
group of them in a child interpreter, so that a segmentation fault or a
sanitizer abort fails that test instead of ending the whole run. Profiles
(registered in conftest.py): `fuzz` by default, `long` for release checks,
chosen with `--hypothesis-profile=long` or `VELDRA_FUZZ_PROFILE=long`.
`VELDRA_FUZZ_COUNTS=FILE` makes every child append the number of calls
each function received to FILE.
"""

import atexit
import collections
import importlib
import json
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st

import strategies as S

pytestmark = pytest.mark.filterwarnings("ignore")
np.seterr(all="ignore")  # the models overflow and divide by zero as the kernels do

DOCUMENTED = (TypeError, ValueError, OverflowError, IndexError, MemoryError, NameError)

# ---------------------------------------------------------------- harness

CALLS = collections.Counter()
_trace_fd = None


def _trace(name, args, kwargs):
    """Writes the call about to be made to VELDRA_FUZZ_TRACE, so that the
    arguments of a call that kills the process can be read afterwards."""
    global _trace_fd
    path = os.environ.get("VELDRA_FUZZ_TRACE")
    if not path:
        return
    if _trace_fd is None:
        _trace_fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    text = f"{name}(" + ", ".join([S.describe(a) for a in args] + [f"{k}={S.describe(v)}" for k, v in kwargs.items()]) + ")"
    data = text.encode(errors="replace")[:8000].ljust(8192)
    os.pwrite(_trace_fd, data, 0)


def _write_counts():
    path = os.environ.get("VELDRA_FUZZ_COUNTS")
    if path and CALLS:
        with open(path, "a") as f:
            f.write(json.dumps(dict(CALLS)) + "\n")


atexit.register(_write_counts)


def attempt(name, fn, args, kwargs=None):
    """Calls fn; returns (result, None) or (None, exception) for a documented
    exception. Anything else propagates and fails the property."""
    kwargs = kwargs or {}
    CALLS[name] += 1
    _trace(name, args, kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = fn(*args, **kwargs)
        except DOCUMENTED as e:
            CALLS[f"{name} -> {type(e).__name__}"] += 1
            return None, e
    CALLS[f"{name} -> result"] += 1
    return result, None


def check(name, fn, args, kwargs=None, *, must=(), may=(), verify=None):
    """One fuzz call. `must`: exception types the arguments call for (the call
    has to raise one of them); `may`: types that an out-of-contract but
    tolerated argument may raise instead of giving a correct result; with
    neither, the call must return a result that `verify` accepts."""
    snapshot = [np.array(a, copy=True) if isinstance(a, np.ndarray) else None for a in args]
    result, exc = attempt(name, fn, args, kwargs)
    for a, before in zip(args, snapshot):
        if before is not None and before.dtype.kind == "f":
            assert S.same_bits(a, before), f"{name} wrote into an argument"
    if exc is not None:
        allowed = tuple(set(must) | set(may))
        assert allowed and isinstance(exc, allowed), (
            f"{name} raised {type(exc).__name__}: {exc}; expected "
            + (f"one of {[t.__name__ for t in allowed]}" if allowed else "a result")
        )
        return None
    assert not must, f"{name} returned {result!r:.200} although the arguments call for {[t.__name__ for t in must]}"
    verify(result)
    return result


def array_problem(a, ndim, kind="f"):
    """The exception the frame raises for `a` as an array argument, or None."""
    if not isinstance(a, np.ndarray):
        return TypeError
    return None if S.accepted_view(a, ndim, kind) else ValueError


@st.composite
def call_shape(draw, names, args):
    """Positional, keyword or mixed binding of `args` to the parameters
    `names`; sometimes a binding error (extra, missing, duplicate or unknown
    argument), returned as TypeError in the third place."""
    style = draw(st.sampled_from(["pos"] * 14 + ["kw", "kw", "mixed", "mixed", "extra", "missing", "dup", "unknown"]))
    n = len(args)
    if style == "pos":
        return list(args), {}, None
    if style == "kw":
        return [], dict(zip(names, args)), None
    if style == "mixed":
        cut = draw(st.integers(0, n))
        return list(args[:cut]), dict(zip(names[cut:], args[cut:])), None
    if style == "extra":
        return list(args) + [None] * (len(names) - n + 1), {}, TypeError
    if style == "missing":
        return list(args[:-1]), {}, TypeError
    if style == "dup":
        return list(args), {names[0]: args[0]}, TypeError
    return list(args), {"Z": 1}, TypeError


class NumpyBinding:
    """Deletes the module global `np` for one call and restores it."""

    def __init__(self, module, delete):
        self.module, self.delete = module, delete

    def __enter__(self):
        if self.delete:
            del self.module.np

    def __exit__(self, *exc):
        self.module.np = np


# ---------------------------------------------------------------- _pairmetric

TERMS = {
    "pairwise_squared_euclidean": lambda diff: diff * diff,
    "pairwise_distances": lambda diff: diff * diff,
    "pairwise_manhattan_distances": np.abs,
}


def pairwise_model(name, X, Y):
    """The sequential sum over the features, in ascending order, of every
    (i, j); pow(sum, 0.5) for the Euclidean distance."""
    X, Y = np.asarray(X), np.asarray(Y)
    n, d = X.shape
    acc = np.zeros((n, Y.shape[0]))
    for k in range(d):
        acc = acc + TERMS[name](X[:, k][:, None] - Y[:, k][None, :])
    if name == "pairwise_distances":
        acc = np.array([math.pow(v, 0.5) for v in acc.ravel()]).reshape(acc.shape)
    return acc


@st.composite
def pairwise_sizes(draw):
    size = draw(st.sampled_from(["small"] * 6 + ["medium", "wide"]))
    if size == "small":
        n, m, d = draw(st.integers(0, 6)), draw(st.integers(0, 10)), draw(st.integers(0, 5))
    elif size == "medium":
        n, m, d = draw(st.integers(0, 20)), draw(st.integers(0, 40)), draw(st.integers(0, 40))
    else:  # past the blocks of Y rows that stay in cache together
        n, m, d = draw(st.integers(1, 5)), draw(st.integers(100, 140)), draw(st.integers(250, 320))
    extra = draw(st.sampled_from([0, 0, 0, 1, 3, -1, -2]))
    return n, m, d, max(d + extra, 0)


@given(data=st.data(), name=st.sampled_from(sorted(TERMS)))
def fuzz_pairmetric(data, name):
    from veldra.accel import _pairmetric as pm

    n, m, d, dy = data.draw(pairwise_sizes(), "sizes")
    X = data.draw(S.any_array_arg(S.float_array((n, d), matrix=True), 2), "X")
    Y = data.draw(S.any_array_arg(S.float_array((m, dy), matrix=True), 2), "Y")
    args, kwargs, binding = data.draw(call_shape(["X", "Y"], (X, Y)), "binding")
    delete_np = data.draw(st.integers(0, 15)) == 0
    must = {e for e in (binding, array_problem(X, 2), array_problem(Y, 2)) if e}
    if not must and Y.shape[1] < X.shape[1]:
        must.add(ValueError)  # refused: the rows of Y lack features
    if delete_np:
        must.add(NameError)

    def verify(out):
        assert type(out) is np.ndarray and out.dtype == np.float64 and out.flags.c_contiguous
        assert out.shape == (X.shape[0], Y.shape[0])
        assert S.same_bits(out, pairwise_model(name, X, Y))

    with NumpyBinding(pm, delete_np):
        check(name, getattr(pm, name), args, kwargs, must=must, verify=verify)


# ---------------------------------------------------------------- _knnindex


def sq_distances(Xf, Qf):
    """Squared distances of every query row to every point, each summed from
    0.0 over the coordinates in ascending order."""
    D = np.zeros((Qf.shape[0], Xf.shape[0]))
    for j in range(Xf.shape[1]):
        diff = Qf[:, j][:, None] - Xf[:, j][None, :]
        D = D + diff * diff
    return D


def as_points(obj):
    """What NumPy's forced-cast conversion makes of `obj`, or None."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return np.array(obj, dtype=np.float64)
        except Exception:
            return None


@st.composite
def point_sets(draw, n, d, tie_heavy=False):
    """Points as the binding may receive them: float64 arrays in any layout,
    other numeric dtypes, nested lists, or things that are not points."""
    good = S.float_array((n, d), special=False, matrix=True)
    kind = draw(st.sampled_from(["good"] * 8 + ["int", "float32", "list", "special", "other"]))
    if kind == "good":
        return draw(good)
    if kind == "int":
        return draw(S.float_values((n, d), special=False)).astype(draw(st.sampled_from([np.int32, np.int64, np.uint8])))
    if kind == "float32":
        return draw(S.float_values((n, d), special=False)).astype(np.float32)
    if kind == "list":
        return draw(S.float_values((n, d), special=False)).tolist()
    if kind == "special":
        return draw(S.float_array((n, d)))
    return draw(st.one_of(S.other_dtype_array(2), S.wrong_ndim_array(2), S.non_array(2), st.just([[1.0], [1.0, 2.0]])))


NEIGHBOURS = S.int_args(st.integers(-2, 12))


@given(data=st.data())
def fuzz_knnindex(data):
    from veldra.accel._knnindex import KnnIndex

    n = data.draw(st.sampled_from([0, 1, 2, 3]) | st.integers(0, 40) | st.integers(40, 300), "n")
    d = data.draw(st.sampled_from([0, 1, 2, 3]) | st.integers(0, 9), "d")
    X = data.draw(point_sets(n, d), "X")
    Xf = as_points(X)
    if Xf is None:
        must = {TypeError}
    elif Xf.ndim != 2:
        must = {ValueError}
    elif np.isnan(Xf).any() or (Xf.shape[1] == 0 and Xf.shape[0] >= 2):
        must = {ValueError}  # refused: no order among NaN, no split without a coordinate
    else:
        must = set()
    index = check("KnnIndex", KnnIndex, [X], must=must, verify=lambda r: None)
    if index is None:
        return
    n, d = Xf.shape
    for _ in range(data.draw(st.integers(1, 3), "queries")):
        m = data.draw(st.integers(0, 12), "m")
        dq = data.draw(st.sampled_from([d] * 6 + [d + 1, max(d - 1, 0)]), "dq")
        Q = data.draw(point_sets(m, dq), "Q")
        k = data.draw(NEIGHBOURS, "k")
        Qf = as_points(Q)
        kv = S.pybind_int32(k)
        must, may = set(), set()
        if Qf is None or not isinstance(kv, int):
            must.add(TypeError)
        elif Qf.ndim != 2 or Qf.shape[1] != d:
            must.add(ValueError)
        elif min(kv, n) < 0:
            must.add(ValueError)  # NumPy refuses the negative dimension
        elif kv == 0 and n > 0 and Qf.shape[0] > 0:
            may.add(ValueError)  # k = 0: refused, or empty rows
        style = data.draw(st.sampled_from(["pos"] * 8 + ["kw", "few", "many"]), "binding")
        args, kwargs = [Q, k], {}
        if style == "kw":
            args, kwargs = [], {"Q": Q, "k": k}
        elif style == "few":
            args = [Q]
        elif style == "many":
            args = [Q, k, 1]
        if style != "pos":
            must, may = {TypeError}, set()

        def verify(result):
            idx, dst = result
            kk = min(kv, n)
            assert type(idx) is np.ndarray and type(dst) is np.ndarray
            assert idx.dtype == np.int32 and dst.dtype == np.float64
            assert idx.shape == dst.shape == (Qf.shape[0], kk)
            assert idx.flags.c_contiguous and dst.flags.c_contiguous
            D = sq_distances(Xf, Qf)
            for i in range(Qf.shape[0]):
                row = idx[i].astype(np.int64)
                assert ((row >= 0) & (row < n)).all() and len(set(row.tolist())) == kk, f"row {i}: {row}"
                assert S.same_bits(dst[i], D[i, row]), f"row {i}: distances do not belong to the indices"
                if not np.isnan(D[i]).any():
                    assert S.same_bits(dst[i], np.sort(D[i])[:kk]), f"row {i}: not the {kk} nearest"

        check("KnnIndex.query", index.query, args, kwargs, must=must, may=may, verify=verify)


# ---------------------------------------------------------------- the runner

GROUPS = ["pairmetric", "knnindex"]


def _profile(config):
    return config.getoption("hypothesis_profile", None) or os.environ.get("VELDRA_FUZZ_PROFILE") or "fuzz"


@pytest.mark.parametrize("group", GROUPS)
def test_fuzz(group, request, tmp_path):
    profile = _profile(request.config)
    trace = tmp_path / "last-call"
    env = dict(os.environ, VELDRA_FUZZ_TRACE=str(trace))
    cmd = [
        sys.executable, "-X", "faulthandler", "-m", "pytest", __file__, "-q", "-p", "no:cacheprovider",
        "-o", "python_functions=fuzz_*", "-k", f"fuzz_{group}", f"--hypothesis-profile={profile}",
    ]
    timeout = 6 * 3600 if profile == "long" else 1200
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    if proc.returncode != 0:
        last = trace.read_text(errors="replace").rstrip() if trace.exists() else "(none)"
        pytest.fail(
            f"fuzz group {group} exited with {proc.returncode}\nlast call: {last}\n"
            f"--- stdout\n{proc.stdout[-6000:]}\n--- stderr\n{proc.stderr[-6000:]}",
            pytrace=False,
        )
    assert "passed" in proc.stdout and "no tests ran" not in proc.stdout, proc.stdout
