import numpy as np

from veldra.accel import _convpool


def main() -> None:
    X = np.arange(1.0, 17.0).reshape(1, 4, 4, 1)
    print("image (1, 4, 4, 1):")
    print(X[0, :, :, 0])
    cols, OH, OW = _convpool.im2col(X, 2, 2, stride=2)
    print(f"im2col 2x2 stride 2: {OH}x{OW} windows, one per row:")
    print(cols)
    back = _convpool.col2im(np.ones((9, 4)), X.shape, 2, 2, stride=1)
    print("col2im of ones, 2x2 stride 1 (windows covering each pixel):")
    print(back[0, :, :, 0])
    out, argmax = _convpool.maxpool_forward(X, 2, 2)
    print(
        "maxpool_forward 2x2 stride 2: maxima",
        out[0, :, :, 0].tolist(),
        "positions",
        argmax[0, :, :, 0].tolist(),
    )
    dX = _convpool.maxpool_backward(np.ones_like(out), argmax, X.shape, 2, 2)
    print("maxpool_backward of ones routes to the maxima:")
    print(dX[0, :, :, 0])
