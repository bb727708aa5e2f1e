"""Comparisons and inputs shared by the tests: bit-for-bit equality of arrays
and of scalar results, values that show any change in the order of a sum,
and arrays in named memory layouts."""

import math
import struct

import numpy as np

# ---------------------------------------------------------------- comparison


def same_bits(a, b, exact_nan=False):
    """Equal arrays: the same shape, the same dtype and the same bits
    everywhere. Any NaN matches any NaN, unless exact_nan: then a NaN's sign
    and payload must match too (a copy keeps them; arithmetic in another
    order may not)."""
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    if a.dtype.kind != "f":
        return bool(np.array_equal(a, b))
    if a.dtype.itemsize > 8:  # long double: padding bytes hold no value
        return bool(
            np.array_equal(a, b, equal_nan=True) and np.array_equal(np.signbit(a), np.signbit(b))
        )
    word = np.dtype(f"u{a.dtype.itemsize}")
    ia = np.ascontiguousarray(a).view(word).ravel()
    ib = np.ascontiguousarray(b).view(word).ravel()
    if not exact_nan:
        na, nb = np.isnan(a).ravel(), np.isnan(b).ravel()
        if not np.array_equal(na, nb):
            return False
        ia, ib = ia[~na], ib[~nb]
    return bool(np.array_equal(ia, ib))


def bits(v):
    """What a scalar result is to the bit: None and ints as they are, a float
    as its eight bytes, every NaN alike."""
    if v is None or isinstance(v, int):
        return v
    assert type(v) is float
    return "nan" if math.isnan(v) else struct.pack("<d", v)


# ---------------------------------------------------------------- inputs


def spread(rng, shape):
    """Values of very different magnitudes: any change in the order of a sum
    shows in the last bits."""
    return rng.standard_normal(shape) * 10.0 ** rng.integers(-8, 9, shape)


LAYOUTS = ["contiguous", "readonly", "strided", "reversed", "fortran"]


def laid_out(a, layout):
    """The same values as `a` in one of LAYOUTS. The strided view takes every
    other element of a larger array filled with NaN (or -99), so that a read
    outside the view shows."""
    if layout == "strided":
        big = np.full(
            tuple(2 * s + 1 for s in a.shape), np.nan if a.dtype.kind == "f" else -99, a.dtype
        )
        view = big[tuple(slice(1, None, 2) for _ in a.shape)]
    elif layout == "reversed":
        view = np.empty_like(a)[tuple(slice(None, None, -1) for _ in a.shape)]
    elif layout == "fortran":
        view = np.empty_like(a, order="F")
    else:
        view = np.empty_like(a)
    view[...] = a
    if layout == "readonly":
        view.flags.writeable = False
    return view
