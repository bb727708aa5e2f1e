"""What the extension modules run on this machine, for reports."""

import importlib
import importlib.util
import pathlib

# Every extension module of the package: the build, the scripts and the
# tests read this list.
MODULES = ("_pairmetric", "_knnindex", "_convpool", "_splitscan")
# Those built on the shared frame, which choose their kernels' level at run
# time (`_knnindex` has its own binding and one level, fixed when compiled).
ARRAY_KERNEL_MODULES = ("_pairmetric", "_convpool", "_splitscan")
# The instruction-set levels the kernels are compiled for, lowest first: the
# build (which caps them with VELDRA_MAX_ISA, and whose SIMD layer, simd/,
# has one level per entry), the scripts, the report, the benchmarks and the
# tests read this list.
LEVELS = ("baseline", "x86-64-v3", "x86-64-v4")
# The processor features each level above the baseline adds to the one below
# it, as /proc/cpuinfo names them (x86-64-v2, which has no code of its own,
# with x86-64-v3).
FEATURES = {
    "x86-64-v3": {
        *("cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"),
        *("avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"),
    },
    "x86-64-v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}


def processor_levels(cpuinfo: str | None = None) -> list[str]:
    """The levels of LEVELS that the first processor listed in `cpuinfo` (by
    default /proc/cpuinfo; none there: the baseline) runs, lowest first."""
    if cpuinfo is None:
        try:
            cpuinfo = pathlib.Path("/proc/cpuinfo").read_text()
        except OSError:
            cpuinfo = ""
    flags: set[str] = set()
    for line in cpuinfo.splitlines():
        if line.startswith("flags"):
            flags = set(line.partition(":")[2].split())
            break
    runs = [LEVELS[0]]
    for level in LEVELS[1:]:
        if not FEATURES[level] <= flags:
            break
        runs.append(level)
    return runs


def dispatch_levels() -> dict[str, str]:
    """The instruction-set level each module's kernels run at here (one of
    LEVELS), by module name. The array-kernel modules
    choose theirs at run time, up to the build's VELDRA_MAX_ISA; `_knnindex`
    has no run-time dispatch and gives the level it was compiled for."""
    return {
        name: str(importlib.import_module(f"veldra.accel.{name}").__simd_level__)
        for name in MODULES
    }


def shadowed() -> str | None:
    """What is going on when this copy of the package lacks extension modules
    (a source tree, imported because Python puts the current directory first
    on sys.path, shadowing the installed package) and how to run instead;
    None when every module is here."""
    here = pathlib.Path(__file__).resolve().parent
    missing = [m for m in MODULES if importlib.util.find_spec(f"veldra.accel.{m}") is None]
    if not missing:
        return None
    from importlib.metadata import PackageNotFoundError, distribution

    try:
        installed = pathlib.Path(str(distribution("veldra").locate_file("veldra/accel")))
    except PackageNotFoundError:
        installed = None
    build = f"or build them into the source tree with scripts/dev-build {' '.join(missing)}"
    if installed is None or not installed.is_dir():
        return (
            f"veldra.accel in {here} has no built {', '.join(missing)} and no installed copy "
            f"was found: install the package (scripts/setup or pip install .), {build}"
        )
    if installed.resolve() == here:
        return None  # the installed package itself lacks them: a broken install
    return (
        f"veldra.accel was imported from the source tree {here}, which has no built "
        f"{', '.join(missing)}: it shadows the installed package in {installed}. Run from "
        f"another directory, or with python -P (which keeps the current directory off "
        f"sys.path), {build}"
    )
