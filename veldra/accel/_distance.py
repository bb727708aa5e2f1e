"""Distance matrices between two sets of points."""

from collections.abc import Callable
from typing import Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from veldra.accel import _pairmetric
from veldra.accel._inputs import floats

# The metrics by name, each with the function of _pairmetric that computes
# it: the package's one list of them ("manhattan" is another name for
# "cityblock"), which the public layer, the cluster layer and the tests read.
METRICS = {
    "sqeuclidean": "pairwise_squared_euclidean",
    "euclidean": "pairwise_distances",
    "cityblock": "pairwise_manhattan_distances",
    "manhattan": "pairwise_manhattan_distances",
}
# The same names for type checkers (tests/test_public.py holds the two equal).
Metric = Literal["sqeuclidean", "euclidean", "cityblock", "manhattan"]

type _Kernel = Callable[[NDArray[np.float64], NDArray[np.float64]], NDArray[np.float64]]
_KERNELS: dict[str, _Kernel] = {
    metric: getattr(_pairmetric, kernel) for metric, kernel in METRICS.items()
}


def pairwise_distances(
    X: ArrayLike, Y: ArrayLike | None = None, metric: Metric = "euclidean"
) -> NDArray[np.float64]:
    """Distances between every row of `X` and every row of `Y`.

    Parameters
    ----------
    X : array_like, shape (n, d)
        n points of d features. A float64 array is read in place, through
        its strides; other real input (float32, integers, lists) is
        converted to a float64 copy.
    Y : array_like, shape (m, d), optional
        m points of the same d features. None (the default) means `X`
        itself.
    metric : {"euclidean", "sqeuclidean", "cityblock", "manhattan"}
        ``"euclidean"``: the square root of the sum of squared differences;
        ``"sqeuclidean"``: that sum itself, squared distances, with no root
        taken; ``"cityblock"`` or ``"manhattan"``: the sum of absolute
        differences.

    Returns
    -------
    D : ndarray of float64, shape (n, m)
        ``D[i, j]`` is the distance from ``X[i]`` to ``Y[j]``; a new
        C-contiguous array.

    Raises
    ------
    ValueError
        If `metric` is not one of the four names, if `X` or `Y` is not
        two-dimensional, or if they differ in their number of columns.
    TypeError
        If `X` or `Y` holds no real numbers (complex, strings, objects).

    Notes
    -----
    Exact to the bit: each distance sums its d terms one at a time in
    ascending feature order, with no fused multiply-add. ``"sqeuclidean"``
    and ``"cityblock"`` therefore equal SciPy's ``cdist`` bit for bit;
    ``"euclidean"`` takes the root as ``pow(sum, 0.5)`` of the C library,
    within one ulp of ``cdist`` (which takes ``sqrt``). Squaring
    ``"euclidean"`` distances can differ from ``"sqeuclidean"`` in the last
    bits. Unlike scikit-learn's Euclidean distances, no
    ``|x|^2 - 2 x.y + |y|^2`` expansion is used, so ``pairwise_distances(X)``
    has an exact zero diagonal for finite rows.

    Cost: n * m * d steps on one thread; the only allocation is the result
    (plus the copy of a converted input). The call holds the interpreter
    lock throughout: for parallelism use ``veldra.accel.dask``.

    Examples
    --------
    >>> import numpy as np
    >>> from veldra.accel import pairwise_distances
    >>> X = np.array([[0.0, 0.0], [3.0, 4.0]])
    >>> pairwise_distances(X)
    array([[0., 5.],
           [5., 0.]])
    >>> pairwise_distances(X, [[6.0, 8.0]], metric="sqeuclidean")
    array([[100.],
           [ 25.]])
    >>> pairwise_distances(X, [[6, 8]], metric="manhattan")
    array([[14.],
           [ 7.]])
    """
    kernel = _KERNELS.get(metric) if isinstance(metric, str) else None
    if kernel is None:
        raise ValueError(f"metric must be one of {', '.join(map(repr, _KERNELS))}; got {metric!r}")
    A = floats("X", X, 2)
    B = A if Y is None else floats("Y", Y, 2)
    if B.shape[1] != A.shape[1]:
        raise ValueError(
            f"X and Y must have the same number of columns (features): "
            f"X has {A.shape[1]}, Y has {B.shape[1]}"
        )
    return kernel(A, B)
