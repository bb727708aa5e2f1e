"""Prints the names of the tuple NAME of veldra/accel/_runtime.py on one line,
separated by spaces: `python cmake/runtime_list.py MODULES`. The build and the
scripts read the package's lists (its extension modules, the instruction-set
levels) through this, without importing the package."""

import ast
import pathlib
import sys

RUNTIME = pathlib.Path(__file__).resolve().parents[1] / "veldra" / "accel" / "_runtime.py"

name = sys.argv[1]
for node in ast.parse(RUNTIME.read_text()).body:
    if isinstance(node, ast.Assign) and [getattr(t, "id", None) for t in node.targets] == [name]:
        print(*ast.literal_eval(node.value))
        break
else:
    sys.exit(f"{RUNTIME} has no {name}")
