"""`python -m veldra.accel`: what this copy of the modules is, how it was
built and what it runs with."""

import importlib
import importlib.metadata
import pathlib
import platform
import sys
import types

import numpy as np

import veldra.accel
from veldra.accel._runtime import MODULES, processor_levels, shadowed


def runtime_version(distribution: str) -> str:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def report() -> str:
    built: types.ModuleType | None
    try:
        from veldra.accel import _build_info as built
    except ImportError:
        built = None
    note = shadowed()
    rows = [
        ("veldra.accel", veldra.accel.__version__),
        ("location", str(pathlib.Path(veldra.accel.__file__).parent)),
        (
            "python",
            f"{platform.python_version()} ({sys.implementation.name}, {platform.machine()})",
        ),
    ]
    if note is not None:
        rows.append(("build", "none here (see below)"))
    elif built is None:
        rows.append(("build", "not recorded (modules built outside the package build)"))
    else:
        options = ", ".join(f"{k}={v}" for k, v in built.options.items())
        rows += [
            (
                "built with",
                f"Python {built.python}, NumPy {built.numpy}, pybind11 {built.pybind11}",
            ),
            ("compiler", f"{built.compiler} ({built.build_type}; {options})"),
        ]
    # pybind11 is compiled into _knnindex: it needs no package at run time.
    pybind11 = "pybind11 compiled in, no package needed"
    if (installed := runtime_version("pybind11")) != "not installed":
        pybind11 += f" ({installed} installed, unused)"
    rows.append(("runs with", f"NumPy {np.__version__}, {pybind11}"))
    # The highest level of the package's this processor runs.
    rows.append(("processor level", processor_levels()[-1]))
    for name in MODULES:
        try:
            module = importlib.import_module(f"veldra.accel.{name}")
        except ImportError as exc:
            rows.append((name, "not here (see below)" if note else f"fails to import: {exc}"))
            continue
        # Every module names the level its code runs at; the k-d tree has one
        # build for all processors, its compiled level.
        level = module.__simd_level__
        if name == "_knnindex":
            level += " (no run-time dispatch)"
        rows.append((name, f"runs at {level}  {pathlib.Path(str(module.__file__)).name}"))
    width = max(len(key) for key, _ in rows)
    table = "\n".join(f"{key:<{width}}  {value}" for key, value in rows)
    return table if note is None else f"{table}\n\n{note}"


if __name__ == "__main__":
    print(report())
