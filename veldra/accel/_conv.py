"""The data rearrangements of convolution layers and two-dimensional
max-pooling, over channels-last image batches (N, H, W, C)."""

import functools
from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from veldra.accel import _convpool
from veldra.accel._inputs import INT32_MAX, Integer, at_most, floats, integer, integers

# The largest size of a NumPy array's axis.
_SIZE_MAX = np.iinfo(np.intp).max

type KernelSize = Integer | tuple[Integer, Integer]


def im2col(
    X: ArrayLike,
    kernel_size: KernelSize,
    *,
    stride: Integer = 1,
    padding: Integer = 0,
    channels: Integer | None = None,
) -> tuple[NDArray[np.float64], int, int]:
    """Every sliding window of an image batch as one row of a matrix.

    A convolution of `X` with C_out filters of kh x kw x C weights becomes
    one matrix product: ``cols @ W.reshape(kh * kw * C, C_out)``.

    Parameters
    ----------
    X : array_like, shape (N, H, W, C)
        A batch of N images of H rows, W columns and C channels,
        channels-last. Converted by the package's one rule (float64 arrays
        are read in place; float32, integers and lists are copied).
    kernel_size : int or (int, int)
        The window: kh = kw = `kernel_size`, or (kh, kw).
    stride : int, default 1
        The step between neighbouring windows, along both axes; any size
        (past the last window's start, one window per axis).
    padding : int, default 0
        Rows and columns of zeros added on each side of the height and
        width axes, at most 2**30 - 1.
    channels : int, optional
        The number C of channels `X` must have. Without it, a batch that
        looks channels-first is refused: one whose last two axes are equal
        and differ from its second, such as (64, 3, 32, 32), or whose
        second axis is 2 to 4 (a colour image's channels) and whose last
        two are 16 or more, such as (64, 3, 32, 48). Give `channels` to
        pass a channels-last batch of such a shape. No other shape can be
        told apart: a channels-first batch of any other shape, such as
        (64, 1, 28, 32) or (64, 16, 30, 40), is taken as channels-last.

    Returns
    -------
    cols : ndarray of float64, shape (N * OH * OW, kh * kw * C)
        Row ``n * OH * OW + oh * OW + ow`` is the window at output position
        (oh, ow) of image n; column ``(i * kw + j) * C + c`` is its element
        at window row i, window column j, channel c (channel fastest, unlike
        PyTorch's ``unfold``, which puts the channel slowest).
    OH, OW : int
        The output height and width: ``(H + 2 * padding - kh) // stride + 1``
        and the same for W and kw.

    Raises
    ------
    ValueError
        If `X` is not four-dimensional or looks channels-first, if the
        window is larger than the padded image, if `kernel_size` is not an
        int or a pair, or `kernel_size` or `stride` is below 1 or
        `padding` below 0 or above 2**30 - 1, or if a size passes the
        kernels' 32-bit integers: a window side or kh * kw of 2**31 or
        more, or a `stride` of 2**31 or more with room for two windows
        (a padded image of 2**31 rows or columns).
    TypeError
        If `X` holds no real numbers or a size is not an integer.

    Notes
    -----
    A copy of values, exact to the bit. Cost: the result is kh * kw /
    stride**2 times the size of `X`; a new array, written once. The call
    holds the interpreter lock: for parallelism use ``veldra.accel.dask``.

    Examples
    --------
    >>> import numpy as np
    >>> from veldra.accel import im2col
    >>> X = np.arange(16.0).reshape(1, 4, 4, 1)
    >>> cols, OH, OW = im2col(X, 2, stride=2)
    >>> (OH, OW), cols.shape
    ((2, 2), (4, 4))
    >>> cols[0]
    array([0., 1., 4., 5.])
    """
    kh, kw = _window(kernel_size)
    steps, pad = integer("stride", stride, 1), _padding(padding)
    batch = _batch("X", X, channels)
    steps = _stride(batch.shape[1] + 2 * pad, batch.shape[2] + 2 * pad, kh, kw, steps)
    return _convpool.im2col(batch, kh, kw, steps, pad)


def col2im(
    cols: ArrayLike,
    shape: Sequence[Integer],
    kernel_size: KernelSize,
    *,
    stride: Integer = 1,
    padding: Integer = 0,
) -> NDArray[np.float64]:
    """Folds a matrix of windows back onto an image batch, summing overlaps.

    The adjoint of `im2col`: each element of `cols` is added onto the image
    position that `im2col` copied it from (the backward pass of a
    convolution).

    Parameters
    ----------
    cols : array_like, shape (N * OH * OW, kh * kw * C)
        A matrix laid out as `im2col` returns it.
    shape : sequence of 4 ints
        The shape (N, H, W, C) of the batch, channels-last.
    kernel_size, stride, padding
        As given to `im2col`.

    Returns
    -------
    ndarray of float64, shape (N, H, W, C)
        The sums. With ``padding > 0`` it is a view of a new padded buffer
        (its ``base``), not contiguous; otherwise a new contiguous array.

    Raises
    ------
    ValueError
        If `cols` does not have exactly the shape that `im2col` gives for
        `shape` and the window, if the window does not fit the padded
        image, if `shape` has not 4 sizes or one past NumPy's 2**63 - 1,
        or if a size is out of range as for `im2col`.
    TypeError
        If `cols` holds no real numbers, `shape` is no sequence, or a size
        is not an integer.

    Notes
    -----
    Each position receives its contributions one addition at a time, in
    the order of the windows (by image, then output row, then output
    column, then window row and column), so the bits are fixed. When the
    windows tile the image exactly (`stride` equal to the window, no
    overlap), ``col2im(im2col(X, ...)[0], X.shape, ...)`` is `X`.
    Cost: one pass over `cols`.

    Examples
    --------
    >>> import numpy as np
    >>> from veldra.accel import col2im
    >>> col2im(np.ones((4, 4)), (1, 3, 3, 1), 2)[0, :, :, 0]
    array([[1., 2., 1.],
           [2., 4., 2.],
           [1., 2., 1.]])
    """
    kh, kw = _window(kernel_size)
    steps, pad = integer("stride", stride, 1), _padding(padding)
    N, H, W, C = _shape(shape)
    OH, OW, steps = _windows(H + 2 * pad, W + 2 * pad, kh, kw, steps)
    matrix = floats("cols", cols, 2)
    _agree("cols", matrix.shape, (N * OH * OW, kh * kw * C))
    return _convpool.col2im(matrix, (N, H, W, C), kh, kw, steps, pad)


def max_pool2d(
    X: ArrayLike,
    kernel_size: KernelSize,
    *,
    stride: Integer | None = None,
    channels: Integer | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    """The maximum of every k x k window of an image batch, and where it lies.

    Parameters
    ----------
    X : array_like, shape (N, H, W, C)
        The batch, channels-last, converted by the package's one rule.
    kernel_size : int or (int, int)
        The side k of the square window (a pair must be equal).
    stride : int, optional
        The step between windows; by default the window's side, as in
        PyTorch's ``max_pool2d``; any size (past the last window's start,
        one window per axis). There is no padding.
    channels : int, optional
        As for `im2col`: the number of channels `X` must have, which also
        lets a batch pass that would otherwise look channels-first.

    Returns
    -------
    out : ndarray of float64, shape (N, OH, OW, C)
        The maxima; ``OH = (H - k) // stride + 1``, likewise OW.
    argmax : ndarray of intp, shape (N, OH, OW, C)
        The position of each maximum **inside its window**, ``i * k + j``
        for window row i and column j (PyTorch's indices count positions of
        the image plane instead). `max_pool2d_backward` takes it.

    Raises
    ------
    ValueError
        If `X` is not four-dimensional or looks channels-first, if the
        window is not square or larger than the image, if `kernel_size` is
        not an int or a pair, if a size is below 1, or if a size passes
        the kernels' 32-bit integers as for `im2col`.
    TypeError
        If `X` holds no real numbers or a size is not an integer.

    Notes
    -----
    Exact: the maxima are values of `X`. Among equal maxima the first in
    row-major window order wins. A NaN at a window's top-left element gives
    NaN (position 0); a NaN elsewhere is never chosen (PyTorch returns NaN
    for any NaN in the window). Cost: one pass over the windows, two new
    arrays; the interpreter lock is held throughout.

    Examples
    --------
    >>> import numpy as np
    >>> from veldra.accel import max_pool2d
    >>> out, argmax = max_pool2d(np.arange(16.0).reshape(1, 4, 4, 1), 2)
    >>> out[0, :, :, 0]
    array([[ 5.,  7.],
           [13., 15.]])
    >>> argmax[0, :, :, 0]
    array([[3, 3],
           [3, 3]])
    """
    k = _square(kernel_size)
    steps = k if stride is None else integer("stride", stride, 1)
    batch = _batch("X", X, channels)
    steps = _stride(batch.shape[1], batch.shape[2], k, k, steps)
    return _convpool.maxpool_forward(batch, k, steps)


def max_pool2d_backward(
    grad: ArrayLike,
    argmax: ArrayLike,
    shape: Sequence[Integer],
    kernel_size: KernelSize,
    *,
    stride: Integer | None = None,
) -> NDArray[np.float64]:
    """Routes the gradient of each pooled value to the element it came from.

    Parameters
    ----------
    grad : array_like, shape (N, OH, OW, C)
        The gradient with respect to `max_pool2d`'s output.
    argmax : array_like of int, shape (N, OH, OW, C)
        The positions that `max_pool2d` returned with it.
    shape : sequence of 4 ints
        The shape (N, H, W, C) of the pooled batch.
    kernel_size, stride
        As given to `max_pool2d`.

    Returns
    -------
    ndarray of float64, shape (N, H, W, C)
        New and contiguous: zero except at the chosen elements, which hold
        the sum of the gradients of the windows that chose them.

    Raises
    ------
    ValueError
        If `grad` or `argmax` does not have the shape of `max_pool2d`'s
        output for `shape` and the window, a position of `argmax` lies
        outside its window (an unsigned one past the int64 range
        included), or a size is out of range as for `col2im`.
    TypeError
        If `grad` holds no real numbers, `argmax` no integers, `shape` is
        no sequence, or a size is not an integer.

    Notes
    -----
    An element chosen by several overlapping windows receives their
    gradients one addition at a time, in output order, so the bits are
    fixed. Cost: one pass over `grad`.

    Examples
    --------
    >>> import numpy as np
    >>> from veldra.accel import max_pool2d, max_pool2d_backward
    >>> X = np.arange(16.0).reshape(1, 4, 4, 1)
    >>> out, argmax = max_pool2d(X, 2)
    >>> max_pool2d_backward(np.ones_like(out), argmax, X.shape, 2)[0, :, :, 0]
    array([[0., 0., 0., 0.],
           [0., 1., 0., 1.],
           [0., 0., 0., 0.],
           [0., 1., 0., 1.]])
    """
    k = _square(kernel_size)
    steps = k if stride is None else integer("stride", stride, 1)
    N, H, W, C = _shape(shape)
    OH, OW, steps = _pool_windows(H, W, k, steps)
    expected = (N, OH, OW, C)
    gradient = floats("grad", grad, 4)
    _agree("grad", gradient.shape, expected)
    positions = integers("argmax", argmax, 4, "pass the argmax that max_pool2d returned")
    _agree("argmax", positions.shape, expected)
    return _convpool.maxpool_backward(gradient, positions, (N, H, W, C), k, steps)


def _window(kernel_size: KernelSize) -> tuple[int, int]:
    if isinstance(kernel_size, (tuple, list)):
        if len(kernel_size) != 2:
            raise ValueError(f"kernel_size must be an int or a pair (kh, kw); got {kernel_size!r}")
        kh, kw = kernel_size
        return integer("kernel_size[0]", kh, 1), integer("kernel_size[1]", kw, 1)
    k = integer("kernel_size", kernel_size, 1)
    return k, k


def _square(kernel_size: KernelSize) -> int:
    kh, kw = _window(kernel_size)
    if kh != kw:
        raise ValueError(f"max-pooling windows are square: kernel_size is ({kh}, {kw})")
    return kh


def _padding(padding: Integer) -> int:
    pad = integer("padding", padding, 0)
    return at_most("padding", pad, INT32_MAX // 2, "2 * padding must fit the kernels' 32-bit sizes")


def _batch(name: str, X: ArrayLike, channels: Integer | None) -> NDArray[np.float64]:
    """`X` as a float64 channels-last batch, refusing one that looks channels-first."""
    batch = floats(name, X, 4)
    N, H, W, C = batch.shape
    if channels is not None:
        expected = integer("channels", channels, 0)
        if C != expected:
            raise ValueError(
                f"{name} has {C} channels (its last axis, shape {batch.shape}), "
                f"not channels={expected}"
            )
    elif why := _channels_first(H, W, C):
        raise ValueError(
            f"{name} of shape {batch.shape} looks channels-first (N, C, H, W): {why}. Batches "
            f"are channels-last (N, H, W, C): pass {name}.transpose(0, 2, 3, 1), or, if it is "
            f"channels-last, say so with channels={C}"
        )
    return batch


def _channels_first(H: int, W: int, C: int) -> str:
    """Why a batch of shape (N, H, W, C) looks channels-first, if it does: a
    square image's last two axes, or a colour image's few channels before
    two large axes (an image 2 to 4 rows high with 16 channels or more is
    rare); empty if not."""
    if W == C != H:
        return "its last two axes are equal and differ from its second"
    if 2 <= H <= 4 and W >= 16 and C >= 16:
        return (
            f"its second axis, {H}, could be a colour image's channels, its last two are 16 or more"
        )
    return ""


def _shape(shape: Sequence[Integer]) -> tuple[int, int, int, int]:
    try:
        sizes = tuple(shape)
    except TypeError:
        raise TypeError(
            f"shape must be a sequence of 4 sizes (N, H, W, C), not {type(shape).__name__}"
        ) from None
    if len(sizes) != 4:
        raise ValueError(f"shape must be (N, H, W, C), 4 sizes; got {sizes}")
    N, H, W, C = (
        at_most(
            f"shape[{i}]", integer(f"shape[{i}]", size, 0), _SIZE_MAX, "NumPy's sizes are 64-bit"
        )
        for i, size in enumerate(sizes)
    )
    return N, H, W, C


def _stride(H: int, W: int, kh: int, kw: int, stride: int) -> int:
    """The stride that gives the kernels the windows `stride` gives over an
    H x W (padded) image, for strides of any size: any stride past the last
    window's start gives one window per axis. Window sides past 32 bits are
    refused here; whether a window fits, the kernels say."""
    at_most("kernel_size", max(kh, kw), INT32_MAX, "the kernels take 32-bit sizes")
    steps = min(stride, max(H - kh, W - kw, 0) + 1)
    if steps > INT32_MAX:
        at_most("stride", stride, INT32_MAX, "the kernels take 32-bit sizes")
    return steps


# The kernels' answers, remembered: asking costs a call of a few microseconds.
@functools.lru_cache(maxsize=256)
def _windows(H: int, W: int, kh: int, kw: int, stride: int) -> tuple[int, int, int]:
    """The output height and width of kh x kw windows `stride` apart over an
    H x W padded image, as the im2col kernel lays them out (on an empty
    batch: a window that does not fit is refused there, in its words), and
    the kernels' stride."""
    steps = _stride(H, W, kh, kw, stride)
    _, OH, OW = _convpool.im2col(np.empty((0, H, W, 0)), kh, kw, steps, 0)
    return OH, OW, steps


@functools.lru_cache(maxsize=256)
def _pool_windows(H: int, W: int, k: int, stride: int) -> tuple[int, int, int]:
    """The same for k x k pooling windows over an H x W image, as the
    max-pooling kernel lays them out."""
    steps = _stride(H, W, k, k, stride)
    out, _ = _convpool.maxpool_forward(np.empty((0, H, W, 0)), k, steps)
    return out.shape[1], out.shape[2], steps


def _agree(name: str, found: tuple[int, ...], expected: tuple[int, ...]) -> None:
    if found != expected:
        raise ValueError(
            f"{name} must have shape {expected} for this shape and window; got {found}"
        )
