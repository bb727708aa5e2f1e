"""Convolution and pooling over dask arrays of image batches, blockwise
along the batch."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike, NDArray

from veldra.accel import _conv
from veldra.accel._inputs import Integer, dimensions

from ._blocks import blockwise, floats_of, from_array, known, one_chunk, part, rechunk

# An image block is one call: the calls copy or compare a few values per
# output, so the copy that joining the results of several calls would take
# costs about as much as the call itself.


def _batch(name: str, X: ArrayLike | da.Array) -> da.Array:
    """`X` as a dask batch (N, H, W, C) split along N only."""
    batch = floats_of(name, X, 4)
    known(batch, name, range(1, 4))
    return one_chunk(batch, [1, 2, 3])


def _standin(X: da.Array, channels: Integer | None) -> NDArray[Any]:
    """No images of the shape and dtype of X's: the public functions check
    their arguments on it, and give the geometry of the call. Before that,
    the public check of the batch's channels, on X's own shape (with no
    values: it reads the shape only)."""
    _conv._batch("X", np.broadcast_to(np.zeros(()), X.shape), channels)
    return np.zeros((0, *X.shape[1:]), X.dtype)


def _im2col_block(x: NDArray[Any], *args: Any) -> NDArray[np.float64]:
    kernel_size, stride, padding, channels = args
    cols: NDArray[np.float64] = _conv.im2col(
        x, kernel_size, stride=stride, padding=padding, channels=channels
    )[0]
    return cols


def im2col(
    X: ArrayLike | da.Array,
    kernel_size: _conv.KernelSize,
    *,
    stride: Integer = 1,
    padding: Integer = 0,
    channels: Integer | None = None,
) -> tuple[da.Array, int, int]:
    """`veldra.accel.im2col` over a dask batch (N, H, W, C) split along N:
    `(cols, OH, OW)`, with `cols` a dask array whose row chunks hold the
    windows of X's image chunks, equal bit for bit to the one call, with the
    same parameters and refusals (checked now, by the public function on
    no images of X's shape). A NumPy X is cut into one chunk of images per
    worker; the other axes of a dask X are joined if they are split.
    """
    batch = _batch("X", X)
    empty, OH, OW = _conv.im2col(
        _standin(batch, channels),
        kernel_size,
        stride=stride,
        padding=padding,
        channels=batch.shape[3],
    )
    window = OH * OW
    cols = blockwise(
        _im2col_block,
        "rj",
        batch,
        "rhwc",
        *(a for v in (kernel_size, stride, padding, batch.shape[3]) for a in (v, None)),
        new_axes={"j": empty.shape[1]},
        adjust_chunks={"r": lambda c: c * window},
        token="im2col",
        dtype=np.float64,
        meta=np.empty((0, 0)),
        concatenate=True,
    )
    return cols, OH, OW


def _col2im_block(c: NDArray[Any], *args: Any) -> NDArray[np.float64]:
    window, sizes, kernel_size, stride, padding = args
    shape = (len(c) // window, *sizes)
    return _conv.col2im(c, shape, kernel_size, stride=stride, padding=padding)


def col2im(
    cols: ArrayLike | da.Array,
    shape: Sequence[Integer],
    kernel_size: _conv.KernelSize,
    *,
    stride: Integer = 1,
    padding: Integer = 0,
) -> da.Array:
    """`veldra.accel.col2im` over a dask matrix of windows: the batch of
    `shape`, a dask array chunked along N, equal bit for bit to the one call,
    with the same parameters and refusals (checked now). The row chunks of
    `cols` are cut at images: where a chunk does not end at an image, the
    rows are rechunked to whole images.
    """
    sizes, _, _, _, _, expected = _conv.col2im_plan(shape, kernel_size, stride, padding)
    matrix = floats_of("cols", cols, 2)
    known(matrix, "cols", [0, 1])
    _conv._agree("cols", matrix.shape, expected)
    N, H, W, C = sizes
    window = expected[0] // N if N else 1
    rows = matrix.chunks[0]
    if any(r % window for r in rows):
        matrix = rechunk(matrix, {0: max(1, round(expected[0] / len(rows) / window)) * window})
    matrix = one_chunk(matrix, [1])
    return blockwise(
        _col2im_block,
        "rhwc",
        matrix,
        "rj",
        *(a for v in (window, (H, W, C), kernel_size, stride, padding) for a in (v, None)),
        new_axes={"h": H, "w": W, "c": C},
        adjust_chunks={"r": lambda c: c // window},
        token="col2im",
        dtype=np.float64,
        meta=np.empty((0,) * 4),
        concatenate=True,
    )


def _max_pool_block(x: NDArray[Any], *args: Any) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    kernel_size, stride, channels = args
    return _conv.max_pool2d(x, kernel_size, stride=stride, channels=channels)


def max_pool2d(
    X: ArrayLike | da.Array,
    kernel_size: _conv.KernelSize,
    *,
    stride: Integer | None = None,
    channels: Integer | None = None,
) -> tuple[da.Array, da.Array]:
    """`veldra.accel.max_pool2d` over a dask batch (N, H, W, C) split along
    N: `(out, argmax)`, dask arrays chunked like X along N, equal bit for bit
    to the one call, with the same parameters and refusals (checked now, by
    the public function on no images of X's shape).
    """
    batch = _batch("X", X)
    out, _ = _conv.max_pool2d(
        _standin(batch, channels), kernel_size, stride=stride, channels=batch.shape[3]
    )
    both = blockwise(
        _max_pool_block,
        "nhwc",
        batch,
        "nhwc",
        *(a for v in (kernel_size, stride, batch.shape[3]) for a in (v, None)),
        adjust_chunks={"h": out.shape[1], "w": out.shape[2]},
        token="max-pool2d",
        dtype=object,
        meta=np.empty((0,) * 4, dtype=object),
        concatenate=True,
    )
    return part(both, 0, np.float64, "max-pool2d-out"), part(both, 1, np.intp, "max-pool2d-argmax")


def _unpool_block(g: NDArray[Any], a: NDArray[Any], *args: Any) -> NDArray[np.float64]:
    sizes, kernel_size, stride = args
    return _conv.max_pool2d_backward(g, a, (len(g), *sizes), kernel_size, stride=stride)


def max_pool2d_backward(
    grad: ArrayLike | da.Array,
    argmax: ArrayLike | da.Array,
    shape: Sequence[Integer],
    kernel_size: _conv.KernelSize,
    *,
    stride: Integer | None = None,
) -> da.Array:
    """`veldra.accel.max_pool2d_backward` over dask arrays split along N: the
    gradient of the batch of `shape`, chunked like `grad` along N, equal bit
    for bit to the one call, with the same parameters and refusals (checked
    now; of a dask `argmax`, its values are checked by the blocks' calls).
    `argmax` is rechunked like `grad` along N where they differ.
    """
    sizes, _, _, expected = _conv.unpool_plan(shape, kernel_size, stride)
    gradient = floats_of("grad", grad, 4)
    known(gradient, "grad", range(4))
    _conv._agree("grad", gradient.shape, expected)
    if isinstance(argmax, da.Array):
        dimensions("argmax", argmax.shape, 4)
        _conv.argmax_of(np.zeros((1,) * 4, argmax.dtype))  # its dtype, by the rule
        positions = argmax
    else:
        positions = from_array(_conv.argmax_of(argmax), chunks=-1)
    known(positions, "argmax", range(4))
    _conv._agree("argmax", positions.shape, expected)
    gradient = one_chunk(gradient, [1, 2, 3])
    positions = rechunk(positions, gradient.chunks)
    return blockwise(
        _unpool_block,
        "nhwc",
        gradient,
        "nxyc",
        positions,
        "nxyc",
        *(a for v in (sizes[1:], kernel_size, stride) for a in (v, None)),
        new_axes={"h": sizes[1], "w": sizes[2]},
        token="max-pool2d-backward",
        dtype=np.float64,
        meta=np.empty((0,) * 4),
        concatenate=True,
    )
