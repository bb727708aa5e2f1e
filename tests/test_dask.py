"""The kernels over dask arrays, computed on a local cluster of two worker
processes, against one call of the kernel on the whole arrays."""

import logging
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# The dask extra is optional (the sanitizer run goes without it).
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import cloudpickle  # noqa: E402  (comes with distributed)
import dask  # noqa: E402
from dask.sizeof import sizeof  # noqa: E402

from veldra.accel import _convpool, _knnindex, _pairmetric  # noqa: E402
from veldra.accel import dask as vd  # noqa: E402
from veldra.accel._knnindex import KnnIndex  # noqa: E402
from veldra.accel.dask import _blocks, _neighbours, _pairwise  # noqa: E402

from helpers import same_bits, spread  # noqa: E402
from strategies import misaligned  # noqa: E402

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


@pytest.mark.parametrize(
    "x, y, d, want",
    [
        # Blocks within the budget of one call: the chunks as they are.
        (((20, 1, 40), (9, 36)), ((20, 1, 40), (9, 36)), 13, 2**20),
        # Too large: Y's chunks are short, so X's are cut to fit them.
        (((100,), (10, 10)), ((25, 25, 25, 25), (10, 10)), 2, 30 * 10 * 10),
        # Both long: cut into pieces as square as the budget allows.
        (((100, 7), (100,)), ((34, 33, 33, 7), (34, 33, 33)), 2, 40 * 40 * 10),
        # X's chunks short: Y's are cut.
        (((5,), (60,)), ((5,), (20, 20, 20)), 2, 20 * 5 * 10),
    ],
)
def test_pairwise_cuts_long_blocks_into_pieces(client, monkeypatch, x, y, d, want):
    monkeypatch.setattr(_pairwise, "_BLOCK_TERMS", want)
    (xc, yc), (wx, wy) = x, y
    rng = np.random.default_rng(2)
    X, Y = spread(rng, (sum(xc), d)), spread(rng, (sum(yc), d))
    metric = _pairmetric.pairwise_squared_euclidean
    result = vd.pairwise(da.from_array(X, chunks=(xc, d)), da.from_array(Y, chunks=(yc, d)), metric)
    assert result.chunks == (wx, wy)
    assert max(wx) * max(wy) * (d + 8) <= want or (wx, wy) == (xc, yc)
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


def _awkward_queries(case, rng):
    """Queries whose coordinates the nearby order has to place: the ends of
    the float range, NaN and infinities, a constant column, integers."""
    q = spread(rng, (300, 3))
    if case == "integers":
        return rng.integers(-5, 40, (300, 3))
    if case == "unordered values":
        q[::3, 0], q[1::5, 1], q[2::7, 2] = np.nan, np.inf, -np.inf
    elif case == "widest range":
        q[:, 0] = rng.choice([-1.7e308, 1.7e308, 0.0], 300)
        q[:, 2] = 4.0
    elif case == "no finite value":
        q[:, 1] = rng.choice([np.nan, np.inf, -np.inf], 300)
    return q


@pytest.mark.parametrize(
    "case", ["integers", "unordered values", "widest range", "no finite value"]
)
def test_kneighbors_orders_any_queries(client, case):
    rng = np.random.default_rng(12)
    X, Q = spread(rng, (150, 3)), _awkward_queries(case, rng)
    order = _neighbours._nearby_order(Q)
    assert np.array_equal(np.sort(order), np.arange(len(Q)))
    got = compute(client, *vd.kneighbors(X, da.from_array(Q, chunks=110), 5))
    for g, want in zip(got, KnnIndex(X).query(Q, 5)):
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
    from veldra.accel.dask import _neighbours as module

    def counting(points):
        counting.builds += 1
        return _knnindex.KnnIndex(points)

    counting.builds = 0
    module.KnnIndex = counting


def _builds(dask_worker):
    from veldra.accel import _knnindex
    from veldra.accel.dask import _neighbours as module

    builds = module.KnnIndex.builds
    module.KnnIndex = _knnindex.KnnIndex
    return builds


def test_kneighbors_puts_points_on_every_worker_and_builds_one_index_each(client):
    rng = np.random.default_rng(3)
    X, Q = rng.random((4000, 4)), rng.random((600, 4))
    Qd = da.from_array(Q, chunks=25)
    before = client.who_has()
    indices, distances = vd.kneighbors(X, Qd, 3)
    # Before anything is computed, X is on both workers; the graph (of the
    # pair, as dask.compute sends it) holds only its key.
    (new,) = set(client.who_has()) - set(before)
    assert len(client.who_has()[new]) == 2
    graph = {**indices.__dask_graph__(), **distances.__dask_graph__()}
    shipped = sum(len(cloudpickle.dumps(task)) for task in graph.values())
    assert shipped < Q.nbytes + 100_000
    client.run(_count_builds)
    try:
        got = compute(client, indices, distances)
    finally:
        builds = client.run(_builds)
    assert 1 <= sum(builds.values()) <= 2 and max(builds.values()) == 1
    for g, want in zip(got, KnnIndex(X).query(Q, 3)):
        assert same_bits(g, want)


def test_arrays_made_under_a_client_that_closed_say_so(client):
    X, Q = np.zeros((20, 2)), da.zeros((6, 2), chunks=3)
    with distributed.Client(client.scheduler.address) as other:
        assert _blocks.client() is other
        searches = [vd.kneighbors(X, Q, 2), vd.sharded_kneighbors(X, Q, 2, 2)]
    for search in searches:
        for scheduler in ("sync", None):  # dask's own, the module's client
            with dask.config.set(scheduler=scheduler):
                assert _blocks.client() is (client if scheduler is None else None)
                with pytest.raises(RuntimeError, match="make them again under the client"):
                    vd.gather(*search)


def test_point_set_reports_its_own_size():
    points = np.zeros((1000, 3))
    assert points.nbytes <= sizeof(_neighbours._Points(points, None)) < 1.1 * points.nbytes


# ------------------------------------------------------- sharded_kneighbors


@pytest.mark.parametrize("shards", [1, 3, 8, 250])
@pytest.mark.parametrize("dask_points", [False, True], ids=["numpy", "dask"])
def test_sharded_kneighbors_equals_one_index_in_distance(client, shards, dask_points, monkeypatch):
    rng = np.random.default_rng(4)
    X, Q = grid_points(rng, (200, 3)), grid_points(rng, (70, 3))
    points = da.from_array(X, chunks=(45, 2)) if dask_points else X
    # Chunks searched in groups of (20 + 15 + 5) and (30) rows, then cut back.
    monkeypatch.setattr(_neighbours, "_GROUP_ROWS", 40)
    Qd = da.from_array(Q, chunks=((20, 15, 5, 30), 3))
    search = vd.sharded_kneighbors(points, Qd, 9, shards)
    assert [a.chunks for a in search] == [((20, 15, 5, 30), (9,))] * 2
    indices, distances = compute(client, *search)
    want_idx, want_dst = KnnIndex(X).query(Q, 9)
    assert same_bits(distances, want_dst)
    assert indices.dtype == np.int32
    # Global rows, each at the distance reported beside it, none twice.
    squared = _pairmetric.pairwise_squared_euclidean(Q, X)
    assert same_bits(np.take_along_axis(squared, indices, axis=1), distances)
    assert all(len(set(row)) == 9 for row in indices)
    if shards == 1:
        assert np.array_equal(indices, want_idx)


@pytest.mark.parametrize("group_rows", [40, 2**19])
def test_sharded_kneighbors_takes_queries_of_unknown_chunks(client, monkeypatch, group_rows):
    rng = np.random.default_rng(14)
    X, Q = rng.random((200, 3)), rng.random((90, 3))
    monkeypatch.setattr(_neighbours, "_GROUP_ROWS", group_rows)
    Qd = da.from_array(Q, chunks=20)
    some = Qd[Qd[:, 0] > 0.3]  # rows per chunk known only once computed
    indices, distances = compute(client, *vd.sharded_kneighbors(X, some, 4, 3))
    assert same_bits(distances, KnnIndex(X).query(Q[Q[:, 0] > 0.3], 4)[1])
    assert indices.shape == (np.count_nonzero(Q[:, 0] > 0.3), 4)


def _merged_shards(X, shards, q, k):
    """What the tie rule says: each shard's k best for q, as (distance,
    shard, column, row), the k smallest of them in that order."""
    cands = []
    for s, shard in enumerate(_neighbours._numpy_shards(_knnindex._check_points(X), shards)):
        idx, dst = KnnIndex(shard.points).query(q, k)
        cands += [(t, s, c, int(shard.rows[i])) for c, (i, t) in enumerate(zip(idx[0], dst[0]))]
    return sorted(cands)[:k]


@pytest.mark.parametrize("dask_points", [False, True], ids=["numpy", "dask"])
def test_sharded_kneighbors_tie_rule(client, dask_points):
    q = np.zeros((1, 2))
    # Points on the unit circle around q, in several shards, and one nearer;
    # then all points equal (all in the first shard).
    ring = np.array([[1, 0], [0, 1], [-1, 0], [0, -1], [0.5, 0], [1, 0], [0.6, 0.8], [-0.6, -0.8]])
    for X, k, shards, spread_over in ((ring, 4, 3, 2), (ring, 6, 4, 3), (np.ones((7, 2)), 5, 2, 1)):
        want = _merged_shards(X, shards, q, k)
        assert len({c[1] for c in want}) == spread_over
        points = da.from_array(X, chunks=3) if dask_points else X
        indices, distances = compute(
            client, *vd.sharded_kneighbors(points, da.from_array(q), k, shards)
        )
        assert list(indices[0]) == [c[3] for c in want]
        assert list(distances[0]) == [c[0] for c in want]


@pytest.fixture
def in_process():
    """dask's synchronous scheduler in this process, from the call on (the
    module's cluster, once started, is otherwise the default)."""
    with dask.config.set(scheduler="sync"):
        yield


def test_sharded_kneighbors_nan_distances(in_process):
    """Rows of Q with a NaN distance to some point (inf - inf) are the one
    documented exception to one index's distances; all other rows keep them."""
    rng = np.random.default_rng(8)
    X, Q = rng.random((300, 2)), rng.random((120, 2))
    X[rng.random(X.shape) < 0.05] = np.inf
    Q[rng.random(Q.shape) < 0.2] = np.inf
    nan_rows = np.isnan(_pairmetric.pairwise_squared_euclidean(Q, X)).any(axis=1)
    assert 0 < nan_rows.sum() < len(Q)
    differ = 0
    for shards in (2, 3, 5):
        for k in (1, 3, 10):
            _, dst = vd.gather(*vd.sharded_kneighbors(X, da.from_array(Q, chunks=50), k, shards))
            want = KnnIndex(X).query(Q, k)[1]
            assert same_bits(dst[~nan_rows], want[~nan_rows])
            differ += not same_bits(dst[nan_rows], want[nan_rows])
    assert differ  # the exception is real
    # The smallest case: one index meets the point at +inf first.
    X, Q = np.array([[np.inf], [0.0]]), da.from_array(np.array([[np.inf]]))
    assert np.isnan(KnnIndex(X).query(Q.compute(), 1)[1][0, 0])
    assert vd.gather(*vd.sharded_kneighbors(X, Q, 1, 2))[1][0, 0] == np.inf


def test_sharded_kneighbors_searches_few_shards(in_process, monkeypatch):
    rng = np.random.default_rng(9)
    X, Q = rng.random((20_000, 3)), rng.random((5_000, 3))
    searched = []

    def counting(q, points, k, itype):
        searched.append(len(q))
        return query(q, points, k, itype)

    query = _neighbours._query
    monkeypatch.setattr(_neighbours, "_query", counting)
    indices, distances = vd.gather(*vd.sharded_kneighbors(X, da.from_array(Q, chunks=1000), 10, 8))
    # Row-range shards search each query in all 8; the cells, in few.
    assert sum(searched) < 1.5 * len(Q)
    assert same_bits(distances, KnnIndex(X).query(Q, 10)[1])


def test_sharded_kneighbors_checks_a_dask_x_on_no_unwritten_memory():
    """The shape checks of a dask X read no values: not even those that
    freed memory happens to hold (NaN bits, here, where the next small
    array is made)."""
    X = da.from_array(np.random.default_rng(13).random((50, 2)), chunks=25)
    Q = da.zeros((3, 2), chunks=3)
    for _ in range(20):
        freed = np.full((2, 2), np.nan)
        del freed
        vd.sharded_kneighbors(X, Q, 1, 2)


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
        "X without columns": (np.zeros((5, 0)), da.zeros((4, 0), chunks=(2, 0)), 1, 1),
        "dask X without columns": (da.zeros((5, 0)), da.zeros((4, 0), chunks=(2, 0)), 1, 1),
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
    ("dask X three-dimensional", ValueError, "X must be a two-dimensional array"),
    ("X without columns", ValueError, "X must have at least one column to index two or more"),
    ("dask X without columns", ValueError, "X must have at least one column to index two or"),
]


@pytest.mark.parametrize("case, exc, message", KNN_ERRORS, ids=[c[0] for c in KNN_ERRORS])
def test_knn_refuses(case, exc, message):
    X, Q, k, shards = _knn_args(case)
    with pytest.raises(exc, match=message):
        vd.sharded_kneighbors(X, Q, k, shards)
    if case not in ("no shards", "shards a float") and not isinstance(X, da.Array):
        with pytest.raises(exc, match=message):
            vd.kneighbors(X, Q, k)


@pytest.mark.parametrize(
    "X",
    [np.zeros(3), np.zeros((2, 2, 2)), np.zeros((5, 0)), np.full((4, 2), np.nan), [[1.0], [2.0]]],
    ids=["1-d", "3-d", "no columns", "NaN", "list"],
)
def test_knn_takes_points_as_the_index_does(X):
    """The same refusals, with the same messages, as KnnIndex(X)."""

    def outcome(make):
        try:
            make()
        except ValueError as e:
            return str(e)
        return None

    Q = da.zeros((3, np.ndim(X) == 2 and np.shape(X)[1]), chunks=2)
    want = outcome(lambda: KnnIndex(X))
    assert outcome(lambda: vd.kneighbors(X, Q, 1)) == want
    assert outcome(lambda: vd.sharded_kneighbors(X, Q, 1, 2)) == want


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


# ------------------------------------------------------------- the layer


def test_import_without_dask_names_the_extra():
    code = textwrap.dedent(
        """
        import importlib.abc, sys

        class NoDask(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "dask" or name.startswith("dask."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)

        sys.meta_path.insert(0, NoDask())
        try:
            from veldra.accel import dask
        except ImportError as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert 'pip install "veldra[dask]"' in out.stdout


def test_by_rows_covers_every_row_once_in_order():
    calls = []

    def call(a, b):
        calls.append((a, b))
        return (np.arange(a, b), np.arange(a, b) * 2.0)

    for n, first in ((1, 5), (5, 5), (1000, 3), (1000, 2000)):
        calls.clear()
        rows, twice = _blocks.by_rows(call, n, first)
        assert rows.tolist() == list(range(n)) and same_bits(twice, rows * 2.0)
        assert calls[0] == (0, min(n, first)) and calls[-1][1] == n
        assert all(b == a2 for (_, b), (a2, _) in zip(calls, calls[1:]))


def test_blocks_cut_into_short_calls_and_unaligned_blocks_give_the_same_bits(
    in_process, monkeypatch
):
    # No time per call at all: every call is one query.
    monkeypatch.setattr(_blocks, "CALL_SECONDS", 0.0)
    rng = np.random.default_rng(10)
    X, Y = spread(rng, (23, 5)), spread(rng, (17, 5))
    metric = _pairmetric.pairwise_distances
    (got,) = vd.gather(
        vd.pairwise(da.from_array(misaligned(X), chunks=(10, 5)), da.from_array(Y), metric)
    )
    assert same_bits(got, metric(X, Y))
    # Enough queries in a chunk to be ordered by space before the calls;
    # points on a grid, so that ties are many.
    P, Q = grid_points(rng, (50, 3)), spread(rng, (5000, 3))
    Q[::2] = grid_points(rng, (2500, 3))
    got = vd.gather(*vd.kneighbors(P, da.from_array(Q, chunks=(4000, 3)), 6))
    for g, want in zip(got, KnnIndex(P).query(Q, 6)):
        assert same_bits(g, want)
    images = spread(rng, (5, 6, 6, 2))
    Xd = da.from_array(misaligned(images), chunks=(2, 6, 6, 2))
    got = vd.gather(*vd.maxpool_forward(Xd, 2, 2), vd.im2col(Xd, 3, 3)[0])
    want = (*_convpool.maxpool_forward(images, 2, 2), _convpool.im2col(images, 3, 3)[0])
    assert all(same_bits(g, w) for g, w in zip(got, want))


def test_gather_brings_the_blocks_here(client):
    rng = np.random.default_rng(11)
    X, Q = rng.random((300, 3)), rng.random((200, 3))
    Xd = da.from_array(X, chunks=(70, 3))
    D = vd.pairwise(Xd, Xd[:90], _pairmetric.pairwise_squared_euclidean)
    indices, distances, matrix = vd.gather(*vd.kneighbors(X, da.from_array(Q, chunks=60), 4), D)
    for g, want in zip((indices, distances), KnnIndex(X).query(Q, 4)):
        assert same_bits(g, want)
    assert same_bits(matrix, _pairmetric.pairwise_squared_euclidean(X, X[:90]))
    # The same array twice, and one of unknown chunk sizes.
    again, twice, some = vd.gather(D, D, Xd[Xd[:, 0] > 0.5])
    assert same_bits(again, matrix) and same_bits(twice, matrix)
    assert same_bits(some, X[X[:, 0] > 0.5])
    # Without a client, dask's own scheduler.
    with dask.config.set(scheduler="sync"):
        assert same_bits(vd.gather(D)[0], matrix)


def test_benchmark_labels_its_workloads_at_their_scaled_sizes(child):
    """bench_dask.py --scale names the sizes it measured, not the full ones."""
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("the benchmark needs two cores, a worker's and the client's")
    bench = pathlib.Path(__file__).resolve().parents[1] / "benchmarks" / "bench_dask.py"
    out = child(
        f"""
        import os, runpy, sys
        os.chdir({str(bench.parent)!r})
        sys.path.insert(0, ".")
        sys.argv = ["bench_dask.py", "--workers", "1", "--repeats", "1", "--scale", "0.001",
                    "--only", "kneighbors,sharded,pairwise"]
        runpy.run_path("bench_dask.py", run_name="__main__")
        """
    )
    names = ("kneighbors", "sharded_kneighbors", "pairwise_distances")
    rows = [line for line in out.splitlines() if line.split()[:1] and line.split()[0] in names]
    assert len(rows) == 3, out
    assert all("1,000 points" in row and "2,000 queries" in row for row in rows[:2]), rows
    assert "15 x 15," in rows[2], rows
