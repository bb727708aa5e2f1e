"""The one rule by which every public function takes its arguments.

Arrays of real numbers (`floats`):

- a float64 NumPy array (or subclass) in native byte order is used as it
  is, without a copy, whatever its strides, read-only arrays included;
- any other array of real numbers is converted to a new float64 array, a
  copy: float32 and float16 arrays, integer and boolean arrays, big-endian
  float64, nested lists and tuples, scalars. The conversion is exact for
  float32, float16 and integers of magnitude up to 2**53;
- complex, long double, object, string and date arrays are refused with
  TypeError: they hold no float64 values, and converting them loses or
  invents something, which the caller decides (for example ``X.real``).

Arrays of integers (`integers`: class labels, pooling positions): integer
and boolean arrays and lists are converted to int64 (a copy unless they are
int64 already); anything else is refused with TypeError.

Integer parameters (`integer`: ``k``, window sizes, strides, padding,
``min_samples_leaf``): Python ints and NumPy integers (any object with
``__index__``); floats and bools are refused with TypeError, values below the
parameter's least value with ValueError.

Numbers of dimensions are checked here too; the agreement of shapes between
arguments is checked by each function.
"""

import operator
from typing import SupportsIndex

import numpy as np
from numpy.typing import NDArray

# What integer parameters accept: ints and NumPy integers, not floats.
type Integer = SupportsIndex

_FLOAT64 = np.dtype(np.float64)
_INT64 = np.dtype(np.int64)
# dtype kinds whose values float64 holds: bool, signed, unsigned, float.
_REAL = frozenset("biuf")
_INTEGRAL = frozenset("biu")


def floats(name: str, value: object, ndim: int | tuple[int, ...]) -> NDArray[np.float64]:
    """`value` as a float64 array of `ndim` dimensions (or one of several), by
    the rule above."""
    if isinstance(value, np.ndarray) and value.dtype == _FLOAT64:
        array: NDArray[np.float64] = value
    else:
        found = _as_array(name, value)
        real(name, found.dtype)
        array = found.astype(np.float64, copy=False)
    dimensions(name, array.shape, ndim)
    return array


def real(name: str, dtype: np.dtype[np.generic]) -> None:
    """Refuses a `dtype` whose values float64 does not hold, by the rule above."""
    if dtype.kind not in _REAL or dtype.itemsize > 8:
        raise TypeError(
            f"{name} must hold real numbers (float, integer or bool), not {dtype}; "
            f"convert it to float64 first, for example with {name}.real or "
            f"{name}.astype(np.float64)"
        )


def integers(name: str, value: object, ndim: int, fix: str) -> NDArray[np.int64]:
    """`value` as an int64 array of `ndim` dimensions; `fix` tells the caller
    what to pass instead when it holds no integers."""
    if isinstance(value, np.ndarray) and value.dtype == _INT64:
        array: NDArray[np.int64] = value
    else:
        found = _as_array(name, value)
        if found.dtype.kind not in _INTEGRAL:
            raise TypeError(f"{name} must hold integers, not {found.dtype}: {fix}")
        array = found.astype(np.int64, copy=False)
    dimensions(name, array.shape, ndim)
    return array


def integer(name: str, value: SupportsIndex, minimum: int) -> int:
    """`value` as a Python int of at least `minimum`."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {number}")
    return number


def _as_array(name: str, value: object) -> NDArray[np.generic]:
    if value is None:
        raise TypeError(f"{name} must be an array, not None")
    try:
        return np.asarray(value)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{name} is not an array of numbers: {exc}") from None


_AXES = {1: "(n,)", 2: "(n, d)", 4: "(N, H, W, C)"}


def dimensions(name: str, shape: tuple[float, ...], ndim: int | tuple[int, ...]) -> None:
    """Refuses an array of `shape` unless it has `ndim` dimensions (or one of several)."""
    allowed = (ndim,) if isinstance(ndim, int) else ndim
    if len(shape) not in allowed:
        shapes = " or ".join(f"{n}-dimensional {_AXES[n]}" for n in allowed)
        raise ValueError(f"{name} must be {shapes}; got shape {shape}")
