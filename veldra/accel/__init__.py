"""Accelerated kernels: pairwise distances, k-d tree search, convolution
helpers and decision-tree split search, each in its own extension module."""

try:
    # Written by the package build, beside the modules it built.
    from veldra.accel._build_info import version as __version__
except ImportError:  # modules built into the source tree
    from importlib.metadata import PackageNotFoundError, version

    try:
        __version__ = version("veldra")
    except PackageNotFoundError:
        __version__ = "unknown"
    del PackageNotFoundError, version
