"""Nearest-neighbour learners in scikit-learn's conventions, over the exact
search of ``veldra.accel``: `NearestNeighbors`, `KNeighborsClassifier` and
`KNeighborsRegressor`.

Neighbours are exact: the distances are those of ``veldra.accel`` bit for
bit (each squared distance summed one coordinate at a time, Euclidean ones
its correctly rounded root), nearest first, and every tie is resolved by a
stated rule (see `NearestNeighbors.kneighbors`). The learners need
scikit-learn (the ``learn`` extra: ``pip install "veldra[learn]"``).
"""

from veldra._learn import require_scikit_learn

require_scikit_learn("veldra.neighbors")

from veldra.neighbors._learners import (  # noqa: E402
    KNeighborsClassifier,
    KNeighborsRegressor,
    NearestNeighbors,
)

__all__ = ["KNeighborsClassifier", "KNeighborsRegressor", "NearestNeighbors"]
