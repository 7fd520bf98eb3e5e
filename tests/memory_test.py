#!/usr/bin/python3
"""Peak memory of whole vantrel processes on a series of many slice locations against the
same commands on a series of two (pydicom-written, bench/make_series.py): a command keeps
the planes of the slice locations it reads, not those of the series.

The viewer (VIEWER_PROBE: opened offscreen, stepping through every slice location) keeps
the planes of a few slice locations, where it once kept them all (--every-plane).

usage: memory_test.py VANTREL MAKE_SERIES WORKDIR [VIEWER_PROBE]
"""
import os
import shutil
import subprocess
import sys

VANTREL, MAKE_SERIES, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
PROBE = sys.argv[4] if len(sys.argv) > 4 else None
SIZE, TIMES = 256, 10
MIB = 1 << 20
SLICE_PLANES = TIMES * SIZE * SIZE * 4  # float planes of one slice location
failures = []


def peak(args, program=None):
    """Peak resident memory (bytes) of one vantrel process, which must succeed."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.join(WORK, "config"))
    child = subprocess.Popen([program or VANTREL, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=env)
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        failures.append(f"vantrel {' '.join(args)}: status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_maxrss * 1024


def series(locations):
    folder = os.path.join(WORK, f"locations{locations}")
    subprocess.run([sys.executable, MAKE_SERIES, folder, "--files", str(locations * TIMES), "--size", str(SIZE),
                    "--locations", str(locations)], check=True)
    return folder


shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
small, large = series(2), series(80)  # 5 MiB and 200 MiB of float planes
script = os.path.join(WORK, "script.txt")  # a script reads the slice locations it shows
with open(script, "w") as f:
    f.write("set useMotionCorrectionCheckBox on\npress entireSeriesButton\nimage 1\n"
            "draw rectangle 100 100 20 20 \"other\"\npress entireSeriesButton\n")
for name, args in [("info", ["info", "{}/series"]),
                   ("propagate", ["propagate", "{}/series", "--rois", "{}/rois.json", "--motion-correction",
                                  "--gradient", "--out", "{}/out"]),
                   ("stats", ["stats", "{}/series", "--rois", "{}/rois.json"]),
                   ("run", ["run", "{}/series", "--rois", "{}/rois.json", "--script", script, "--out", "{}/run"])]:
    before, after = (peak([a.replace("{}", folder) for a in args]) for folder in (small, large))
    grown = after - before
    print(f"{name}: {before / MIB:.0f} MiB on 2 slice locations, {after / MIB:.0f} MiB on 80")
    # What 78 more slice locations may add: their headers and images, not their planes
    # (run reads two slice locations of either series).
    if grown > 3 * SLICE_PLANES + 16 * MIB:
        failures.append(f"{name}: {grown / MIB:.0f} MiB more on 80 slice locations than on 2")
    if name.startswith("propagate") and after > 3 * SLICE_PLANES + 100 * 1000 * 1000:
        failures.append(f"{name}: peak {after / MIB:.0f} MiB, more than 3 slice locations' planes and 100 MB")

if PROBE:
    from_small, from_large, every = (peak([os.path.join(folder, "series"), *extra], PROBE)
                                     for folder, extra in ((small, []), (large, []), (large, ["--every-plane"])))
    print(f"viewer: {from_small / MIB:.0f} MiB on 2 slice locations, {from_large / MIB:.0f} MiB on 80 "
          f"({every / MIB:.0f} MiB with every plane in memory)")
    # Four slice locations kept, one being decoded, and the memory of one let go, kept
    # for the next decode.
    if from_large - from_small > 6 * SLICE_PLANES + 16 * MIB:
        failures.append(f"viewer: {(from_large - from_small) / MIB:.0f} MiB more on 80 slice locations than on 2")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
