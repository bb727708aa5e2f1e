"""What the functions of the layer share: checks of dask arrays, the split of
paired results, the calls of bounded length that blocks are computed with,
and the way large constants reach the workers."""

from __future__ import annotations

import itertools
import math
import operator
import os
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any

import dask.array as da
import numpy as np
from dask.array.core import concatenate3 as _concatenate3
from dask.base import annotate as _annotate
from dask.base import compute as _compute
from dask.base import get_scheduler as _get_scheduler
from dask.base import tokenize
from dask.delayed import delayed as _delayed
from numpy.typing import NDArray

from veldra.accel._inputs import dimensions, floats, real

# dask's functions carry no annotations; these names give them their types.
blockwise: Callable[..., da.Array] = da.blockwise
from_array: Callable[..., da.Array] = da.from_array
map_blocks: Callable[..., da.Array] = da.map_blocks
rechunk: Callable[..., da.Array] = da.Array.rechunk
from_delayed: Callable[..., da.Array] = da.from_delayed
concatenate: Callable[..., da.Array] = da.concatenate
delayed: Callable[..., Any] = _delayed
to_delayed: Callable[[da.Array], Any] = da.Array.to_delayed
annotate: Callable[..., Any] = _annotate
compute: Callable[..., Any] = _compute
get_scheduler: Callable[[], Any] = _get_scheduler
concatenate3: Callable[[list[Any]], NDArray[Any]] = _concatenate3


def floats_of(name: str, value: object, ndim: int | tuple[int, ...]) -> da.Array:
    """`value` as a dask array of real numbers with `ndim` dimensions (or
    one of several), by the public layer's rule: of a dask array, the dtype
    and the dimensions are checked now, and its blocks are converted by the
    calls that take them (float64 blocks are read as they are); anything
    else is taken as the public functions take it (a float64 NumPy array as
    it is, other real input converted to a float64 copy), then cut into
    chunks of rows (`from_numpy`)."""
    if isinstance(value, da.Array):
        real(name, value.dtype)
        dimensions(name, value.shape, ndim)
        return value
    return from_numpy(floats(name, value, ndim))


def from_numpy(a: NDArray[Any]) -> da.Array:
    """`a` as a dask array of one chunk of rows per worker (per thread of
    this process without a distributed client), the other axes whole. With
    a distributed client, the chunks go to the workers now, spread over
    them, and the graph carries only their keys."""
    c = client()
    places = len(c.scheduler_info()["workers"]) if c is not None else os.cpu_count() or 1
    rows = max(1, -(-len(a) // places))
    if c is None:
        return from_array(a, chunks=(rows, *a.shape[1:]))
    parts = [a[s : s + rows] for s in range(0, len(a), rows)] or [a]
    futures = c.scatter(parts, hash=False)
    return concatenate(
        [from_delayed(delayed(f), p.shape, dtype=a.dtype) for f, p in zip(futures, parts)]
    )


def known(a: da.Array, name: str, axes: Sequence[int]) -> None:
    for axis in axes:
        if math.isnan(a.shape[axis]):
            raise ValueError(
                f"{name} has an unknown size along axis {axis}; "
                "call compute_chunk_sizes() on it first"
            )


def one_chunk(a: da.Array, axes: Sequence[int]) -> da.Array:
    """`a` with each of `axes` in a single chunk."""
    if all(len(a.chunks[axis]) == 1 for axis in axes):
        return a
    return rechunk(a, dict.fromkeys(axes, -1))


def part(both: da.Array, which: int, dtype: type, name: str, columns: int = -1) -> da.Array:
    """Item `which` of each block of `both`, whose blocks are pairs of arrays
    (computed once per block when both parts are computed together). The
    arrays have the blocks' shape, with `columns` more as a last axis when
    it is given."""
    index = "abcd"[: both.ndim]
    out = index + "z" * (columns >= 0)
    return blockwise(
        operator.getitem,
        out,
        both,
        index,
        which,
        None,
        new_axes={"z": columns} if columns >= 0 else None,
        token=name,
        dtype=dtype,
        meta=np.empty((0,) * len(out), dtype=dtype),
    )


# A kernel call holds the interpreter lock from entry to return, and a worker
# sends and receives data on the same interpreter: during a long call it
# serves no transfer to the other workers or to the client. The searches cut
# the rows of a block into calls of about this length, so that the worker's
# event loop gets the lock between them (the distance matrix cuts its blocks
# instead: see _pairwise).
CALL_SECONDS = 0.02


def by_rows(
    call: Callable[[int, int], tuple[NDArray[Any], ...]], n: int, first: int
) -> tuple[NDArray[Any], ...]:
    """The results of `call(0, n)`, arrays whose rows are the outputs of rows
    0 to n of the input, each row computed on its own, made by calls on
    consecutive row ranges of about CALL_SECONDS each: `first` rows at
    first, then as many as the time of the previous call suggests."""
    start, step = 0, max(1, min(first, n))
    t0 = time.perf_counter()
    parts = call(0, step)
    if step >= n:
        return parts
    outputs = tuple(np.empty((n, *p.shape[1:]), p.dtype) for p in parts)
    while True:
        for out, p in zip(outputs, parts):
            out[start : start + step] = p
        start += step
        if start >= n:
            return outputs
        seconds = time.perf_counter() - t0
        # At most 8 times as many rows as the previous call: one fast call
        # (e.g. rows that prune early) must not make the next one long.
        step = max(1, min(8 * step, int(step * CALL_SECONDS / max(seconds, 1e-6))))
        step = min(step, n - start)
        t0 = time.perf_counter()
        parts = call(start, start + step)


def client() -> Any:
    """The distributed client that computes dask collections here and now,
    or None (dask's own schedulers, or no distributed at all)."""
    distributed = sys.modules.get("distributed")
    if distributed is None:  # not imported: no client can exist
        return None
    scheduler = get_scheduler()
    owner = getattr(scheduler, "__self__", None)
    return owner if isinstance(owner, distributed.Client) else None


def constants(values: Sequence[object], name: str, broadcast: bool) -> list[Any]:
    """`values` as arguments of tasks (dask delayed objects): with a
    distributed client, put on the workers at once (each on every worker with
    `broadcast`, else spread over them), so that the graph carries only their
    keys and no worker has to fetch them from another that is busy; the graph
    is then computed by that client. Without one, literals of the graph,
    under keys made of `name`."""
    c = client()
    if c is None:
        return [
            delayed(v, name=f"{name}-{i}-{tokenize(v)}", pure=True) for i, v in enumerate(values)
        ]
    return [delayed(f) for f in c.scatter(list(values), broadcast=broadcast, hash=False)]


def gather(*arrays: da.Array) -> tuple[NDArray[Any], ...]:
    """The arrays computed together, as NumPy arrays here. With a distributed
    client, each block goes from the worker that computed it straight to
    this process (not through the scheduler) as soon as it is done, into its
    place in the result
    (`dask.compute` joins the blocks on one worker, then sends the whole
    result from there). Refused with RuntimeError: arrays that need data a
    call put on the workers of a client that has closed, or of another
    client than the one computing now."""
    c = client()
    _check_on_workers(arrays, c)
    if c is None:
        results: tuple[NDArray[Any], ...] = compute(*arrays)
        return results
    distributed = sys.modules["distributed"]
    persisted = c.persist(list(arrays))
    futures = {f.key: f for f in distributed.futures_of(persisted)}
    outs = [_Result(a) for a in persisted]
    del persisted
    owners: dict[Any, list[_Result]] = {}
    for out in outs:
        for key in out.keys:
            owners.setdefault(key, []).append(out)
    pending = distributed.as_completed(list(futures.values()))
    futures.clear()  # each block is released on the workers once it is here
    for batch in pending.batches():
        # Straight from the workers: by default a client's blocks come
        # through the scheduler, which receives each one, then sends it on.
        for future, block in zip(batch, c.gather(batch, direct=True)):
            for out in owners[future.key]:
                out.put(future.key, block)
        del batch
    return tuple(out.joined() for out in outs)


def _check_on_workers(arrays: Sequence[da.Array], c: Any) -> None:
    """Refuses arrays that need data the layer put on the workers through a
    client other than `c`, the one that is to compute them (None: dask's own
    schedulers): the data lives only as long as that client, and no other
    can reach it."""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return
    for future in distributed.futures_of(list(arrays)):
        if future.status in ("cancelled", "lost"):
            what = f"has lost it ({future.status}: the client closed, or a worker was lost)"
        elif future.client is not c:
            what = "is not the one computing them now"
        else:
            continue
        raise RuntimeError(
            f"these arrays need data ({future.key}) that the call which made them put on "
            f"the workers of the distributed client active then; that client {what}: "
            "make them again under the client that computes them"
        )


class _Result:
    """One array being gathered: its blocks go into their places as they
    arrive, or, where its chunk sizes are unknown, are joined at the end."""

    def __init__(self, a: da.Array) -> None:
        grid = itertools.product(*(range(len(c)) for c in a.chunks))
        self.keys = [(a.name, *i) for i in grid]
        self.chunks = a.chunks
        self.sized = not any(math.isnan(c) for cs in a.chunks for c in cs)
        self.out = np.empty(a.shape, a.dtype) if self.sized else None
        self.starts = [np.cumsum((0, *c)) for c in a.chunks]
        self.blocks: dict[Any, NDArray[Any]] = {}

    def put(self, key: Any, block: NDArray[Any]) -> None:
        if self.out is None:
            self.blocks[key] = block
            return
        index = key[1:]
        where = tuple(slice(s[i], s[i + 1]) for s, i in zip(self.starts, index))
        self.out[where] = block

    def joined(self) -> NDArray[Any]:
        if self.out is not None:
            return self.out
        shape = tuple(len(c) for c in self.chunks)
        nested = np.empty(shape, dtype=object)
        for key, block in self.blocks.items():
            nested[key[1:]] = block
        joined: NDArray[Any] = concatenate3(nested.tolist()) if nested.ndim else nested[()]
        return joined


# The allocator settings under which a worker's results come from its heap.
# glibc reads them when a process starts; dask's nanny starts each worker
# with MALLOC_TRIM_THRESHOLD_=65536, which turns off glibc's moving mmap
# threshold, so that every array of more than 128 KiB is fresh pages of its
# own, faulted in one by one as the call writes it, and unmapped when freed.
# With the threshold at 32 MiB (glibc's most), results up to that size reuse
# the heap's freed memory (6000 x 6000 distances at d = 256 in blocks of
# 4.5 MB, computed again on one worker: 85000 page faults, 6000 with it;
# 15000 x 15000 on 4 workers, two runs of each in turn: kept 2.13-2.41 s
# with it, 2.52-2.64 s without, gathered 2.86-2.99 s against 3.13-3.36 s).
HEAP_ALLOCATOR = {"MALLOC_MMAP_THRESHOLD_": str(2**25)}


def _heap_allocator() -> bool:
    return all(os.environ.get(name) == value for name, value in HEAP_ALLOCATOR.items())


def heap_allocator(c: Any = None) -> dict[str, bool]:
    """For each worker of the distributed client `c` (None: the active one),
    whether its process runs with `HEAP_ALLOCATOR`, under which results of
    up to 32 MiB reuse the memory freed on the worker instead of fresh pages.
    dask's nanny starts its workers without it; to set it, put its items in
    dask's configuration ``distributed.nanny.pre-spawn-environ`` before the
    workers start (or in their environment)."""
    c = c if c is not None else client()
    if c is None:
        raise ValueError("no distributed client is active: pass one, or connect one first")
    found: dict[str, bool] = c.run(_heap_allocator)
    return found
