#!/usr/bin/python3
"""Whole vantrel processes, start-up and exit included: `propagate --motion-correction
--gradient` (every output) against `info` on the same 1,000 files written by pydicom
(bench/make_series.py), run in turn (propagate, info, propagate, ...) so that a drift of
the machine falls on both alike; the ratio is taken run by run and its median kept.

  commands_bench.py VANTREL OUT.json [--runs N] [--files N]

Then the memory a command holds on a series of many slice locations: 2,000 files of
512 x 512 (80 slice locations x 25 time points), `info`, `propagate --motion-correction`
and `run` (a script that propagates on two slice locations), each run --runs-memory times;
their peak memory against what they read (the float planes of a slice location, 25 MiB).

OUT.json is in Google Benchmark's layout (wall and CPU milliseconds of each run, the peak
memory in MiB, and the ratios), for bench/summarize.py.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def timed(command):
    """Wall and CPU milliseconds and peak memory (MiB) of one process, its output dropped."""
    start = time.monotonic()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = (time.monotonic() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"commands_bench: {' '.join(command)} ended with {os.waitstatus_to_exitcode(status)}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vantrel")
    parser.add_argument("out", type=Path)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--runs-memory", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vantrel-commands-bench-") as work:
        work = Path(work)
        subprocess.run([sys.executable, str(Path(__file__).with_name("make_series.py")), str(work),
                        "--files", str(args.files)], check=True)
        series, rois = str(work / "series"), str(work / "rois.json")
        commands = {
            "propagate": [args.vantrel, "propagate", series, "--rois", rois, "--motion-correction", "--gradient",
                          "--out", str(work / "out")],
            "info": [args.vantrel, "info", series],
        }
        for command in commands.values():
            timed(command)  # warm-up: the files in the page cache, the libraries loaded once
        runs = {name: [] for name in commands}
        for _ in range(args.runs):
            for name, command in commands.items():
                runs[name].append(timed(command))
        memory = memory_runs(args, work)
    benchmarks = []
    for name, measured in runs.items():
        for wall, cpu, peak in measured:
            benchmarks.append({"name": f"{name}{args.files}", "run_name": f"{name}{args.files}",
                               "run_type": "iteration", "iterations": 1, "real_time": wall, "cpu_time": cpu,
                               "time_unit": "ms", "peak_MiB": peak})
    for name, measured in memory.items():
        for wall, cpu, peak in measured:
            benchmarks.append({"name": f"memory_{name}", "run_name": f"memory_{name}", "run_type": "iteration",
                               "iterations": 1, "real_time": wall, "cpu_time": cpu, "time_unit": "ms",
                               "peak_MiB": peak, "slice_planes_MiB": SLICE_PLANES_MIB})
    ratios = [p[0] / i[0] for p, i in zip(runs["propagate"], runs["info"])]
    benchmarks.append({"name": "propagate_over_info", "run_name": "propagate_over_info",
                       "run_type": "iteration", "iterations": len(ratios), "real_time": statistics.median(ratios),
                       "cpu_time": statistics.median(ratios), "time_unit": "ratio", "ratio": statistics.median(ratios),
                       "ratio_min": min(ratios), "ratio_max": max(ratios)})
    args.out.write_text(json.dumps({"context": {"runs": args.runs, "files": args.files}, "benchmarks": benchmarks},
                                   indent=1) + "\n")
    for name, measured in runs.items():
        print(f"{name:>9}: median wall {statistics.median(m[0] for m in measured):.1f} ms, "
              f"CPU {statistics.median(m[1] for m in measured):.1f} ms, peak {max(m[2] for m in measured):.0f} MiB")
    print(f"propagate / info, run by run: median {statistics.median(ratios):.2f} "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f})")
    for name, measured in memory.items():
        print(f"{name:>9} on 80 slice locations of 512 x 512: peak {max(m[2] for m in measured):.0f} MiB, "
              f"median wall {statistics.median(m[0] for m in measured):.1f} ms")


SIZE, LOCATIONS, TIMES = 512, 80, 25
SLICE_PLANES_MIB = TIMES * SIZE * SIZE * 4 / (1 << 20)


def memory_runs(args, work):
    """Wall, CPU and peak memory of each command, run in turn, on the series of many slice locations."""
    big = work / "big"
    subprocess.run([sys.executable, str(Path(__file__).with_name("make_series.py")), str(big),
                    "--files", str(LOCATIONS * TIMES), "--size", str(SIZE), "--locations", str(LOCATIONS)],
                   check=True)
    series, rois, script = str(big / "series"), str(big / "rois.json"), big / "script.txt"
    script.write_text("set useMotionCorrectionCheckBox on\npress entireSeriesButton\nimage 1\n"
                      "draw oval 240 256 30 26 \"other\"\npress entireSeriesButton\n")
    commands = {
        "info": [args.vantrel, "info", series],
        "propagate": [args.vantrel, "propagate", series, "--rois", rois, "--motion-correction",
                      "--out", str(big / "out")],
        "run": [args.vantrel, "run", series, "--rois", rois, "--script", str(script), "--out", str(big / "run")],
    }
    for command in commands.values():
        timed(command)
    runs = {name: [] for name in commands}
    for _ in range(args.runs_memory):
        for name, command in commands.items():
            runs[name].append(timed(command))
    return runs


if __name__ == "__main__":
    main()
