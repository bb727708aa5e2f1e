"""Demo of every accelerated-kernel module on small generated data."""

import importlib

SECTIONS = ["pairmetric", "knnindex", "convpool", "splitscan"]

for name in SECTIONS:
    try:
        section = importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name != name:
            raise
        continue
    print(f"== veldra.accel._{name} ==")
    section.main()
    print()
