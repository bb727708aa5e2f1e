"""Runs every module's benchmark in turn, or the ones named on the command line
(e.g. `run.py bench_convpool`); each also runs on its own.

    run.py [SECTION ...] [--refresh] [--json FILE] [--plot FILE]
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
"""

import argparse
import datetime
import importlib
import json
import pathlib
import platform
import subprocess
import sys
import time

import common

SECTIONS = ["bench_pairmetric", "bench_knnindex", "bench_convpool", "bench_splitscan"]
ROOT = pathlib.Path(__file__).resolve().parent.parent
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
    "numpy": "NumPy reference",
    "brute": "NumPy brute force (one BLAS thread)",
    "torch": "torch",
    "fresh result": "writing a new array of the result's size",
    "argsort": "the argsort calls of the search",
}
FLOOR_MARKERS = {"fresh result": "v", "argsort": "s"}
# What the numbers of each section's workload labels are.
KEYS = {
    "bench_pairmetric": "(n, m, d): rows of X, rows of Y, features",
    "bench_knnindex": "n points, d dimensions, k neighbours; 10000 queries",
    "bench_convpool": "(N, H, W, C) k s [p]: batch, height, width, channels; "
    "k x k window, stride s, padding p",
    "bench_splitscan": "n samples, m features, k classes; features continuous "
    "or quantised (grid of 1/64)",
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


def run(sections: list[str]) -> dict:
    from veldra.accel._runtime import dispatch_levels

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
        "dispatch_levels": dispatch_levels(),
        "keys": {name: KEYS[name] for name in sections if name in KEYS},
        "rows": rows,
    }


def plot(results: dict, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = results["rows"]
    peers = list(dict.fromkeys(p for r in rows for p in r["seconds"] if p != "ours"))
    peers = [p for p in peers if not all(p in r["floors"] for r in rows if p in r["seconds"])]
    colours = dict(zip(peers, plt.get_cmap("tab10").colors))
    height = 0.8
    keys = results.get("keys", KEYS)
    n_keyed = len({r["section"] for r in rows} & keys.keys())
    height_in = 1.5 + 0.42 * sum(max(1, len(peers_of(r))) for r in rows) + 0.25 * n_keyed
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
        mine = peers_of(r)
        step = height / max(1, len(mine))
        ours = r["seconds"]["ours"]
        for i, name in enumerate(mine):
            ratio = r["seconds"][name] / ours
            ratios.append(ratio)
            yy = y + (i - (len(mine) - 1) / 2) * step
            # From the 1x line: right where we are faster, left where not.
            ax.barh(yy, ratio - 1, height=step * 0.9, left=1, color=colours[name])
            ax.text(
                ratio,
                yy,
                f" {common.times(ratio)} ",
                va="center",
                fontsize=7,
                ha="left" if ratio >= 1 else "right",
            )
        for name in r["floors"]:
            ratio = r["seconds"][name] / ours
            ratios.append(ratio)
            marker = FLOOR_MARKERS.get(name, "o")
            ax.plot([ratio], [y], marker=marker, color="black", mfc="white", ms=6, zorder=3)
            floors.setdefault(name, marker)
        ticks.append(y)
        labels.append(f"{r['kernel']}  {r['workload']}")
        y += max(1, len(mine)) * step + (1 - height) + 0.25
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
    handles = [plt.Rectangle((0, 0), 1, 1, color=colours[p]) for p in peers]
    handles += [
        matplotlib.lines.Line2D([], [], ls="", marker=m, color="black", mfc="white")
        for m in floors.values()
    ]
    ax.legend(
        handles,
        [f"peer: {NAMES.get(p, p)}" for p in peers] + [f"floor: {NAMES.get(f, f)}" for f in floors],
        loc="upper right",
        fontsize=7.5,
    )
    v = results["versions"]
    ax.set_title(
        "veldra.accel against its peers: one thread, one process, best of interleaved runs\n"
        f"{results['machine']}, {results['date']}, commit {results['commit']}, kernels at "
        f"{results['dispatch_levels'].get('_pairmetric', '?')}\n"
        + ", ".join(f"{k} {v[k]}" for k in v)
        + ("" if "torch" in v else "; torch not installed (none for Python 3.13 here)"),
        fontsize=8.5,
    )
    fig.tight_layout()
    fig.savefig(path, dpi=110)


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
    args = parser.parse_args()
    out = COMMITTED if args.refresh else SCRATCH
    out.mkdir(parents=True, exist_ok=True)
    if args.load:
        results = json.loads(pathlib.Path(args.load).read_text())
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
