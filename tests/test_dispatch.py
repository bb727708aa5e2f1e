"""dispatch_levels() gives every module's own report of the level it runs at."""

import importlib

from veldra.accel._runtime import ARRAY_KERNEL_MODULES, LEVELS, MODULES, dispatch_levels


def test_dispatch_levels_name_every_module():
    levels = dispatch_levels()
    assert list(levels) == list(MODULES)
    for name, level in levels.items():
        assert importlib.import_module(f"veldra.accel.{name}").__simd_level__ == level
        assert level in LEVELS
    # The array-kernel modules share one dispatch.
    assert len({levels[name] for name in ARRAY_KERNEL_MODULES}) == 1
