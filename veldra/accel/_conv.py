"""The data rearrangements of convolution layers and two-dimensional
max-pooling, over channels-last image batches (N, H, W, C)."""

from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from veldra.accel import _convpool
from veldra.accel._inputs import Integer, floats, integer, integers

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
        The step between neighbouring windows, along both axes.
    padding : int, default 0
        Rows and columns of zeros added on each side of the height and
        width axes.
    channels : int, optional
        The number C of channels `X` must have. Without it, a batch whose
        last two axes are equal and differ from its second, such as
        (64, 3, 32, 32), is taken for a channels-first batch and refused;
        give `channels` to pass a channels-last batch of such a shape.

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
        window is larger than the padded image, or if `kernel_size` or
        `stride` is below 1 or `padding` below 0.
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
    steps, pad = integer("stride", stride, 1), integer("padding", padding, 0)
    batch = _batch("X", X, channels)
    _outputs(batch.shape[1] + 2 * pad, batch.shape[2] + 2 * pad, kh, kw, steps, "padded image")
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
        `shape` and the window, or the window does not fit the padded
        image.
    TypeError
        If `cols` holds no real numbers or a size is not an integer.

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
    sizes, kh, kw, steps, pad, expected = col2im_plan(shape, kernel_size, stride, padding)
    matrix = floats("cols", cols, 2)
    _agree("cols", matrix.shape, expected)
    return _convpool.col2im(matrix, sizes, kh, kw, steps, pad)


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
        PyTorch's ``max_pool2d``. There is no padding.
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
        window is not square or larger than the image, or if a size is
        below 1.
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
    _outputs(batch.shape[1], batch.shape[2], k, k, steps, "image")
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
        output for `shape` and the window, or a position of `argmax` lies
        outside its window.
    TypeError
        If `grad` holds no real numbers, `argmax` no integers, or a size is
        not an integer.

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
    sizes, k, steps, expected = unpool_plan(shape, kernel_size, stride)
    gradient = floats("grad", grad, 4)
    _agree("grad", gradient.shape, expected)
    positions = argmax_of(argmax)
    _agree("argmax", positions.shape, expected)
    return _convpool.maxpool_backward(gradient, positions, sizes, k, steps)


type Sizes = tuple[int, int, int, int]


def col2im_plan(
    shape: Sequence[Integer], kernel_size: KernelSize, stride: Integer, padding: Integer
) -> tuple[Sizes, int, int, int, int, tuple[int, int]]:
    """The checked arguments of `col2im` but `cols`: the batch's sizes, the
    window, stride and padding as the kernel takes them, and the shape that
    `cols` must have."""
    kh, kw = _window(kernel_size)
    steps, pad = integer("stride", stride, 1), integer("padding", padding, 0)
    N, H, W, C = _shape(shape)
    OH, OW = _outputs(H + 2 * pad, W + 2 * pad, kh, kw, steps, "padded image")
    return (N, H, W, C), kh, kw, steps, pad, (N * OH * OW, kh * kw * C)


def unpool_plan(
    shape: Sequence[Integer], kernel_size: KernelSize, stride: Integer | None
) -> tuple[Sizes, int, int, Sizes]:
    """The checked arguments of `max_pool2d_backward` but its arrays: the
    batch's sizes, the window and stride as the kernel takes them, and the
    shape that `grad` and `argmax` must have."""
    k = _square(kernel_size)
    steps = k if stride is None else integer("stride", stride, 1)
    N, H, W, C = _shape(shape)
    OH, OW = _outputs(H, W, k, k, steps, "image")
    return (N, H, W, C), k, steps, (N, OH, OW, C)


def argmax_of(argmax: ArrayLike) -> NDArray[np.int64]:
    """The positions of `max_pool2d_backward`, by the rule for integer arrays."""
    return integers("argmax", argmax, 4, "pass the argmax that max_pool2d returned")


def _window(kernel_size: KernelSize) -> tuple[int, int]:
    if isinstance(kernel_size, (tuple, list)):
        kh, kw = kernel_size
        return integer("kernel_size[0]", kh, 1), integer("kernel_size[1]", kw, 1)
    k = integer("kernel_size", kernel_size, 1)
    return k, k


def _square(kernel_size: KernelSize) -> int:
    kh, kw = _window(kernel_size)
    if kh != kw:
        raise ValueError(f"max-pooling windows are square: kernel_size is ({kh}, {kw})")
    return kh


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
    elif W == C != H:
        raise ValueError(
            f"{name} of shape {batch.shape} looks channels-first (N, C, H, W): its last two "
            f"axes are equal and differ from its second. Batches are channels-last "
            f"(N, H, W, C): pass {name}.transpose(0, 2, 3, 1), or, if it is channels-last, "
            f"say so with channels={C}"
        )
    return batch


def _shape(shape: Sequence[Integer]) -> tuple[int, int, int, int]:
    if len(shape) != 4:
        raise ValueError(f"shape must be (N, H, W, C), 4 sizes; got {tuple(shape)}")
    N, H, W, C = (integer(f"shape[{i}]", size, 0) for i, size in enumerate(shape))
    return N, H, W, C


def _outputs(H: int, W: int, kh: int, kw: int, stride: int, image: str) -> tuple[int, int]:
    """The output height and width of kh x kw windows over an H x W image."""
    if kh > H or kw > W:
        raise ValueError(f"the {kh} x {kw} window is larger than the {H} x {W} {image}")
    return (H - kh) // stride + 1, (W - kw) // stride + 1


def _agree(name: str, found: tuple[int, ...], expected: tuple[int, ...]) -> None:
    if found != expected:
        raise ValueError(
            f"{name} must have shape {expected} for this shape and window; got {found}"
        )
