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
each function received to FILE. A group that runs for more than a minute
says every minute which property it is at and how many examples that has
tried (invalid ones included).
"""

import atexit
import collections
import functools
import json
import os
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import strategies as S
from convpool_reference import col2im_ref, im2col_ref, pool_ref, unpool_ref
from helpers import same_bits
from knn_reference import distinct_columns, keys_distinct, ref_query, sq_distances
from pairmetric_reference import pairwise_ref
from split_reference import NONE3, ref_classifier, ref_regressor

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
    text = (
        f"{name}("
        + ", ".join(
            [S.describe(a) for a in args] + [f"{k}={S.describe(v)}" for k, v in kwargs.items()]
        )
        + ")"
    )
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
            assert same_bits(a, before), f"{name} wrote into an argument"
    if exc is not None:
        allowed = tuple(set(must) | set(may))
        assert allowed and isinstance(exc, allowed), (
            f"{name} raised {type(exc).__name__}: {exc}; expected "
            + (f"one of {[t.__name__ for t in allowed]}" if allowed else "a result")
        )
        return None
    assert not must, (
        f"{name} returned {result!r:.200} although the arguments call for {[t.__name__ for t in must]}"
    )
    verify(result)
    return result


def array_problem(a, ndim, kind="f"):
    """The exception the frame raises for `a` as an array argument, or None."""
    if not isinstance(a, np.ndarray):
        return TypeError
    return None if S.accepted_view(a, ndim, kind) else ValueError


@st.composite
def call_shape(draw, names, args, required=None):
    """Positional, keyword or mixed binding of `args` to the parameters
    `names`; sometimes a binding error (extra, missing, duplicate or unknown
    argument), returned as TypeError in the third place."""
    style = draw(
        st.sampled_from(
            ["pos"] * 14 + ["kw", "kw", "mixed", "mixed", "extra", "missing", "dup", "unknown"]
        )
    )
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
        return list(args[: (required or n) - 1]), {}, TypeError
    if style == "dup":
        return list(args), {names[0]: args[0]}, TypeError
    return list(args), {"Z": 1}, TypeError


class NumpyBinding:
    """Deletes the module global `np` for one call, or (drawn from `data`)
    binds it to S.UnalignedNumpy, and restores it."""

    def __init__(self, module, delete, data=None):
        self.module, self.delete = module, delete
        self.unaligned = not delete and data and data.draw(st.integers(0, 5), "unaligned") == 0

    def __enter__(self):
        if self.delete:
            del self.module.np
        elif self.unaligned:
            self.module.np = S.UnalignedNumpy()

    def __exit__(self, *exc):
        self.module.np = np


# ---------------------------------------------------------------- _pairmetric


def pairwise_model(name, X, Y):
    """The reference's distances; a record of one float64 field is read as
    that float64."""
    X, Y = (
        np.asarray(a).view(np.float64) if np.asarray(a).dtype.names else np.asarray(a)
        for a in (X, Y)
    )
    return pairwise_ref(name, X, Y)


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


def pairwise_fuzz(name, data):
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
        assert same_bits(out, pairwise_model(name, X, Y))

    with NumpyBinding(pm, delete_np, data):
        check(name, getattr(pm, name), args, kwargs, must=must, verify=verify)


@given(data=st.data())
def fuzz_pairmetric_squared_euclidean(data):
    pairwise_fuzz("pairwise_squared_euclidean", data)


@given(data=st.data())
def fuzz_pairmetric_distances(data):
    pairwise_fuzz("pairwise_distances", data)


@given(data=st.data())
def fuzz_pairmetric_manhattan(data):
    pairwise_fuzz("pairwise_manhattan_distances", data)


# ---------------------------------------------------------------- _knnindex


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
    """Points as the binding may receive them: float64 arrays in any layout
    (some with no value repeated in a column, where distances tie often),
    other numeric dtypes, nested lists, or things that are not points."""
    good = S.float_array((n, d), special=False, matrix=True)
    kind = draw(
        st.sampled_from(
            ["good"] * 5 + ["distinct"] * 3 + ["int", "float32", "list", "special", "other"]
        )
    )
    if kind == "good":
        return draw(good)
    if kind == "distinct":
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        return draw(S.laid_out(distinct_columns(rng, n, d) / draw(st.sampled_from([1.0, 2.0]))))
    if kind == "int":
        return draw(S.float_values((n, d), special=False)).astype(
            draw(st.sampled_from([np.int32, np.int64, np.uint8]))
        )
    if kind == "float32":
        return draw(S.float_values((n, d), special=False)).astype(np.float32)
    if kind == "list":
        return draw(S.float_values((n, d), special=False)).tolist()
    if kind == "special":
        return draw(S.float_array((n, d)))
    return draw(
        st.one_of(
            S.other_dtype_array(2),
            S.wrong_ndim_array(2),
            S.non_array(2),
            st.just([[1.0], [1.0, 2.0]]),
        )
    )


# Half the time one to three: where the order of ties decides the result.
NEIGHBOURS = S.int_args(st.integers(-2, 12) | st.integers(1, 3))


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
        if n and dq == d and data.draw(st.integers(0, 4), "stored points") == 0:
            # Stored points as queries: each lies on its own node's splitting
            # plane, where the left side is searched first.
            Q = data.draw(S.laid_out(Xf[data.draw(st.lists(st.integers(0, n - 1), max_size=m))]))
        else:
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
            D = sq_distances(Qf, Xf)
            for i in range(Qf.shape[0]):
                row = idx[i].astype(np.int64)
                assert ((row >= 0) & (row < n)).all() and len(set(row.tolist())) == kk, (
                    f"row {i}: {row}"
                )
                assert same_bits(dst[i], D[i, row]), (
                    f"row {i}: distances do not belong to the indices"
                )
                if not np.isnan(D[i]).any():
                    assert same_bits(dst[i], np.sort(D[i])[:kk]), f"row {i}: not the {kk} nearest"
            if kk > 0 and keys_distinct(Xf):
                # Where the model builds the same tree: the same neighbours in
                # the same order, ties included.
                want_idx, want_dst = ref_query(Xf, Qf, kk)
                assert np.array_equal(idx, want_idx), f"indices {idx} != model's {want_idx}"
                assert same_bits(dst, want_dst), f"distances {dst} != model's {want_dst}"

        check("KnnIndex.query", index.query, args, kwargs, must=must, may=may, verify=verify)


# ---------------------------------------------------------------- _convpool

SIDE = st.integers(-1, 7)


@st.composite
def batch_shape(draw, max_side=7):
    """(N, H, W, C): often small, sometimes many channels (eight at a time in
    the pooling loops)."""
    N = draw(st.integers(0, 3))
    H, W = draw(st.integers(0, max_side)), draw(st.integers(0, max_side))
    C = draw(st.sampled_from([0, 1, 2, 3]) | st.integers(0, 19))
    return N, H, W, C


def ints(*values):
    """The frame's conversions of `values`; the first exception type, if any."""
    out = [S.frame_int(v) for v in values]
    errors = {v for v in out if isinstance(v, type)}
    return out, errors


@given(data=st.data())
def fuzz_convpool_im2col(data):
    from veldra.accel import _convpool as cp

    shape = data.draw(batch_shape(), "shape")
    X = data.draw(S.any_array_arg(S.float_array(shape), 4), "X")
    raw = [data.draw(S.int_args(st.integers(1, 5)), name) for name in ("kh", "kw")]
    raw += [
        data.draw(S.int_args(st.integers(1, 3)), "stride"),
        data.draw(S.int_args(st.integers(-1, 3)), "pad"),
    ]
    given_ = data.draw(
        st.integers(2, 4), "arguments given"
    )  # stride and pad may take their defaults
    (kh, kw, stride, pad), must = ints(*raw[:given_], *[(1, 0)[i - 2] for i in range(given_, 4)])
    args, kwargs, binding = data.draw(
        call_shape(["X", "kh", "kw", "stride", "pad"][: given_ + 1], (X, *raw[:given_]), 3),
        "binding",
    )
    delete_np = data.draw(st.integers(0, 15)) == 0
    must |= {e for e in (binding, array_problem(X, 4)) if e}
    may = set()
    if not must:
        N, H, W, C = X.shape
        if not -(2**31) <= 2 * pad < 2**31:
            must |= {ValueError, MemoryError}  # 2*pad leaves the 32-bit range of the size formulas
        elif stride < 1 or kh < 1 or kw < 1 or kh > H + 2 * pad or kw > W + 2 * pad:
            must.add(ValueError)  # windows outside the padded image, or no step
        elif N * (H + 2 * pad) * (W + 2 * pad) * C > 10**7 or kh * kw * C * N > 10**7:
            may |= {MemoryError, ValueError}
        elif pad <= 0 and not X.flags.writeable and X.flags.c_contiguous:
            may.add(ValueError)  # a read-only batch used in place
    if delete_np:
        must.add(NameError)

    def verify(result):
        cols, OH, OW = result
        ref, rOH, rOW = im2col_ref(X, kh, kw, stride, pad)
        assert type(OH) is int and type(OW) is int and (OH, OW) == (rOH, rOW)
        assert type(cols) is np.ndarray and cols.dtype == np.float64 and cols.flags.c_contiguous
        assert same_bits(cols, ref)
        assert not np.shares_memory(cols, X)

    with NumpyBinding(cp, delete_np, data):
        check("im2col", cp.im2col, args, kwargs, must=must, may=may, verify=verify)


@st.composite
def shape_arg(draw, dims):
    """The shape argument: a tuple, list or integer array of `dims`, items of
    other integer-like types, too few items, or no sequence at all."""
    kind = draw(
        st.sampled_from(["tuple"] * 16 + ["list", "array", "items", "short", "long", "none"])
    )
    if kind == "tuple":
        return tuple(dims)
    if kind == "list":
        return list(dims)
    if kind == "array":
        return np.array(dims, dtype=np.int64)
    if kind == "items":
        return tuple(
            draw(
                st.sampled_from(
                    [v, np.int64(v), v + 0.5, S.Index(v), str(v), -v - 1, 2**40 + v, 2**64]
                )
            )
            for v in dims
        )
    if kind == "short":
        return tuple(dims[: draw(st.integers(0, 3))])
    if kind == "long":
        return tuple(dims) + (99,)
    return None


def shape_items(shape):
    """The four items as the kernels read them: ints, or the exception."""
    try:
        items = [shape[i] for i in range(4)]
    except Exception as e:
        return None, type(e)
    out = [S.frame_int(v, bits=64) for v in items]
    errors = [v for v in out if isinstance(v, type)]
    return (None, errors[0]) if errors else (out, None)


@given(data=st.data())
def fuzz_convpool_col2im(data):
    from veldra.accel import _convpool as cp

    N, H, W, C = data.draw(batch_shape(), "batch")
    raw = [data.draw(S.int_args(st.integers(1, 4)), name) for name in ("kh", "kw")]
    raw += [
        data.draw(S.int_args(st.integers(1, 3)), "stride"),
        data.draw(S.int_args(st.integers(-1, 3)), "pad"),
    ]
    (kh, kw, stride, pad), must = ints(*raw)
    # cols sized for the windows that the parameters describe, give or take
    fit = [v if isinstance(v, int) else 1 for v in (kh, kw, stride, pad)]
    fit = [min(max(v, lo), hi) for v, lo, hi in zip(fit, (1, 1, 1, -3), (8, 8, 8, 8))]
    OH = max((H + 2 * fit[3] - fit[0]) // fit[2] + 1, 0)
    OW = max((W + 2 * fit[3] - fit[1]) // fit[2] + 1, 0)
    rows = max(N * OH * OW + data.draw(st.sampled_from([0, 0, 0, 1, 2, -1])), 0)
    width = max(fit[0] * fit[1] * C + data.draw(st.sampled_from([0, 0, 0, 1, 3, -1])), 0)
    cols = data.draw(S.any_array_arg(S.float_array((rows, width), matrix=True), 2), "cols")
    shape = data.draw(shape_arg((N, H, W, C)), "shape")
    args, kwargs, binding = data.draw(
        call_shape(["cols", "shape", "kh", "kw", "stride", "pad"], (cols, shape, *raw), 4),
        "binding",
    )
    delete_np = data.draw(st.integers(0, 15)) == 0
    must |= {e for e in (binding, array_problem(cols, 2)) if e}
    may = set()
    if not must:
        dims, error = shape_items(shape)
        if error:
            must.add(error)
        else:
            N, H, W, C = dims
            Hp, Wp = H + 2 * pad, W + 2 * pad
            if not -(2**31) <= 2 * pad < 2**31:
                must |= {ValueError, MemoryError}
            elif min(N, Hp, Wp, C) < 0:
                must.add(ValueError)  # NumPy: negative dimensions
            elif N * Hp * Wp * C > 10**7:
                must |= {MemoryError, ValueError}
            elif max(N, Hp, Wp, C) > 2**40:
                may |= {MemoryError, ValueError}  # an empty batch with a huge side
            elif stride < 1 or kh < 1 or kw < 1 or kh > Hp or kw > Wp:
                must.add(ValueError)
            else:
                OH, OW = (Hp - kh) // stride + 1, (Wp - kw) // stride + 1
                if cols.shape[0] < N * OH * OW or cols.shape[1] < kh * kw * C:
                    must.add(ValueError)  # fewer rows or columns than the windows
                elif not cols.flags.writeable:
                    may.add(ValueError)
    if delete_np:
        must.add(NameError)

    def verify(out):
        assert isinstance(out, np.ndarray) and out.dtype == np.float64
        assert same_bits(out, col2im_ref(cols, (N, H, W, C), kh, kw, stride, pad))
        assert not np.shares_memory(out, cols)
        if pad > 0:
            assert out.base is not None and out.base.shape == (N, H + 2 * pad, W + 2 * pad, C)
        else:
            assert type(out) is np.ndarray and out.flags.c_contiguous

    with NumpyBinding(cp, delete_np, data):
        check("col2im", cp.col2im, args, kwargs, must=must, may=may, verify=verify)


@given(data=st.data())
def fuzz_convpool_maxpool_forward(data):
    from veldra.accel import _convpool as cp

    shape = data.draw(batch_shape(), "shape")
    X = data.draw(S.any_array_arg(S.float_array(shape), 4), "X")
    raw = [
        data.draw(S.int_args(st.integers(1, 4)), "k"),
        data.draw(S.int_args(st.integers(1, 3)), "stride"),
    ]
    (k, stride), must = ints(*raw)
    args, kwargs, binding = data.draw(call_shape(["X", "k", "stride"], (X, *raw)), "binding")
    delete_np = data.draw(st.integers(0, 15)) == 0
    must |= {e for e in (binding, array_problem(X, 4)) if e}
    may = set()
    if not must:
        N, H, W, C = X.shape
        if stride < 1 or k < 1 or k > H or k > W:
            must.add(ValueError)
        elif not X.flags.writeable and X.flags.c_contiguous:
            may.add(ValueError)
    if delete_np:
        must.add(NameError)

    def verify(result):
        out, argmax = result
        ref_out, ref_arg = pool_ref(X, k, stride)
        assert type(out) is np.ndarray and type(argmax) is np.ndarray
        assert out.dtype == np.float64 and argmax.dtype == np.intp
        assert out.flags.c_contiguous and argmax.flags.c_contiguous
        assert same_bits(out, ref_out) and np.array_equal(argmax, ref_arg)

    with NumpyBinding(cp, delete_np, data):
        check(
            "maxpool_forward", cp.maxpool_forward, args, kwargs, must=must, may=may, verify=verify
        )


@st.composite
def argmax_arg(draw, shape, k):
    """Window positions for `shape`: in range mostly, sometimes one entry out
    of range; int64 or intp arrays in any layout, or another dtype."""
    kk = max(k, 1) ** 2
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    a = rng.integers(0, kk, shape) if kk < 2**62 else np.zeros(shape, dtype=np.int64)
    if a.size and draw(st.integers(0, 5)) == 0:
        a.flat[draw(st.integers(0, a.size - 1))] = draw(
            st.sampled_from([-1, kk, kk + 5, -(2**63), 2**63 - 1])
        )
    kind = draw(st.sampled_from(["good"] * 8 + ["int32", "float", "other"]))
    if kind == "int32":
        return a.astype(np.int32)
    if kind == "float":
        return a.astype(np.float64)
    if kind == "other":
        return draw(st.one_of(S.wrong_ndim_array(4, np.intp), S.non_array(4)))
    return draw(S.laid_out(a.astype(draw(st.sampled_from([np.intp, np.int64, np.dtype("<i8")])))))


@given(data=st.data())
def fuzz_convpool_maxpool_backward(data):
    from veldra.accel import _convpool as cp

    N, H, W, C = data.draw(batch_shape(), "batch")
    raw = [
        data.draw(S.int_args(st.integers(1, 4)), "k"),
        data.draw(S.int_args(st.integers(1, 3)), "stride"),
    ]
    (k, stride), must = ints(*raw)
    fk = min(max(k, 1), 8) if isinstance(k, int) else 2
    fs = min(max(stride, 1), 8) if isinstance(stride, int) else 1
    OH, OW = max((H - fk) // fs + 1, 0), max((W - fk) // fs + 1, 0)

    def varied(dims):  # mostly as given; else some axes one longer or shorter
        if data.draw(st.integers(0, 3)):
            return dims
        return tuple(max(v + data.draw(st.sampled_from([0, 0, 1, -1])), 0) for v in dims)

    gshape = varied((N, OH, OW, C))
    ashape = varied(gshape)
    grad = data.draw(S.any_array_arg(S.float_array(gshape), 4), "grad")
    argmax = data.draw(argmax_arg(ashape, fk), "argmax")
    shape = data.draw(shape_arg((N, H, W, C)), "shape")
    args, kwargs, binding = data.draw(
        call_shape(["grad", "argmax", "shape", "k", "stride"], (grad, argmax, shape, *raw)),
        "binding",
    )
    delete_np = data.draw(st.integers(0, 15)) == 0
    must |= {e for e in (binding, array_problem(grad, 4), array_problem(argmax, 4, "i")) if e}
    may = set()
    if not must:
        dims, error = shape_items(shape)
        if error:
            must.add(error)
        else:
            N, H, W, C = dims
            OH, OW = grad.shape[1], grad.shape[2]
            loops = min(N, OH, OW, C) > 0
            violations = (
                k < 1
                or stride < 1
                or grad.shape[0] < N
                or grad.shape[3] < C
                or any(argmax.shape[a] < v for a, v in enumerate((N, OH, OW, C)))
                or (OH > 0 and OW > 0 and ((OH - 1) * stride + k > H or (OW - 1) * stride + k > W))
            )
            if min(N, H, W, C) < 0:
                must.add(ValueError)  # NumPy: negative dimensions
            elif N * H * W * C > 10**7:
                must |= {MemoryError, ValueError}
            elif max(N, H, W, C) > 2**40:
                may |= {MemoryError, ValueError}  # an empty batch with a huge side
            elif loops and violations:
                must.add(ValueError)
            elif (
                loops
                and not ((argmax[:N, :OH, :OW, :C] >= 0) & (argmax[:N, :OH, :OW, :C] < k * k)).all()
            ):
                must.add(ValueError)  # a position outside its window
            elif violations:
                may.add(ValueError)  # nothing would be read: refused or zeros
            elif not grad.flags.writeable or not argmax.flags.writeable:
                may.add(ValueError)
    if delete_np:
        must.add(NameError)

    def verify(dX):
        assert type(dX) is np.ndarray and dX.dtype == np.float64 and dX.flags.c_contiguous
        if min(N, grad.shape[1], grad.shape[2], C) > 0:
            ref = unpool_ref(grad, argmax, (N, H, W, C), k, stride)
        else:
            ref = np.zeros((N, H, W, C))
        assert same_bits(dX, ref)

    with NumpyBinding(cp, delete_np, data):
        check(
            "maxpool_backward", cp.maxpool_backward, args, kwargs, must=must, may=may, verify=verify
        )


# ---------------------------------------------------------------- _splitscan


def split_model(kind, X, y, msl):
    return (ref_classifier if kind == "classifier" else ref_regressor)(X, y, msl)


@st.composite
def targets(draw, kind, n):
    """y of at least (mostly) n entries: labels from a few classes or any
    int64 for the classifier, real values for the regressor."""
    length = max(n + draw(st.sampled_from([0, 0, 0, 0, 2, -1])), 0)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if kind == "classifier":
        style = draw(st.sampled_from(["few", "few", "one", "wide"]))
        if style == "wide":
            labels = rng.choice(
                np.array([-(2**63), 2**63 - 1, -5, 7, 100, 0], dtype=np.int64), length
            )
        else:
            labels = rng.integers(0, 1 if style == "one" else draw(st.integers(2, 4)), length)
        good = S.laid_out(labels.astype(np.int64), matrix=False)
        return draw(
            st.integers(0, 9).flatmap(
                lambda i: (
                    good
                    if i < 9
                    else st.one_of(
                        S.other_dtype_array(1), S.wrong_ndim_array(1, np.int64), S.non_array(1)
                    )
                )
            )
        )
    return draw(S.any_array_arg(S.float_array((length,), special=draw(st.integers(0, 3)) == 0), 1))


def split_fuzz(kind, data):
    from veldra.accel import _splitscan as ss

    n = data.draw(
        st.integers(0, 9).flatmap(lambda i: st.integers(0, 3) if i < 2 else st.integers(4, 40)), "n"
    )
    m = data.draw(st.integers(0, 4), "m")
    X = data.draw(
        S.any_array_arg(S.float_array((n, m), special=data.draw(st.integers(0, 3)) == 0), 2), "X"
    )
    y = data.draw(targets(kind, n), "y")
    raw = data.draw(S.int_args(st.integers(-1, 4)), "min_samples_leaf")
    msl = S.frame_int(raw)
    name = f"_best_split_{kind}"
    args, kwargs, binding = data.draw(
        call_shape(["X", "y", "min_samples_leaf"], (X, y, raw)), "binding"
    )
    delete_np = data.draw(st.integers(0, 15)) == 0
    must = {
        e
        for e in (
            binding,
            array_problem(X, 2),
            array_problem(y, 1, "i" if kind == "classifier" else "f"),
        )
        if e
    }
    if isinstance(msl, type):
        must.add(msl)
    if X is None or y is None:
        must.add(ValueError)  # refusal of None: TypeError or ValueError
    may = set()
    if not must and len(y) < X.shape[0]:
        must.add(ValueError)  # y lacks entries for some rows
    if delete_np:
        (must if kind == "classifier" else may).add(NameError)

    records = any(isinstance(a, np.ndarray) and a.dtype.fields for a in (X, y))
    if records:
        may |= {
            TypeError,
            ValueError,
        }  # a one-field record read as its field, or refused by item access

    def verify(result):
        assert type(result) is tuple and len(result) == 3
        if records:
            return
        expected = split_model(kind, X, y, msl)
        if expected is NONE3:
            assert result == NONE3
            return
        feat, thr, score = result
        assert type(feat) is int and type(thr) is float and type(score) is float
        assert feat == expected[0] and same_bits([thr, score], expected[1:]), (
            f"{result} != {expected}"
        )

    with NumpyBinding(ss, delete_np, data):
        check(name, getattr(ss, name), args, kwargs, must=must, may=may, verify=verify)


@given(data=st.data())
def fuzz_splitscan_classifier(data):
    split_fuzz("classifier", data)


@given(data=st.data())
def fuzz_splitscan_regressor(data):
    split_fuzz("regressor", data)


# ---------------------------------------------------------------- the runner

GROUPS = ["pairmetric", "knnindex", "convpool", "splitscan"]
EXAMPLES = collections.Counter()
_progress_fd = None


def _counted(name, inner):
    """`inner`, writing the number of examples property `name` has run so
    far (and the profile's number) to VELDRA_FUZZ_PROGRESS first."""

    @functools.wraps(inner)
    def run(*args, **kwargs):
        global _progress_fd
        if _progress_fd is None:
            flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
            _progress_fd = os.open(os.environ["VELDRA_FUZZ_PROGRESS"], flags, 0o644)
        EXAMPLES[name] += 1
        line = f"{name} {EXAMPLES[name]} {settings.default.max_examples}"
        os.pwrite(_progress_fd, line.encode().ljust(128), 0)
        return inner(*args, **kwargs)

    return run


if os.environ.get("VELDRA_FUZZ_PROGRESS"):
    for _name, _property in list(globals().items()):
        if _name.startswith("fuzz_"):
            _property.hypothesis.inner_test = _counted(_name, _property.hypothesis.inner_test)


def _profile(config):
    return (
        config.getoption("hypothesis_profile", None)
        or os.environ.get("VELDRA_FUZZ_PROFILE")
        or "fuzz"
    )


# A group still running after this long says every minute how far it is.
REPORT_EVERY = 60


@pytest.mark.parametrize("group", GROUPS)
def test_fuzz(group, request, tmp_path, capsys):
    profile = _profile(request.config)
    trace, progress = tmp_path / "last-call", tmp_path / "progress"
    env = dict(os.environ, VELDRA_FUZZ_TRACE=str(trace), VELDRA_FUZZ_PROGRESS=str(progress))
    cmd = [
        sys.executable,
        "-X",
        "faulthandler",
        "-m",
        "pytest",
        __file__,
        "-q",
        "-p",
        "no:cacheprovider",
        "-o",
        "python_functions=fuzz_*",
        "-k",
        f"fuzz_{group}",
        f"--hypothesis-profile={profile}",
    ]
    timeout = 6 * 3600 if profile == "long" else 1200
    start = time.monotonic()
    with open(tmp_path / "stdout", "w+") as out, open(tmp_path / "stderr", "w+") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, text=True, env=env)
        while True:
            try:
                returncode = proc.wait(REPORT_EVERY)
                break
            except subprocess.TimeoutExpired:
                minutes = (time.monotonic() - start) / 60
                if minutes * 60 > timeout:
                    proc.kill()
                    returncode = f"{proc.wait()} (killed after {timeout} s)"
                    break
                now = progress.read_text().split() if progress.exists() else []
                name, done, planned = (now + ["?"] * 3)[:3]
                with capsys.disabled():
                    say = f"fuzz {group}, {minutes:.0f} min: {name}, {done} examples tried"
                    say += f" ({planned} valid ones wanted)"
                    print(f"\n{say}", file=sys.stderr, flush=True)
        out.seek(0), err.seek(0)
        stdout, stderr = out.read(), err.read()
    if returncode != 0:
        last = trace.read_text(errors="replace").rstrip() if trace.exists() else "(none)"
        pytest.fail(
            f"fuzz group {group} exited with {returncode}\nlast call: {last}\n"
            f"--- stdout\n{stdout[-6000:]}\n--- stderr\n{stderr[-6000:]}",
            pytrace=False,
        )
    assert "passed" in stdout and "no tests ran" not in stdout, stdout
