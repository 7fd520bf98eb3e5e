#!/usr/bin/env python3
"""Benchmark results of bench/run.sh: one JSON file per run, and its summary in Markdown.

  summarize.py merge WORK --date D --commit C --one-core N --four-cores A-B > RESULT.json
      WORK holds Google Benchmark's JSON of each program (matching.json, series.json, ...);
      the result puts them under a header naming the date, the commit and the machine.
  summarize.py report RESULT.json > RESULT.md
      the ratios against the baseline measured in the same run, from the medians.
"""

import json
import os
import platform
import re
import statistics
import sys
from pathlib import Path


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def merge(args):
    work = Path(args[0])
    opts = dict(zip(args[1::2], args[2::2]))
    try:
        load = Path("/proc/loadavg").read_text().split()[:3]
    except OSError:
        load = []
    result = {
        "date_utc": opts["--date"],
        "commit": opts["--commit"],
        "machine": {
            "arch": platform.machine(),
            "cpu_model": cpu_model(),
            "cores": os.cpu_count(),
            "kernel": platform.release(),
            "load_average_at_end": [float(x) for x in load],
        },
        "pinning": {
            "matching": opts["--one-core"],
            "pictures": opts["--one-core"],
            "series": opts["--four-cores"],
            "outputs": opts["--four-cores"],
            "commands": opts["--four-cores"],
            "pk": opts["--one-core"],
        },
        "programs": {},
    }
    for name in ("matching", "series", "outputs", "pictures", "commands", "pk", "pk_scipy"):
        path = work / f"{name}.json"
        if path.exists():
            result["programs"][name] = json.loads(path.read_text())
    json.dump(result, sys.stdout, indent=1)
    sys.stdout.write("\n")


# Options that Google Benchmark appends to a name (MinTime, Iterations, ...).
OPTION = re.compile(r"/(min_time|min_warmup_time|iterations|repeats|threads):[^/]*|/(real_time|process_time)")


def medians(program, field):
    """Median of `field` by benchmark name, and the counters of that median's entry."""
    runs = {}
    for b in program.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = OPTION.sub("", b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = [b]
        elif name not in runs or runs[name][0].get("run_type") != "aggregate":
            runs.setdefault(name, []).append(b)
    out = {}
    for name, entries in runs.items():
        entries = sorted(entries, key=lambda b: b[field])
        out[name] = entries[len(entries) // 2]
    return out


def fmt(x, digits=3):
    return f"{x:.{digits}f}"


class Table:
    def __init__(self, title, note, head):
        self.title, self.note, self.head, self.rows = title, note, head, []

    def add(self, *cells):
        self.rows.append(cells)

    def render(self):
        if not self.rows:
            return ""
        lines = [f"## {self.title}", "", self.note, "", "| " + " | ".join(self.head) + " |",
                 "|" + " --- |" * len(self.head)]
        lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in self.rows]
        return "\n".join(lines) + "\n\n"


def ratio_row(table, m, what, fast, base, target="", field="cpu_time"):
    if fast in m and base in m and m[base][field] > 0:
        table.add(what, fmt(m[fast][field] / m[base][field]), target)


def matching(program):
    m = medians(program, "cpu_time")
    t = Table("Matching and gradient", "Ratios of median CPU times (fast ÷ baseline), one core.",
              ["case", "ratio", "target"])
    for side in ("16", "100", "300"):
        ratio_row(t, m, f"matching {side} px, fast ÷ oracle", f"match_fast/{side}", f"match_reference/{side}",
                  "≤ 0.04" if side == "16" else "≤ 0.02")
    for side in ("16", "100", "300"):
        for kind, suffix in (("byte", ""), ("float", "_float")):
            ratio_row(t, m, f"matching {side} px, fast ÷ OpenCV matchTemplate, {kind} masks", f"match_fast/{side}",
                      f"match_opencv{suffix}/{side}", "≤ 0.12" if side == "100" else "")
    ratio_row(t, m, "gradient step 100 px, fast ÷ literal step", "gradient_step_fast/100",
              "gradient_step_reference/100", "≤ 0.03")
    for side in ("181", "512"):
        ratio_row(t, m, f"gradient filter {side} × {side}, fast ÷ OpenCV Sobel + magnitude",
                  f"gradient_filter_fast/{side}", f"gradient_filter_opencv/{side}", "≤ 1.0")
        ratio_row(t, m, f"gradient filter {side} × {side}, fast ÷ plain per-pixel filter",
                  f"gradient_filter_fast/{side}", f"gradient_filter_reference/{side}")
    for path in ("portable", "popcnt"):
        label = "portable path" if path == "portable" else "POPCNT path (no AVX2)"
        for side in ("16", "100", "300"):
            ratio_row(t, m, f"matching {side} px, {label} ÷ AVX2 path", f"match_{path}/{side}", f"match_fast/{side}",
                      "≤ 1.5")
        ratio_row(t, m, f"gradient step 100 px, {label} ÷ AVX2 path", f"gradient_step_{path}/100",
                  "gradient_step_fast/100", "≤ 1.5")
    ratio_row(t, m, "gradient filter 181 × 181, portable path ÷ AVX2 path", "gradient_filter_portable/181",
              "gradient_filter_fast/181")
    for name in ("match_popcnt_by_call/16", "match_popcnt_by_call/100", "match_popcnt_by_call/300",
                 "gradient_step_popcnt_by_call/100"):
        if name in m and "ratio" in m[name]:
            what = "gradient step" if name.startswith("gradient") else "matching"
            t.add(f"{what} {name.split('/')[1]} px, POPCNT ÷ AVX2 path, call by call", fmt(m[name]["ratio"]), "≤ 1.5")
    for name in ("match_judging_cost/16", "match_judging_cost/100", "match_judging_cost/300",
                 "gradient_step_judging_cost/100"):
        if name in m and "cost_pct" in m[name]:
            what = "gradient step" if name.startswith("gradient") else "matching"
            t.add(f"{what} {name.split('/')[1]} px, judged call ÷ plain call − 1", f"{m[name]['cost_pct']:.1f} %",
                  "≤ 10 %")
    return t.render()


def series(program):
    m = medians(program, "real_time")
    t = Table("Series loading", "vantrel's load ÷ a plain single-threaded GDCM loop over the same files "
              "(median wall-clock times, four cores).", ["files", "reading children", "load", "ratio", "target"])
    targets = {"1": "≤ 1.2", "4": "≤ 0.4"}
    for name in sorted(m, key=lambda n: [int(x) if x.isdigit() else x for x in n.split("/")]):
        parts = name.split("/")
        if parts[0] != "vantrel_load" or len(parts) != 4:
            continue
        files, children, fresh = parts[1:]
        base = m.get(f"gdcm_loop/{files}")
        if base and base["real_time"] > 0:
            t.add(files, children, "first load" if fresh == "1" else "next load",
                  fmt(m[name]["real_time"] / base["real_time"], 2), targets.get(children, ""))
    return t.render()


def outputs(program):
    m = medians(program, "real_time")
    t = Table("Whole commands on 1,000 files", "`propagate --motion-correction --gradient` with every output ÷ "
              "`info` (the loading alone), wall-clock time, four cores.", ["case", "ratio"])
    ratio_row(t, m, "propagate ÷ info", "propagate1000", "info1000", field="real_time")
    ratio_row(t, m, "writing every output ÷ info", "outputs1000", "info1000", field="real_time")
    ratio_row(t, m, "the overlay alone ÷ info", "overlay1000", "info1000", field="real_time")
    t.rows = [r[:2] for r in t.rows]
    return t.render()


def commands(program):
    m = {b["name"]: b for b in program.get("benchmarks", []) if b["name"] == "propagate_over_info"}
    runs, peaks = {}, {}
    for b in program.get("benchmarks", []):
        if b["name"].startswith("memory_"):
            peaks.setdefault(b["name"][len("memory_"):], []).append(b)
        elif b["name"] != "propagate_over_info":
            runs.setdefault(b["name"], []).append(b["real_time"])
    t = Table("Whole processes", "`propagate --motion-correction --gradient` (every output) and `info` as whole "
              "processes, start-up and exit included, run in turn on the same files written by pydicom; median "
              "wall-clock milliseconds, and the median of the run-by-run ratios.", ["case", "figure", "target"])
    for name, walls in sorted(runs.items()):
        t.add(f"{name}, ms", fmt(statistics.median(walls), 1), "")
    if m:
        r = m["propagate_over_info"]
        t.add(f"propagate ÷ info (runs from {fmt(r['ratio_min'], 2)} to {fmt(r['ratio_max'], 2)})",
              fmt(r["ratio"], 2), "≤ 1.5")
    out = t.render()
    if peaks:
        planes = next(iter(peaks.values()))[0]["slice_planes_MiB"]
        m = Table("Memory on many slice locations", "2,000 files of 512 × 512 written by pydicom (80 slice locations "
                  f"× 25 time points; the float planes of one slice location take {fmt(planes, 1)} MiB): the largest "
                  "peak memory of each command and its median wall-clock time. `run`'s script propagates on two "
                  "slice locations.", ["command", "peak MiB", "wall ms", "target"])
        for name, measured in sorted(peaks.items()):
            target = f"≤ {fmt(3 * planes + 100e6 / (1 << 20), 0)} MiB (3 × the planes + 100 MB)" \
                if name == "propagate" else ""
            m.add(name, fmt(max(b["peak_MiB"] for b in measured), 0),
                  fmt(statistics.median(b["real_time"] for b in measured), 1), target)
        out += m.render()
    return out


def pictures(program):
    m = medians(program, "cpu_time")
    t = Table("Pictures", "Each picture ÷ the statistics it is drawn from (CPU time, one core).",
              ["scene", "overlay ÷ statistics", "curves ÷ statistics"])
    scenes = {"2083": "2,083 named rectangles on each of 48 images (100,000 in all)", "-1000": "a pencil of 1,000 points zig-zagging "
              "over every row, on every image", "-10000": "the same with 10,000 points"}
    for arg, what in scenes.items():
        base = m.get(f"statistics/{arg}")
        if base and base["cpu_time"] > 0:
            t.add(what, *(fmt(m[f"{p}/{arg}"]["cpu_time"] / base["cpu_time"], 2) if f"{p}/{arg}" in m else "-"
                          for p in ("overlay", "curves")))
    return t.render()


def pk(program, scipy):
    m = medians(program, "cpu_time")
    s = medians(scipy, "cpu_time") if scipy else {}
    t = Table("Model fitting", "One fit of a 60-point curve (CPU time, one core), a fitter reused as a map does, on "
              "64 noisy Tofts curves from Parker's input; scipy's `curve_fit` on the same curves in the same run "
              "(bench/pk_scipy_bench.py). Errors against the truth: median and largest over the curves.",
              ["case", "figure", "target"])
    for name, label, target in (("tofts_fit/60", "Tofts fit, µs", "≤ 50"),
                                ("tofts_fit_one_shot/60", "Tofts fit with a new fitter each time, µs", ""),
                                ("tofts_fit_delay/60", "Tofts fit with the delay, µs", ""),
                                ("extended_tofts_fit/60", "extended Tofts fit, µs", ""),
                                ("2cxm_fit/60", "2CXM fit, µs", "")):
        if name in m:
            t.add(label, fmt(m[name]["cpu_time"], 1), target)
    fast, base = m.get("tofts_fit/60"), s.get("scipy_curve_fit_tofts/60")
    if base:
        t.add("scipy curve_fit Tofts fit, µs", fmt(base["cpu_time"], 1), "")
    if fast and base and base["cpu_time"] > 0:
        t.add("Tofts fit ÷ scipy curve_fit", fmt(fast["cpu_time"] / base["cpu_time"]), "≤ 0.02")
    for who, entry in (("vantrel", fast), ("scipy", base)):
        if entry and "ktrans_err_median" in entry:
            t.add(f"{who}: Ktrans error median / max, ve error median / max, share within the figures",
                  f"{entry['ktrans_err_median']:.4f} / {entry['ktrans_err_max']:.4f}, "
                  f"{entry['ve_err_median']:.4f} / {entry['ve_err_max']:.4f}, {entry['within_figures']:.2f}", "")
    return t.render()


def report(path):
    r = json.loads(Path(path).read_text())
    mc = r["machine"]
    load = " ".join(str(x) for x in mc.get("load_average_at_end", []))
    out = [f"# Benchmarks of {r['commit']}, {r['date_utc']}", "",
           f"{mc['cpu_model']}, {mc['cores']} cores, {mc['arch']}, Linux {mc['kernel']}; load average at the end "
           f"{load}. Pinned: single-threaded programs to core {r['pinning']['matching']}, loading and whole "
           f"commands to cores {r['pinning']['series']}. Generated by `bench/summarize.py` from "
           f"`{Path(path).name}`, which holds every figure.", ""]
    body = "".join(f(r["programs"][name]) for name, f in
                   (("matching", matching), ("series", series), ("outputs", outputs), ("pictures", pictures),
                    ("commands", commands))
                   if name in r["programs"])
    if "pk" in r["programs"]:
        body += pk(r["programs"]["pk"], r["programs"].get("pk_scipy"))
    sys.stdout.write("\n".join(out) + "\n" + body)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "merge":
        merge(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "report":
        report(sys.argv[2])
    else:
        sys.exit(__doc__)
