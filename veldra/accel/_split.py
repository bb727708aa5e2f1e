"""The best split of a decision-tree node."""

from typing import Literal, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from veldra.accel import _splitscan
from veldra.accel._inputs import INT32_MAX, Integer, at_most, finite, floats, integer, integers

Criterion = Literal["gini", "squared_error"]


class Split(NamedTuple):
    """A split of a node: samples with ``X[:, feature] <= threshold`` go left.

    Attributes
    ----------
    feature : int
        The column of X the split tests.
    threshold : float
        The midpoint, in float64, of the two consecutive distinct values of
        that feature between which the split lies.
    score : float
        The impurity of the two children, each weighted by its share of the
        node's samples: weighted Gini impurity or weighted variance. Lower
        is better; it is not a decrease of impurity (scikit-learn's
        ``impurity_decrease`` is the node's impurity minus this).
    """

    feature: int
    threshold: float
    score: float


def best_split(
    X: ArrayLike,
    y: ArrayLike,
    *,
    criterion: Criterion,
    min_samples_leaf: Integer = 1,
) -> Split | None:
    """The best split of a decision-tree node, over every feature and threshold.

    Parameters
    ----------
    X : array_like, shape (n_samples, n_features)
        The node's samples, converted by the package's one rule (float64
        arrays are read in place; float32, integers and lists are copied).
    y : array_like, shape (n_samples,)
        Their targets: integer class labels for ``"gini"`` (any integer
        dtype, converted to int64), finite real values for
        ``"squared_error"``.
    criterion : {"gini", "squared_error"}
        Classification by Gini impurity, or regression by variance (the
        mean squared error of predicting each child by its mean), as in
        scikit-learn's trees. Required: it decides what `y` means.
    min_samples_leaf : int, default 1
        The least number of samples on each side of an admitted split; any
        size (above ``n_samples / 2`` no split is admitted).

    Returns
    -------
    Split or None
        The candidate of the lowest score, or None when the node is pure
        (one class, or targets of variance below 1e-15), empty (no
        samples: ``y`` may be ``[]``), or no split is admitted (every
        feature constant, `min_samples_leaf` above ``n_samples / 2``).

    Raises
    ------
    ValueError
        If `criterion` is neither name, `X` is not two-dimensional, `y` is
        not one-dimensional or its length is not ``n_samples``, `y` holds
        NaN or an infinity for ``"squared_error"`` (as scikit-learn's trees
        refuse them) or a label past the int64 range for ``"gini"``, or
        `min_samples_leaf` is below 1 (or, for a node of 2**32 samples or
        more, past the kernels' 32-bit range).
    TypeError
        If `X` holds no real numbers, or `y` no integers for ``"gini"``
        (number string or float labels with ``np.unique(y,
        return_inverse=True)[1]``).

    Notes
    -----
    Exhaustive and exact: every threshold between two consecutive distinct
    values of every feature is scored in float64, in a fixed order. Ties go
    to the lowest feature, then the lowest threshold, whereas scikit-learn
    draws features in a random order. Variance is computed from raw sums
    (mean of squares minus squared mean). A NaN in a feature sorts last; a
    split next to it has a NaN threshold. Two adjacent doubles give a
    midpoint that rounds to one of them. Cost: one ``np.argsort`` per
    feature and one pass over the sorted samples, on one thread with the
    interpreter lock held.

    Examples
    --------
    >>> import numpy as np
    >>> from veldra.accel import best_split
    >>> X = np.array([[1.0, 7.0], [2.0, 3.0], [3.0, 5.0], [4.0, 1.0]])
    >>> best_split(X, [0, 0, 1, 1], criterion="gini")
    Split(feature=0, threshold=2.5, score=0.0)
    >>> best_split(X, [1.0, 1.0, 5.0, 5.0], criterion="squared_error", min_samples_leaf=3)
    """
    if criterion not in ("gini", "squared_error"):
        raise ValueError(f"criterion must be 'gini' or 'squared_error'; got {criterion!r}")
    samples = floats("X", X, 2)
    leaf = integer("min_samples_leaf", min_samples_leaf, 1)
    if criterion == "gini":
        labels = integers("y", y, 1, _LABELS)
        _check_length(samples, labels.shape[0])
    else:
        targets = floats("y", y, 1)
        _check_length(samples, targets.shape[0])
        finite("y", targets)
    # Each side of a split holds at least min_samples_leaf samples.
    if 2 * leaf > samples.shape[0]:
        return None
    at_most("min_samples_leaf", leaf, INT32_MAX, "the kernels take 32-bit integers")
    if criterion == "gini":
        found = _splitscan._best_split_classifier(samples, labels, leaf)
    else:
        found = _splitscan._best_split_regressor(samples, targets, leaf)
    return None if found[0] is None else Split(*found)


_LABELS = (
    'criterion="gini" takes class labels: number them with np.unique(y, return_inverse=True)[1], '
    'or give real targets criterion="squared_error"'
)


def _check_length(X: NDArray[np.float64], n: int) -> None:
    if n != X.shape[0]:
        raise ValueError(
            f"y must have one entry per row of X: X has {X.shape[0]} rows, y has {n} entries"
        )
