"""Runs every module's benchmark in turn, or the ones named on the command line
(e.g. `run.py bench_convpool`); each also runs on its own.

    run.py [SECTION ...] [--level LEVEL ...] [--refresh] [--json FILE] [--plot FILE]
    run.py --from FILE [--refresh] [--plot FILE]   # chart of an earlier run's JSON

Besides each benchmark's own table, prints one progress line per workload
(to stderr). Every run writes the measured rows, with the machine, versions
and commit they came from, to build/bench/chart.json, and draws the chart of
the speed-up over each peer (peer time / our time, log axis) for every kernel
and workload, with the floors (times our kernel cannot go below) as markers,
to build/bench/chart.png: both untracked. --refresh writes them over the
committed benchmarks/chart.json and benchmarks/chart.png (the figures of the
README) instead; --json and --plot name other files. The chart needs
matplotlib (bench extra).

It also builds peak.cpp (into build/peak) and measures the arithmetic peak of
the level the kernels run at; the distance table prints each row's share of it.

--level baseline|x86-64-v3|x86-64-v4 (repeatable, or `all`: every level this
processor runs) runs the benchmarks once per level, each in the venv of a
build capped at that level (build/venv-isa-<level>, build tree
build/isa-<level>-*, as scripts/test-isa makes them; created if missing and
rebuilt from the working tree each time), prints the tables of each level and
charts the levels side by side.
"""

import argparse
import datetime
import importlib
import itertools
import json
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

from veldra.accel._runtime import LEVELS

import common

SECTIONS = ["bench_pairmetric", "bench_knnindex", "bench_convpool", "bench_splitscan", "bench_tree"]
ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = pathlib.Path(__file__).resolve().parent
# Where a run writes its JSON and chart: untracked, unless --refresh asks for
# the committed figures.
SCRATCH = ROOT / "build" / "bench"
COMMITTED = ROOT / "benchmarks"
# What the chart calls the peers and floors that the benchmarks time.
NAMES = {
    "cdist": "SciPy cdist",
    "ckdtree": "SciPy cKDTree",
    "sk_kdtree": "scikit-learn KDTree",
    "pykdtree": "pykdtree (one thread)",
    "sklearn": "scikit-learn depth-1 tree",
    "sklearn_tree": "scikit-learn tree of the same settings",
    "numpy": "NumPy reference",
    "brute": "NumPy brute force (one BLAS thread)",
    "torch": "torch",
    "fresh result": "writing a new array of the result's size",
    "argsort": "the argsort calls of the search",
    "aligned": "the same call on aligned inputs",
    "sk_kd_tree": "scikit-learn KNeighborsClassifier, kd_tree",
    "sk_auto": "scikit-learn KNeighborsClassifier, auto (one BLAS thread)",
    "unordered": "KDTree.query without the Z-order",
}
FLOOR_MARKERS = {"fresh result": "v", "argsort": "s", "aligned": "o"}
# The hatch patterns that tell the peers apart in a chart of several levels
# (whose colours tell the levels apart), then pairs of them.
HATCHES = ["", "///", "...", "xxx", "---", "\\\\\\", "|||", "+++", "ooo", "***"]
# What the numbers of each section's workload labels are.
KEYS = {
    "bench_pairmetric": "(n, m, d): rows of X, rows of Y, features",
    "bench_knnindex": "n points, d dimensions, k neighbours; 10000 queries",
    "bench_convpool": "(N, H, W, C) k s [p]: batch, height, width, channels; "
    "k x k window, stride s, padding p",
    "bench_splitscan": "n samples, m features, k classes; features continuous "
    "or quantised (grid of 1/64)",
    "bench_unaligned": "inputs 3 bytes past alignment; the floor: the same call aligned",
    "bench_tree": "data set, tree depth (full: grown until pure); fit and predict of its rows",
    "bench_neighbors": "n training points, d features, k neighbours; 10000 queries (2000 at "
    "d = 16), m for the Z-order rows",
}


def machine() -> str:
    """The processor's model name, as lscpu prints it."""
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.machine()


def commit() -> str:
    def git(*args):
        return subprocess.run(
            ["git", "-C", str(ROOT), *args], capture_output=True, text=True
        ).stdout.strip()

    head = git("rev-parse", "--short=12", "HEAD")
    return head + (" (modified)" if head and git("status", "--porcelain", "-uno") else "")


def versions() -> dict:
    found = {"python": platform.python_version()}
    for name in ("numpy", "scipy", "sklearn", "torch"):
        try:
            found[name] = importlib.import_module(name).__version__
        except ImportError:
            pass
    return found


def describe(row: dict) -> str:
    ours = row["seconds"]["ours"]
    parts = [
        ("floor " if name in row["floors"] else "vs ") + f"{name} {common.speedup(t, ours)}"
        for name, t in row["seconds"].items()
        if name != "ours"
    ]
    return f"{row['kernel']} {row['workload']}: ours {ours * 1e3:.2f} ms; " + ", ".join(parts)


def peak_program(exe: pathlib.Path = ROOT / "build" / "peak") -> pathlib.Path | None:
    """`exe` (build/peak), compiled from peak.cpp when missing or older; None
    without a compiler."""
    sources = [HERE / "peak.cpp", *(ROOT / "simd").glob("*.hpp")]
    if not exe.exists() or exe.stat().st_mtime < max(f.stat().st_mtime for f in sources):
        exe.parent.mkdir(exist_ok=True)
        cmd = ["c++", "-O2", "-std=c++20", "-ffp-contract=off", "-Wno-psabi"]
        cmd += [f"-I{ROOT / 'simd'}", str(HERE / "peak.cpp"), "-o", str(exe)]
        if subprocess.run(cmd).returncode != 0:
            return None
    return exe


def peaks(levels: list[str] | None = None) -> dict:
    """GFLOP/s of the arithmetic peak at each level named (default: every
    level this processor runs), or nothing when peak.cpp cannot be built."""
    exe = peak_program()
    if exe is None:
        return {}
    out = subprocess.run([str(exe), *(levels or [])], capture_output=True, text=True, check=True)
    return {level: float(g) for level, g in (line.split() for line in out.stdout.splitlines())}


def run(sections: list[str]) -> dict:
    from veldra.accel._runtime import dispatch_levels

    levels = dispatch_levels()
    level = levels["_pairmetric"]
    peak = peaks([level])
    common.PEAK = peak.get(level)
    if common.PEAK:
        print(f"arithmetic peak at {level}: {common.PEAK:.1f} GFLOP/s ({machine()})\n")
    start = time.perf_counter()
    rows = []
    for name in sections:
        section = importlib.import_module(name)
        first = len(common.ROWS)
        common.progress = lambda row: print(
            f"[{time.perf_counter() - start:6.1f} s] {describe(row)}", file=sys.stderr, flush=True
        )
        section.main()
        print()
        rows += [{"section": name, **row} for row in common.ROWS[first:]]
    return {
        "date": datetime.date.today().isoformat(),
        "machine": machine(),
        "commit": commit(),
        "versions": versions(),
        "dispatch_levels": levels,
        "keys": {name: KEYS[name] for name in sections if name in KEYS},
        "peak_gflops": peak,
        "rows": rows,
    }


def level_python(level: str) -> pathlib.Path:
    """The Python of build/venv-isa-<level>, with the package built from the
    working tree, capped at `level`, and the benchmarks' extras."""
    venv = ROOT / "build" / f"venv-isa-{level}"
    py = venv / "bin" / "python"
    if not py.exists():
        find = subprocess.run(
            [str(ROOT / "scripts" / "python313")], capture_output=True, text=True, check=True
        )
        subprocess.run([find.stdout.strip(), "-m", "venv", str(venv)], check=True)
    opts = [
        f"-Cbuild-dir=build/isa-{level}-{{wheel_tag}}",
        f"-Ccmake.define.VELDRA_MAX_ISA={level}",
    ]
    pip = [str(py), "-m", "pip", "install", "--quiet"]
    # pip rebuilds a project given as a directory on every install.
    subprocess.run([*pip, ".[bench]", *opts], cwd=ROOT, check=True)
    return py


def run_levels(levels: list[str], sections: list[str]) -> dict:
    """The benchmarks once per level, each in its capped build's venv."""
    runs = []
    for level in levels:
        py = level_python(level)
        print(f"== kernels capped at {level}, {machine()}", flush=True)
        with tempfile.TemporaryDirectory() as tmp:
            out, chart = pathlib.Path(tmp) / "results.json", pathlib.Path(tmp) / "chart.png"
            cmd = [str(py), __file__, *sections, "--json", str(out), "--plot", str(chart)]
            subprocess.run(cmd, cwd=HERE, check=True)
            results = json.loads(out.read_text())
        ran = results["dispatch_levels"].get("_pairmetric")
        if ran != level:
            sys.exit(f"run.py: the build capped at {level} runs at {ran} on this processor")
        runs.append({"level": level, **results})
    first = runs[0]
    return {
        "date": first["date"],
        "machine": first["machine"],
        "commit": first["commit"],
        "versions": first["versions"],
        "keys": first.get("keys", {}),
        "levels": runs,
    }


def plot(results: dict, path: str) -> None:
    """The chart: one group of bars per kernel and workload, one bar per peer
    (coloured by peer); with several levels, one bar per level and peer
    (coloured by level, hatched by peer)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    runs = results.get("levels") or [results]
    multi = "levels" in results
    all_rows = [r for run in runs for r in run["rows"]]
    at = {
        (run.get("level"), r["section"], r["kernel"], r["workload"]): r
        for run in runs
        for r in run["rows"]
    }
    peers = list(dict.fromkeys(p for r in all_rows for p in r["seconds"] if p != "ours"))
    peers = [p for p in peers if not all(p in r["floors"] for r in all_rows if p in r["seconds"])]
    colour_of = [run.get("level") for run in runs] if multi else peers
    colours = dict(zip(colour_of, itertools.cycle(plt.get_cmap("tab10").colors)))
    hatches = hatches_of(peers) if multi else {}
    # Each chart row: its section, label and bars (level, peer, row), in the
    # order first measured.
    rows = []
    for key in dict.fromkeys((r["section"], r["kernel"], r["workload"]) for r in all_rows):
        bars = []
        for run in runs:
            r = at.get((run.get("level"), *key))
            bars += [(run.get("level"), name, r) for name in peers_of(r)] if r else []
        rows.append({"section": key[0], "label": f"{key[1]}  {key[2]}", "bars": bars})
    height = 0.8
    keys = results.get("keys", KEYS)
    n_keyed = len({r["section"] for r in rows} & keys.keys())
    height_in = 1.5 + 0.42 * sum(max(1, len(r["bars"])) for r in rows) + 0.25 * n_keyed
    fig, ax = plt.subplots(figsize=(11, height_in))

    y, ticks, labels, ratios, section, floors = 0.0, [], [], [], None, {}
    for r in rows:
        if r["section"] != section:
            if section is not None:
                ax.axhline(y - 0.3, color="0.6", lw=0.8)
                y += 0.3
            section = r["section"]
            if section in keys:
                # The key of the section's workload labels, above its first row.
                ax.text(
                    0.005,
                    y,
                    keys[section],
                    transform=ax.get_yaxis_transform(),
                    va="center",
                    fontsize=7,
                    style="italic",
                )
                y += 0.55
        bars = r["bars"]
        step = height / max(1, len(bars))
        for i, (level, name, row) in enumerate(bars):
            ours = row["seconds"]["ours"]
            ratio = row["seconds"][name] / ours
            ratios.append(ratio)
            yy = y + (i - (len(bars) - 1) / 2) * step
            # From the 1x line: right where we are faster, left where not.
            ax.barh(
                yy,
                ratio - 1,
                height=step * 0.9,
                left=1,
                color=colours[level if multi else name],
                hatch=hatches.get(name, ""),
                edgecolor="white" if multi else None,
            )
            ax.text(
                ratio,
                yy,
                f" {common.times(ratio)} ",
                va="center",
                fontsize=7,
                ha="left" if ratio >= 1 else "right",
            )
            # The floors of this level's row, beside its first bar.
            if name != peers_of(row)[0]:
                continue
            for floor in row["floors"]:
                fr = row["seconds"][floor] / ours
                ratios.append(fr)
                marker = FLOOR_MARKERS.get(floor, "o")
                ax.plot(
                    [fr],
                    [yy if multi else y],
                    marker=marker,
                    color="black",
                    mfc="white",
                    ms=6,
                    zorder=3,
                )
                floors.setdefault(floor, marker)
        ticks.append(y)
        labels.append(r["label"])
        y += max(1, len(bars)) * step + (1 - height) + 0.25
    lo, hi = min(ratios + [1.0]) / 2.5, max(ratios + [1.0]) * 2.5
    ax.set_xscale("log")
    ax.set_xlim(lo, hi)
    ax.axvspan(lo, 1, color="#fde0dd", zorder=0)
    ax.axvspan(1, hi, color="#e5f5e0", zorder=0)
    ax.axvline(1, color="black", lw=1.5)
    ax.xaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:g}x"))
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_yticks(ticks, labels, fontsize=7)
    ax.set_ylim(y, -0.6)
    ax.set_xlabel(
        "speed-up: the peer's time / ours (log scale; right of 1x we are faster, left the peer)\n"
        "open markers: floors, work our kernel does itself and so cannot beat: the floor's time / "
        "ours, left of 1x (at 1x: at the floor)",
        fontsize=8,
    )
    if multi:
        handles = [plt.Rectangle((0, 0), 1, 1, color=colours[lv]) for lv in colour_of]
        names = [f"kernels at {lv}" for lv in colour_of]
        handles += [
            plt.Rectangle((0, 0), 1, 1, facecolor="0.6", hatch=hatches[p], edgecolor="white")
            for p in peers
        ]
    else:
        handles = [plt.Rectangle((0, 0), 1, 1, color=colours[p]) for p in peers]
        names = []
    names += [f"peer: {NAMES.get(p, p)}" for p in peers]
    handles += [
        matplotlib.lines.Line2D([], [], ls="", marker=m, color="black", mfc="white")
        for m in floors.values()
    ]
    names += [f"floor: {NAMES.get(f, f)}" for f in floors]
    ax.legend(handles, names, loc="upper right", fontsize=7.5)
    v = results["versions"]
    ax.set_title(
        "veldra.accel against its peers: one thread, one process, best of interleaved runs\n"
        f"{results['machine']}, {results['date']}, commit {results['commit']}, kernels at "
        + ", ".join(
            run.get("level") or run["dispatch_levels"].get("_pairmetric", "?") for run in runs
        )
        + "\n"
        + ", ".join(f"{k} {v[k]}" for k in v)
        + ("" if "torch" in v else "; torch not installed (none for Python 3.13 here)"),
        fontsize=8.5,
    )
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def hatches_of(peers: list[str]) -> dict[str, str]:
    """A hatch pattern for each peer: different ones for up to 46 peers, then
    the same again."""
    pairs = [a + b for a, b in itertools.combinations(HATCHES[1:], 2)]
    return dict(zip(peers, itertools.cycle(HATCHES + pairs)))


def peers_of(row: dict) -> list[str]:
    return [p for p in row["seconds"] if p != "ours" and p not in row["floors"]]


def main() -> None:
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1])
    parser.add_argument("sections", nargs="*", default=SECTIONS)
    parser.add_argument(
        "--refresh",
        action="store_true",
        help="write over the committed benchmarks/chart.json and chart.png",
    )
    parser.add_argument("--json", help="write the results to this file")
    parser.add_argument("--plot", help="draw the chart into this PNG file")
    parser.add_argument("--from", dest="load", help="read the results of an earlier run's JSON")
    parser.add_argument(
        "--level",
        action="append",
        choices=[*LEVELS, "all"],
        help="run at this instruction-set level, in a build capped at it (repeatable; all: every"
        " level this processor runs)",
    )
    args = parser.parse_args()
    out = COMMITTED if args.refresh else SCRATCH
    out.mkdir(parents=True, exist_ok=True)
    if args.load:
        results = json.loads(pathlib.Path(args.load).read_text())
    else:
        if args.level:
            levels = list(peaks()) if "all" in args.level else args.level
            results = run_levels([lv for lv in LEVELS if lv in levels], args.sections)
        else:
            results = run(args.sections)
        found = pathlib.Path(args.json or out / "chart.json")
        found.write_text(json.dumps(results, indent=1) + "\n")
        print(f"results: {found}", file=sys.stderr)
    chart = pathlib.Path(args.plot or out / "chart.png")
    plot(results, str(chart))
    print(f"chart: {chart}", file=sys.stderr)


if __name__ == "__main__":
    main()
