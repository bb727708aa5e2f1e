"""The instruction-set level each module reports is the one it runs at: the
highest this processor has, up to the build's cap. scripts/test-isa runs these
tests against each capped build with VELDRA_TEST_MAX_ISA set to the cap."""

import importlib
import os
import pathlib

import pytest

from veldra.accel._runtime import MODULES, dispatch_levels

LEVELS = ["baseline", "x86-64-v3", "x86-64-v4"]
KERNEL_MODULES = ["_pairmetric", "_convpool", "_splitscan"]

# The flags each level adds to the one below it, as /proc/cpuinfo names them.
LEVEL_FLAGS = {
    "x86-64-v3": {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    "x86-64-v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}


def processor_level() -> str:
    text = pathlib.Path("/proc/cpuinfo").read_text()
    flags = set(
        next(ln for ln in text.splitlines() if ln.startswith("flags")).split(":")[1].split()
    )
    level = "baseline"
    for name in LEVELS[1:]:
        if not LEVEL_FLAGS[name] <= flags:
            break
        level = name
    return level


def test_dispatch_levels_name_every_module():
    levels = dispatch_levels()
    assert list(levels) == list(MODULES)
    for name, level in levels.items():
        assert importlib.import_module(f"veldra.accel.{name}")._simd_level == level
        assert level in LEVELS


@pytest.mark.skipif(not pathlib.Path("/proc/cpuinfo").exists(), reason="needs /proc/cpuinfo")
@pytest.mark.parametrize("name", KERNEL_MODULES)
def test_kernels_run_at_the_highest_allowed_level(name):
    cap = os.environ.get("VELDRA_TEST_MAX_ISA", "x86-64-v4")
    expected = min(processor_level(), cap, key=LEVELS.index)
    assert dispatch_levels()[name] == expected
