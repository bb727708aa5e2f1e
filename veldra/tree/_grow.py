"""Growing a tree: one split search per node, depth first or best first.

The samples of every node are one contiguous range of columns of `XT`, a
feature-major copy of the training matrix whose columns are kept in node
order: a node's matrix is the view ``XT[:, start:stop].T`` (each feature
contiguous, no copy), and splitting a node reorders its range once, stably,
left samples first. Within a node the samples keep their order in X.
"""

import heapq
from dataclasses import dataclass
from typing import cast

import numpy as np
from numpy.typing import NDArray

from veldra.accel import best_split
from veldra.accel._split import Criterion


@dataclass(frozen=True)
class Tree:
    """A fitted tree as parallel arrays over its nodes, numbered as they were
    made (node 0 the root). A leaf has ``feature == -1`` and children -1.

    ``value`` is, per node, the share of its samples of each class
    (classification) or the mean of its targets (regression, one column);
    ``impurity`` its Gini impurity or the variance of its targets;
    ``n_node_samples`` its number of training samples.
    """

    children_left: NDArray[np.intp]
    children_right: NDArray[np.intp]
    feature: NDArray[np.intp]
    threshold: NDArray[np.float64]
    impurity: NDArray[np.float64]
    n_node_samples: NDArray[np.intp]
    value: NDArray[np.float64]
    # The impurity decrease each split brings, weighted by its node's share
    # of the samples (0 at the leaves).
    improvement: NDArray[np.float64]
    # The most splits from the root to a leaf.
    max_depth: int

    @property
    def node_count(self) -> int:
        return int(self.feature.shape[0])

    @property
    def n_leaves(self) -> int:
        return int(np.count_nonzero(self.feature < 0))

    def apply(self, X: NDArray[np.float64]) -> NDArray[np.intp]:
        """The leaf each row of X reaches: all rows a level at a time."""
        # Node k at index 2k of the tables: the child taken is at 2k + (x >
        # threshold). A leaf leads to itself (its threshold infinite), so
        # rows at leaves go on unchanged until they are set aside, every few
        # levels.
        count = self.node_count
        leaf = self.feature < 0
        feature = np.zeros(2 * count, dtype=np.intp)
        feature[::2] = np.where(leaf, 0, self.feature)
        threshold = np.zeros(2 * count)
        threshold[::2] = np.where(leaf, np.inf, self.threshold)
        child = np.empty(2 * count, dtype=np.intp)
        child[::2] = 2 * np.where(leaf, np.arange(count), self.children_left)
        child[1::2] = 2 * np.where(leaf, np.arange(count), self.children_right)
        done = np.zeros(2 * count, dtype=bool)
        done[::2] = leaf

        X = np.ascontiguousarray(X)
        reached = np.empty(X.shape[0], dtype=np.intp)
        # A block of rows at a time, all levels, so that its rows of X stay
        # in the cache from one level to the next.
        for start in range(0, X.shape[0], _BLOCK):
            block = X[start : start + _BLOCK]
            out = reached[start : start + _BLOCK]
            _descend(block, (feature, threshold, child, done), self.max_depth, out)
        return reached // 2


_BLOCK = 32768


def _descend(
    X: NDArray[np.float64],
    tables: tuple[NDArray[np.intp], NDArray[np.float64], NDArray[np.intp], NDArray[np.bool_]],
    depth: int,
    reached: NDArray[np.intp],
) -> None:
    """Takes the rows of X down the tables of `Tree.apply`; writes twice the
    leaf each reaches into `reached`."""
    feature, threshold, child, done = tables
    n, m = X.shape
    flat = X.ravel()
    rows = np.arange(n)
    at = np.zeros(n, dtype=np.intp)
    offset = rows * m
    picked, right = np.empty(n, dtype=np.intp), np.empty(n, dtype=bool)
    values, bounds = np.empty(n), np.empty(n)
    level = 0
    while rows.size:
        k = rows.size
        # mode="clip" (the indices are all in range) spares a buffered copy.
        np.take(feature, at, out=picked[:k], mode="clip")
        np.add(picked[:k], offset, out=picked[:k])
        np.take(flat, picked[:k], out=values[:k], mode="clip")
        np.take(threshold, at, out=bounds[:k], mode="clip")
        np.greater(values[:k], bounds[:k], out=right[:k])
        np.add(at, right[:k], out=picked[:k])
        np.take(child, picked[:k], out=at, mode="clip")
        level += 1
        if level % 3 == 0 or level > depth:
            finished = done[at]
            if finished.any():
                reached[rows[finished]] = at[finished]
                going = ~finished
                rows, at, offset = rows[going], at[going], offset[going]


@dataclass(frozen=True)
class Limits:
    """When a node stays a leaf (scikit-learn's meanings)."""

    max_depth: int | None
    min_samples_split: int
    min_samples_leaf: int
    max_leaf_nodes: int | None
    min_impurity_decrease: float
    max_features: int  # features searched per node; all of them for n_features


class _Grower:
    """The nodes made so far, and the search of one node."""

    def __init__(
        self,
        X: NDArray[np.float64],
        y: NDArray[np.int64] | NDArray[np.float64],
        n_classes: int,
        limits: Limits,
        rng: np.random.RandomState | None,
    ) -> None:
        self.XT = np.array(X.T, order="C")  # a copy even of a Fortran X: it is reordered
        self.y = y.copy()
        self.n, self.m = X.shape
        self.n_classes = n_classes
        self.criterion: Criterion = "gini" if n_classes else "squared_error"
        self.limits = limits
        self.rng = rng
        self.left: list[int] = []
        self.right: list[int] = []
        self.feature: list[int] = []
        self.threshold: list[float] = []
        self.impurity: list[float] = []
        self.samples: list[int] = []
        self.values: list[list[float]] = []
        self.improvement: list[float] = []
        self.deepest = 0

    def add(self, start: int, stop: int, depth: int) -> tuple[int, float, bool]:
        """A new leaf for the samples start:stop; its number, impurity, and
        whether its targets are all one (nothing to split)."""
        y = self.y[start:stop]
        n = stop - start
        value: list[float]
        if self.n_classes:
            value = (np.bincount(cast(NDArray[np.intp], y), minlength=self.n_classes) / n).tolist()
            impurity = 1.0
            for q in value:  # one class at a time, in class order
                impurity = impurity - q * q
            pure = max(value) == 1.0
        else:
            total, square, pure = target_sums(cast(NDArray[np.float64], y))
            mean = total / n
            value = [mean]
            impurity = square / n - mean * mean
        node = len(self.feature)
        self.deepest = max(self.deepest, depth)
        self.left.append(-1)
        self.right.append(-1)
        self.feature.append(-1)
        self.threshold.append(-2.0)
        self.impurity.append(impurity)
        self.samples.append(n)
        self.values.append(value)
        self.improvement.append(0.0)
        return node, impurity, pure

    def search(
        self, start: int, stop: int, depth: int, impurity: float, pure: bool
    ) -> tuple[int, float, float] | None:
        """The split of the node start:stop, as (feature, threshold, weighted
        impurity decrease), or None when it stays a leaf."""
        lim = self.limits
        n = stop - start
        if (
            pure
            or (lim.max_depth is not None and depth >= lim.max_depth)
            or n < lim.min_samples_split
            or n < 2 * lim.min_samples_leaf
        ):
            return None
        cols = self.XT[:, start:stop]
        if lim.max_features < self.m and self.rng is not None:
            searched = _varying_columns(cols)
            if lim.max_features < searched.size:
                drawn = self.rng.choice(searched.size, lim.max_features, replace=False)
                searched = searched[np.sort(drawn)]
            if n <= _SMALL:
                searched = searched[_distinct_columns(cols[searched])]
        else:
            searched = _distinct_columns(cols) if n <= _SMALL else _varying_columns(cols)
        if searched.size == 0:
            return None
        node_X = (cols if searched.size == self.m else cols[searched]).T
        found = best_split(
            node_X,
            self.y[start:stop],
            criterion=self.criterion,
            min_samples_leaf=lim.min_samples_leaf,
        )
        if found is None:
            return None
        decrease = n / self.n * (impurity - found.score)
        if decrease + _EPSILON < lim.min_impurity_decrease:
            return None
        feature = int(searched[found.feature])
        threshold = _separating(cols[feature], found.threshold, lim.min_samples_leaf)
        return None if threshold is None else (feature, threshold, decrease)

    def split(self, node: int, start: int, stop: int, split: tuple[int, float, float]) -> int:
        """Makes `node` a split; reorders its samples, left ones first, and
        returns where the right ones begin."""
        feature, threshold, decrease = split
        cols = self.XT[:, start:stop]
        goes_left = cols[feature] <= threshold
        order = np.argsort(~goes_left, kind="stable")
        self.XT[:, start:stop] = cols[:, order]
        self.y[start:stop] = self.y[start:stop][order]
        self.feature[node] = feature
        self.threshold[node] = threshold
        self.improvement[node] = decrease
        return start + int(np.count_nonzero(goes_left))

    def tree(self) -> Tree:
        return Tree(
            children_left=np.array(self.left, dtype=np.intp),
            children_right=np.array(self.right, dtype=np.intp),
            feature=np.array(self.feature, dtype=np.intp),
            threshold=np.array(self.threshold, dtype=np.float64),
            impurity=np.array(self.impurity, dtype=np.float64),
            n_node_samples=np.array(self.samples, dtype=np.intp),
            value=np.array(self.values, dtype=np.float64),
            improvement=np.array(self.improvement, dtype=np.float64),
            max_depth=self.deepest,
        )


def _separating(values: NDArray[np.float64], midpoint: float, least: int) -> float | None:
    """A threshold that puts the found split's left samples, and only them,
    at or below it. The midpoint does, unless it rounded up to the larger of
    two adjacent doubles: then the largest value below it does. A midpoint
    that overflowed to infinity separates nothing: None, no split."""
    left = np.count_nonzero(values <= midpoint)
    if least <= left <= values.shape[0] - least:
        return midpoint
    below = values[values < midpoint]
    if below.size >= least and values.shape[0] - below.size >= least and np.isfinite(midpoint):
        return float(below.max())
    return None


def target_sums(y: NDArray[np.float64]) -> tuple[float, float, bool]:
    """The sum of the targets and of their squares, added one after another
    in the node's order (as the split search sums them), and whether they
    are all equal. Python floats for a few targets, np.cumsum (which adds in
    order) for more: the same operations, the same bits."""
    if y.shape[0] <= _FEW:
        targets = y.tolist()
        total = square = 0.0
        for v in targets:
            total = total + v
            square = square + v * v
        return total, square, min(targets) == max(targets)
    total = float(np.cumsum(y)[-1])
    square = float(np.cumsum(y * y)[-1])
    return total, square, bool(y.min() == y.max())


_FEW = 32


def _varying_columns(cols: NDArray[np.float64]) -> NDArray[np.intp]:
    """The features not constant in the node (rows of `cols`): a constant one
    holds no candidate."""
    return np.flatnonzero(cols.min(axis=1) != cols.max(axis=1))


# Nodes of at most this many samples are searched over fewer features: of
# the features that sort the node's samples into the same order, without
# equal values, only the first. Their candidates are the same and score the
# same, to the bit, and the search keeps the first of equal scores, so the
# result is that of all features; a 2-sample node has at most 2 such orders.
_SMALL = 4
_PLACES = [np.array([n**i for i in range(n)]) for n in range(_SMALL + 1)]


def _distinct_columns(cols: NDArray[np.float64]) -> NDArray[np.intp]:
    """The features of a small node that can hold its best split, in order:
    the first of each order of its samples, and every feature with equal
    values but not constant."""
    n = cols.shape[1]
    ranked = np.sort(cols, axis=1)
    equal = (ranked[:, 1:] == ranked[:, :-1]).sum(axis=1).tolist()
    keys = (cols.argsort(axis=1) @ _PLACES[n]).tolist()
    seen: set[int] = set()
    kept = []
    for j, ties in enumerate(equal):
        if ties:
            if ties < n - 1:  # not constant
                kept.append(j)
        elif keys[j] not in seen:
            seen.add(keys[j])
            kept.append(j)
    return np.array(kept, dtype=np.intp)


# A split whose decrease falls short of min_impurity_decrease by less than
# this still counts, as in scikit-learn (rounding in the scores).
_EPSILON = float(np.finfo(np.float64).eps)


def grow(
    X: NDArray[np.float64],
    y: NDArray[np.int64] | NDArray[np.float64],
    n_classes: int,
    limits: Limits,
    rng: np.random.RandomState | None = None,
) -> Tree:
    """The tree of (X, y): class indices 0 to n_classes - 1, or real targets
    when n_classes is 0."""
    g = _Grower(X, y, n_classes, limits, rng)
    root, impurity, pure = g.add(0, g.n, 0)
    if limits.max_leaf_nodes is None:
        _depth_first(g, root, impurity, pure)
    else:
        _best_first(g, root, impurity, pure, limits.max_leaf_nodes)
    return g.tree()


def _depth_first(g: _Grower, root: int, impurity: float, pure: bool) -> None:
    # Nodes numbered in preorder, the left subtree before the right child, as
    # scikit-learn numbers them: a node is made when it is taken off the stack.
    stack = [(-1, False, 0, g.n, 0)]
    while stack:
        parent, is_left, start, stop, depth = stack.pop()
        if parent < 0:
            node = root
        else:
            node, impurity, pure = g.add(start, stop, depth)
            (g.left if is_left else g.right)[parent] = node
        found = g.search(start, stop, depth, impurity, pure)
        if found is None:
            continue
        middle = g.split(node, start, stop, found)
        stack.append((node, False, middle, stop, depth + 1))
        stack.append((node, True, start, middle, depth + 1))


def _best_first(g: _Grower, root: int, impurity: float, pure: bool, max_leaf_nodes: int) -> None:
    # The leaf whose split decreases the impurity most is split next; among
    # equal decreases the leaf made first.
    frontier: list[tuple[float, int, int, int, int, tuple[int, float, float]]] = []

    def offer(node: int, start: int, stop: int, depth: int, impurity: float, pure: bool) -> None:
        found = g.search(start, stop, depth, impurity, pure)
        if found is not None:
            heapq.heappush(frontier, (-found[2], node, start, stop, depth, found))

    offer(root, 0, g.n, 0, impurity, pure)
    leaves = 1
    while frontier and leaves < max_leaf_nodes:
        _, node, start, stop, depth, found = heapq.heappop(frontier)
        middle = g.split(node, start, stop, found)
        left, li, lp = g.add(start, middle, depth + 1)
        right, ri, rp = g.add(middle, stop, depth + 1)
        g.left[node], g.right[node] = left, right
        leaves += 1
        offer(left, start, middle, depth + 1, li, lp)
        offer(right, middle, stop, depth + 1, ri, rp)
