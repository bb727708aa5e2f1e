"""The package's version, its record of the build, and `python -m veldra.accel`."""

import importlib
import importlib.metadata
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import veldra
import veldra.accel
from veldra.accel._runtime import ARRAY_KERNEL_MODULES, LEVELS, MODULES, processor_levels

PACKAGE = pathlib.Path(veldra.accel.__file__).resolve().parent
INSTALLED = "site-packages" in PACKAGE.parts
CLONE = pathlib.Path(__file__).resolve().parents[1]


def build_info():
    """The build's record; absent only for modules built into the source tree."""
    try:
        return importlib.import_module("veldra.accel._build_info")
    except ImportError:
        if INSTALLED:
            raise
        pytest.skip("modules built into the source tree have no build record")


def test_version_is_the_metadata_version():
    assert veldra.__version__ == veldra.accel.__version__ == importlib.metadata.version("veldra")


def test_build_record():
    built = build_info()
    assert built.version == importlib.metadata.version("veldra")
    assert built.python.startswith("3.13.")
    assert built.compiler.split()[0] in ("GNU", "Clang")
    options = dict(built.options)
    assert options.pop("VELDRA_MAX_ISA") in LEVELS
    assert all(v in ("ON", "OFF") for v in options.values())


def test_report_of_python_m():
    out = subprocess.run(
        [sys.executable, "-m", "veldra.accel"], capture_output=True, text=True, check=True
    ).stdout
    rows = dict(line.split(None, 1) for line in out.splitlines())
    assert rows["veldra.accel"] == veldra.accel.__version__
    assert pathlib.Path(rows["location"]).resolve() == PACKAGE
    assert f"NumPy {np.__version__}" in rows["runs"]
    if INSTALLED:
        built = build_info()
        assert f"NumPy {built.numpy}, pybind11 {built.pybind11}" in rows["built"]
        assert rows["compiler"].startswith(built.compiler)
    for name in MODULES:
        assert "fails to import" not in rows[name]


def test_from_the_clone_root_the_shadowing_source_tree_is_named(tmp_path):
    """Run in the clone's root, Python imports the source tree before the
    installed package: without modules built into it, the report and the
    public names say so and how to run instead; `python -P` runs the
    installed package (the README's one-liners)."""
    if not INSTALLED or list((CLONE / "veldra" / "accel").glob("_pairmetric*.so")):
        pytest.skip("needs the installed package and a source tree without built modules")

    def run(*args):
        return subprocess.run(
            [sys.executable, *args], cwd=CLONE, capture_output=True, text=True, check=False
        )

    report = run("-m", "veldra.accel").stdout
    assert "fails to import" not in report
    assert f"source tree {CLONE / 'veldra' / 'accel'}" in report
    assert f"shadows the installed package in {PACKAGE}" in report and "python -P" in report
    public = run("-c", "from veldra.accel import pairwise_distances")
    assert "shadows the installed package" in public.stderr
    levels = run("-P", "-c", "from veldra.accel._runtime import dispatch_levels as d; print(d())")
    assert levels.returncode == 0 and "_splitscan" in levels.stdout


def test_kernel_modules_name_the_level_they_run_at():
    """The array-kernel modules run at the highest level this processor has,
    capped by the build."""
    try:
        cap = importlib.import_module("veldra.accel._build_info").options["VELDRA_MAX_ISA"]
    except ImportError:  # built into the source tree, uncapped
        cap = LEVELS[-1]
    expected = min(processor_levels()[-1], cap, key=LEVELS.index)
    for name in ARRAY_KERNEL_MODULES:
        module = importlib.import_module(f"veldra.accel.{name}")
        assert module.__simd_level__ == expected, name


def test_processor_levels_agree_with_numpy():
    """The levels read from /proc/cpuinfo are those NumPy's own detection finds."""
    try:
        cpuinfo = pathlib.Path("/proc/cpuinfo").read_text()
        from numpy._core._multiarray_umath import __cpu_features__ as features
    except (OSError, ImportError):
        pytest.skip("needs /proc/cpuinfo and NumPy's CPU feature table")
    found = [f"x86-64-v{v}" for v in (3, 4) if features.get(f"X86_V{v}")]
    assert processor_levels(cpuinfo) == ["baseline", *found]


V2 = "ssse3 sse4_1 sse4_2 popcnt cx16 lahf_lm"
V3 = "avx avx2 bmi1 bmi2 f16c fma abm movbe xsave"
V4 = "avx512f avx512bw avx512cd avx512dq avx512vl"


@pytest.mark.parametrize(
    "flags, levels",
    [
        ("", ["baseline"]),
        (f"fpu sse2 {V2}", ["baseline"]),  # x86-64-v2 has no code of its own
        (f"{V2} {V3.replace('movbe ', '')}", ["baseline"]),  # v3 without movbe
        (f"{V2} {V4}", ["baseline"]),  # v4 features without v3 count for nothing
        (f"{V2} {V3} {V4.replace(' avx512vl', '')}", ["baseline", "x86-64-v3"]),
        (f"{V2} {V3} {V4}", ["baseline", "x86-64-v3", "x86-64-v4"]),
    ],
)
def test_processor_levels(flags, levels):
    cpuinfo = f"processor\t: 0\nflags\t\t: {flags}\n\nprocessor\t: 1\nflags\t\t: avx512vl\n"
    assert processor_levels(cpuinfo) == levels


def test_every_list_of_levels_is_the_runtime_one():
    """The build's option, the report and the modules name levels of LEVELS;
    scripts/test-isa builds exactly the levels this processor runs."""
    built = build_info() if INSTALLED else None
    if built is not None:
        assert built.options["VELDRA_MAX_ISA"] in LEVELS
    for name in MODULES:
        assert importlib.import_module(f"veldra.accel.{name}").__simd_level__ in LEVELS
    plan = subprocess.run(
        ["bash", "-c", ". scripts/lib.sh && isa_levels"],
        cwd=CLONE,
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    assert plan == processor_levels()
