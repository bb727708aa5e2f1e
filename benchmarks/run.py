"""Runs every module's benchmark in turn; each also runs on its own."""

import importlib
import sys

SECTIONS = ["bench_pairmetric", "bench_knnindex", "bench_convpool", "bench_splitscan"]

for name in sys.argv[1:] or SECTIONS:
    try:
        section = importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name != name:
            raise
        continue
    section.main()
    print()
