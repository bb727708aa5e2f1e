"""Decision trees for scikit-learn users, grown by the split search of
`veldra.accel`: `DecisionTreeClassifier`, `DecisionTreeRegressor` and
`export_text`, with scikit-learn's names and conventions.

The trees are exact and deterministic: the same data give the same tree, bit
for bit, on every machine; among equally good splits the lowest feature wins.
They need scikit-learn (the `learn` extra: ``pip install "veldra[learn]"``).
"""

try:
    import sklearn  # type: ignore[import-untyped]  # noqa: F401
except ImportError as exc:
    raise ImportError(
        'veldra.tree needs scikit-learn: install it with pip install "veldra[learn]"'
    ) from exc

from veldra.tree._classes import DecisionTreeClassifier, DecisionTreeRegressor
from veldra.tree._export import export_text
from veldra.tree._grow import Tree

__all__ = ["DecisionTreeClassifier", "DecisionTreeRegressor", "Tree", "export_text"]
