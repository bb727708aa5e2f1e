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
int64 already), and so is an empty array of any real type (``[]`` is float64
to NumPy); anything else is refused with TypeError, and an unsigned value
past the int64 range with ValueError naming it.

Integer parameters (`integer`: ``k``, window sizes, strides, padding,
``min_samples_leaf``): Python ints and NumPy integers (any object with
``__index__``), of any size; floats and bools are refused with TypeError,
values below the parameter's least value with ValueError. The kernels take
them as 32-bit integers (`INT32_MAX`): each function gives them a value in
that range with the same result, or refuses the call with ValueError
(`at_most`).

Numbers of dimensions are checked here too; the agreement of shapes between
arguments is checked by each function.
"""

import operator
from typing import SupportsIndex

import numpy as np
from numpy.typing import NDArray

# What integer parameters accept: ints and NumPy integers, not floats.
type Integer = SupportsIndex

# The largest integer parameter the kernels take.
INT32_MAX = 2**31 - 1

_FLOAT64 = np.dtype(np.float64)
_INT64 = np.dtype(np.int64)
_INT64_MAX = np.iinfo(np.int64).max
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
        if found.dtype.kind not in _REAL or found.dtype.itemsize > 8:
            raise TypeError(
                f"{name} must hold real numbers (float, integer or bool), not {found.dtype}; "
                f"convert it to float64 first, for example with {name}.real or "
                f"{name}.astype(np.float64)"
            )
        array = found.astype(np.float64, copy=False)
    _check_ndim(name, array, ndim)
    return array


def integers(name: str, value: object, ndim: int, fix: str) -> NDArray[np.int64]:
    """`value` as an int64 array of `ndim` dimensions; `fix` tells the caller
    what to pass instead when it holds no integers."""
    if isinstance(value, np.ndarray) and value.dtype == _INT64:
        array: NDArray[np.int64] = value
    else:
        found = _as_array(name, value)
        kind = found.dtype.kind
        if kind not in _INTEGRAL and not (found.size == 0 and kind in _REAL):
            raise TypeError(f"{name} must hold integers, not {found.dtype}: {fix}")
        if (
            kind == "u"
            and found.dtype.itemsize == 8
            and found.size
            and int(found.max()) > _INT64_MAX
        ):
            where = np.unravel_index(int(found.argmax()), found.shape)
            raise ValueError(
                f"{_entry(name, where)} = {found[where]} is past the int64 range: {fix}"
            )
        array = found.astype(np.int64, copy=False)
    _check_ndim(name, array, ndim)
    return array


def finite(name: str, array: NDArray[np.float64]) -> None:
    """Refuses `array` if it holds NaN or an infinity, naming the first."""
    if not np.isfinite(array).all():
        where = tuple(int(i) for i in np.argwhere(~np.isfinite(array))[0])
        raise ValueError(f"{name} must be finite: {_entry(name, where)} is {array[where]}")


def _entry(name: str, where: tuple[SupportsIndex, ...]) -> str:
    """The entry of array `name` at index `where`, as Python writes it."""
    return f"{name}[{', '.join(str(int(i)) for i in where)}]" if where else name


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


def at_most(name: str, value: int, maximum: int, why: str) -> int:
    """`value`, refused with ValueError past `maximum`, for the reason `why`."""
    if value > maximum:
        raise ValueError(f"{name} = {value} is more than {maximum}: {why}")
    return value


def _as_array(name: str, value: object) -> NDArray[np.generic]:
    if value is None:
        raise TypeError(f"{name} must be an array, not None")
    try:
        return np.asarray(value)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{name} is not an array of numbers: {exc}") from None


_AXES = {1: "(n,)", 2: "(n, d)", 4: "(N, H, W, C)"}


def _check_ndim(name: str, array: NDArray[np.generic], ndim: int | tuple[int, ...]) -> None:
    allowed = (ndim,) if isinstance(ndim, int) else ndim
    if array.ndim not in allowed:
        shapes = " or ".join(f"{n}-dimensional {_AXES[n]}" for n in allowed)
        raise ValueError(f"{name} must be {shapes}; got shape {array.shape}")
