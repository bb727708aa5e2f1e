"""The kernels over dask arrays, for data spread over a dask cluster.

Each function checks its arguments, then returns lazy dask arrays whose
blocks are kernel calls on blocks of the inputs; nothing is computed until
the result is, on whatever scheduler is active then: the threads of this
process, a ``LocalCluster``, or a real cluster reached with
``distributed.Client("scheduler-address")``. (The neighbour searches put
their point sets on the workers when they are called, if a distributed
client is active then. That data lives as long as the client: compute the
results with it, before it closes. ``gather`` refuses results whose data
went with a closed client, saying so; ``dask.compute`` reports them as a
"Missing dependency" or "lost dependencies": make them again under the
client that computes them.)

Blocks are cut only where the kernels compute independent outputs: along the
rows and the columns of a distance matrix, the query rows of a neighbour
search and the images of a batch; a block's rows may be computed by several
calls of a kernel, each on a range of them. Every result element is therefore computed
by the same loop, in the same order, as in one call on the whole arrays, and
the results are the same to the bit. The exceptions are documented with
``sharded_kneighbors``: which of several equally distant points fill the last
places of a row, and rows with NaN distances.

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

from ._blocks import gather
from ._images import im2col, maxpool_forward
from ._neighbours import kneighbors, sharded_kneighbors
from ._pairwise import pairwise

__all__ = ["gather", "im2col", "kneighbors", "maxpool_forward", "pairwise", "sharded_kneighbors"]
