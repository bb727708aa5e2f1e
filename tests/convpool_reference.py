"""im2col, col2im and max-pooling written with NumPy in the order of the
kernels' loop nests: the reference that the convolution tests, the fuzz suite
and the benchmark compare with bit for bit. Arguments are read as the kernels
read them: any memory layout, a record of one float64 field as that field,
and only the rows and columns of cols, grad and argmax that the windows use."""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def out_size(size, k, stride, pad=0):
    return (size + 2 * pad - k) // stride + 1


def values(a):
    """The float64 values of `a` as an ndarray (a one-field record as its field)."""
    a = np.asarray(a)
    return a.view(np.float64) if a.dtype.names else a


def window_grid(Xp, kh, kw, stride, OH, OW):
    """(N, OH, OW, C, kh, kw): the windows starting at multiples of stride."""
    w = sliding_window_view(Xp, (kh, kw), axis=(1, 2))
    return w[:, : (OH - 1) * stride + 1 : stride, : (OW - 1) * stride + 1 : stride]


def im2col_ref(X, kh, kw, stride=1, pad=0):
    """(cols, OH, OW); a negative pad drops windows, which still start at 0."""
    X = values(X)
    Xp = np.pad(X, ((0, 0), (pad, pad), (pad, pad), (0, 0))) if pad > 0 else X
    N, _, _, C = X.shape
    OH, OW = out_size(X.shape[1], kh, stride, pad), out_size(X.shape[2], kw, stride, pad)
    w = window_grid(Xp, kh, kw, stride, OH, OW).transpose(0, 1, 2, 4, 5, 3)
    return w.reshape(N * OH * OW, kh * kw * C), OH, OW


def col2im_ref(cols, shape, kh, kw, stride=1, pad=0):
    """The windows added onto the padded image one after another in (oh, ow)
    order, so that every pixel receives its terms in the loop nest's order
    (n, oh, ow, i, j, c); with a positive pad, the view inside the border."""
    N, H, W, C = shape
    cols = values(cols)
    dX = np.zeros((N, H + 2 * pad, W + 2 * pad, C))
    OH, OW = out_size(H, kh, stride, pad), out_size(W, kw, stride, pad)
    rows = np.arange(N) * OH * OW
    for oh in range(OH if dX.size else 0):
        for ow in range(OW):
            block = cols[rows + oh * OW + ow, : kh * kw * C].reshape(N, kh, kw, C)
            dX[:, oh * stride : oh * stride + kh, ow * stride : ow * stride + kw] += block
    return dX[:, pad:-pad, pad:-pad] if pad > 0 else dX


def pool_ref(X, k, stride):
    """(out, argmax): a later position replaces the best so far only when it
    is greater, so the first of equal maxima wins and a NaN stays only where
    it comes first."""
    X = values(X)
    OH, OW = out_size(X.shape[1], k, stride), out_size(X.shape[2], k, stride)
    w = window_grid(X, k, k, stride, OH, OW).reshape(X.shape[0], OH, OW, X.shape[3], k * k)
    best, arg = w[..., 0].copy(), np.zeros(w.shape[:-1], np.intp)
    for idx in range(1, k * k):
        gt = w[..., idx] > best
        best[gt], arg[gt] = w[..., idx][gt], idx
    return best, arg


def unpool_ref(grad, argmax, shape, k, stride):
    """Each window's gradient added at its argmax position, window after
    window in (oh, ow) order. OH and OW are grad's; of grad and argmax only
    the first N images and C channels are read."""
    N, H, W, C = shape
    grad, argmax = values(grad), np.asarray(argmax)
    dX = np.zeros(shape)
    n, c = np.ix_(np.arange(N), np.arange(C))
    for oh in range(grad.shape[1]):
        for ow in range(grad.shape[2]):
            a = argmax[:N, oh, ow, :C]
            dX[n, oh * stride + a // k, ow * stride + a % k, c] += grad[:N, oh, ow, :C]
    return dX
