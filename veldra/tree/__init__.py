"""Decision trees for scikit-learn users, grown by the split search of
`veldra.accel`: `DecisionTreeClassifier`, `DecisionTreeRegressor` and
`export_text`, with scikit-learn's names and conventions.

The trees are exact and deterministic: the same data give the same tree, bit
for bit, on every machine; among equally good splits the lowest feature wins.
They need scikit-learn (the `learn` extra: ``pip install "veldra[learn]"``).
"""

from veldra._learn import require_scikit_learn

require_scikit_learn("veldra.tree")

from veldra.tree._classes import DecisionTreeClassifier, DecisionTreeRegressor  # noqa: E402
from veldra.tree._export import export_text  # noqa: E402
from veldra.tree._grow import Tree  # noqa: E402

__all__ = ["DecisionTreeClassifier", "DecisionTreeRegressor", "Tree", "export_text"]
