"""The public layer of ``veldra.accel`` over dask arrays, for data spread
over a dask cluster, as dask-ml is to scikit-learn: `pairwise_distances`,
`KDTree` (with ``query``), `im2col`, `col2im`, `max_pool2d` and
`max_pool2d_backward`, each with the public name's parameters, defaults,
return order, input rule and refusals, and results equal to its one call
on the whole arrays, bit for bit. They take dask arrays, or anything the
public functions take (a NumPy array is cut into one chunk of rows per
worker). `WITHOUT_CLUSTER_FORM` names the public functions that have no
form here, and why.

Each function checks its arguments now, with the public layer's own checks
and messages (of a dask array, its dtype and shape: its values are checked
by the calls on its blocks, when they are computed), then returns lazy dask
arrays whose blocks are calls of the public function on blocks of the
inputs; nothing is computed until the results are, on whatever scheduler is
active then: the threads of this process, a ``LocalCluster``, or a real
cluster reached with ``distributed.Client("scheduler-address")``. Bring
large results here with `gather` (``dask.compute`` joins them on one worker
first), or keep them on the cluster.

Blocks are cut only where the kernels compute independent outputs: along the
rows and the columns of a distance matrix, the query rows of a search and
the images of a batch. The one exception to equal bits is documented with
``KDTree``'s shards: which of several equally distant points fill the last
places of a row.

With a distributed client active, NumPy inputs and a tree's points go to
the workers when the call is made. That data lives as long as the client:
compute the results with it, before it closes. `gather` refuses results
whose data went with a closed client, saying so; ``dask.compute`` reports
them as a "Missing dependency" or "lost dependencies": make them again
under the client that computes them.

Needs the ``dask`` extra (``pip install "veldra[dask]"``).
"""

try:
    import dask.array  # noqa: F401
except ModuleNotFoundError as error:
    if error.name is None or error.name.split(".")[0] != "dask":
        raise
    raise ImportError(
        'veldra.accel.dask needs dask, which is not installed: pip install "veldra[dask]"',
        name=__name__,
    ) from error

from ._blocks import HEAP_ALLOCATOR, gather, heap_allocator
from ._images import col2im, im2col, max_pool2d, max_pool2d_backward
from ._pairwise import pairwise_distances
from ._tree import KDTree

__all__ = [
    "HEAP_ALLOCATOR",
    "KDTree",
    "col2im",
    "gather",
    "heap_allocator",
    "im2col",
    "max_pool2d",
    "max_pool2d_backward",
    "pairwise_distances",
]

# The public functions of veldra.accel that have no form here, and why.
WITHOUT_CLUSTER_FORM = {
    "best_split": (
        "the split search sorts the whole node along each feature and scans it in order: "
        "no part of a node gives its best split, so it does not split into blocks"
    ),
    "Split": "the result of best_split",
}
