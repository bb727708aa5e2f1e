"""Accelerated kernels for machine learning: distance matrices, k-d tree
search, convolution and pooling helpers, decision-tree split search.

The functions here take NumPy arrays (or anything NumPy converts to real
numbers) by one rule: float64 arrays are read in place, other real input is
converted to a float64 copy, and what holds no real numbers is refused (see
each function's docstring). They check the shapes that would otherwise give a
wrong answer silently, then call the extension modules beneath them
(``_pairmetric``, ``_knnindex``, ``_convpool``, ``_splitscan``), which take
float64 arrays only. Every call runs on the calling thread and holds the
interpreter lock; ``veldra.accel.dask`` runs them in parallel over dask arrays.

Importing this package loads nothing: each name loads its module, and NumPy,
when it is first used.
"""

import importlib
from typing import TYPE_CHECKING


def _version() -> str:
    """The version the package build recorded beside the modules it built; for
    modules built into the source tree, the installed package's version."""
    try:
        from veldra.accel._build_info import version
    except ImportError:
        from importlib.metadata import PackageNotFoundError
        from importlib.metadata import version as installed

        try:
            return installed("veldra")
        except PackageNotFoundError:
            return "unknown"
    return str(version)


__version__ = _version()

__all__ = [
    "KDTree",
    "Split",
    "best_split",
    "col2im",
    "im2col",
    "max_pool2d",
    "max_pool2d_backward",
    "pairwise_distances",
]

# The private module that defines each public name.
_HOMES = {
    "pairwise_distances": "_distance",
    "KDTree": "_neighbors",
    "im2col": "_conv",
    "col2im": "_conv",
    "max_pool2d": "_conv",
    "max_pool2d_backward": "_conv",
    "Split": "_split",
    "best_split": "_split",
}

if TYPE_CHECKING:
    from veldra.accel._conv import col2im, im2col, max_pool2d, max_pool2d_backward
    from veldra.accel._distance import pairwise_distances
    from veldra.accel._neighbors import KDTree
    from veldra.accel._split import Split, best_split
else:

    def __getattr__(name: str) -> object:
        home = _HOMES.get(name)
        if home is None:
            raise AttributeError(f"module 'veldra.accel' has no attribute {name!r}")
        try:
            module = importlib.import_module(f"veldra.accel.{home}")
        except ImportError as exc:
            from veldra.accel._runtime import shadowed

            note = shadowed()
            if note is None:
                raise
            raise ImportError(f"{exc}: {note}") from exc
        value = getattr(module, name)
        globals()[name] = value
        return value

    def __dir__() -> list[str]:
        return sorted({*globals(), *__all__})
