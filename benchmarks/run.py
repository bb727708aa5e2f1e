"""Runs every module's benchmark in turn, or the ones named on the command line
(e.g. `run.py bench_convpool`); each also runs on its own.

    run.py [SECTION ...] [--level LEVEL ...] [--json FILE] [--plot FILE]
    run.py --from FILE --plot FILE     # chart of an earlier run's JSON

Besides each benchmark's own table, prints one progress line per workload
(to stderr). --json writes every measured row with the machine, versions and
commit it came from; --plot draws the speed-up over each peer (peer time / our
time, log axis) for every kernel and workload, with the floors (times our
kernel cannot go below) as markers. The chart needs matplotlib (bench extra).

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
import json
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

import common

SECTIONS = ["bench_pairmetric", "bench_knnindex", "bench_convpool", "bench_splitscan"]
LEVELS = ["baseline", "x86-64-v3", "x86-64-v4"]
ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = pathlib.Path(__file__).resolve().parent
# What the chart calls the peers and floors that the benchmarks time.
NAMES = {
    "cdist": "SciPy cdist",
    "ckdtree": "SciPy cKDTree",
    "sk_kdtree": "scikit-learn KDTree",
    "sklearn": "scikit-learn depth-1 tree",
    "numpy": "NumPy reference",
    "brute": "NumPy brute force (one BLAS thread)",
    "torch": "torch",
    "copy": "copy of as many bytes, reused buffer",
    "fresh copy": "fresh copy of the result",
    "argsort": "argsort calls",
}
FLOOR_MARKERS = {"copy": "D", "fresh copy": "v", "argsort": "s"}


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
        f"{name} {t / ours:.2f}x" + (" (floor)" if name in row["floors"] else "")
        for name, t in row["seconds"].items()
        if name != "ours"
    ]
    return f"{row['kernel']} {row['workload']}: ours {ours * 1e3:.2f} ms; " + ", ".join(parts)


def peak_program() -> pathlib.Path | None:
    """build/peak, compiled from peak.cpp when missing or older; None without a
    compiler."""
    exe = ROOT / "build" / "peak"
    sources = [HERE / "peak.cpp", ROOT / "simd" / "simd.hpp"]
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

    level = dispatch_levels()["_pairmetric"]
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
        "dispatch_levels": dispatch_levels(),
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
    subprocess.run([*pip, ".[bench]", *opts], cwd=ROOT, check=True)
    subprocess.run([*pip, "--force-reinstall", "--no-deps", *opts, "."], cwd=ROOT, check=True)
    return py


def run_levels(levels: list[str], sections: list[str]) -> dict:
    """The benchmarks once per level, each in its capped build's venv."""
    runs = []
    for level in levels:
        py = level_python(level)
        print(f"== kernels capped at {level}, {machine()}", flush=True)
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / "results.json"
            subprocess.run([str(py), __file__, *sections, "--json", str(out)], cwd=HERE, check=True)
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
        "levels": runs,
    }


def plot(results: dict, path: str) -> None:
    """The chart: one group of bars per kernel and workload, one bar per peer
    (coloured by peer), or with several levels one bar per level and peer
    (coloured by level, hatched by peer)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    runs = results.get("levels") or [results]
    multi = "levels" in results
    all_rows = [r for run in runs for r in run["rows"]]
    keys = list(dict.fromkeys((r["section"], r["kernel"], r["workload"]) for r in all_rows))
    at = {
        (run.get("level"), r["section"], r["kernel"], r["workload"]): r
        for run in runs
        for r in run["rows"]
    }
    peers = list(dict.fromkeys(p for r in all_rows for p in r["seconds"] if p != "ours"))
    peers = [p for p in peers if not all(p in r["floors"] for r in all_rows if p in r["seconds"])]
    palette = plt.get_cmap("tab10").colors
    colour_of = [run.get("level") for run in runs] if multi else peers
    colours = dict(zip(colour_of, palette))
    hatches = dict(zip(peers, ["", "///", "...", "xxx", "\\\\\\"])) if multi else {}

    # Bars of one chart row: (level, peer, row) for each level and peer measured.
    groups = [
        [
            (run.get("level"), name, at[(run.get("level"), *key)])
            for run in runs
            if (run.get("level"), *key) in at
            for name in peers_of(at[(run.get("level"), *key)])
        ]
        for key in keys
    ]
    height = 0.8
    fig, ax = plt.subplots(figsize=(11, 1.5 + 0.42 * sum(max(1, len(g)) for g in groups)))
    y, ticks, labels, ratios, section, floors = 0.0, [], [], [], None, {}
    for key, bars in zip(keys, groups):
        if key[0] != section:
            if section is not None:
                ax.axhline(y - 0.3, color="0.6", lw=0.8)
                y += 0.3
            section = key[0]
        step = height / max(1, len(bars))
        for i, (level, name, r) in enumerate(bars):
            ratio = r["seconds"][name] / r["seconds"]["ours"]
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
                f" {ratio:.2g}x ",
                va="center",
                fontsize=7,
                ha="left" if ratio >= 1 else "right",
            )
            # The floors of this level's row, beside its first bar.
            if name == peers_of(r)[0]:
                for floor in r["floors"]:
                    fr = r["seconds"][floor] / r["seconds"]["ours"]
                    ratios.append(fr)
                    marker = FLOOR_MARKERS.get(floor, "o")
                    ax.plot([fr], [yy], marker=marker, color="black", mfc="white", ms=6, zorder=3)
                    floors.setdefault(floor, marker)
        ticks.append(y)
        labels.append(f"{key[1]}  {key[2]}")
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
        "open markers: a floor's time / ours, a time our kernel cannot go below (1x: at the floor)",
        fontsize=8,
    )
    if multi:
        handles = [plt.Rectangle((0, 0), 1, 1, color=colours[lv]) for lv in colour_of]
        names = [f"kernels at {lv}" for lv in colour_of]
        handles += [
            plt.Rectangle((0, 0), 1, 1, facecolor="0.6", hatch=hatches[p], edgecolor="white")
            for p in peers
        ]
        names += [f"peer: {NAMES.get(p, p)}" for p in peers]
    else:
        handles = [plt.Rectangle((0, 0), 1, 1, color=colours[p]) for p in peers]
        names = [f"peer: {NAMES.get(p, p)}" for p in peers]
    handles += [
        matplotlib.lines.Line2D([], [], ls="", marker=m, color="black", mfc="white")
        for m in floors.values()
    ]
    names += [f"floor: {NAMES.get(f, f)}" for f in floors]
    ax.legend(handles, names, loc="upper right", fontsize=7.5)
    v = results["versions"]
    at_levels = ", ".join(
        run.get("level") or run["dispatch_levels"].get("_pairmetric", "?") for run in runs
    )
    ax.set_title(
        "veldra.accel against its peers: one thread, one process, best of interleaved runs\n"
        f"{results['machine']}, {results['date']}, commit {results['commit']}, kernels at "
        f"{at_levels}\n"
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
    parser.add_argument("--json", help="write the results to this file")
    parser.add_argument("--plot", help="draw the chart into this PNG file")
    parser.add_argument("--from", dest="load", help="read the results of an earlier --json")
    parser.add_argument(
        "--level",
        action="append",
        choices=[*LEVELS, "all"],
        help="run at this instruction-set level, in a build capped at it (repeatable; all: every"
        " level this processor runs)",
    )
    args = parser.parse_args()
    if args.load:
        results = json.loads(pathlib.Path(args.load).read_text())
    elif args.level:
        levels = list(peaks()) if "all" in args.level else args.level
        results = run_levels([lv for lv in LEVELS if lv in levels], args.sections)
    else:
        results = run(args.sections)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(results, indent=1) + "\n")
    if args.plot:
        plot(results, args.plot)


if __name__ == "__main__":
    main()
