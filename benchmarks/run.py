"""Runs every module's benchmark in turn, or the ones named on the command line
(e.g. `run.py bench_convpool`); each also runs on its own."""

import importlib
import sys

SECTIONS = ["bench_pairmetric", "bench_knnindex", "bench_convpool", "bench_splitscan"]

for name in sys.argv[1:] or SECTIONS:
    importlib.import_module(name).main()
    print()
