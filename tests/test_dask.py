"""The kernels over dask arrays, computed on a local cluster of two worker
processes, against one call of the kernel on the whole arrays."""

import logging

import numpy as np
import pytest

# The dask extra is optional (the sanitizer run goes without it).
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import cloudpickle  # noqa: E402  (comes with distributed)

from veldra.accel import _convpool, _pairmetric  # noqa: E402
from veldra.accel import dask as vd  # noqa: E402
from veldra.accel._knnindex import KnnIndex  # noqa: E402

from helpers import same_bits, spread  # noqa: E402

METRICS = [
    _pairmetric.pairwise_squared_euclidean,
    _pairmetric.pairwise_distances,
    _pairmetric.pairwise_manhattan_distances,
]


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=2,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        assert len(client.scheduler_info()["workers"]) == 2
        yield client


def compute(client, *arrays):
    """The arrays computed together, on the cluster."""
    return client.gather(client.compute(list(arrays)))


def grid_points(rng, shape):
    """Points on a coarse grid: many equal distances, so ties are common."""
    return rng.integers(0, 3, shape).astype(np.float64)


# ---------------------------------------------------------------- pairwise


@pytest.mark.parametrize("metric", METRICS, ids=lambda m: m.__name__)
def test_pairwise_equals_one_call(client, metric):
    rng = np.random.default_rng(1)
    X, Y = spread(rng, (61, 13)), spread(rng, (45, 13))
    X[3, 4], Y[7, 0], Y[8, 2] = np.nan, np.inf, 1e200
    # Uneven row chunks, and a feature axis that has to be rechunked.
    Xd = da.from_array(X, chunks=((20, 1, 40), (5, 8)))
    Yd = da.from_array(Y, chunks=((9, 36), 13))
    result = vd.pairwise(Xd, Yd, metric)
    assert result.chunks == ((20, 1, 40), (9, 36))
    (got,) = compute(client, result)
    assert same_bits(got, metric(X, Y))


def _pairwise_args(case):
    X = da.zeros((6, 4), chunks=(3, 4))
    Y = da.zeros((5, 4), chunks=(2, 4))
    metric = _pairmetric.pairwise_distances
    return {
        "feature axis split": (X.rechunk((3, 2)), Y, metric, False),
        "feature axis of Y split": (X, Y.rechunk((2, 3)), metric, False),
        "feature counts differ": (X, da.zeros((5, 3)), metric, True),
        "not a kernel": (X, Y, np.subtract, True),
        "a name, not the function": (X, Y, "pairwise_distances", True),
        "X a NumPy array": (np.zeros((6, 4)), Y, metric, True),
        "Y one-dimensional": (X, da.zeros(4), metric, True),
        "float32": (X.astype(np.float32), Y, metric, True),
    }[case]


PAIRWISE_ERRORS = [
    ("feature axis split", ValueError, "feature axis of X is split into 2 chunks"),
    ("feature axis of Y split", ValueError, "feature axis of Y is split into 2 chunks"),
    ("feature counts differ", ValueError, "same number of features, got 4 and 3"),
    ("not a kernel", ValueError, "metric must be one of"),
    ("a name, not the function", ValueError, "metric must be one of"),
    ("X a NumPy array", TypeError, "X must be a dask array"),
    ("Y one-dimensional", ValueError, "Y must be two-dimensional, got 1"),
    ("float32", ValueError, "X must hold float64, got float32"),
]


@pytest.mark.parametrize("case, exc, message", PAIRWISE_ERRORS, ids=[c[0] for c in PAIRWISE_ERRORS])
def test_pairwise_refuses(case, exc, message):
    with pytest.raises(exc, match=message):
        vd.pairwise(*_pairwise_args(case))


# ---------------------------------------------------------------- kneighbors


@pytest.mark.parametrize("k", [1, 7, 0, 205])
def test_kneighbors_equals_one_index(client, k):
    rng = np.random.default_rng(2)
    X, Q = grid_points(rng, (200, 3)), grid_points(rng, (97, 3))
    Qd = da.from_array(Q, chunks=((30, 1, 50, 16), (2, 1)))
    indices, distances = vd.kneighbors(X, Qd, k)
    assert indices.chunks == distances.chunks == ((30, 1, 50, 16), (min(k, 200),))
    got = compute(client, indices, distances)
    for g, want in zip(got, KnnIndex(X).query(Q, k)):
        assert same_bits(g, want)


def test_kneighbors_converts_points_as_the_index_does(client):
    X = np.arange(40).reshape(20, 2)[::-1]  # integer, not contiguous
    Q = np.array([[3.5, 4.0], [30.0, 1.0]])
    got = compute(client, *vd.kneighbors(X, da.from_array(Q, chunks=1), 4))
    for g, want in zip(got, KnnIndex(X).query(Q, 4)):
        assert same_bits(g, want)


@pytest.mark.parametrize(
    "n, m, k, shards", [(0, 5, 2, 1), (0, 5, 2, 3), (4, 0, 2, 3), (5, 3, 2, 9), (1, 6, 3, 2)]
)
def test_knn_edge_sizes(client, n, m, k, shards):
    rng = np.random.default_rng(7)
    X, Q = rng.random((n, 3)), rng.random((m, 3))
    Qd = da.from_array(Q, chunks=2)
    want = KnnIndex(X).query(Q, k)
    for search in (vd.kneighbors(X, Qd, k), vd.sharded_kneighbors(X, Qd, k, shards)):
        got = compute(client, *search)
        assert [g.shape for g in got] == [w.shape for w in want] == [(m, min(k, n))] * 2
        assert same_bits(got[1], want[1])


def _count_builds(dask_worker):
    """Replaces the index class in this worker's veldra.accel.dask with one
    that counts the indexes it builds."""
    from veldra.accel import _knnindex
    from veldra.accel import dask as module

    def counting(points):
        counting.builds += 1
        return _knnindex.KnnIndex(points)

    counting.builds = 0
    module.KnnIndex = counting


def _builds(dask_worker):
    from veldra.accel import _knnindex
    from veldra.accel import dask as module

    builds = module.KnnIndex.builds
    module.KnnIndex = _knnindex.KnnIndex
    return builds


def test_kneighbors_ships_points_once_and_builds_one_index_per_worker(client):
    rng = np.random.default_rng(3)
    X, Q = rng.random((4000, 4)), rng.random((600, 4))
    Qd = da.from_array(Q, chunks=25)
    indices, distances = vd.kneighbors(X, Qd, 3)
    graph = {**indices.__dask_graph__(), **distances.__dask_graph__()}
    # Each task goes to a worker on its own. With X in one of them, they add
    # up to about X and Q; with X in every chunk's task, to 24 times X.
    shipped = sum(len(cloudpickle.dumps(task)) for task in graph.values())
    assert shipped < X.nbytes + Q.nbytes + 100_000
    client.run(_count_builds)
    try:
        got = compute(client, indices, distances)
    finally:
        builds = client.run(_builds)
    assert 1 <= sum(builds.values()) <= 2 and max(builds.values()) == 1
    for g, want in zip(got, KnnIndex(X).query(Q, 3)):
        assert same_bits(g, want)


# ------------------------------------------------------- sharded_kneighbors


@pytest.mark.parametrize("shards", [1, 3, 8, 250])
@pytest.mark.parametrize("dask_points", [False, True], ids=["numpy", "dask"])
def test_sharded_kneighbors_equals_one_index_in_distance(client, shards, dask_points):
    rng = np.random.default_rng(4)
    X, Q = grid_points(rng, (200, 3)), grid_points(rng, (70, 3))
    points = da.from_array(X, chunks=(45, 2)) if dask_points else X
    Qd = da.from_array(Q, chunks=((20, 50), 3))
    indices, distances = compute(client, *vd.sharded_kneighbors(points, Qd, 9, shards))
    want_idx, want_dst = KnnIndex(X).query(Q, 9)
    assert same_bits(distances, want_dst)
    assert indices.dtype == np.int32
    # Global rows, each at the distance reported beside it, none twice.
    squared = _pairmetric.pairwise_squared_euclidean(Q, X)
    assert same_bits(np.take_along_axis(squared, indices, axis=1), distances)
    assert all(len(set(row)) == 9 for row in indices)
    if shards == 1:
        assert np.array_equal(indices, want_idx)


def _shard_order(X, rows, q, k):
    """Rows of X in the order in which the index over X[rows] lists its k
    nearest to q."""
    return list(rows.start + KnnIndex(X[rows]).query(q, k)[0][0])


def test_sharded_kneighbors_tie_rule(client):
    q = np.zeros((1, 2))
    # Three shards of two rows; all points but row 4 at distance 1.
    X = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [0.0, -1.0], [0.5, 0.0], [1.0, 0.0]])
    indices, distances = compute(client, *vd.sharded_kneighbors(X, da.from_array(q), 4, 3))
    # Nearest first, whatever its shard; then the equal distances from the
    # lowest shard on, each shard in the order its index lists them.
    first, second = _shard_order(X, slice(0, 2), q, 4), _shard_order(X, slice(2, 4), q, 4)
    assert list(indices[0]) == [4, *first, second[0]]
    assert list(distances[0]) == [0.25, 1.0, 1.0, 1.0]
    # All equal: the first shard fills the row, the next one the rest.
    same = np.ones((7, 2))
    indices, _ = compute(client, *vd.sharded_kneighbors(same, da.from_array(q), 5, 2))
    first, second = _shard_order(same, slice(0, 4), q, 5), _shard_order(same, slice(4, 7), q, 5)
    assert list(indices[0]) == first + second[:1]


def _knn_args(case):
    X = np.zeros((10, 3))
    Q = da.zeros((4, 3), chunks=2)
    return {
        "Q a NumPy array": (X, np.zeros((4, 3)), 2, 1),
        "Q one-dimensional": (X, da.zeros(3), 2, 1),
        "Q three-dimensional": (X, da.zeros((4, 3, 1)), 2, 1),
        "feature counts differ": (X, da.zeros((4, 2)), 2, 1),
        "k negative": (X, Q, -1, 1),
        "k a float": (X, Q, 2.0, 1),
        "X one-dimensional": (np.zeros(3), Q, 2, 1),
        "X with NaN": (np.full((10, 3), np.nan), Q, 2, 1),
        "no shards": (X, Q, 2, 0),
        "shards a float": (X, Q, 2, 2.0),
        "dask X three-dimensional": (da.zeros((10, 3, 1)), Q, 2, 1),
    }[case]


KNN_ERRORS = [
    ("Q a NumPy array", TypeError, "Q must be a dask array"),
    ("Q one-dimensional", ValueError, "Q must be two-dimensional, got 1"),
    ("Q three-dimensional", ValueError, "Q must be two-dimensional, got 3"),
    ("feature counts differ", ValueError, "Q must have 3 columns, as many as the points X, got 2"),
    ("k negative", ValueError, "k must be at least 0, got -1"),
    ("k a float", TypeError, "integer"),
    ("X one-dimensional", ValueError, "X must be a two-dimensional array"),
    ("X with NaN", ValueError, "X must not contain NaN"),
    ("no shards", ValueError, "shards must be at least 1, got 0"),
    ("shards a float", TypeError, "integer"),
    ("dask X three-dimensional", ValueError, "X must be two-dimensional, got 3"),
]


@pytest.mark.parametrize("case, exc, message", KNN_ERRORS, ids=[c[0] for c in KNN_ERRORS])
def test_knn_refuses(case, exc, message):
    X, Q, k, shards = _knn_args(case)
    with pytest.raises(exc, match=message):
        vd.sharded_kneighbors(X, Q, k, shards)
    if case not in ("no shards", "shards a float", "dask X three-dimensional"):
        with pytest.raises(exc, match=message):
            vd.kneighbors(X, Q, k)


# ------------------------------------------------------ convolution, pooling


@pytest.mark.parametrize(
    "kh, kw, stride, pad", [(3, 3, 1, 1), (2, 3, 2, 0), (5, 4, 3, 2), (1, 1, 1, -1)]
)
def test_im2col_equals_one_call(client, kh, kw, stride, pad):
    X = spread(np.random.default_rng(5), (11, 7, 8, 3))
    # Uneven image chunks, and an image axis that has to be rechunked.
    Xd = da.from_array(X, chunks=((4, 1, 6), (3, 4), 8, 3))
    cols, OH, OW = vd.im2col(Xd, kh, kw, stride, pad)
    want, want_OH, want_OW = _convpool.im2col(X, kh, kw, stride, pad)
    assert (OH, OW) == (want_OH, want_OW)
    assert cols.chunks[0] == tuple(c * OH * OW for c in (4, 1, 6))
    (got,) = compute(client, cols)
    assert same_bits(got, want)


@pytest.mark.parametrize("k, stride", [(2, 2), (3, 1), (2, 3)])
def test_maxpool_forward_equals_one_call(client, k, stride):
    rng = np.random.default_rng(6)
    # Ties, NaNs and signed zeros: each window keeps its own first maximum.
    X = rng.integers(-2, 3, (9, 7, 8, 2)).astype(np.float64)
    X[X == 0] = rng.choice([0.0, -0.0], np.count_nonzero(X == 0))
    X[rng.random(X.shape) < 0.05] = np.nan
    Xd = da.from_array(X, chunks=((2, 7), 7, (4, 4), 2))
    out, argmax = vd.maxpool_forward(Xd, k, stride)
    assert out.chunks[0] == argmax.chunks[0] == (2, 7)
    got = compute(client, out, argmax)
    for g, want in zip(got, _convpool.maxpool_forward(X, k, stride)):
        assert same_bits(g, want)


CONVPOOL_ERRORS = [
    ("im2col", (np.zeros((2, 5, 5, 1)), 2, 2), TypeError, "X must be a dask array"),
    ("im2col", (da.zeros((2, 5, 5, 1)), 6, 2), ValueError, "kh = 6 is larger than the image"),
    ("im2col", (da.zeros((2, 5, 5, 1)), 2, 2, 0), ValueError, "stride must be at least 1"),
    ("im2col", (da.zeros((2, 5, 5)), 2, 2), ValueError, "wrong number of dimensions"),
    ("im2col", (da.zeros((2, 5, 5, 1), dtype=np.float32), 2, 2), ValueError, "dtype mismatch"),
    ("maxpool_forward", (da.zeros((2, 5, 5, 1)), 6, 1), ValueError, "k = 6 is larger"),
    ("maxpool_forward", (np.zeros((2, 5, 5, 1)), 2, 2), TypeError, "X must be a dask array"),
]


@pytest.mark.parametrize("func, args, exc, message", CONVPOOL_ERRORS)
def test_convpool_refuses(func, args, exc, message):
    with pytest.raises(exc, match=message):
        getattr(vd, func)(*args)
