"""Hypothesis strategies shared by the fuzz suite: arrays of the right kind in
every memory layout, arrays and objects of the wrong kind, and integer-like
arguments together with the value (or exception) that converting them gives.
"""

import fractions
import math

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp


class Sub(np.ndarray):
    """A plain ndarray subclass: accepted wherever an ndarray is; the split
    search reads it through Python-level item access, not in place."""


# ---------------------------------------------------------------- values

FLOATS = st.floats(allow_nan=True, allow_infinity=True)
SPECIALS = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 1e154, -1e300, 5e-324, 1.0, -1.0])


@st.composite
def float_values(draw, shape, special=True):
    """float64 values of `shape`, C-contiguous: Hypothesis' own floats for
    small arrays, seeded random data (normal, small integers with many ties,
    wide magnitudes, sprinkled special values) for any size."""
    size = math.prod(shape)
    if special and size <= 48 and draw(st.integers(0, 3)) == 0:
        return draw(hnp.arrays(np.float64, shape, elements=FLOATS))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    style = draw(st.sampled_from(["normal", "ties", "wide"] + ["special"] * special))
    if style == "ties":
        a = rng.integers(-2, 3, size).astype(np.float64)
    elif style == "wide":
        a = rng.standard_normal(size) * 10.0 ** rng.integers(-200, 200, size)
    else:
        a = rng.standard_normal(size)
    if style == "special" and size:
        hits = rng.random(size) < 0.2
        a[hits] = rng.choice(SPECIALS, int(hits.sum()))
    return a.reshape(shape)


# ---------------------------------------------------------------- layouts

FILL = 7.25e77  # around the values in a strided layout; never read by a correct kernel


def misaligned(v, shift=3):
    """`v`'s values with its strides, in memory `shift` bytes off alignment
    (what lies between the elements holds FILL's bytes)."""
    lo, hi = np.lib.array_utils.byte_bounds(v)
    raw = bytearray(np.full((hi - lo) // 8 + 2, FILL).tobytes())
    u = np.ndarray(v.shape, v.dtype, raw, shift + v.ctypes.data - lo, v.strides)
    u[...] = v
    return u


class UnalignedNumpy:
    """numpy, but `empty` and `zeros` return arrays off alignment: what a
    kernel module gets when its global `np` is rebound to this."""

    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def empty(shape, dtype=np.float64):
        return misaligned(np.zeros(shape, dtype))

    zeros = empty


@st.composite
def laid_out(draw, a, readonly=True, subclass=True, matrix=False):
    """The values of `a` in a random memory layout: storage order of the axes
    permuted, every axis stepped (1 to 3 elements) in either direction and
    offset inside a larger buffer, or broadcast along an axis of length 1;
    sometimes off alignment; optionally read-only and viewed as a subclass."""
    a = np.asarray(a)
    kind = draw(st.sampled_from(["contiguous", "strided", "strided", "fortran"]))
    if kind == "contiguous":
        v = np.array(a, order="C")
    elif kind == "fortran":
        v = np.array(a, order="F")
    else:
        nd = a.ndim
        order = draw(st.permutations(range(nd))) if nd else []
        steps = [draw(st.sampled_from([1, 2, 3, -1, -2])) for _ in range(nd)]
        offs = [draw(st.integers(0, 2)) for _ in range(nd)]
        logical = [a.shape[k] * abs(steps[k]) + offs[k] + 1 for k in range(nd)]
        buf = np.full([logical[k] for k in order], FILL)
        v = buf.transpose(np.argsort(order)) if nd else buf
        index = []
        for k in range(nd):
            s = slice(offs[k], offs[k] + a.shape[k] * abs(steps[k]), abs(steps[k]))
            index.append(s)
        v = v[tuple(index)]
        v = v[tuple(slice(None, None, -1) if s < 0 else slice(None) for s in steps)]
        v[...] = a
    if draw(st.integers(0, 5)) == 0:
        v = misaligned(v, draw(st.integers(1, 7)))
    if readonly and draw(st.integers(0, 4)) == 0:
        v.flags.writeable = False
    if subclass and draw(st.integers(0, 5)) == 0:
        v = np.matrix(v) if matrix and v.ndim == 2 and draw(st.booleans()) else v.view(Sub)
    return v


@st.composite
def broadcast_copy(draw, a):
    """`a` reduced to its first entry along some axes and broadcast back: the
    same shape with zero strides (read-only)."""
    axes = [k for k in range(a.ndim) if a.shape[k] > 0 and draw(st.booleans())]
    if not axes:
        return a
    index = tuple(slice(0, 1) if k in axes else slice(None) for k in range(a.ndim))
    return np.broadcast_to(a[index], a.shape)


@st.composite
def float_array(draw, shape, special=True, matrix=False):
    """A float64 array of `shape` in any layout; its values come with it."""
    a = draw(float_values(shape, special))
    if draw(st.integers(0, 7)) == 0:
        return draw(broadcast_copy(a))
    return draw(laid_out(a, matrix=matrix))


# ---------------------------------------------------------------- wrong arrays

# Every NumPy dtype kind, byte orders, records and sub-arrays.
OTHER_DTYPES = [
    np.bool_,
    np.int8,
    np.uint8,
    np.int16,
    np.uint16,
    np.int32,
    np.uint32,
    np.int64,
    np.uint64,
    np.float16,
    np.float32,
    np.longdouble,
    np.complex64,
    np.complex128,
    np.clongdouble,
    np.dtype(">f8"),
    np.dtype(">i8"),
    np.object_,
    np.dtype("U3"),
    np.dtype("S8"),
    np.dtype("M8[s]"),
    np.dtype("m8[s]"),
    np.dtype("V8"),
    np.dtype([("a", "f8")]),
    np.dtype([("a", "f8"), ("b", "f8")]),
    np.dtype([("a", "<i4"), ("b", "<f4")]),
]


@st.composite
def other_dtype_array(draw, ndim):
    """An array of the right number of dimensions but another element type."""
    shape = draw(st.lists(st.integers(0, 3), min_size=ndim, max_size=ndim))
    dt = np.dtype(draw(st.sampled_from(OTHER_DTYPES)))
    a = np.zeros(shape, dtype=dt)
    if dt.kind in "biufc":
        a[...] = draw(float_values(tuple(shape), special=False)).astype(dt) if a.size else 0
    return a


@st.composite
def wrong_ndim_array(draw, ndim, dtype=np.float64):
    """An array of `dtype` with any number of dimensions but `ndim`."""
    k = draw(st.integers(0, 5).filter(lambda k: k != ndim))
    shape = tuple(draw(st.lists(st.integers(0, 3), min_size=k, max_size=k)))
    return np.ones(shape, dtype=dtype)


NOT_ARRAYS = st.sampled_from([None, 0, 1.5, "X", b"\0" * 8, [[1.0, 2.0]], [[]], (1.0,), {"a": 1}])


def non_array(ndim):
    """Objects that are not ndarrays: None, scalars, nested lists, buffers."""
    return st.one_of(
        NOT_ARRAYS,
        st.just(memoryview(np.zeros((2,) * ndim))),
        st.lists(st.lists(FLOATS, max_size=3), max_size=3),
        st.just(np.float64(1.0)),
    )


def any_array_arg(good, ndim):
    """Mostly `good`, else another element type, another number of
    dimensions, or not an array at all."""
    bad = st.one_of(other_dtype_array(ndim), wrong_ndim_array(ndim), non_array(ndim))
    return st.integers(0, 9).flatmap(lambda i: good if i < 9 else bad)


def element_dtype(dt):
    """The one element a dtype describes once records are flattened (a record
    of a single field is that field), or None for several or a sub-array."""
    while dt.fields is not None:
        if len(dt.fields) != 1 or dt.itemsize != dt[0].itemsize:
            return None
        dt = dt[0]
    return None if dt.subdtype is not None else dt


def accepted_view(a, ndim, kind="f"):
    """Whether the frame's typed view takes `a`: an ndarray with `ndim`
    dimensions of native 8-byte floats (kind "f") or signed integers ("i")."""
    if not isinstance(a, np.ndarray) or a.ndim != ndim:
        return False
    dt = element_dtype(a.dtype)
    return dt is not None and dt.kind == kind and dt.itemsize == 8 and dt.byteorder in "=<|"


# ---------------------------------------------------------------- integers


class Index:
    """An object with __index__ only."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __repr__(self):
        return f"Index({self.v})"


class IntSubclass(int):
    pass


class IntLike:
    """An object with __int__ only, returning what it was given (an int, or
    something other than an exact int)."""

    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v

    def __repr__(self):
        return f"IntLike({self.v!r})"


def int_args(small):
    """Integer-like arguments: `small` (the interesting range), the edges of
    the 32- and 64-bit ranges, booleans, floats, NumPy scalars, fractions,
    objects with __index__ or odd __int__, and things that are no integer."""
    odd = st.one_of(
        st.sampled_from(
            [0, -1, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**63 - 1, -(2**63), 2**63, 10**30]
        ),
        st.booleans(),
        small.map(lambda v: v + 0.75),
        st.sampled_from([float("nan"), float("inf"), -float("inf"), 1e10, -0.5]),
        small.map(np.int64),
        small.map(np.int32),
        st.just(np.uint64(2**64 - 1)),
        small.map(np.float64),
        small.map(lambda v: fractions.Fraction(2 * v + 1, 2)),
        small.map(Index),
        small.map(IntSubclass),
        st.sampled_from([IntLike(2.5), IntLike(IntSubclass(2)), IntLike(3)]),
        st.sampled_from(["3", None, b"3", [3], 3j, object()]),
    )
    return st.integers(0, 9).flatmap(lambda i: small if i < 9 else odd)


def frame_int(v, bits=32):
    """What the kernel frame's integer conversion makes of `v`: an int, or the
    exception type it raises (bits=64 for the items of a shape argument)."""
    if isinstance(v, int):
        val = int(v)
    else:
        f = getattr(type(v), "__int__", None)
        if f is None:
            return TypeError
        try:
            val = f(v)
        except Exception as e:  # NaN and infinities: the float's own errors
            return type(e)
        if not isinstance(val, int):
            return TypeError
        val = int(val)
    if not -(2**63) <= val < 2**63:
        return OverflowError
    if bits == 32 and not -(2**31) <= val < 2**31:
        return OverflowError
    return val


def pybind_int32(v):
    """What the k-d tree binding's 32-bit integer conversion makes of `v`."""
    if isinstance(v, float):
        return TypeError
    if isinstance(v, int) or hasattr(type(v), "__index__"):
        val = v.__index__() if not isinstance(v, int) else int(v)
    elif isinstance(v, (str, bytes)) or not (
        hasattr(type(v), "__int__") or hasattr(type(v), "__float__")
    ):
        return TypeError
    else:
        try:
            val = int(v)
        except Exception:
            return TypeError
    if not -(2**31) <= val < 2**31:
        return TypeError
    return val


def describe(obj):
    """A short description of an argument, for crash reports."""
    if isinstance(obj, np.ndarray):
        return (
            f"{type(obj).__name__}(shape={obj.shape}, strides={obj.strides}, dtype={obj.dtype.str}, "
            f"writeable={obj.flags.writeable}, c={obj.flags.c_contiguous}, values={np.array2string(np.asarray(obj).ravel()[:12], threshold=12)})"
        )
    r = repr(obj)
    return r if len(r) < 200 else r[:200] + "..."
