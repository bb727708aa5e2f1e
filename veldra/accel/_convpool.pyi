"""Accelerated convolution and max-pooling helpers."""

from typing import Protocol, SupportsInt

import numpy as np
from numpy.typing import NDArray

# The instruction-set level the kernels run at: "baseline", "x86-64-v3" or "x86-64-v4".
__simd_level__: str

class _Shape(Protocol):
    # (N, H, W, C): items 0 to 3 are read and converted with int().
    def __getitem__(self, index: int, /) -> SupportsInt: ...

def im2col(
    X: NDArray[np.float64],
    kh: SupportsInt,
    kw: SupportsInt,
    stride: SupportsInt = 1,
    pad: SupportsInt = 0,
) -> tuple[NDArray[np.float64], int, int]: ...
def col2im(
    cols: NDArray[np.float64],
    shape: _Shape,
    kh: SupportsInt,
    kw: SupportsInt,
    stride: SupportsInt = 1,
    pad: SupportsInt = 0,
) -> NDArray[np.float64]: ...
def maxpool_forward(
    X: NDArray[np.float64], k: SupportsInt, stride: SupportsInt
) -> tuple[NDArray[np.float64], NDArray[np.intp]]: ...
def maxpool_backward(
    grad: NDArray[np.float64],
    argmax: NDArray[np.intp],
    shape: _Shape,
    k: SupportsInt,
    stride: SupportsInt,
) -> NDArray[np.float64]: ...
