"""What the extension modules run on this machine, for reports."""

import importlib

# Every extension module of the package: the build, the scripts and the
# tests read this list.
MODULES = ("_pairmetric", "_knnindex", "_convpool", "_splitscan")
# Those built on the shared frame, which choose their kernels' level at run
# time (`_knnindex` has its own binding and one level, fixed when compiled).
ARRAY_KERNEL_MODULES = ("_pairmetric", "_convpool", "_splitscan")


def dispatch_levels() -> dict[str, str]:
    """The instruction-set level each module's kernels run at here ("baseline",
    "x86-64-v3" or "x86-64-v4"), by module name. The array-kernel modules
    choose theirs at run time, up to the build's VELDRA_MAX_ISA; `_knnindex`
    has no run-time dispatch and gives the level it was compiled for."""
    return {
        name: str(importlib.import_module(f"veldra.accel.{name}").__simd_level__)
        for name in MODULES
    }
