"""Our trees beside scikit-learn's, node by node, for the agreement tests and
the benchmark.

A fair comparison: X is given to both rounded to float32 (scikit-learn's
trees split float32 values, so both then see the same numbers), and the two
trees are walked together over the training rows. Where both split a node
into the same two sets of rows the walk goes on into both children; where
both make it a leaf their predictions must agree. Where they split it
differently, the two splits are scored exactly (rational arithmetic on the
rows' targets): equal scores are a tie, which scikit-learn breaks by its
random order of features and we by the lowest feature, and the walk stops
there; unequal scores are a disagreement.
"""

from dataclasses import dataclass, field
from fractions import Fraction

import numpy as np


@dataclass
class Agreement:
    nodes: int = 0  # node pairs with the same split or both leaves
    ties: int = 0  # nodes split differently by equally good splits
    tied_rows: int = 0  # training rows below those nodes
    rows: int = 0  # training rows that reached a leaf pair
    same: int = 0  # of which both trees predict the same
    disagreements: list[str] = field(default_factory=list)

    def __str__(self):
        return (
            f"{self.nodes} nodes agree, {self.ties} ties ({self.tied_rows} rows below), "
            f"{self.same}/{self.rows} rows predicted alike, "
            f"{len(self.disagreements)} disagreements"
        )


def float32_data(X):
    """X as float64 values that float32 holds exactly."""
    return np.asarray(X, dtype=np.float32).astype(np.float64)


def _exact_score(y, left, classification):
    """The children's impurity, exactly, up to a factor common to every split
    of the node: lower is better."""
    score = Fraction(0)
    for side in (y[left], y[~left]):
        if classification:
            counts = np.unique(side, return_counts=True)[1]
            score -= Fraction(int((counts.astype(object) ** 2).sum()), len(side))
        else:
            values = [Fraction(v) for v in side.tolist()]
            total = sum(values, Fraction(0))
            score += sum(v * v for v in values) - total * total / len(values)
    return score


def compare(ours, theirs, X, y, classification):
    """Walks our fitted estimator and scikit-learn's together over (X, y)."""
    a_tree, b_tree = ours.tree_, theirs.tree_
    result = Agreement()
    stack = [(0, 0, np.arange(X.shape[0]))]
    while stack:
        a, b, rows = stack.pop()
        fa, fb = a_tree.feature[a], b_tree.feature[b]
        if fa < 0 and fb < 0:
            result.nodes += 1
            result.rows += rows.size
            va, vb = a_tree.value[a], b_tree.value[b][0]
            if classification:
                same = np.argmax(va) == np.argmax(vb) and np.allclose(va, vb, rtol=1e-12)
            else:
                same = np.isclose(va[0], vb[0], rtol=1e-12, atol=0)
            result.same += rows.size if same else 0
            continue
        if fa < 0 or fb < 0:
            result.disagreements.append(
                f"node of {rows.size} rows: {'ours' if fa < 0 else 'theirs'} is a leaf"
            )
            continue
        left_a = X[rows, fa] <= a_tree.threshold[a]
        left_b = X[rows, fb] <= b_tree.threshold[b]
        if np.array_equal(left_a, left_b):
            result.nodes += 1
            stack.append((a_tree.children_right[a], b_tree.children_right[b], rows[~left_a]))
            stack.append((a_tree.children_left[a], b_tree.children_left[b], rows[left_a]))
            continue
        sa = _exact_score(y[rows], left_a, classification)
        sb = _exact_score(y[rows], left_b, classification)
        if sa == sb:
            result.ties += 1
            result.tied_rows += rows.size
        else:
            result.disagreements.append(
                f"node of {rows.size} rows: ours feature {fa} <= {a_tree.threshold[a]} "
                f"scores {float(sa):.17g}, theirs feature {fb} <= {b_tree.threshold[b]} "
                f"{float(sb):.17g}"
            )
    return result
