"""The rules of a fitted tree as text, in the layout of scikit-learn's
`sklearn.tree.export_text`."""

from collections.abc import Sequence

import numpy as np
from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]

from veldra.tree._classes import DecisionTreeClassifier, DecisionTreeRegressor


def export_text(
    decision_tree: DecisionTreeClassifier | DecisionTreeRegressor,
    *,
    feature_names: Sequence[str] | None = None,
    class_names: Sequence[object] | None = None,
    max_depth: int = 10,
    spacing: int = 3,
    decimals: int = 2,
    show_weights: bool = False,
) -> str:
    """The tree's rules, one line per branch and leaf, as scikit-learn prints
    them::

        |--- petal width (cm) <= 0.80
        |   |--- class: 0
        |--- petal width (cm) >  0.80
        ...

    Parameters
    ----------
    decision_tree : DecisionTreeClassifier or DecisionTreeRegressor, fitted
    feature_names : sequence of str, optional
        One name per feature; default ``feature_0``, ``feature_1``, ...
    class_names : sequence, optional
        One name per class of ``classes_`` (classifier); default the labels.
    max_depth : int, default 10
        Branches below this depth are shown as "truncated branch of depth d".
    spacing : int, default 3
        The width of each level's indentation.
    decimals : int, default 2
        Decimals of thresholds and values.
    show_weights : bool, default False
        Also print each leaf's number of samples of every class (classifier).
    """
    check_is_fitted(decision_tree)
    tree = decision_tree.tree_
    classifier = isinstance(decision_tree, DecisionTreeClassifier)
    if classifier:
        classes = decision_tree.classes_
        if class_names is None:
            class_names = list(classes)
        elif len(class_names) != len(classes):
            raise ValueError(
                f"class_names must have one name per class: the tree has {len(classes)} "
                f"classes, class_names {len(class_names)}"
            )
    n_features = decision_tree.n_features_in_
    if feature_names is None:
        feature_names = [f"feature_{j}" for j in range(n_features)]
    elif len(feature_names) != n_features:
        raise ValueError(
            f"feature_names must contain {n_features} elements, got {len(feature_names)}"
        )
    if spacing < 1:
        raise ValueError(f"spacing must be at least 1, got {spacing}")
    if max_depth < 0:
        raise ValueError(f"max_depth must be at least 0, got {max_depth}")

    def number(v: float) -> str:
        return f"{v:.{decimals}f}"

    def leaf(node: int) -> str:
        value = tree.value[node]
        if not classifier:
            return f" value: [{', '.join(number(v) for v in value)}]"
        assert class_names is not None
        text = f" class: {class_names[int(np.argmax(value))]}"
        if show_weights:
            weights = ", ".join(number(v * tree.n_node_samples[node]) for v in value)
            text = f" weights: [{weights}]{text}"
        return text

    # The depth of each node's subtree (a leaf: 1), children before parents:
    # every node is numbered after its parent.
    below = [1] * tree.node_count
    for node in range(tree.node_count - 1, -1, -1):
        left = tree.children_left[node]
        if left >= 0:
            below[node] = 1 + max(below[left], below[tree.children_right[node]])

    lines = []
    stack = [(0, 1, "")]  # (node, depth, what leads to it), in the order printed
    while stack:
        node, depth, branch = stack.pop()
        indent = ("|" + " " * spacing) * depth
        indent = indent[:-spacing] + "-" * spacing
        if branch:
            lines.append(branch)
        if tree.feature[node] >= 0 and depth <= max_depth + 1:
            name = feature_names[tree.feature[node]]
            threshold = number(tree.threshold[node])
            stack.append((tree.children_right[node], depth + 1, f"{indent} {name} >  {threshold}"))
            stack.append((tree.children_left[node], depth + 1, f"{indent} {name} <= {threshold}"))
        elif below[node] == 1:
            lines.append(indent + leaf(node))
        else:
            lines.append(f"{indent} truncated branch of depth {below[node]}")
    return "".join(line + "\n" for line in lines)
