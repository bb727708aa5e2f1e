"""veldra.accel.dask on a local cluster: parallel efficiency over the public
function's one call in one process.

Run from the repository root with the package and its dask and bench extras
installed, pinned to five cores (four workers and the client), e.g.
    scripts/setup test,dask,bench && cd benchmarks && \\
      taskset -c 8-12 ../.venv/bin/python bench_dask.py --workers 1,2,4
(--scale 0.5 halves every workload, for a machine with less than about
20 GB to spare: the image results are 4.8 and 7.6 GB at full size.)

The tree's searches are timed twice: with the tree built in the timing (its
points sent to the workers, each worker's index built), and with every
worker's index built beforehand, as for a tree's later queries.

The cluster has worker processes of one thread each, each pinned to one core
of the process's first ones; the client and the scheduler run on the last
core, and the one-call reference runs on the first core (where a worker sits
idle meanwhile). Inputs that are dask arrays are persisted on the workers
before timing. Each workload is timed "kept" (the results persisted on the
workers, then released) and "gathered" (the results brought to the client).
Efficiency is the speed-up over the one call divided by the workers. Each
figure is the best of the repeats, the one call and the cluster in turn; a
progress line per run goes to stderr.

With --weak, the work per worker is fixed instead: at w workers each
workload is w times its size at one worker (w times the queries, and for
the sharded tree the points too; a distance matrix sqrt(w) times the rows),
timed kept only, and each row's time is given against that at one worker.

First it measures what the machine allows ("bound"): w processes at once,
each running 1/w of a workload's one call on one of the cores, as a cluster
with no costs of its own would (each search builds the whole index). Cores
that share caches, memory bandwidth and clock budgets make this lower than 1.
"""

import argparse
import logging
import os
import pathlib
import sys
import time

import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, futures_of, get_worker, wait

from veldra.accel import KDTree, im2col, max_pool2d, pairwise_distances
from veldra.accel import dask as vd
from veldra.accel._knnindex import KnnIndex

from common import speedup


def pin(cores):
    """Every thread of this process onto `cores` (sched_setaffinity with pid
    0 moves only the calling thread)."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cores)
        except OSError:
            pass  # a thread that ended meanwhile


def _pin_worker(cores, dask_worker):
    pin(cores[dask_worker.name])


def progress(text):
    print(f"  [{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


class Bench:
    def __init__(self, client, cores, repeats):
        self.client = client
        self.reference, self.home = {cores[0]}, {cores[-1]}
        self.repeats = repeats
        self.futures = []

    def one_call(self, f):
        """Best time of f, run in this process on the reference core."""
        pin(self.reference)
        try:
            best = float("inf")
            for _ in range(self.repeats):
                t0 = time.perf_counter()
                f()
                best = min(best, time.perf_counter() - t0)
            return best
        finally:
            pin(self.home)

    def cluster(self, label, make, gather):
        """Best time of computing the arrays `make()` returns on the cluster.
        Each run computes new keys (`fresh` renames the inputs): a key that
        was just cancelled can cancel its next computation too."""
        best = float("inf")
        for r in range(self.repeats):
            global RUN
            RUN += 1
            t0 = time.perf_counter()
            if gather:
                # The layer's own gather: blocks straight here.
                vd.gather(*make())
            else:
                self.futures = futures_of(self.client.persist(list(make())))
                wait(self.futures)
            t = time.perf_counter() - t0
            best = min(best, t)
            progress(f"{label}, {'gathered' if gather else 'kept'}, run {r + 1}: {t:.2f} s")
            self.reset()
        return best

    def reset(self):
        keys = [f.key for f in self.futures]
        self.client.cancel(self.futures)
        self.futures = []
        while self.client.run_on_scheduler(_held, keys):
            time.sleep(0.01)


RUN = 0


def _same(block):
    return block


def fresh(a):
    """`a` under keys of this run (its blocks, unchanged)."""
    return a.map_blocks(_same, name=f"{a.name}-run-{RUN}", dtype=a.dtype, meta=a._meta)


def _held(keys, dask_scheduler):
    return any(k in dask_scheduler.tasks for k in keys)


def persisted(client, a, chunks):
    """`a` in blocks of `chunks[0]` rows on the workers, sent there directly
    (not through the scheduler in a graph)."""
    step = chunks[0]
    parts = [a[s : s + step] for s in range(0, len(a), step)]
    futures = client.scatter(parts)
    wait(futures)
    blocks = [
        da.from_delayed(dask.delayed(f), shape=p.shape, dtype=a.dtype)
        for f, p in zip(futures, parts)
    ]
    return da.concatenate(blocks)


# The workloads' sizes, before --scale: points and queries of the searches,
# rows of the distance matrix.
POINTS, QUERIES, ROWS = 1_000_000, 2_000_000, 15_000


def knn_call(X, Q):
    return KDTree(X).query(Q, 10)


def pair_call(x, X):
    return pairwise_distances(x, X)


# The image workloads: batch size before --scale, label, the one call and the
# layer's call. The batches are the largest whose results fit this machine's
# 24 GB twice, on the workers and gathered here: 4.8 GB of columns, and
# 3.8 GB of maxima with as much of their positions.
IMAGES = {
    "im2col": (
        4096,
        "im2col ({}, 32, 32, 16) 3x3 pad 1",
        lambda images: im2col(images, 3, padding=1),
        lambda Xd: vd.im2col(Xd, 3, padding=1)[:1],
    ),
    "maxpool": (
        16384,
        "max_pool2d ({}, 32, 32, 16) k3 s1",
        lambda images: max_pool2d(images, 3, stride=1),
        lambda Xd: vd.max_pool2d(Xd, 3, stride=1),
    ),
}


def scaled(n, scale, grow=1):
    """A workload's size n under --scale, times `grow` under --weak."""
    return int(n * scale * grow)


def labels(scale, grow=1):
    """Each workload's label, with the sizes it runs at under --scale (and
    `grow` times the work under --weak)."""
    points, grown, queries = (
        scaled(n, scale, g) for n, g in ((POINTS, 1), (POINTS, grow), (QUERIES, grow))
    )
    rows = scaled(ROWS, scale, grow**0.5)
    searches = "{:,} points, " + f"{queries:,} queries, d=3, k=10"
    return {
        "kneighbors": "KDTree.query " + searches.format(points),
        "sharded": "KDTree(shards=4).query " + searches.format(grown),
        "pairwise": f"pairwise_distances {rows:,} x {rows:,}, d=256",
        **{
            name: label.format(scaled(count, scale, grow))
            for name, (count, label, *_) in IMAGES.items()
        },
    }


def workloads(client, rng, args):
    """(label, one call, make the dask arrays, extra timings) per workload."""
    w = args.workers_now
    grow = w if args.weak else 1
    label = labels(args.scale, grow)

    def size(n, g=1):
        return scaled(n, args.scale, g)

    if "kneighbors" in args.only:
        X, Q = rng.random((size(POINTS), 3)), rng.random((size(QUERIES, grow), 3))
        Qd = persisted(client, Q, (size(QUERIES, grow) // (4 * w), 3))
        yield (
            label["kneighbors"] + ", tree built",
            lambda: knn_call(X, Q),
            lambda: vd.KDTree(X).query(fresh(Qd), 10),
            {"futures": lambda: client.gather(futures_knn(client, X, fresh(Qd), 10))},
        )
        tree = vd.KDTree(X)
        wait(tree._builds)  # every worker's index, before the timing
        yield (
            label["kneighbors"] + ", index on the workers",
            lambda: knn_call(X, Q),
            lambda: tree.query(fresh(Qd), 10),
            {},
        )
        del tree
        if "sharded" in args.only:
            P = rng.random((size(POINTS, grow), 3)) if args.weak else X
            Xd = persisted(client, P, (size(POINTS, grow) // 4, 3))
            yield (
                label["sharded"],
                lambda: knn_call(X, Q),
                lambda: vd.KDTree(fresh(Xd), shards=4).query(fresh(Qd), 10),
                {},
            )
            del P, Xd
        del X, Q, Qd
    if "pairwise" in args.only:
        X = rng.standard_normal((size(ROWS, grow**0.5), 256))
        Xd = persisted(client, X, (len(X) // (2 * w), 256))
        yield (
            label["pairwise"],
            lambda: pair_call(X, X),
            lambda: [vd.pairwise_distances(fresh(Xd), fresh(Xd))],
            {
                "dask.compute": lambda: dask.compute(vd.pairwise_distances(fresh(Xd), fresh(Xd))),
                "row minima": lambda: (
                    vd.pairwise_distances(fresh(Xd), fresh(Xd)).min(axis=1).compute()
                ),
            },
        )
        del X, Xd
    for name, (count, _, one, layer) in IMAGES.items():
        if name in args.only:
            yield image_workload(client, rng, size(count, grow), w, label[name], one, layer)


def image_workload(client, rng, n, w, label, one, layer):
    """The workload of an image kernel on n images (its arrays are freed
    with the tuple)."""
    images = rng.random((n, 32, 32, 16))
    Xd = persisted(client, images, (n // (4 * w), 32, 32, 16))
    return label, lambda: one(images), lambda: layer(fresh(Xd)), {}


def _futures_query_cached(points, q, k):
    # One index per worker, kept on the worker object for the later chunks.
    cache = get_worker().__dict__.setdefault("_bench_knn", {})
    if id(points) not in cache:
        cache.clear()
        cache[id(points)] = (points, KnnIndex(points))
    return cache[id(points)][1].query(q, k)


def futures_knn(client, X, Qd, k):
    """Hand-written: the points broadcast first, one task per query chunk,
    one index per worker."""
    (points,) = client.scatter([X], broadcast=True)
    chunks = Qd.to_delayed().ravel()
    futures = client.compute(list(chunks))
    results = client.map(_futures_query_cached, [points] * len(futures), futures, k=k, pure=False)
    return results


def run(client, args, cores, table):
    bench = Bench(client, cores, args.repeats)
    rng = np.random.default_rng(args.seed)
    w = args.workers_now
    for label, one, make, extra in workloads(client, rng, args):
        if args.weak:
            table.append((label, w, {"kept": bench.cluster(label, make, gather=False)}))
            continue
        t_one = bench.one_call(one)
        progress(f"{label}, one call: {t_one:.2f} s")
        row = {"one call": t_one}
        for gather in (False, True):
            row["gathered" if gather else "kept"] = bench.cluster(label, make, gather)
        for name, f in extra.items():
            best = float("inf")
            for r in range(args.repeats):
                global RUN
                RUN += 1
                t0 = time.perf_counter()
                f()
                t = time.perf_counter() - t0
                best = min(best, t)
                progress(f"{label}, {name}, run {r + 1}: {t:.2f} s")
            row[name] = best
        table.append((label, w, row))
        print_row(label, w, row)
        del one, make, extra  # the workload's arrays, before the next is made


def print_row(label, w, row):
    one = row["one call"]
    cells = [f"{label:<72}{w:>3}{one:>9.2f}"]
    for name in ("kept", "gathered"):
        t = row[name]
        cells.append(f"{t:>9.2f}{one / t / w:>6.2f}")
    extra = [
        f"{name} {row[name]:.2f} s (layer gathered {speedup(row[name], row['gathered'])})"
        for name in row
        if name not in ("one call", "kept", "gathered")
    ]
    print("".join(cells) + ("   " + "; ".join(extra) if extra else ""), flush=True)


def print_weak(table, counts):
    """Each workload's time kept at each worker count, against one worker's
    (the table's rows in the order run: each count runs the same workloads)."""
    per = len(table) // len(counts)
    print("weak scaling, results kept: time at w workers, and against 1 worker's")
    print(
        f"{'workload at 1 worker (w times the work at w)':<80}"
        + "".join(f"{f'w={w} s':>9}{'':>8}" for w in counts)
    )
    for i in range(per):
        label, _, row = table[i]
        base = row["kept"]
        cells = [f"{label:<80}"]
        for j, _ in enumerate(counts):
            t = table[j * per + i][2]["kept"]
            cells.append(f"{t:>9.2f}{t / base:>7.2f}x")
        print("".join(cells), flush=True)


def in_one_process(args):
    """The sharded search's work in one process, on one thread, against one
    index: the same queries and points, the shards' searches and merges run
    by dask's synchronous scheduler."""
    rng = np.random.default_rng(args.seed)
    X, Q = (
        rng.random((int(POINTS * args.scale), 3)),
        rng.random((int(QUERIES * args.scale), 3)),
    )
    Qd = da.from_array(Q, chunks=(len(Q) // 8, 3))
    pin({args.cores[0]})
    best = dict.fromkeys(["one index", "sharded"], float("inf"))
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        knn_call(X, Q)
        best["one index"] = min(best["one index"], time.perf_counter() - t0)
        t0 = time.perf_counter()
        with dask.config.set(scheduler="synchronous"):
            dask.compute(*vd.KDTree(X, shards=4).query(Qd, 10))
        best["sharded"] = min(best["sharded"], time.perf_counter() - t0)
    work = best["sharded"] / best["one index"]
    print(
        f"KDTree(shards=4).query in one process: {best['sharded']:.2f} s, "
        f"one index {best['one index']:.2f} s: {work:.2f}x one index's work"
    )


def _share(name, part, parts, scale):
    """Part `part` of `parts` of a workload's one call, on data of its shapes."""
    rng = np.random.default_rng(part)

    def size(n):
        return scaled(n, scale)

    if name == "kneighbors":
        X, q = rng.random((size(POINTS), 3)), rng.random((size(QUERIES) // parts, 3))
        return lambda: knn_call(X, q)
    if name == "pairwise":
        X = rng.standard_normal((size(ROWS), 256))
        x = X[: len(X) // parts].copy()
        return lambda: pair_call(x, X)
    count, _, one, _ = IMAGES[name]
    images = rng.random((size(count) // parts, 32, 32, 16))
    return lambda: one(images)


def _share_time(name, part, parts, scale, core, repeats, start, times):
    pin({core})
    f = _share(name, part, parts, scale)
    start.wait()
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    times.put(best)


def machine_bound(args, counts):
    """What the machine allows: w independent processes, each running 1/w of
    a workload's one call on its own core at the same time, against one
    process running 1/w alone; the bound is t_one / (w * slowest of the w),
    the efficiency of a cluster with no cost of its own. Under --weak, each
    of the w runs the whole one call of the one-worker size, and the bound is
    the slowest of the w against one alone."""
    import multiprocessing

    ctx = multiprocessing.get_context("spawn")
    for name in ("kneighbors", "pairwise", "im2col", "maxpool"):
        if name not in args.only:
            continue
        one = None
        for w in counts:
            parts = 1 if args.weak else w
            runs = {}
            for together in (1, w):
                start, times = ctx.Barrier(together), ctx.Queue()
                procs = [
                    ctx.Process(
                        target=_share_time,
                        args=(
                            name,
                            i,
                            parts,
                            args.scale,
                            args.cores[i],
                            args.repeats,
                            start,
                            times,
                        ),
                    )
                    for i in range(together)
                ]
                for p in procs:
                    p.start()
                runs[together] = max(times.get() for _ in procs)
                for p in procs:
                    p.join()
            if w == 1:
                one = runs[1]
            progress(f"machine bound, {name}, {w} at once: {runs[w]:.2f} s, alone {runs[1]:.2f} s")
            if one is not None:
                bound = f"{runs[w] / one:.2f}x" if args.weak else f"{one / (w * runs[w]):.2f}"
                print(
                    f"machine bound {name:<12}{w:>3} workers: 1/{parts} alone {runs[1]:.2f} s, "
                    f"{w} at once {runs[w]:.2f} s, bound {bound}",
                    flush=True,
                )


# The environment the nanny gives each worker process: dask's default, and
# the setting the README recommends (vd.HEAP_ALLOCATOR), under which results
# of up to 32 MiB come from the heap, not from fresh pages of their own.
WORKER_MALLOC = {
    "dask": dict(dask.config.get("distributed.nanny.pre-spawn-environ")),
    "heap": {**dask.config.get("distributed.nanny.pre-spawn-environ"), **vd.HEAP_ALLOCATOR},
}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", default="1,2,4", help="worker counts, e.g. 1,2,4")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--scale", type=float, default=1.0, help="workload sizes times this")
    parser.add_argument(
        "--weak", action="store_true", help="weak scaling: w times the work at w workers"
    )
    parser.add_argument(
        "--only",
        default="kneighbors,sharded,pairwise,im2col,maxpool,one-process,bound",
        help="workloads to run (comma-separated)",
    )
    parser.add_argument(
        "--worker-malloc",
        default="dask",
        choices=sorted(WORKER_MALLOC),
        help="the workers' allocator settings: dask's own, or the README's",
    )
    args = parser.parse_args(argv)
    args.only = set(args.only.split(","))
    args.cores = sorted(os.sched_getaffinity(0))
    counts = [int(w) for w in args.workers.split(",")]
    if len(args.cores) < max(counts) + 1:
        sys.exit(f"needs {max(counts) + 1} cores (workers and the client), has {args.cores}")
    model = next(
        line.split(":", 1)[1].strip()
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines()
        if line.startswith("model name")
    )
    print(f"{model}; cores {args.cores}; best of {args.repeats}; load {os.getloadavg()[0]:.1f}")
    if "one-process" in args.only:
        in_one_process(args)
    if "bound" in args.only:
        machine_bound(args, sorted({1, *counts}))
    table = []
    if args.weak:
        counts = sorted({1, *counts})  # the times are against one worker's
    else:
        print(f"{'':<72}{'':>3}{'':>9}{'kept':>15}{'gathered':>15}")
        print(f"{'workload':<72}{'w':>3}{'one s':>9}{'s':>9}{'eff':>6}{'s':>9}{'eff':>6}")
    dask.config.set({"distributed.nanny.pre-spawn-environ": WORKER_MALLOC[args.worker_malloc]})
    print(f"worker allocator: {args.worker_malloc} {WORKER_MALLOC[args.worker_malloc]}")
    for w in counts:
        args.workers_now = w
        cores = {i: {args.cores[i]} for i in range(w)}
        pin({args.cores[-1]})
        with (
            LocalCluster(
                n_workers=w,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
                silence_logs=logging.ERROR,
                memory_limit=0,
            ) as cluster,
            Client(cluster) as client,
        ):
            client.run(_pin_worker, cores)
            run(client, args, args.cores, table)
    if args.weak:
        print_weak(table, counts)
    print(f"load after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
