"""veldra.accel.dask on a local cluster beside one call of the kernel in this process.

Run from the repository root with the package and its dask extra installed, e.g.
    scripts/setup test,dask && cd benchmarks && ../.venv/bin/python bench_dask.py [--repeats 3]

The cluster has `--workers` worker processes of `--threads` threads each, on
the loopback interface. Inputs that are dask arrays are persisted on the
workers before timing, so the cluster's figures are the computation and the
transfers it needs; the distance matrices stay on the workers (persisted,
then released), the neighbour lists are gathered here. The one-call figures
run the kernel on the same data in this process, on one thread. Each figure
is the best of the repeats, cluster and one call in turn; the ratio is the
cluster's time over the one call's (below 1.0: the cluster is faster).
"""

import argparse
import logging
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, futures_of, wait

from veldra.accel import _pairmetric
from veldra.accel import dask as vd
from veldra.accel._knnindex import KnnIndex


def best(funcs, repeats, reset):
    """Best time of each function, running them in turn; `reset()` runs
    after each, untimed."""
    times = dict.fromkeys(funcs, float("inf"))
    for _ in range(repeats):
        for name, f in funcs.items():
            t0 = time.perf_counter()
            f()
            times[name] = min(times[name], time.perf_counter() - t0)
            reset()
    return times


class OnCluster:
    """Computes dask arrays on the workers: `persist` leaves the blocks
    there, `gather` brings them here. `reset` lets the blocks go and waits
    until the scheduler has forgotten them, so that the next run computes
    them again instead of finding them."""

    def __init__(self, client):
        self.client = client
        self.futures = []

    def persist(self, make):
        def run():
            self.futures = futures_of(self.client.persist(make()))
            wait(self.futures)

        return run

    def gather(self, make):
        def run():
            self.futures = self.client.compute(list(make()))
            self.client.gather(self.futures)

        return run

    def reset(self):
        keys = [f.key for f in self.futures]
        self.client.cancel(self.futures)
        self.futures = []
        while self.client.run_on_scheduler(_held, keys):
            time.sleep(0.01)


def _held(keys, dask_scheduler):
    return any(k in dask_scheduler.tasks for k in keys)


def pairwise_case(client, rng, n, d, chunk, repeats):
    X = rng.standard_normal((n, d))
    Xd = client.persist(da.from_array(X, chunks=(chunk, d)))
    wait(Xd)
    metric = _pairmetric.pairwise_distances
    cluster = OnCluster(client)
    times = best(
        {
            "cluster": cluster.persist(lambda: vd.pairwise(Xd, Xd, metric)),
            "one call": lambda: metric(X, X),
        },
        repeats,
        cluster.reset,
    )
    blocks = (-(-n // chunk)) ** 2
    return times, blocks


def knn_case(client, rng, n, m, d, k, chunk, repeats):
    X, Q = rng.random((n, d)), rng.random((m, d))
    Qd = client.persist(da.from_array(Q, chunks=(chunk, d)))
    wait(Qd)
    want = KnnIndex(X).query(Q, k)
    got = client.gather(client.compute(list(vd.kneighbors(X, Qd, k))))
    assert all(np.array_equal(g, w) for g, w in zip(got, want)), "results differ"
    del got
    cluster = OnCluster(client)
    times = best(
        {
            "cluster": cluster.gather(lambda: vd.kneighbors(X, Qd, k)),
            "one call": lambda: KnnIndex(X).query(Q, k),
        },
        repeats,
        cluster.reset,
    )
    return times, -(-m // chunk)


def row(label, times, blocks):
    c, o = times["cluster"], times["one call"]
    print(f"{label:<44}{blocks:>7}{c * 1e3:>12.1f}{o * 1e3:>12.1f}{c / o:>8.2f}")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--quick", action="store_true", help="skip the two large cases")
    args = parser.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    with (
        LocalCluster(
            n_workers=args.workers,
            threads_per_worker=args.threads,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster) as client,
    ):
        print(f"{args.workers} workers x {args.threads} threads; best of {args.repeats}")
        print(f"{'case':<44}{'blocks':>7}{'cluster ms':>12}{'one call ms':>12}{'ratio':>8}")
        if not args.quick:
            times, blocks = pairwise_case(client, rng, 20_000, 16, 5_000, args.repeats)
            row("pairwise_distances (20000, 20000, 16)", times, blocks)
            times, blocks = knn_case(client, rng, 100_000, 200_000, 3, 10, 20_000, args.repeats)
            row("kneighbors 200000 q, 100000 p, d=3, k=10", times, blocks)
        # Overhead per block: the same work cut into more and more blocks.
        for chunk in (2_000, 500, 100, 50):
            times, blocks = pairwise_case(client, rng, 2_000, 16, chunk, args.repeats)
            row(f"pairwise_distances (2000, 2000, 16) by {chunk}", times, blocks)
        for chunk in (20_000, 2_000, 200, 20):
            times, blocks = knn_case(client, rng, 10_000, 20_000, 3, 5, chunk, args.repeats)
            row(f"kneighbors 20000 q, 10000 p, d=3, k=5 by {chunk}", times, blocks)


if __name__ == "__main__":
    main()
