"""Exact k-nearest-neighbour search with a k-d tree."""

import numpy as np
from numpy.typing import ArrayLike, NDArray

from veldra.accel import _nearby
from veldra.accel._inputs import Integer, finite, floats, integer
from veldra.accel._knnindex import KnnIndex


class KDTree:
    """A k-d tree over a fixed set of points, for exact nearest-neighbour queries.

    Parameters
    ----------
    X : array_like, shape (n_samples, n_features)
        The points, one per row; NaN is refused, infinite coordinates are
        taken. A C-contiguous, aligned float64 array in native byte order
        is **not copied**: the tree reads it at every query, so changing
        its values afterwards makes the results wrong (the tree keeps the
        split values it was built with). Any other input (float32,
        integers, lists, a non-contiguous or unaligned view) is converted
        to a float64 copy that the tree owns.
    copy : bool, default False
        Copy `X` in every case, so that nothing the caller does to it can
        reach the tree (SciPy's ``KDTree(..., copy_data=True)``).

    Attributes
    ----------
    data : ndarray of float64, shape (n_samples, n_features)
        The points the tree reads, read-only: a read-only view of `X` where
        the tree reads `X` in place, else the tree's own copy, which cannot
        be made writeable (setting ``flags.writeable`` raises ValueError).

    Raises
    ------
    ValueError
        If `X` is not two-dimensional, holds NaN, or has no columns but two
        or more rows.
    TypeError
        If `X` holds no real numbers.

    Notes
    -----
    The tree is built once, in O(n log n), and never changes. It holds a
    reference to its points, not a copy of them (unless converted, unaligned
    or `copy` is set). Construction and queries run on one thread and hold the
    interpreter lock: for parallelism use ``veldra.accel.dask``
    (``veldra.accel.dask.KDTree``). Trees cannot be pickled.

    Examples
    --------
    >>> import numpy as np
    >>> from veldra.accel import KDTree
    >>> tree = KDTree(np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [5.0, 5.0]]))
    >>> tree
    KDTree(n_samples=4, n_features=2)
    >>> distances, indices = tree.query([[0.9, 0.1], [4.0, 4.0]], k=2, squared=True)
    >>> indices
    array([[1, 0],
           [3, 2]], dtype=int32)
    >>> distances[1]
    array([ 2., 20.])
    """

    __slots__ = ("_data", "_index")

    def __init__(self, X: ArrayLike, *, copy: bool = False) -> None:
        points = tree_points(X, copy)
        self._index = KnnIndex(points)
        self._data = points.view()
        self._data.flags.writeable = False

    @property
    def data(self) -> NDArray[np.float64]:
        """The points the tree reads (read-only)."""
        return self._data

    @property
    def n_samples(self) -> int:
        """The number of points."""
        return int(self._data.shape[0])

    @property
    def n_features(self) -> int:
        """The number of coordinates of each point."""
        return int(self._data.shape[1])

    def __repr__(self) -> str:
        return f"KDTree(n_samples={self.n_samples}, n_features={self.n_features})"

    def query(
        self, Q: ArrayLike, k: Integer = 1, *, squared: bool = False
    ) -> tuple[NDArray[np.float64], NDArray[np.int32]]:
        """The `k` nearest points of the tree to each query point.

        Parameters
        ----------
        Q : array_like, shape (m, n_features) or (n_features,)
            The query points, one per row, or a single point, finite (as
            scikit-learn's trees take them). Converted as the tree's points
            are (float64 arrays are read in place).
        k : int, default 1
            How many neighbours, from 1 to the tree's `n_samples`.
        squared : bool, default False
            Return squared Euclidean distances, as the search computes them
            (no root taken), instead of Euclidean distances.

        Returns
        -------
        distances : ndarray of float64, shape (m, k) or (k,)
            Distances to the neighbours, nearest first: shape (m, k) for
            a two-dimensional `Q`, (k,) for a single point, whatever `k`,
            1 included (scikit-learn's shapes; SciPy's ``KDTree.query``
            drops the last axis for an integer k = 1).
        indices : ndarray of int32, same shape
            Their rows in the tree's points, in the same order.

        Raises
        ------
        ValueError
            If `k` is below 1 or more than the number of points (there are
            not `k` neighbours to give), if `Q` is not one- or
            two-dimensional or its rows do not have `n_features` values, or
            if `Q` holds NaN or an infinity (no distance to it orders the
            points).
        TypeError
            If `k` is not an integer or `Q` holds no real numbers.

        Notes
        -----
        Exact: the neighbours and distances are those of a brute-force
        search, each squared distance summed one coordinate at a time in
        ascending order; Euclidean distances are its correctly rounded
        square roots. The order of equal distances is the tree's visiting
        order, not ascending index, and among points at the same distance
        as the k-th, those met first are kept. Results come distances
        first, as in SciPy and scikit-learn; the kernel beneath,
        ``_knnindex.KnnIndex.query``, returns indices first, with squared
        distances.

        Cost: about O(log n) node visits per query in few dimensions, far
        more as the dimension grows; two new arrays of m * k entries.

        Examples
        --------
        >>> import numpy as np
        >>> from veldra.accel import KDTree
        >>> tree = KDTree([[0, 0], [3, 4], [1, 1]])
        >>> tree.query([0.0, 0.0], k=2)
        (array([0.        , 1.41421356]), array([0, 2], dtype=int32))
        >>> tree.query([[3.0, 4.0]], k=1, squared=True)
        (array([[0.]]), array([[1]], dtype=int32))
        """
        wanted = neighbours(k, self.n_samples)
        points = floats("Q", Q, (2, 1))
        finite("Q", points)
        rows = points if points.ndim == 2 else points[np.newaxis]
        indices, distances = _nearby.query(self._index, self.n_samples, rows, wanted)
        if not squared:
            np.sqrt(distances, out=distances)
        if points.ndim == 1:
            return distances[0], indices[0]
        return distances, indices


def tree_points(X: ArrayLike, copy: bool) -> NDArray[np.float64]:
    """`X` as the points a tree reads: `X` itself where the index reads it in
    place (C-contiguous, aligned float64, and not `copy`), else a copy."""
    points = floats("X", X, 2)
    # The index reads a C-contiguous, aligned float64 array in place and
    # copies any other; the tree's own copy lies in bytes, which no one can
    # make writeable.
    if copy or points is not X or not (points.flags.c_contiguous and points.flags.aligned):
        points = np.frombuffer(points.tobytes(), np.float64).reshape(points.shape)
    return points


def neighbours(k: Integer, n: int) -> int:
    """`k` as the number of neighbours to find among `n` points: 1 to n."""
    wanted = integer("k", k, 1)
    if wanted > n:
        raise ValueError(
            f"k = {wanted} is more than the {n} points of the tree: ask for at most {n}"
        )
    return wanted
