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

import functools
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

if TYPE_CHECKING:
    # The public names, each from the private module that defines it: the
    # package's one list of them. Type checkers read it here; at run time
    # _homes() reads it from this file, and each name is imported when it is
    # first used.
    from veldra.accel._conv import col2im as col2im
    from veldra.accel._conv import im2col as im2col
    from veldra.accel._conv import max_pool2d as max_pool2d
    from veldra.accel._conv import max_pool2d_backward as max_pool2d_backward
    from veldra.accel._distance import pairwise_distances as pairwise_distances
    from veldra.accel._neighbors import KDTree as KDTree
    from veldra.accel._split import Split as Split
    from veldra.accel._split import best_split as best_split
else:

    @functools.cache
    def _homes() -> dict[str, str]:
        """The private module that defines each public name, by name, from the
        imports above."""
        import ast
        import pathlib

        source = pathlib.Path(__file__).read_text(encoding="utf-8")
        [block] = [
            node
            for node in ast.parse(source).body
            if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING"
        ]
        return {
            alias.name: str(node.module).rpartition(".")[2]
            for node in block.body
            if isinstance(node, ast.ImportFrom)
            for alias in node.names
        }

    def __getattr__(name: str) -> object:
        if name == "__all__":
            return sorted(_homes())
        home = _homes().get(name)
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
        return sorted({*globals(), *_homes()})
