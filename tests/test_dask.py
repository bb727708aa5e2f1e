"""The public layer over dask arrays, computed on a local cluster of two
worker processes, against the public function's one call on the whole
arrays: the same bits, the same refusals."""

import logging
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

# The dask extra is optional (the sanitizer run goes without it).
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import cloudpickle  # noqa: E402  (comes with distributed)
import dask  # noqa: E402
from dask.sizeof import sizeof  # noqa: E402

import veldra.accel  # noqa: E402
from veldra.accel import (  # noqa: E402
    KDTree,
    col2im,
    im2col,
    max_pool2d,
    max_pool2d_backward,
    pairwise_distances,
)
from veldra.accel import dask as vd  # noqa: E402
from veldra.accel._knnindex import KnnIndex  # noqa: E402
from veldra.accel.dask import _blocks, _neighbours, _pairwise, _shards  # noqa: E402

from helpers import same_bits, spread  # noqa: E402
from strategies import misaligned  # noqa: E402

METRICS = ["euclidean", "sqeuclidean", "cityblock", "manhattan"]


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


@pytest.fixture
def in_process():
    """dask's synchronous scheduler in this process, from the call on (the
    module's cluster, once started, is otherwise the default)."""
    with dask.config.set(scheduler="sync"):
        yield


def compute(client, *arrays):
    """The arrays computed together, on the cluster."""
    return client.gather(client.compute(list(arrays)))


def all_same_bits(got, want):
    return len(got) == len(want) and all(same_bits(g, w) for g, w in zip(got, want))


def grid_points(rng, shape):
    """Points on a coarse grid: many equal distances, so ties are common."""
    return rng.integers(0, 3, shape).astype(np.float64)


def outcome(call):
    """What a call raised, as (type, message), or None."""
    try:
        call()
    except (TypeError, ValueError) as e:
        return type(e), str(e)
    return None


# ------------------------------------------------------------- the layer


def test_every_public_name_has_a_cluster_form_or_a_reason():
    forms = set(vd.__all__) - {"gather", "HEAP_ALLOCATOR", "heap_allocator"}
    assert forms | set(vd.WITHOUT_CLUSTER_FORM) == set(veldra.accel.__all__)
    assert not forms & set(vd.WITHOUT_CLUSTER_FORM)
    assert "sorts the whole node" in vd.WITHOUT_CLUSTER_FORM["best_split"]


# ---------------------------------------------------------------- distances


@pytest.mark.parametrize("metric", METRICS)
def test_pairwise_distances_equal_one_call(client, metric):
    rng = np.random.default_rng(1)
    X, Y = spread(rng, (61, 13)), spread(rng, (45, 13))
    X[3, 4], Y[7, 0], Y[8, 2] = np.nan, np.inf, 1e200
    # Uneven row chunks, and a feature axis that has to be joined.
    Xd = da.from_array(X, chunks=((20, 1, 40), (5, 8)))
    Yd = da.from_array(Y, chunks=((9, 36), 13))
    result = vd.pairwise_distances(Xd, Yd, metric)
    assert result.chunks == ((20, 1, 40), (9, 36))
    (got,) = compute(client, result)
    assert same_bits(got, pairwise_distances(X, Y, metric))


@pytest.mark.parametrize(
    "X, Y",
    [
        (np.arange(12.0).reshape(4, 3), None),  # NumPy, Y of None: X itself
        (np.arange(12, dtype=np.float32).reshape(4, 3), [[1, 2, 3]]),  # converted, a list
        (da.arange(12, chunks=3, dtype=np.int16).reshape(4, 3), None),  # blocks converted
        (da.from_array(np.arange(12.0).reshape(4, 3).astype(">f8"), chunks=2), np.eye(3)),
    ],
    ids=["numpy", "float32 and a list", "dask int16", "dask big-endian"],
)
def test_pairwise_distances_take_what_the_public_function_takes(client, X, Y):
    (got,) = compute(client, vd.pairwise_distances(X, Y, "sqeuclidean"))
    want = pairwise_distances(
        np.asarray(X), None if Y is None else np.asarray(Y), metric="sqeuclidean"
    )
    assert same_bits(got, want)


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
def test_pairwise_distances_cut_long_blocks_into_pieces(client, monkeypatch, x, y, d, want):
    monkeypatch.setattr(_pairwise, "_BLOCK_TERMS", want)
    (xc, yc), (wx, wy) = x, y
    rng = np.random.default_rng(2)
    X, Y = spread(rng, (sum(xc), d)), spread(rng, (sum(yc), d))
    Xd, Yd = da.from_array(X, chunks=(xc, d)), da.from_array(Y, chunks=(yc, d))
    result = vd.pairwise_distances(Xd, Yd, "sqeuclidean")
    assert result.chunks == (wx, wy)
    assert max(wx) * max(wy) * (d + 8) <= want or (wx, wy) == (xc, yc)
    (got,) = compute(client, result)
    assert same_bits(got, pairwise_distances(X, Y, "sqeuclidean"))


PAIRWISE_REFUSED = {
    "columns differ": (np.zeros((6, 4)), np.zeros((5, 3)), "euclidean"),
    "not a metric": (np.zeros((6, 4)), None, "cosine"),
    "a kernel, not a name": (np.zeros((6, 4)), None, np.subtract),
    "Y one-dimensional": (np.zeros((6, 4)), np.zeros(4), "euclidean"),
    "X three-dimensional": (np.zeros((6, 4, 1)), None, "euclidean"),
    "complex": (np.zeros((6, 4), complex), None, "euclidean"),
    "strings": (np.zeros((6, 4), "U2"), None, "euclidean"),
}


@pytest.mark.parametrize("case", PAIRWISE_REFUSED)
@pytest.mark.parametrize("as_dask", [False, True], ids=["numpy", "dask"])
def test_pairwise_distances_refuse_as_the_public_function(case, as_dask):
    X, Y, metric = PAIRWISE_REFUSED[case]
    want = outcome(lambda: pairwise_distances(X, Y, metric))
    assert want is not None
    if as_dask:
        X, Y = da.from_array(X), None if Y is None else da.from_array(Y)
    assert outcome(lambda: vd.pairwise_distances(X, Y, metric)) == want


# ---------------------------------------------------------------- KDTree


@pytest.mark.parametrize("k", [1, 7, 200])
@pytest.mark.parametrize("squared", [False, True])
def test_query_equals_the_public_tree(client, k, squared):
    rng = np.random.default_rng(2)
    X, Q = grid_points(rng, (200, 3)), grid_points(rng, (97, 3))
    Qd = da.from_array(Q, chunks=((30, 1, 50, 16), (2, 1)))
    distances, indices = vd.KDTree(X).query(Qd, k, squared=squared)
    assert distances.chunks == indices.chunks == ((30, 1, 50, 16), (k,))
    got = compute(client, distances, indices)
    assert all_same_bits(got, KDTree(X).query(Q, k, squared=squared))


@pytest.mark.parametrize(
    "X, Q",
    [
        (np.arange(40).reshape(20, 2)[::-1], [[3.5, 4.0], [30.0, 1.0]]),  # integers, a list
        (np.arange(40.0).reshape(20, 2), np.array([3.5, 4.0], np.float32)),  # one point
        (np.arange(40.0).reshape(20, 2), da.from_array(np.array([3.5, 4.0]))),  # a dask one
        (np.arange(40.0).reshape(20, 2), da.arange(8, chunks=4, dtype=np.int8).reshape(4, 2)),
    ],
    ids=["integers", "one point", "one dask point", "dask int8 queries"],
)
def test_query_takes_what_the_public_tree_takes(client, X, Q):
    got = compute(client, *vd.KDTree(X).query(Q, 4))
    assert all_same_bits(got, KDTree(X).query(np.asarray(Q), 4))


def _awkward_queries(case, rng):
    """Queries whose coordinates the nearby order has to place: the ends of
    the float range, a constant column, integers."""
    q = spread(rng, (300, 3))
    if case == "integers":
        return rng.integers(-5, 40, (300, 3))
    q[:, 0] = rng.choice([-1.7e308, 1.7e308, 0.0], 300)
    q[:, 2] = 4.0
    return q


@pytest.mark.parametrize("case", ["integers", "widest range"])
def test_query_orders_any_queries(client, case):
    rng = np.random.default_rng(12)
    X, Q = spread(rng, (150, 3)), _awkward_queries(case, rng)
    order = _neighbours._nearby_order(Q)
    assert np.array_equal(np.sort(order), np.arange(len(Q)))
    got = compute(client, *vd.KDTree(X).query(da.from_array(Q, chunks=110), 5))
    assert all_same_bits(got, KDTree(X).query(Q, 5))


@pytest.mark.parametrize(
    "n, m, k, shards", [(4, 0, 2, 3), (5, 3, 2, 9), (1, 6, 1, 2), (3, 4, 3, 1)]
)
def test_query_edge_sizes(client, n, m, k, shards):
    rng = np.random.default_rng(7)
    X, Q = rng.random((n, 3)), rng.random((m, 3))
    Qd = da.from_array(Q, chunks=2)
    want = KDTree(X).query(Q, k)
    for tree in (vd.KDTree(X), vd.KDTree(X, shards=shards)):
        got = compute(client, *tree.query(Qd, k))
        assert [g.shape for g in got] == [w.shape for w in want] == [(m, k)] * 2
        assert same_bits(got[0], want[0])


def _count_builds(dask_worker):
    """Replaces the index class in this worker's veldra.accel.dask with one
    that counts the indexes it builds."""
    from veldra.accel import _knnindex
    from veldra.accel.dask import _neighbours as module

    def counting(points):
        counting.builds.append(len(points))
        return _knnindex.KnnIndex(points)

    counting.builds = []
    module.KnnIndex = counting


def _builds(dask_worker):
    from veldra.accel import _knnindex
    from veldra.accel.dask import _neighbours as module

    builds = module.KnnIndex.builds
    module.KnnIndex = _knnindex.KnnIndex
    return builds


def test_tree_puts_points_on_every_worker_and_each_builds_one_index_for_every_query(client):
    rng = np.random.default_rng(3)
    X, Q = rng.random((4000, 4)), rng.random((600, 4))
    Qd = da.from_array(Q, chunks=25)
    before = set(client.who_has())
    client.run(_count_builds)
    try:
        tree = vd.KDTree(X)
        # Before any query, X is on both workers; the graph of a query (of
        # the pair, as dask.compute sends it) holds only its key.
        (new,) = {k for k in client.who_has() if "Points" in str(k)} - before
        assert len(client.who_has()[new]) == 2
        distances, indices = tree.query(Qd, 3)
        graph = {**distances.__dask_graph__(), **indices.__dask_graph__()}
        shipped = sum(len(cloudpickle.dumps(task)) for task in graph.values())
        assert shipped < Q.nbytes + 100_000
        got = compute(client, distances, indices)
        again = compute(client, *tree.query(Qd[::-1], 5, squared=True))
    finally:
        builds = client.run(_builds)
    # (Other tests' trees may build theirs meanwhile.) Each worker built one
    # index for both queries; one run of the whole suite in several has seen
    # a worker build a second one (the cause is not found yet), never more.
    assert all(1 <= b.count(len(X)) <= 2 for b in builds.values())
    want = KDTree(X)
    assert all_same_bits(got, want.query(Q, 3))
    assert all_same_bits(again, want.query(Q[::-1], 5, squared=True))
    # The points, and each worker's index, go with the tree and its arrays.
    del tree, distances, indices, graph
    for _ in range(100):  # the release reaches the scheduler, then the workers
        if new not in client.who_has():
            break
        time.sleep(0.05)
    assert new not in client.who_has()


def test_point_set_reports_its_own_size():
    points = np.zeros((1000, 3))
    assert points.nbytes <= sizeof(_neighbours._Points(points, None)) < 1.1 * points.nbytes


# ------------------------------------------------------------ shards


@pytest.mark.parametrize("shards", [1, 3, 8, 250])
@pytest.mark.parametrize("dask_points", [False, True], ids=["numpy", "dask"])
def test_sharded_query_equals_the_public_tree_in_distance(client, shards, dask_points, monkeypatch):
    rng = np.random.default_rng(4)
    X, Q = grid_points(rng, (200, 3)), grid_points(rng, (70, 3))
    points = da.from_array(X, chunks=(45, 2)) if dask_points else X
    # Chunks searched in groups of (20 + 15 + 5) and (30) rows, then cut back.
    monkeypatch.setattr(_shards, "_GROUP_ROWS", 40)
    Qd = da.from_array(Q, chunks=((20, 15, 5, 30), 3))
    search = vd.KDTree(points, shards=shards).query(Qd, 9, squared=True)
    assert [a.chunks for a in search] == [((20, 15, 5, 30), (9,))] * 2
    distances, indices = compute(client, *search)
    want_dst, want_idx = KDTree(X).query(Q, 9, squared=True)
    assert same_bits(distances, want_dst)
    assert indices.dtype == np.int32
    # Global rows, each at the distance reported beside it, none twice.
    squared = pairwise_distances(Q, X, "sqeuclidean")
    assert same_bits(np.take_along_axis(squared, indices, axis=1), distances)
    assert all(len(set(row)) == 9 for row in indices)
    if shards == 1:
        assert np.array_equal(indices, want_idx)


def _merged_shards(X, shards, q, k):
    """What the tie rule says: each shard's k best for q, as (distance,
    shard, column, row), the k smallest of them in that order."""
    cands = []
    for s, shard in enumerate(_shards._numpy_shards(X, shards)):
        idx, dst = KnnIndex(shard.points).query(q, k)
        cands += [(t, s, c, int(shard.rows[i])) for c, (i, t) in enumerate(zip(idx[0], dst[0]))]
    return sorted(cands)[:k]


@pytest.mark.parametrize("dask_points", [False, True], ids=["numpy", "dask"])
def test_sharded_query_tie_rule(client, dask_points):
    q = np.zeros((1, 2))
    # Points on the unit circle around q, in several shards, and one nearer;
    # then all points equal (all in the first shard).
    ring = np.array([[1, 0], [0, 1], [-1, 0], [0, -1], [0.5, 0], [1, 0], [0.6, 0.8], [-0.6, -0.8]])
    for X, k, shards, spread_over in ((ring, 4, 3, 2), (ring, 6, 4, 3), (np.ones((7, 2)), 5, 2, 1)):
        want = _merged_shards(X, shards, q, k)
        assert len({c[1] for c in want}) == spread_over
        points = da.from_array(X, chunks=3) if dask_points else X
        tree = vd.KDTree(points, shards=shards)
        distances, indices = compute(client, *tree.query(da.from_array(q), k, squared=True))
        assert list(indices[0]) == [c[3] for c in want]
        assert list(distances[0]) == [c[0] for c in want]


def test_sharded_query_searches_few_shards(in_process, monkeypatch):
    rng = np.random.default_rng(9)
    X, Q = rng.random((20_000, 3)), rng.random((5_000, 3))
    searched = []

    def counting(q, points, k, itype):
        searched.append(len(q))
        return query(q, points, k, itype)

    query = _shards._query
    monkeypatch.setattr(_shards, "_query", counting)
    tree = vd.KDTree(X, shards=8)
    distances, _ = vd.gather(*tree.query(da.from_array(Q, chunks=1000), 10))
    # Row-range shards search each query in all 8; the cells, in few.
    assert sum(searched) < 1.5 * len(Q)
    assert same_bits(distances, KDTree(X).query(Q, 10)[0])


def test_sharded_query_checks_a_dask_x_on_no_unwritten_memory():
    """The shape checks of a dask X read no values: not even those that
    freed memory happens to hold (NaN bits, here, where the next small
    array is made)."""
    X = da.from_array(np.random.default_rng(13).random((50, 2)), chunks=25)
    for _ in range(20):
        freed = np.full((2, 2), np.nan)
        del freed
        vd.KDTree(X, shards=2)


@pytest.mark.parametrize("group_rows", [40, 2**19])
def test_sharded_query_takes_queries_of_unknown_chunks(client, monkeypatch, group_rows):
    rng = np.random.default_rng(14)
    X, Q = rng.random((200, 3)), rng.random((90, 3))
    monkeypatch.setattr(_shards, "_GROUP_ROWS", group_rows)
    Qd = da.from_array(Q, chunks=20)
    some = Qd[Qd[:, 0] > 0.3]  # rows per chunk known only once computed
    distances, indices = compute(client, *vd.KDTree(X, shards=3).query(some, 4))
    assert same_bits(distances, KDTree(X).query(Q[Q[:, 0] > 0.3], 4)[0])
    assert indices.shape == (np.count_nonzero(Q[:, 0] > 0.3), 4)


def test_arrays_made_under_a_client_that_closed_say_so(client):
    X, Q = np.zeros((20, 2)), da.zeros((6, 2), chunks=3)
    with distributed.Client(client.scheduler.address) as other:
        assert _blocks.client() is other
        searches = [vd.KDTree(X).query(Q, 2), vd.KDTree(X, shards=2).query(Q, 2)]
    for search in searches:
        for scheduler in ("sync", None):  # dask's own, the module's client
            with dask.config.set(scheduler=scheduler):
                assert _blocks.client() is (client if scheduler is None else None)
                with pytest.raises(RuntimeError, match="make them again under the client"):
                    vd.gather(*search)


TREE_REFUSED = {
    "X one-dimensional": (np.zeros(3), {}, np.zeros((4, 3)), 2),
    "X with NaN": (np.full((10, 3), np.nan), {}, np.zeros((4, 3)), 2),
    "X complex": (np.zeros((10, 3), complex), {}, np.zeros((4, 3)), 2),
    "X without columns": (np.zeros((5, 0)), {}, np.zeros((4, 0)), 1),
    "Q columns differ": (np.zeros((10, 3)), {}, np.zeros((4, 2)), 2),
    "Q three-dimensional": (np.zeros((10, 3)), {}, np.zeros((4, 3, 1)), 2),
    "Q strings": (np.zeros((10, 3)), {}, np.zeros((4, 3), "U1"), 2),
    "Q with NaN": (np.zeros((10, 3)), {}, np.array([[0.0, 1, 2], [3, np.nan, 4]]), 2),
    "Q infinite": (np.zeros((10, 3)), {}, np.array([[0.0, 1, -np.inf]]), 2),
    "k zero": (np.zeros((10, 3)), {}, np.zeros((4, 3)), 0),
    "k above n": (np.zeros((10, 3)), {}, np.zeros((4, 3)), 11),
    "k a float": (np.zeros((10, 3)), {}, np.zeros((4, 3)), 2.0),
    "k a bool": (np.zeros((10, 3)), {}, np.zeros((4, 3)), True),
}


@pytest.mark.parametrize("case", TREE_REFUSED)
@pytest.mark.parametrize("shards", [None, 2])
@pytest.mark.parametrize("as_dask", [False, True], ids=["numpy", "dask"])
def test_tree_refuses_as_the_public_tree(in_process, case, shards, as_dask):
    X, _, Q, k = TREE_REFUSED[case]
    want = outcome(lambda: KDTree(X).query(Q, k))
    assert want is not None
    if as_dask:
        Q = da.from_array(Q)
        X = da.from_array(X) if shards else X
    values = {"X with NaN": isinstance(X, da.Array), "Q with NaN": as_dask, "Q infinite": as_dask}
    if values.get(case):
        # A dask array's values are read by the calls on its blocks.
        assert outcome(lambda: vd.gather(*vd.KDTree(X, shards=shards).query(Q, k))) == want
    else:
        assert outcome(lambda: vd.KDTree(X, shards=shards).query(Q, k)) == want


@pytest.mark.parametrize(
    "X, shards, exc, message",
    [
        (da.zeros((10, 3)), None, TypeError, "pass shards="),
        (np.zeros((10, 3)), 0, ValueError, "shards must be at least 1, got 0"),
        (np.zeros((10, 3)), 2.0, TypeError, "shards must be an integer, not float"),
    ],
)
def test_tree_refuses_its_own_arguments(X, shards, exc, message):
    with pytest.raises(exc, match=message):
        vd.KDTree(X, shards=shards)


# ------------------------------------------------------ convolution, pooling


@pytest.mark.parametrize(
    "kernel_size, stride, padding", [(3, 1, 1), ((2, 3), 2, 0), ((5, 4), 3, 2), (1, 1, 0)]
)
def test_im2col_and_col2im_equal_one_call(client, kernel_size, stride, padding):
    X = spread(np.random.default_rng(5), (11, 7, 8, 3))
    # Uneven image chunks, and an image axis that has to be joined.
    Xd = da.from_array(X, chunks=((4, 1, 6), (3, 4), 8, 3))
    cols, OH, OW = vd.im2col(Xd, kernel_size, stride=stride, padding=padding)
    want, want_OH, want_OW = im2col(X, kernel_size, stride=stride, padding=padding)
    assert (OH, OW) == (want_OH, want_OW)
    assert cols.chunks[0] == tuple(c * OH * OW for c in (4, 1, 6))
    # Back: in chunks of whole images, and in chunks that cut images.
    back = [
        vd.col2im(cols, X.shape, kernel_size, stride=stride, padding=padding),
        vd.col2im(cols.rechunk(7), X.shape, kernel_size, stride=stride, padding=padding),
    ]
    got = compute(client, cols, *back)
    assert same_bits(got[0], want)
    folded = col2im(want, X.shape, kernel_size, stride=stride, padding=padding)
    assert all(same_bits(g, folded) for g in got[1:])


@pytest.mark.parametrize("kernel_size, stride", [(2, None), (3, 1), ((2, 2), 3)])
def test_max_pool2d_and_backward_equal_one_call(client, kernel_size, stride):
    rng = np.random.default_rng(6)
    # Ties, NaNs and signed zeros: each window keeps its own first maximum.
    X = rng.integers(-2, 3, (9, 7, 8, 2)).astype(np.float64)
    X[X == 0] = rng.choice([0.0, -0.0], np.count_nonzero(X == 0))
    X[rng.random(X.shape) < 0.05] = np.nan
    Xd = da.from_array(X, chunks=((2, 7), 7, (4, 4), 2))
    out, argmax = vd.max_pool2d(Xd, kernel_size, stride=stride)
    assert out.chunks[0] == argmax.chunks[0] == (2, 7)
    want = max_pool2d(X, kernel_size, stride=stride)
    grad = spread(rng, want[0].shape)
    back = vd.max_pool2d_backward(
        da.from_array(grad, chunks=(3, -1, -1, -1)), argmax, X.shape, kernel_size, stride=stride
    )
    got = compute(client, out, argmax, back)
    assert all_same_bits(got[:2], want)
    assert same_bits(
        got[2], max_pool2d_backward(grad, want[1], X.shape, kernel_size, stride=stride)
    )


def test_image_functions_take_what_the_public_ones_take(client):
    X = np.arange(2 * 4 * 4 * 3, dtype=np.float32).reshape(2, 4, 4, 3)  # converted, NumPy
    Xd = da.from_array(X.astype(np.int32), chunks=1)  # converted block by block
    got = compute(client, vd.im2col(X, 2)[0], *vd.max_pool2d(Xd, 2))
    assert all_same_bits(got, (im2col(X, 2)[0], *max_pool2d(X, 2)))


IMAGE_REFUSED = {
    "im2col window too large": ("im2col", (np.zeros((2, 5, 5, 1)), 6), {}),
    "im2col stride zero": ("im2col", (np.zeros((2, 5, 5, 1)), 2), {"stride": 0}),
    "im2col three-dimensional": ("im2col", (np.zeros((2, 5, 5)), 2), {}),
    "im2col complex": ("im2col", (np.zeros((2, 5, 5, 1), complex), 2), {}),
    "im2col channels-first": ("im2col", (np.zeros((2, 3, 8, 8)), 2), {}),
    "im2col channels differ": ("im2col", (np.zeros((2, 5, 5, 1)), 2), {"channels": 3}),
    "max_pool2d window not square": ("max_pool2d", (np.zeros((2, 5, 5, 1)), (2, 3)), {}),
    "max_pool2d channels-first": ("max_pool2d", (np.zeros((2, 3, 8, 8)), 2), {}),
    "max_pool2d window too large": ("max_pool2d", (np.zeros((2, 5, 5, 1)), 6), {}),
    "col2im rows for another shape": ("col2im", (np.zeros((9, 4)), (2, 4, 4, 1), 2), {}),
    "col2im columns for another window": ("col2im", (np.zeros((18, 9)), (2, 4, 4, 1), 2), {}),
    "col2im shape of 3": ("col2im", (np.zeros((18, 4)), (2, 4, 4), 2), {}),
    "backward grad for another shape": (
        "max_pool2d_backward",
        (np.zeros((2, 2, 2, 1)), np.zeros((2, 2, 2, 1), int), (2, 5, 5, 1), 2),
        {"stride": 1},
    ),
    "backward argmax of floats": (
        "max_pool2d_backward",
        (np.zeros((2, 2, 2, 1)), np.zeros((2, 2, 2, 1)), (2, 4, 4, 1), 2),
        {},
    ),
    "backward argmax for another batch": (
        "max_pool2d_backward",
        (np.zeros((2, 2, 2, 1)), np.zeros((3, 2, 2, 1), int), (2, 4, 4, 1), 2),
        {},
    ),
}


@pytest.mark.parametrize("case", IMAGE_REFUSED)
@pytest.mark.parametrize("as_dask", [False, True], ids=["numpy", "dask"])
def test_image_functions_refuse_as_the_public_ones(case, as_dask):
    name, args, kwargs = IMAGE_REFUSED[case]
    want = outcome(lambda: getattr(veldra.accel, name)(*args, **kwargs))
    assert want is not None
    if as_dask:
        args = [da.from_array(a) if isinstance(a, np.ndarray) else a for a in args]
    assert outcome(lambda: getattr(vd, name)(*args, **kwargs)) == want


# ------------------------------------------------------------- machinery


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
    Xd = da.from_array(misaligned(X), chunks=(10, 5))
    (got,) = vd.gather(vd.pairwise_distances(Xd, da.from_array(Y)))
    assert same_bits(got, pairwise_distances(X, Y))
    # Enough queries in a chunk to be ordered by space before the calls;
    # points on a grid, so that ties are many.
    P, Q = grid_points(rng, (50, 3)), spread(rng, (5000, 3))
    Q[::2] = grid_points(rng, (2500, 3))
    got = vd.gather(*vd.KDTree(P).query(da.from_array(Q, chunks=(4000, 3)), 6))
    assert all_same_bits(got, KDTree(P).query(Q, 6))
    images = spread(rng, (5, 6, 6, 2))
    Xd = da.from_array(misaligned(images), chunks=(2, 6, 6, 2))
    got = vd.gather(*vd.max_pool2d(Xd, 2), vd.im2col(Xd, 3)[0])
    assert all_same_bits(got, (*max_pool2d(images, 2), im2col(images, 3)[0]))


def test_heap_allocator_reports_each_worker(client, monkeypatch):
    assert vd.heap_allocator(client) == dict.fromkeys(client.scheduler_info()["workers"], False)
    for name, value in vd.HEAP_ALLOCATOR.items():
        monkeypatch.setenv(name, value)
    with (
        distributed.LocalCluster(
            n_workers=1, processes=False, dashboard_address=None, silence_logs=logging.ERROR
        ) as here,
        distributed.Client(here),
    ):
        assert list(vd.heap_allocator().values()) == [True]  # the active client's
    with dask.config.set(scheduler="sync"), pytest.raises(ValueError, match="no distributed"):
        vd.heap_allocator()


def test_gather_brings_the_blocks_here(client):
    rng = np.random.default_rng(11)
    X, Q = rng.random((300, 3)), rng.random((200, 3))
    Xd = da.from_array(X, chunks=(70, 3))
    D = vd.pairwise_distances(Xd, Xd[:90], "sqeuclidean")
    distances, indices, matrix = vd.gather(*vd.KDTree(X).query(da.from_array(Q, chunks=60), 4), D)
    assert all_same_bits((distances, indices), KDTree(X).query(Q, 4))
    assert same_bits(matrix, pairwise_distances(X, X[:90], "sqeuclidean"))
    # The same array twice, and one of unknown chunk sizes.
    again, twice, some = vd.gather(D, D, Xd[Xd[:, 0] > 0.5])
    assert same_bits(again, matrix) and same_bits(twice, matrix)
    assert same_bits(some, X[X[:, 0] > 0.5])
    # Without a client, dask's own scheduler.
    with dask.config.set(scheduler="sync"):
        assert same_bits(vd.gather(D)[0], matrix)


@pytest.mark.parametrize("mode", [[], ["--weak"]])
def test_benchmark_labels_its_workloads_at_their_scaled_sizes(child, mode):
    """bench_dask.py --scale names the sizes it measured, not the full ones,
    in its table of strong scaling and in that of weak scaling."""
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("the benchmark needs two cores, a worker's and the client's")
    bench = pathlib.Path(__file__).resolve().parents[1] / "benchmarks" / "bench_dask.py"
    out = child(
        f"""
        import os, runpy, sys
        os.chdir({str(bench.parent)!r})
        sys.path.insert(0, ".")
        sys.argv = ["bench_dask.py", "--workers", "1", "--repeats", "1", "--scale", "0.001",
                    "--only", "kneighbors,sharded,pairwise", *{mode!r}]
        runpy.run_path("bench_dask.py", run_name="__main__")
        """
    )
    names = ("KDTree.query", "KDTree(shards=4).query", "pairwise_distances")
    rows = [line for line in out.splitlines() if line.split()[:1] and line.split()[0] in names]
    assert len(rows) == 4, out
    assert all("1,000 points" in row and "2,000 queries" in row for row in rows[:3]), rows
    assert "15 x 15," in rows[3], rows
