"""Convolution and pooling over dask arrays of image batches."""

from __future__ import annotations

import dask.array as da
import numpy as np
from numpy.typing import NDArray

from veldra.accel import _convpool

from ._blocks import blockwise, dask_array, known, one_chunk, part


def _image_batch(X: da.Array) -> da.Array:
    X = dask_array(X, "X")
    known(X, "X", range(1, X.ndim))
    return X


# An image block is one kernel call: the calls copy or compare a few values
# per output, so the copy that joining the results of several calls would
# take costs about as much as the call itself.


def _im2col_block(
    x: NDArray[np.float64], kh: int, kw: int, stride: int, pad: int
) -> NDArray[np.float64]:
    cols: NDArray[np.float64] = _convpool.im2col(x, kh, kw, stride, pad)[0]
    return cols


def im2col(
    X: da.Array, kh: int, kw: int, stride: int = 1, pad: int = 0
) -> tuple[da.Array, int, int]:
    """The column matrix of an image batch X (N, H, W, C), a dask array split
    along N: `(cols, OH, OW)` with `cols` a dask array whose row chunks hold
    the windows of X's image chunks, equal bit for bit to
    `veldra.accel._convpool.im2col` on the whole batch. The other axes of X
    are rechunked to one chunk each if they are split.

    The arguments are checked by the kernel itself, on an empty batch,
    before anything is scheduled.
    """
    X = _image_batch(X)
    empty, OH, OW = _convpool.im2col(np.empty((0, *X.shape[1:]), X.dtype), kh, kw, stride, pad)
    X = one_chunk(X, [1, 2, 3])
    window = OH * OW
    cols = blockwise(
        _im2col_block,
        "rj",
        X,
        "rhwc",
        kh,
        None,
        kw,
        None,
        stride,
        None,
        pad,
        None,
        new_axes={"j": empty.shape[1]},
        adjust_chunks={"r": lambda c: c * window},
        token="im2col",
        dtype=np.float64,
        meta=np.empty((0, 0)),
        concatenate=True,
    )
    return cols, OH, OW


def _maxpool_block(
    x: NDArray[np.float64], k: int, stride: int
) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    out, argmax = _convpool.maxpool_forward(x, k, stride)
    return out, argmax


def maxpool_forward(X: da.Array, k: int, stride: int) -> tuple[da.Array, da.Array]:
    """Max-pooling of an image batch X (N, H, W, C), a dask array split
    along N: `(out, argmax)`, dask arrays chunked like X along N, equal bit
    for bit to `veldra.accel._convpool.maxpool_forward` on the whole batch.
    The other axes of X are rechunked to one chunk each if they are split.

    The arguments are checked by the kernel itself, on an empty batch,
    before anything is scheduled.
    """
    X = _image_batch(X)
    empty, _ = _convpool.maxpool_forward(np.empty((0, *X.shape[1:]), X.dtype), k, stride)
    X = one_chunk(X, [1, 2, 3])
    both = blockwise(
        _maxpool_block,
        "nhwc",
        X,
        "nhwc",
        k,
        None,
        stride,
        None,
        adjust_chunks={"h": empty.shape[1], "w": empty.shape[2]},
        token="maxpool-forward",
        dtype=object,
        meta=np.empty((0,) * 4, dtype=object),
        concatenate=True,
    )
    return part(both, 0, np.float64, "maxpool-out"), part(both, 1, np.intp, "maxpool-argmax")
