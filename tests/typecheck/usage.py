"""Typed use of the public layer, the kernel modules and the trees, checked with `mypy --strict` (not a pytest module).

`assert_type` pins the result types the stubs declare; each `type: ignore[...]`
marks a call the stubs must refuse (strict mode reports an ignore that is not needed).
"""

from typing import assert_type

import numpy as np
from numpy.typing import NDArray

from veldra.accel import (
    KDTree,
    Split,
    _convpool,
    _knnindex,
    _pairmetric,
    _splitscan,
    best_split,
    col2im,
    im2col,
    max_pool2d,
    max_pool2d_backward,
    pairwise_distances,
)
from veldra.neighbors import KNeighborsClassifier, KNeighborsRegressor, NearestNeighbors
from veldra.tree import DecisionTreeClassifier, DecisionTreeRegressor, export_text

X: NDArray[np.float64] = np.linspace(0.0, 1.0, 15).reshape(5, 3)

assert_type(_pairmetric.pairwise_squared_euclidean(X, X), NDArray[np.float64])
assert_type(_pairmetric.pairwise_distances(X=X, Y=X[:2]), NDArray[np.float64])
assert_type(_pairmetric.pairwise_manhattan_distances(X, Y=X), NDArray[np.float64])
X32: NDArray[np.float32] = X.astype(np.float32)
_pairmetric.pairwise_distances(X32, X)  # type: ignore[arg-type]
_pairmetric.pairwise_distances(X)  # type: ignore[call-arg]

img: NDArray[np.float64] = np.zeros((2, 6, 6, 3))
cols, oh, ow = _convpool.im2col(img, 3, 3, pad=1)
assert_type(cols, NDArray[np.float64])
assert_type(oh, int)
assert_type(ow, int)
assert_type(_convpool.col2im(cols, img.shape, 3, 3, stride=1, pad=1), NDArray[np.float64])
assert_type(_convpool.col2im(cols, [2, 6, 6, 3], 3, 3, 1, 1), NDArray[np.float64])
_convpool.im2col(img, 3, 3, stride=np.int32(1), pad=0.0)
_convpool.im2col(img, "3", 3)  # type: ignore[arg-type]

out, argmax = _convpool.maxpool_forward(img, k=2, stride=2)
assert_type(out, NDArray[np.float64])
assert_type(argmax, NDArray[np.intp])
grad: NDArray[np.float64] = np.ones_like(out)
assert_type(_convpool.maxpool_backward(grad, argmax, img.shape, 2, 2), NDArray[np.float64])
labels64: NDArray[np.int64] = argmax.astype(np.int64)
_convpool.maxpool_backward(grad, labels64, img.shape, 2, 2)
_convpool.maxpool_backward(grad, grad, img.shape, 2, 2)  # type: ignore[arg-type]

labels: NDArray[np.int64] = np.array([0, 1, 1, 0, 1], dtype=np.int64)
split = _splitscan._best_split_classifier(X, labels, min_samples_leaf=1)
assert_type(split, tuple[int, float, float] | tuple[None, None, None])
if split[0] is not None:
    assert_type(split, tuple[int, float, float])
feat, thr, score = _splitscan._best_split_regressor(X, X[:, 0], 1)
assert_type(feat, int | None)
assert_type(thr, float | None)
_splitscan._best_split_regressor(X, labels, 1)  # type: ignore[arg-type]

index = _knnindex.KnnIndex(X)
_knnindex.KnnIndex([[0.0, 1.0], [2.0, 3.0]])
idx, dist = index.query(X[:2], 2)
assert_type(idx, NDArray[np.int32])
assert_type(dist, NDArray[np.float64])
index.query([[0.5, 0.5, 0.5]], np.int64(1))
index.query(X, k=2)  # type: ignore[call-arg]
assert_type(_knnindex._check_points([[0.0, 1.0]]), NDArray[np.float64])

# The public layer: array-likes in, typed results out; keyword-only and
# literal-valued parameters refuse what the functions would refuse.

assert_type(pairwise_distances(X), NDArray[np.float64])
assert_type(pairwise_distances([[0, 1]], X32[:, :2], metric="sqeuclidean"), NDArray[np.float64])
pairwise_distances(X, metric="cosine")  # type: ignore[arg-type]

tree = KDTree([[0.0, 1.0], [2.0, 3.0]], copy=True)
distances, indices = tree.query([0.5, 0.5], k=np.int64(2), squared=True)
assert_type(distances, NDArray[np.float64])
assert_type(indices, NDArray[np.int32])
assert_type(tree.data, NDArray[np.float64])
assert_type(tree.n_samples, int)
tree.query(X, 2.0)  # type: ignore[arg-type]

cols2, oh2, ow2 = im2col(img, (3, 3), stride=1, padding=1)
assert_type(cols2, NDArray[np.float64])
assert_type(oh2, int)
assert_type(col2im(cols2, img.shape, 3, padding=1), NDArray[np.float64])
im2col(img, 3, 1)  # type: ignore[call-arg]
pooled, where = max_pool2d(img, 2, channels=3)
assert_type(where, NDArray[np.intp])
assert_type(max_pool2d_backward(pooled, where, img.shape, 2, stride=2), NDArray[np.float64])

found = best_split(X, [0, 1, 1, 0, 1], criterion="gini", min_samples_leaf=2)
assert_type(found, Split | None)
if found is not None:
    assert_type(found.threshold, float)
best_split(X, X[:, 0])  # type: ignore[call-arg]
best_split(X, X[:, 0], criterion="mse")  # type: ignore[arg-type]

# The trees: scikit-learn's estimators, typed where veldra.tree defines them.
labels_y = np.array(["a", "b", "a", "b", "b"])
clf = DecisionTreeClassifier(max_depth=2, min_samples_leaf=1).fit(X, labels_y)
assert_type(clf, DecisionTreeClassifier)
assert_type(clf.predict_proba(X), NDArray[np.float64])
assert_type(clf.apply(X), NDArray[np.intp])
assert_type(clf.get_depth(), int)
reg = DecisionTreeRegressor(max_features="sqrt", random_state=0).fit(X, X[:, 0])
assert_type(reg.predict(X), NDArray[np.float64])
assert_type(reg.feature_importances_, NDArray[np.float64])
assert_type(export_text(reg, decimals=3), str)
DecisionTreeRegressor(max_features="all")  # type: ignore[arg-type]

# The learners: fit returns the estimator; literal parameters refuse other names.
knn_clf = KNeighborsClassifier(3, weights="distance").fit(X, [0, 1, 1, 0, 1])
assert_type(knn_clf, KNeighborsClassifier)
assert_type(knn_clf.predict_proba(X), NDArray[np.float64])
knn_reg = KNeighborsRegressor(2, metric="manhattan", weights=lambda d: 1.0 / (1.0 + d)).fit(
    X, X[:, 0]
)
assert_type(knn_reg.predict(X), NDArray[np.float64])
nn = NearestNeighbors(n_neighbors=2, algorithm="brute").fit(X)
nn.kneighbors_graph(X[:2], mode="distance")
NearestNeighbors(metric="cosine")  # type: ignore[arg-type]
KNeighborsClassifier(weights="far")  # type: ignore[arg-type]
